// The base of a working tree: what the tree was last brought to (by restore, materialise, record,
// merge or clone), kept per worktree in the store. Changes that arrived since (a fetch, a bundle
// import that opened a realm, a recording in another worktree) are incoming, not local edits:
// status compares the tree with its base and counts the incoming changes apart, and recording
// takes as its parents the heads the tree was based on, so that an edit of an old version never
// silently replaces a newer one.
//
// The base is kept small: the record log's length when it was taken and the realms it held
// (every change of those realms before that length is in the base), the heads of those realms,
// and the paths whose base state is known apart from that (recorded since, or brought in by a
// restore that left others behind). A store without a base file behaves as if the tree were at
// the view's current state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/declare.h"
#include "core/model/change.h"
#include "repo/history/packed_ops.h"
#include "repo/store/repository.h"
#include "repo/workspace/snapshots.h"

namespace txq::repo {

inline constexpr std::uint32_t kWorktreeBaseFormat = 1;

struct WorktreeBase {
  std::uint32_t format = kWorktreeBaseFormat;
  std::uint64_t log_len = 0;        // the record log's length when the base was taken
  std::vector<std::string> realms;  // ascending; their changes before log_len are in the base
  std::map<std::string, std::vector<std::string>> heads;  // realm id -> heads, ascending
  Snapshot files;                   // paths whose base is this file, whatever the log says
  std::vector<std::string> absent;  // paths the base does not hold, whatever the log says
};
TXQ_JSON_STRUCT(WorktreeBase, "WorktreeBase", TXQ_REQ(format), TXQ_REQ(log_len), TXQ_REQ(realms),
                TXQ_REQ(heads), TXQ_REQ(files), TXQ_REQ(absent));

// "bases/" in the store, then "primary.json" or the linked worktree's id form and ".json".
fs::path worktree_base_path(const Repository& repo);

// The worktree's base; none when it has none, or when it does not describe this log (the log is
// shorter than its length, or it is of another format).
Result<std::optional<WorktreeBase>> read_worktree_base(const Repository& repo);

// The base's path and, for a path whose base differs from the view's current state, that state.
struct BaseFile {
  std::optional<SnapshotFile> file;  // none: the base does not hold the path
};

// Where the base of a tree and the view's current state part.
struct BaseDelta {
  bool known = false;  // the worktree has a base
  // Stored path -> its state in the base, for every path where that differs from the view.
  std::map<std::string, BaseFile> differs;
  // Realm id -> how many of its changes the tree has not been brought to (each touches a path of
  // `differs`), for the realms that have any.
  std::map<std::string, std::size_t> behind;
};

// The view's current state of one path (none: the view does not hold it).
using CurrentFile = std::function<std::optional<SnapshotFile>(std::string_view path)>;

// The paths on which the heads of a realm of `realms` disagree, for the realms with several
// heads: path -> the realm's id. Such a path is neither incoming nor a local edit but waits for a
// merge (txq merge REALM): the heads conflict on it, or their fold is not what merging them
// decides (a history whose old join restated nothing). Realms with one head cost no merge
// analysis.
// The heads' states of such a path are kept (bytes' hash and executable bit, none for absent): a
// tree holding one of them holds a side of the merge, not an edit of its own.
struct UnmergedPath {
  std::string realm_id;
  std::vector<std::optional<std::pair<std::string, bool>>> sides;
};
Result<std::map<std::string, UnmergedPath>> unmerged_paths(const Repository& repo,
                                                           const std::set<std::string>& realms);

// Compares the base with the view whose realms are `view_realms` and whose current state is
// `current`. With `only`, just those paths are compared (and `behind` is left empty).
Result<BaseDelta> base_delta(const Repository& repo, const std::set<std::string>& view_realms,
                             const CurrentFile& current,
                             const std::optional<std::set<std::string>>& only = std::nullopt);

// The current state of a path in a snapshot's files (ascending by path).
CurrentFile current_in(std::span<const SnapshotFileView> files);
CurrentFile current_in(const Snapshot& files);

// The snapshot with the base's state put in where it differs.
Snapshot apply_base(Snapshot files, const BaseDelta& delta);

// The view's files as the tree's base holds them: what status compares the tree with.
Result<Snapshot> base_snapshot(const Repository& repo, std::string_view view);

// A base at the log as it now stands for the view's realms and their heads, but for `keep` (paths
// whose base is to stay as given: incoming changes the tree was not brought to) and the heads of
// `stale_realms` (realms with such paths), which stay as the old base had them. Written under the
// store lock.
Status write_fresh_base(const Repository& repo, const StoreLock& lock, std::string_view view,
                        const std::map<std::string, BaseFile>& keep = {},
                        const std::set<std::string>& stale_realms = {});

// Before records arrive from elsewhere (a fetch, a bundle import): a working tree without a base
// gets one at the log as it stands, so that what arrives is seen as incoming from then on. A
// store without a working tree, or a base that cannot be taken now (a realm of the view without
// its key), is left as it is: the tree is then taken as up to date, as before bases existed.
void ensure_worktree_base(const Repository& repo);

// The heads the base holds for a realm, and whether they are still the realm's heads. A change
// recorded from a tree that is behind in the realm takes them as its parents (recording on the
// base leaves two heads for merge to join). None when the tree has no base for the realm.
struct HeldHeads {
  std::vector<std::string> heads;  // ascending
  bool current = false;
};
Result<std::optional<HeldHeads>> held_heads(const Repository& repo, std::string_view realm_id);

// After a restore brought some paths to the view's state: their base becomes that state (a tree
// without a base gets a fresh one).
// With `head`, the realm's head in the base becomes that change (a merge).
Status note_brought_in(const Repository& repo, const StoreLock& lock, std::string_view view,
                       const std::map<std::string, BaseFile>& brought,
                       const std::optional<std::pair<std::string, std::string>>& head = {});

// Replaces the worktree's base.
Status write_worktree_base(const Repository& repo, const StoreLock& lock, const WorktreeBase& base);

// After a recording from this tree: the recorded paths' new state goes into the base, and for
// the realms of `realms_moved` the change becomes the base's head. `log_len_before` is the log's
// length before the recording: when the base was at it, the base moves to the log's end. The
// paths of `kept` keep the state given (those a join restated, which the tree does not hold yet).
// A tree without a base gets a fresh one.
struct NotedChange {
  std::string_view realm_id;
  std::string_view id;
  OpsView ops;
};
Status note_recorded(const Repository& repo, const StoreLock& lock, std::string_view view,
                     std::uint64_t log_len_before, std::span<const NotedChange> recorded,
                     const std::set<std::string>& realms_moved,
                     const std::map<std::string, BaseFile>& kept = {});

// The paths where the tree already holds the view's state while its base holds an older one (a
// file someone else deleted as the user did, a join's merged state the tree had already) take
// the view's state as their base: the tree is at the view there. Left as they were, a later edit
// of such a path would be compared with the older state, and a recording of the path would be
// taken for a change of that state: a deletion the user never made over a file someone since
// wrote again.
Status take_paths_the_tree_holds(const Repository& repo, const StoreLock& lock,
                                 std::string_view view);

// What a merge that stopped on conflicts left for its resolution: the conflicted paths, the files
// beside them holding the other sides, and the message given for the merge. Kept in the store per
// realm until the merge is resolved; status lists the paths as conflicted and leaves the side
// files out, so that recording everything never takes them in.
struct MergeLeftovers {
  std::string realm_id;
  std::string realm_name;
  std::optional<std::string> message;
  std::vector<std::string> paths;
  std::vector<std::string> sides;
};
TXQ_JSON_STRUCT(MergeLeftovers, "MergeLeftovers", TXQ_REQ(realm_id), TXQ_REQ(realm_name),
                TXQ_OMIT(message), TXQ_REQ(paths), TXQ_REQ(sides));

// Every realm's leftovers, by realm id; an unreadable file is left out.
std::vector<MergeLeftovers> read_merge_leftovers(const Repository& repo);
std::optional<MergeLeftovers> read_merge_leftovers(const Repository& repo,
                                                   std::string_view realm_id);
Status write_merge_leftovers(const Repository& repo, const StoreLock& lock,
                             const MergeLeftovers& leftovers);
// Removes the realm's leftovers file (absent is fine).
Status clear_merge_leftovers(const Repository& repo, std::string_view realm_id);

}  // namespace txq::repo
