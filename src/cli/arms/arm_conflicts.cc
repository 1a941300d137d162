// The `conflicts` command: the conflict records of the reach or of one realm with their status,
// or the paths that several realms of the reach put.
#include <string>

#include "cli/arms.h"
#include "cli/emit.h"
#include "cli/output.h"
#include "cli/render_editing.h"
#include "cli/render_views.h"
#include "core/model/history_reports.h"
#include "core_aliases.h"
#include "repo/editing/editing.h"
#include "repo/store/repository.h"
#include "repo/workspace/overlaps.h"

namespace txq::cli {

Status run_conflicts(const Context& ctx, const repo::Repository& repo, const Conflicts& conflicts) {
  if (conflicts.cross_realm) {
    if (conflicts.realm || conflicts.status) {
      return Error(ErrorCode::Usage, "--cross-realm cannot be combined with --realm or --status");
    }
    const model::CrossRealmReport overlaps = TRY(repo::cross_realm_overlaps(repo));
    return emit(ctx, overlaps, render_cross_realm_overlaps);
  }
  const model::ConflictsReport report =
      TRY(repo::conflicts_report(repo, conflicts.realm, conflicts.status));
  return emit(ctx, report, render_conflict_records);
}

}  // namespace txq::cli
