// View snapshots: the tree of files a view shows, folded from the decrypted change operations of
// the view's realms in their fold order (docs/tree.md), with the realms that still claim each path.
// The fold decrypts every change of every realm of the view, so its result is kept in one cache
// file per view (`cache/view-{name}.json`), valid while the record log, and the view file (named
// views) or keychain.json (the reach), keep their stamps. The Repository methods are declared in
// repository.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/declare.h"
#include "platform/files.h"
#include "repo/history/history_query.h"
#include "repo/history/packed_ops.h"
#include "repo/store/cache_files.h"
#include "repo/store/repository.h"

namespace txq::repo {

// One file of a snapshot: what the latest put of its path carried.
struct SnapshotFile {
  std::string realm_id;  // the realm whose change put it
  std::string content_id;
  std::string plaintext_blake3;  // lower-case hex
  bool executable = false;

  friend bool operator==(const SnapshotFile&, const SnapshotFile&) = default;
};
TXQ_JSON_STRUCT(SnapshotFile, "SnapshotFile", TXQ_REQ(realm_id), TXQ_REQ(content_id),
                TXQ_REQ(plaintext_blake3), TXQ_REQ(executable));

// Stored path -> file, in byte order of the path.
using Snapshot = std::map<std::string, SnapshotFile>;

// Stored path -> the realms of the view whose own latest operation on it is a put. A path no
// realm claims is absent.
using RealmClaims = std::map<std::string, std::set<std::string>>;

// What a view shows, with the claims and the view's realm ids (ascending).
struct ViewSnapshot {
  Snapshot files;
  RealmClaims claims;
  std::vector<std::string> realms;
  // One per operation the fold left out because its path is not one a recording makes.
  std::vector<std::string> warnings;
  // Changes were left out for want of their key generation: the snapshot is not cached.
  bool withheld = false;

  friend bool operator==(const ViewSnapshot&, const ViewSnapshot&) = default;
};

// One file of a snapshot, viewing text held elsewhere (the content id is left out).
struct SnapshotFileView {
  std::string_view path;
  std::string_view realm_id;
  std::string_view plaintext_blake3;
  bool executable = false;
};

// A view's files for one pass over them in path order (status): straight from the cache file's
// text when that is current and in its writer's form, with no map and no copy of any string;
// otherwise from the snapshot read or folded the usual way. Moving it keeps the views valid.
class FlatSnapshot {
 public:
  std::vector<SnapshotFileView> files;  // ascending by path
  std::vector<std::string> realms;      // the view's realm ids, ascending

 private:
  friend Result<FlatSnapshot> flat_view_snapshot(const Repository& repo, std::string_view view);
  // Sets files and realms from owned_.
  void point_into_owned();

