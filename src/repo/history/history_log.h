// The read side of the change history: the change log and its filters, one change by id prefix,
// the changes that amendment records superseded, and a file as it stood at a change. The
// Repository methods are declared in repository.h; the pieces here need no handle.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/change.h"
#include "core/model/records.h"
#include "core/read/graph.h"
#include "repo/history/history_types.h"
#include "repo/history/realm_ops.h"
#include "repo/store/repository.h"

namespace txq::repo {

// The changes of one realm that touched a path.
struct PathHistory {
  std::set<std::string> change_ids;
  PathThenMap path_then;
};

// Whether a change path is `path` itself or lies below it ("src" selects "src/a" but not
// "srcs/a").
bool path_at_or_below(std::string_view change_path, std::string_view path);

// Adds to `history` the changes of one realm (given in log order) that touched `path` or anything
// below it, following renames back in time: walking from the newest change to the oldest, a put
// of the tracked name that was renamed from another name makes the older changes be matched
// against that name (recorded in path_then when it differs from `path`).
void trace_path_back(std::span<const CachedChangeOps> changes, std::string_view path,
                     PathHistory& history);

// The same as git's default history tells it: a merge whose result for the path equals one
// parent's is left out and only that parent followed, so a subtree merge that put every file
// again does not claim them.
void trace_path_simplified(std::span<const CachedChangeOps> changes, std::string_view path,
                           PathHistory& history);

// The state of path (exactly) as of a change of the realm (given in log order): the last operation
// on the path among the change and its ancestors, in fold order (realm_fold_order). None when that
// is a delete, when no such operation exists, or when the change is not in the list.
std::optional<tessal_core::read::FoldedFile> file_state_at(std::span<const CachedChangeOps> changes,
                                                           std::string_view change_id,
                                                           std::string_view path);

// A path's state at a change found by walking back from it: the change and its ancestors in its
// realm are opened latest first (by log position) until one of them operates on the path, so the
// cost is the distance back to that change, not the history. `decided` is false when the walk
// cannot settle it alone: a change without recorded parents (its parent is the change before it
// in the realm's log order), a change with several parents (where the fold order, not the log,
// decides between the lines that meet there), a parent stored after its child, or more than
// `limit` changes opened.
// The realm operations table answers then (file_state_at).
struct WalkedFileState {
  bool decided = false;
  std::optional<tessal_core::read::FoldedFile> file;
  std::size_t opened = 0;  // changes read from the log and opened
};
Result<WalkedFileState> walk_file_state(const Repository& repo, std::string_view change_id,
                                        std::string_view path, std::size_t limit);

// The same from the realm's stored summary, opening only the change given and the one that last
// wrote the path (both checked): none where the summary is not there or cannot settle it alone
// (the path's last writer is not on the straight run of single parents ending at the change).
Result<std::optional<WalkedFileState>> summary_file_state(
    const Repository& repo, const tessal_core::model::ChangeEnvelope& change,
    std::string_view path);

// Every change of every realm that has a manifest, opened, in log order. Changes of realms
// without a manifest are left out; a realm with a manifest but no local key fails the call
// with code `locked`.
Result<std::vector<tessal_core::model::RevealedChange>> reveal_changes(const Repository& repo);

// The changes that pass every part of the query, in log order, with the older names of a
// queried path that moved. A realm whose key this clone lacks is skipped (and named in the
// result) unless the query names it, which fails with code `locked`. Only the kept changes are
// opened: the realm and author filters need the envelopes alone, the path and time filters the
// realm operations table.
Result<FilteredChanges> reveal_changes_filtered(const Repository& repo,
                                                const tessal_core::model::ChangeLogQuery& query);

// The one change whose id begins with reference (not trimmed; a full id matches itself). Code
// `not_found` for none, `conflict` for several distinct ids.
Result<tessal_core::model::RevealedChange> change_details(const Repository& repo,
                                                          std::string_view reference);

// Whether a reference reads as (a prefix of) a git commit hash: 4 to 64 hex digits.
bool looks_like_git_hash(std::string_view reference);

// The imported change whose origin names a git commit beginning with prefix (hex digits, either
// case), opened; none when no change has such an origin. Code `conflict` when the prefix begins
// two different commits. Opens the changes as the log does.
Result<std::optional<tessal_core::model::RevealedChange>> change_by_origin_commit(
    const Repository& repo, std::string_view prefix);

// The change opened with its realm's keys. Its signature is checked unless `checked_before` says
// the store's caches took it in under its id where it was read and its fields still name that id.
Result<tessal_core::model::ChangePlaintext> decrypt_change(
    const Repository& repo, const tessal_core::model::ChangeEnvelope& envelope,
    bool checked_before = false);

// The change opened with its realm's keys, for a caller that has just checked it (its signature,
// or that its fields name the id its signature was checked under): nothing is checked again.
Result<tessal_core::model::ChangePlaintext> decrypt_checked_change(
    const Repository& repo, const tessal_core::model::ChangeEnvelope& envelope);

// Superseded change id to replacement id, from the amendment records of the reach in log order
// (a later record for the same change wins). Records of realms outside the reach are left out.
Result<SupersessionMap> change_supersessions(const Repository& repo);

// The file at path (as typed on the command line) as of a change: the change and its
// ancestors in its realm, not the changes of other heads.
Result<FileAtChange> file_bytes_at_change(const Repository& repo, std::string_view reference,
                                          const fs::path& path);

// Code `conflict` when an amendment record of the change's realm already superseded it.
Status ensure_change_not_superseded(const Repository& repo,
                                    const tessal_core::model::ChangeEnvelope& change);

// The change a reference names, or without one the local identity's latest change.
Result<tessal_core::model::ChangeEnvelope> resolve_change_for_amendment(
    const Repository& repo, const std::optional<std::string>& reference);

}  // namespace txq::repo
