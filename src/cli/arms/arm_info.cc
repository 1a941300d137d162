// The `info` command: a summary of the repository.
#include "cli/arms.h"
#include "cli/history_output.h"
#include "cli/output.h"
#include "repo/summary.h"

namespace txq::cli {

tessal_core::Status run_info(const Context& ctx, const repo::Repository& repo) {
  repo::RepoInfo info = TRY(repo::info(repo));
  if (ctx.json) return print_json(RepoInfoJson::from_info(std::move(info)));
  return write_stdout(render_info(info));
}

}  // namespace txq::cli
