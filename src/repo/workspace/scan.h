// The workspace scan: every file that belongs to a working tree with the BLAKE3 of its bytes and
// its executable flag, and the number of entries the ignore rules left out. Each working tree
// keeps a stat cache (`cache/worktree.json` for the primary, `cache/worktree-{id}.json` for a
// linked worktree) of each file's length, modification time and hash, so that a file whose stamp
// is unchanged is not read again. The Repository methods (workspace_scan, require_working_tree,
// worktree_cache_path, write_worktree_cache, seed_worktree_cache_from_view) are declared in
// repository.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
#include "repo/store/helper_thread.h"
#include "repo/store/repository.h"
#include "repo/workspace/snapshots.h"

namespace txq::repo {

// A stamp cached this close to the moment the cache was written, or later, may belong to a file
// that was changed again within the file system's timestamp granularity after it was hashed; its
// hash is never trusted.
inline constexpr std::uint64_t kRacyWindowNs = 2'000'000'000;

// One file of the stat cache: its stamp when it was hashed, and the hash.
struct WorktreeCacheEntry {
  platform::FileStamp stamp;
  std::string blake3;  // lower-case hex

  friend bool operator==(const WorktreeCacheEntry&, const WorktreeCacheEntry&) = default;
};
TXQ_JSON_STRUCT(WorktreeCacheEntry, "WorktreeCacheEntry", TXQ_REQ(stamp), TXQ_REQ(blake3));

// The stat cache file: stored path -> entry.
struct WorktreeCache {
  std::map<std::string, WorktreeCacheEntry> files;

  friend bool operator==(const WorktreeCache&, const WorktreeCache&) = default;
};
TXQ_JSON_STRUCT(WorktreeCache, "WorktreeCache", TXQ_REQ(files));

// The stat cache read from text in its writer's form without the general JSON reader (which
// reads any form); none for any other form.
std::optional<WorktreeCache> read_canonical_worktree_cache(std::string_view text);

// One entry of the stat cache, viewing text held elsewhere.
struct StatEntryView {
  std::string_view path;
  platform::FileStamp stamp;
  std::string_view blake3;
};

// Stat cache entries in the order they are added, packed: each path and hash in a few large
// blocks of text beside fixed-size slots, a few thousand to a block. A first scan of a large tree
// hashes every file, and a string pair apiece would weigh several times the path; blocks filled
// in turn are never copied as the list grows.
class PackedStatEntries {
 public:
  void add(std::string_view path, const platform::FileStamp& stamp, std::string_view blake3);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Views into this, valid until the next add.
  StatEntryView operator[](std::size_t i) const;
  // The entries ascending by path, the last of each path kept.
  PackedStatEntries sorted_unique() const;

 private:
  static constexpr std::size_t kPerBlock = 4096;
  struct Slot {
    std::uint64_t len = 0;
    std::uint64_t modified_low = 0;
    std::uint64_t modified_high = 0;
    std::uint32_t at = 0;  // of the path in the block's text, its hash following it
    std::uint32_t path_size = 0;
    std::uint32_t hash_size = 0;
  };
  struct Block {
    std::vector<Slot> slots;
    std::string text;
  };
  std::vector<Block> blocks_;
  std::size_t size_ = 0;
};

// Whether a cached entry (its stamp) may stand for the file with stamp `now`: the stamps are
// equal, and the file's modification time lies more than kRacyWindowNs before `cache_written_ns`,
// the moment the cache file was written.
bool cached_hash_usable(const platform::FileStamp& cached, const platform::FileStamp& now,
                        unsigned __int128 cache_written_ns);

// The stored paths a caller treats as tracked: never left out as ignored, and an ignored
// directory is still entered when one of them lies below it. The paths are viewed, not copied:
// the snapshot or set they come from must outlive this.
class TrackedPaths {
 public:
  TrackedPaths() = default;
  static TrackedPaths of(const Snapshot& snapshot);
  static TrackedPaths of(std::span<const SnapshotFileView> files);
  static TrackedPaths of(const std::set<std::string>& paths);

  bool contains(std::string_view path) const;
  // Whether some tracked path begins with dir followed by "/".
  bool has_below(std::string_view dir) const;
  std::size_t size() const { return sorted_.size(); }

 private:
  std::vector<std::string_view> sorted_;  // ascending, unique
};

// One scanned file.
struct ScannedFile {
  std::string blake3;       // lower-case hex of the file's bytes
  bool executable = false;  // the owner-execute bit

