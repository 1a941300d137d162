// The `merge` command: joins a realm's divergent heads, or previews the join. A merge stopped on
// conflicts prints its whole summary and then fails with code `conflict`.
#include <string>

#include "cli/arms.h"
#include "cli/emit.h"
#include "cli/output.h"
#include "cli/render.h"
#include "core/model/history_reports.h"
#include "core_aliases.h"
#include "repo/editing/editing.h"
#include "repo/store/repository.h"

namespace txq::cli {

Status run_merge(const Context& ctx, const repo::Repository& repo, const Merge& merge) {
  if (merge.preview) {
    if (merge.resolve) {
      return Error(ErrorCode::Usage, "--preview cannot be combined with --resolve");
    }
    const model::MergePreview preview = TRY(repo::merge_preview(repo, merge.realm));
    return emit(ctx, preview, render_merge_preview);
  }
  const model::MergeSummary summary =
      TRY(repo::merge_realm(repo, merge.realm, merge.resolve, merge.message));
  TRY(emit(ctx, summary, render_merge_summary));
  if (!summary.merged && !summary.conflicts.empty()) {
    return Error(
        ErrorCode::Conflict,
        "merge stopped on " + std::to_string(summary.conflicts.size()) + " conflicted path(s)");
  }
  return {};
}

}  // namespace txq::cli
