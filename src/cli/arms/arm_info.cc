// The `info` command: a summary of the repository.
#include "cli/arms.h"
#include "cli/emit.h"
#include "cli/history_output.h"
#include "cli/output.h"
#include "repo/summary.h"

namespace txq::cli {

tessal_core::Status run_info(const Context& ctx, const repo::Repository& repo) {
  return emit(ctx, TRY(repo::info(repo)), RepoInfoJson::from_info, render_info);
}

}  // namespace txq::cli
