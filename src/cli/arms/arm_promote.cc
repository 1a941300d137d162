// The `promote` command: files of a view recorded into another realm, optionally under review.
#include <filesystem>
#include <string>
#include <vector>

#include "cli/arms.h"
#include "cli/emit.h"
#include "cli/output.h"
#include "core/model/records.h"
#include "core_aliases.h"
#include "repo/store/repository.h"
#include "repo/workspace/promote.h"

namespace txq::cli {

Status run_promote(const Context& ctx, const repo::Repository& repo, const Promote& promote) {
  std::vector<std::filesystem::path> paths(promote.paths.begin(), promote.paths.end());
  // All the paths go into one call that returns a single change, so one id answers for the whole
  // command, and a failure returns before anything is printed.
  const model::ChangeEnvelope change = TRY(repo::promote_paths_from_view_with_review(
      repo, paths, promote.from_view, promote.to_realm, promote.message, promote.review));
  return emit(ctx, change, [&](const model::ChangeEnvelope& change) {
    // The number counts path arguments, not files: the same path typed twice is reported as 2.
    return "promoted " + std::to_string(promote.paths.size()) + " path(s) from " +
           promote.from_view + " into " + promote.to_realm + " as " + change.id + "\n";
  });
}

}  // namespace txq::cli