  CacheFileBytes text_;
  ViewSnapshot owned_;
};

// 5: paths that no recording makes are left out of the snapshot.
inline constexpr std::uint32_t kViewSnapshotCacheVersion = 5;

// The cache file of one view. The claims are a parameter so that a reader with no use for them
// can read past them (see snapshots.cc).
template <typename Claims>
struct BasicViewSnapshotCache {
  std::uint32_t version = kViewSnapshotCacheVersion;
  platform::FileStamp segment;                  // the record log when the cache was written
  std::optional<platform::FileStamp> view;      // views/{name}.json; none for the reach
  std::optional<platform::FileStamp> keychain;  // keychain.json for the reach; none otherwise
  std::vector<std::string> realms;
  Snapshot snapshot;
  Claims claims;
};
using ViewSnapshotCache = BasicViewSnapshotCache<RealmClaims>;
TXQ_JSON_STRUCT(ViewSnapshotCache, "ViewSnapshotCache", TXQ_REQ(version), TXQ_REQ(segment),
                TXQ_REQ(view), TXQ_REQ(keychain), TXQ_REQ(realms), TXQ_REQ(snapshot),
                TXQ_REQ(claims));

// The change records of a set of realms in the order a view folds them: each realm's in its fold
// order (realm_fold_order), the realms' orders merged by recorded time, then change id. The lists
// are shared with the realm operations memo; `changes` points into them.
struct InterleavedOps {
  struct Change {
    std::size_t realm = 0;  // index into `realms`
    const CachedChangeOps* change = nullptr;
  };
  std::vector<std::string> realms;  // ascending
  std::vector<RealmOpsList> lists;  // one per realm, keeping `changes` alive
  std::vector<Change> changes;      // in fold order; an id stored twice is there once
  // Some realm's changes were left out for want of their key generation (see realm_ops).
  bool withheld = false;
};

// The cache read from text in its writer's form without the general JSON reader (which reads
// any form); none for any other form.
std::optional<ViewSnapshotCache> read_canonical_view_snapshot_cache(std::string_view text);

// Applies the changes in order: a put sets the path's file, whoever held it, and adds the realm to
// the path's claims; a delete removes the path's file, whoever held it, and the realm from its
// claims. The realms of the result are those of `ops`.
ViewSnapshot fold_view_snapshot(const InterleavedOps& ops);

// "view-", the view name's cache form (cache_name_form, views.h) and ".json".
std::string view_snapshot_cache_file_name(std::string_view view);

// The view's files, from its cache when valid, else folded (and the cache rewritten).
Result<Snapshot> view_snapshot(const Repository& repo, std::string_view view);

// The same with the claims (left empty unless asked for: reading them is as costly as reading
// the files) and the realm list. The cache is on disk before this returns.
Result<ViewSnapshot> view_snapshot_with_realms(const Repository& repo, std::string_view view,
                                               bool with_claims = true);

// The files and realms alone, for one pass in path order, read without copying from a current
// cache in its writer's form (else as view_snapshot_with_realms gives them).
Result<FlatSnapshot> flat_view_snapshot(const Repository& repo, std::string_view view);

struct PartialSnapshotCache;

// A view's snapshot (with its claims) and the stamps of the store it describes: a caller that
// appends to the log under the store lock carries it forward and writes it back as the cache.
struct StampedViewSnapshot {
  ViewSnapshot snapshot;
  FileStamp segment;
  std::optional<FileStamp> view;
  std::optional<FileStamp> keychain;
  // Set when the snapshot holds only some paths of the cache (stamped_view_snapshot_at): the cache
  // as read, which the write changes at those paths alone.
  std::shared_ptr<const PartialSnapshotCache> partial;
};

// The view's snapshot with claims, from its cache when valid, else folded (and the cache
// rewritten), with the stamps it holds for.
Result<StampedViewSnapshot> stamped_view_snapshot(const Repository& repo, std::string_view view);

// Each path read from the cache's text alone is searched for through the whole text: past a few
// dozen, reading it all costs less.
inline constexpr std::size_t kMostPathsReadAt = 64;

// The same, read only at `paths` when the cache is current and holds each of them as a file (a
// recording of a few tracked files): the snapshot then holds those paths alone, and its write
// puts their new state in place in the cache's text instead of writing every file again.
// Otherwise (a path new to the view, say) as stamped_view_snapshot.
Result<StampedViewSnapshot> stamped_view_snapshot_at(const Repository& repo, std::string_view view,
                                                     std::span<const std::string> paths);

// The view's state at each of `paths` (none: the view does not hold it). For a few paths of a
// current cache in its writer's form, read at those paths alone, so that a question about a few
// paths costs what they do, not what the tree holds; otherwise from the whole snapshot.
Result<std::map<std::string, std::optional<SnapshotFile>>> view_files_at(
    const Repository& repo, std::string_view view, const std::set<std::string>& paths);

// Applies one change of realm_id that stands after every change the snapshot holds, as the fold
// would: nothing when the realm is not one of the view's.
void apply_change_to_snapshot(ViewSnapshot& snapshot, std::string_view realm_id,
                              std::string_view change_id, OpsView ops);

// Writes the snapshot as the view's cache, valid for the stamps it carries, a piece at a time
// (the whole text is never held beside the snapshot). A snapshot read
// at some paths is written into the text it was read from; when that cannot be done in place
// (it holds a path that was not read, say), nothing is written and the old cache, which the
// log has made stale, stays for the next command to replace.
Status write_view_snapshot_cache(const Repository& repo, std::string_view view,
                                 StampedViewSnapshot& snapshot);

// A change recorded after every change a held snapshot holds, viewing its realm id, id and
// operations.
struct ChangeAfterSnapshot {
  std::string_view realm_id;
  std::string_view change_id;
  OpsView ops;
};

// Writes the view's cache as write_view_snapshot_cache would after apply_change_to_snapshot of
// each change in turn, byte for byte, without applying them to a snapshot held whole: its files
// are written from the held maps and the changes' operations as they are walked in path order
// (the first recording of a large tree would otherwise hold every file twice, as an operation and
// in the map). A snapshot read at some paths has the changes applied to it first.
Status write_view_snapshot_cache_after(const Repository& repo, std::string_view view,
                                       StampedViewSnapshot& snapshot,
                                       std::span<const ChangeAfterSnapshot> changes);

// The fold itself, without the cache.
Result<ViewSnapshot> build_view_snapshot(const Repository& repo, std::string_view view);

// The cached snapshot when the cache is valid; none on a miss (absent, unreadable, unparsable,
// another version, stale). Only a stamp that cannot be taken is an error.
Result<std::optional<ViewSnapshot>> read_view_snapshot_cache(const Repository& repo,
                                                             std::string_view view,
                                                             bool with_claims = true);

fs::path view_snapshot_cache_path(const Repository& repo, std::string_view view);

// The stamps the snapshot cache is checked against: "failed to stat {}" when absent.
Result<FileStamp> view_stamp(const Repository& repo, std::string_view view);

Result<FileStamp> keychain_stamp(const Repository& repo);

// The change records of the realms in log order, with their operations.
Result<InterleavedOps> interleaved_ops(const Repository& repo,
                                       const std::set<std::string>& realm_ids);

}  // namespace txq::repo
