// Recording from the working tree: for each path, the realm it records into, the checks that keep
// a path from being recorded silently where it must not be (ignored, symlinked, colliding by case,
// widening its audience, against the path policy), and one change per target realm with the
// renames among its operations. The Repository methods (record_paths_in_view_with_options,
// record_all) are declared in repository.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/model/documents.h"
#include "repo/history/record_change.h"
#include "repo/store/repository.h"
#include "repo/workspace/snapshots.h"

namespace txq::repo {

// The switches of one recording call.
struct RecordOptions {
  // Untracked paths the ignore rules match are recorded instead of refused.
  bool allow_ignored = false;
  // Skips the path-policy, case-collision and widening checks.
  bool force = false;
};

// A file this long or longer is worth a warning: every change seals all of it again.
inline constexpr std::uint64_t kLargeFileWarningBytes = 64ull << 20;

// The first realm of the narrowest kind present (local, then private, then public); null for none.
const tessal_core::model::RealmManifest* narrowest_live_realm(
    std::span<const tessal_core::model::RealmManifest> realms);

// Whether moving a file from one realm to another lets more people read it: the realms differ,
// `from` is not public and `to` is not local.
bool realm_retarget_widens(const tessal_core::model::RealmManifest& from,
                           const tessal_core::model::RealmManifest& to);

// The large-file warning line for a file of `len` bytes at a stored path; none below the threshold.
std::optional<std::string> large_file_warning(std::string_view path, std::uint64_t len);
// Writes large_file_warning, when there is one, to standard error.
void warn_large_file(std::string_view path, std::uint64_t len);

// Marks renames among the operations of one realm's change: a new path (not in the snapshot)
// takes `renamed_from` when its bytes are those of the one deleted path of this realm with that
// hash and no other new path has them. The delete stays.
void annotate_recorded_renames(std::span<PendingOp> ops, const Snapshot& files,
                               std::string_view realm_id);

// Records the paths (absolute, or relative to the current directory) against the view (the
// given one, else the bound view, else the reach). Each goes to the realm named, else the realm
// it is tracked in (the narrowest when several), else `public`.
Result<std::vector<tessal_core::model::ChangeEnvelope>> record_paths_in_view_with_options(
    const Repository& repo, std::span<const fs::path> paths, std::optional<std::string_view> realm,
    std::string_view message, RecordOptions options, const std::optional<std::string>& view);

// Records every path the view's status reports, allowing ignored paths and forcing nothing.
Result<std::vector<tessal_core::model::ChangeEnvelope>> record_all(
    const Repository& repo, std::optional<std::string_view> realm, std::string_view message,
    const std::optional<std::string>& view);

}  // namespace txq::repo
