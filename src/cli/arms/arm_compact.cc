// The `compact` command: unreferenced content records removed from the chosen realms.
#include <optional>
#include <string>
#include <vector>

#include "cli/arms.h"
#include "cli/emit.h"
#include "cli/output.h"
#include "cli/render_bundle.h"
#include "repo/verify/compact.h"

namespace txq::cli {

tessal_core::Status run_compact(const Context& ctx, const repo::Repository& repo,
                                const Compact& compact) {
  std::optional<std::vector<std::string>> realms;
  if (!compact.realms.empty()) realms = compact.realms;
  const model::CompactionSummary summary = TRY(repo::compact(repo, realms));
  return emit(ctx, summary, render_compaction);
}

}  // namespace txq::cli
