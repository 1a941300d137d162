// History editing: amending and unrecording a change, merging a realm's divergent heads, and the
// conflict and resolution records a merge leaves. History stays append-only: every operation here
// adds a change and review records and never rewrites one, so each is forward-only and says so.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/history_reports.h"
#include "core_aliases.h"
#include "repo/store/repository.h"

namespace txq::repo {

// Re-records the paths of a change (the referenced one, else the local identity's latest) and the
// extra `paths` (as typed on the command line) from the working tree into the change's realm, then
// writes an amendment record naming the old change as superseded. Without `force`, an extra path
// that is ignored, routed elsewhere by the path policy, or tracked in a realm whose readers the
// change's realm would widen is refused with code `policy`. Code `conflict` when the change was
// superseded already.
Result<tessal_core::model::AmendSummary> amend_change(const Repository& repo,
                                                      const std::optional<std::string>& reference,
                                                      std::span<const fs::path> paths,
                                                      const std::optional<std::string>& message,
                                                      const std::optional<std::string>& reason,
                                                      bool force);

// Records the inverse of a change in its realm: every path it touched goes back to its state
// before it (a created file is deleted), then an amendment record names the change as superseded.
// The working tree is not touched. Code `conflict` when later changes touched those paths, unless
// `force`, and when the change was superseded already.
Result<tessal_core::model::UnrecordSummary> unrecord_change(
    const Repository& repo, std::string_view reference, const std::optional<std::string>& reason,
    bool force);

// Sets each conflict view's `conflict_id` to the first open conflict record of the realm with the
// same path, whatever heads it was made for (a head may have arrived or moved on since: one
// conflict keeps one record); leaves it absent when there is none. `heads` is not consulted.
Status attach_open_conflict_ids(const Repository& repo, std::string_view realm_id,
                                std::span<const std::string> heads,
                                std::vector<tessal_core::model::MergeConflictView>& conflicts);

// What merging the realm (id or name) would do. Writes nothing, takes no lock.
Result<tessal_core::model::MergePreview> merge_preview(const Repository& repo,
                                                       std::string_view realm);

// Merges the realm's heads. On conflicts without `resolve` it stops: it writes one conflict record
// per conflicted path not yet recorded for these heads and returns `merged` false, leaving the
// working tree alone. Otherwise it records one change whose parents are all heads (conflicted
// paths taken from the working tree), a resolution record per conflict, and brings the working
// tree's clean paths to the merged state.
Result<tessal_core::model::MergeSummary> merge_realm(const Repository& repo, std::string_view realm,
                                                     bool resolve,
                                                     const std::optional<std::string>& message);

// A merge of this worktree that was cut short after it recorded its change: brings the tree to
// the merged state where it still holds what the merge found (writing any resolution record not
// yet written), and gives a note saying so. Nothing, and no lock taken, when no merge is pending.
Result<std::optional<std::string>> finish_interrupted_merge(const Repository& repo);

// The conflict records of one realm (or of every realm), in log order, with their status; only
// those of `status` ("open" or "resolved") when given, else code `usage`.
Result<tessal_core::model::ConflictsReport> conflicts_report(
    const Repository& repo, const std::optional<std::string>& realm,
    const std::optional<std::string>& status);

}  // namespace txq::repo
