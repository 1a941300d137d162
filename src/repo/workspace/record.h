// Recording from the working tree: for each path, the realm it records into, the checks that keep
// a path from being recorded silently where it must not be (ignored, symlinked, colliding by case,
// widening its audience, against the path policy), and one change per target realm with the
// renames among its operations.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/change.h"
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
  // The paths come from a status just taken: one that has vanished since is left out when new
  // and recorded as deleted when tracked, instead of failing the call.
  bool take_vanished = false;
  // Recording everything: a new file goes to the realm its path rule names (as status shows it),
  // and a path the rules assign elsewhere than it would record into is left out, and named in
  // the call's failure, while the rest is recorded.
  bool route_by_policy = false;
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

// The realms a widening check compares against: those with fewer readers than `target` that this
// clone can look into, narrowest first, and the realms whose contents the target's readers can read
// already (the target and every other public realm).
struct WideningRealms {
  std::vector<const tessal_core::model::RealmManifest*> narrower;
  std::vector<std::string> readable;
};
Result<WideningRealms> widening_realms(
    const Repository& repo, const tessal_core::model::RealmManifest& target,
    const std::map<std::string, tessal_core::model::RealmManifest>& realms);

// The large-file warning line for a file of `len` bytes at a stored path; none below the threshold.
std::optional<std::string> large_file_warning(std::string_view path, std::uint64_t len);

// The realm one path records into, and the warning to give when the choice is not obvious.
struct TargetRealm {
  const tessal_core::model::RealmManifest* realm = nullptr;
  std::optional<std::string> warning;
};

// Chooses the realm a path records into. An untracked path (no live realms) goes to the realm
// named (`argument`), else `public_realm`. A tracked one goes to the realm named when it is live
// there, when forced, or when the move does not widen its audience (else code `policy`); without
// a name, to its one live realm, or to the narrowest of several (with a warning; code `policy`
// when two realms of that kind tie). `live_ids` are the realms the path is live in; every one of
// them must be in `realms`.
Result<TargetRealm> choose_target_realm(
    const std::string& path, const std::set<std::string>& live_ids,
    const tessal_core::model::RealmManifest* argument, bool force,
    const std::map<std::string, tessal_core::model::RealmManifest>& realms,
    const tessal_core::model::RealmManifest* public_realm);

// Refuses to put into `target` bytes that a realm with fewer readers holds (a file moved or
// copied out of a private realm is the same content under a new name): recording them would let
// the target's readers read them. Content the target or a public realm already holds widens
// nothing, nor does an empty file. Only realms whose keys this clone holds can be looked into.
// On a refusal `files` is asked for the view's files, to name the tracked file the content came
// from; it may give none. Code `policy`.
Status ensure_contents_stay_narrow(
    const Repository& repo, const tessal_core::model::RealmManifest& target,
    std::span<const PendingOp> ops,
    const std::map<std::string, tessal_core::model::RealmManifest>& realms,
    const std::function<const Snapshot*()>& files);

// Marks renames among the operations of one realm's change: a new path (not in the snapshot)
// takes `renamed_from` when its bytes are those of the one deleted path of this realm with that
// hash and no other new path has them. The delete stays.
void annotate_recorded_renames(std::span<PendingOp> ops, const Snapshot& files,
                               std::string_view realm_id);

// What a recording made: one change per target realm, in the order the realms were first chosen.
// Its warnings (large files, then realm choices) are told on the repository's warnings.
struct Recorded {
  std::vector<tessal_core::model::ChangeEnvelope> changes;
  // The same changes' plaintexts as they were sealed, with their realm's name: what the summary
  // of a recording shows, without reading the log back. They hold no operations: the caches and
  // the base took those, which a large tree's would be held to the end of the command otherwise.
  std::vector<tessal_core::model::RevealedChange> revealed;
  // Set when recording into one realm failed after the changes above were already in the log:
  // they stand, and the caller reports them before this error.
  std::optional<Error> failure;
};

// Records the paths (absolute, or relative to the current directory) against the view (the
// given one, else the bound view, else the reach). Each goes to the realm named, else the realm
// it is tracked in (the narrowest when several), else `public`.
Result<Recorded> record_paths_in_view_with_options(const Repository& repo,
                                                   std::span<const fs::path> paths,
                                                   std::optional<std::string_view> realm,
                                                   std::string_view message, RecordOptions options,
                                                   const std::optional<std::string>& view);

// Records every path the view's status reports, allowing ignored paths and forcing nothing.
Result<Recorded> record_all(const Repository& repo, std::optional<std::string_view> realm,
                            std::string_view message, const std::optional<std::string>& view);

}  // namespace txq::repo