  friend bool operator==(const ScannedFile&, const ScannedFile&) = default;
};

// What a scan found: every file that belongs to the working tree, by stored path, and how many
// files and directories the ignore rules left out (a left-out directory counts once).
struct WorkspaceScan {
  std::map<std::string, ScannedFile> files;
  std::uint64_t ignored_count = 0;

  friend bool operator==(const WorkspaceScan&, const WorkspaceScan&) = default;
};

// Called for each file of a scan in byte order of its stored path, with its hash and executable
// flag; the views are valid until it returns.
using ScanVisitor =
    std::function<void(std::string_view path, std::string_view blake3, bool executable)>;

// What one scan did, for tests and benchmarks.
struct ScanStats {
  std::size_t hashed = 0;  // files read and hashed
  std::size_t reused = 0;  // files whose cached hash was taken
};

// The stat cache as a scan reads it (scan.cc).
struct LoadedStatCache;

// The stat cache read on a helper thread while the caller does other work before its scan (status
// reads the view's snapshot meanwhile); a small one is read when the scan takes it. What the scan
// takes is exactly what it would have read itself.
class StatCacheReadAhead {
 public:
  explicit StatCacheReadAhead(std::filesystem::path path);
  ~StatCacheReadAhead();
  StatCacheReadAhead(const StatCacheReadAhead&) = delete;
  StatCacheReadAhead& operator=(const StatCacheReadAhead&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The cache, once: waits for the helper, or reads it now when none was started.
  LoadedStatCache take();

 private:
  std::filesystem::path path_;
  std::unique_ptr<LoadedStatCache> loaded_;
  HelperThread helper_;  // after loaded_, which it writes: destroyed (joined) first
};

// "worktree.json" for the primary working tree; "worktree-", the id's cache form and ".json" for a
// linked worktree.
std::string worktree_cache_file_name(const std::optional<std::string>& worktree_id);

// Walks the working tree: every file but internal paths, symbolic links, other worktrees and
// (unless include_ignored) untracked paths the ignore rules leave out, with its hash, taken from
// the stat cache when its stamp is unchanged and not racy. Rewrites the stat cache.
Result<WorkspaceScan> workspace_scan(const Repository& repo, const TrackedPaths& tracked,
                                     bool include_ignored, ScanStats* stats = nullptr);

// The same walk handing each file to visit as it is found, without collecting them; returns
// the number of entries the ignore rules left out. The stat cache is taken from read_ahead when
// given one of this tree's cache. A file removed while the scan runs is absent, not an error; a
// name that is not UTF-8 (and not ignored) is left out, with a warning on the repository's
// warnings when `warn_unreadable` is set.
Result<std::uint64_t> scan_workspace_files(const Repository& repo, const TrackedPaths& tracked,
                                           bool include_ignored, const ScanVisitor& visit,
                                           ScanStats* stats = nullptr,
                                           StatCacheReadAhead* read_ahead = nullptr,
                                           bool warn_unreadable = false);

// The warning line for an entry of the tree left out because its name is not UTF-8, naming its
// path quoted, with every byte that is not printable UTF-8 shown as \xNN.
std::string unreadable_name_warning(std::string_view path);

fs::path worktree_cache_path(const Repository& repo);

Status write_worktree_cache(const Repository& repo, const WorktreeCache& cache);

// Puts fresh entries (ascending by path, unique; each a stamp taken before the file's bytes were
// read, and their hash) into the stat cache, keeping the others: a record that read files leaves
// the next scan their entries instead of a stale stamp that makes it hash and rewrite. Nothing
// is written when there is no readable cache (the next scan builds one) or it holds every entry
// as given.
Status refresh_worktree_cache(const Repository& repo, const PackedStatEntries& fresh);

// Entries held elsewhere, given one at a time ascending by path, each path once: the i-th one's
// path, and whether a cached stamp and hash are the i-th one's own.
struct StatEntriesToMatch {
  std::size_t count = 0;
  std::function<std::string_view(std::size_t)> path;
  std::function<bool(std::size_t, const platform::FileStamp&, std::string_view)> matches;
};

// Whether the stat cache holds every one of `entries` as it is, read from its file as it is mapped
// and let go a few megabytes at a time: a recording of every file of a large tree, which the scan
// before it has just hashed and cached, finds the cache current without holding its text, a list
// of its entries or a copy of its own. False also where the cache is missing, fails its check or
// is not in the form a scan writes.
bool worktree_cache_holds(const Repository& repo, const StatEntriesToMatch& entries);

// Replaces the stat cache by the stamps of the view's files as they are on disk, with the
// view's hashes (for files just written from the view). Missing files are left out.
Status seed_worktree_cache_from_view(const Repository& repo, std::string_view view);

}  // namespace txq::repo
