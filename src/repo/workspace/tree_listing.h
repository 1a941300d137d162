// Listing the directories of a working tree for the workspace scan: what each directory holds
// that belongs to the tree, with the stamps of its files, in the order of their stored paths.
// A large tree is listed ahead of the scan's depth-first walk on a few threads, since the lstat
// of every file is most of what a scan of a clean tree costs; the walk still receives every
// listing, and every error, in its own order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "platform/files.h"
#include "repo/store/helper_thread.h"

namespace txq::repo {

struct IgnoreRules;
class TrackedPaths;

// An entry of a directory that belongs to the working tree: a file with its stamp, or a directory
// to enter. A file's stored path is its directory's followed by "/" and its name.
struct ListedItem {
  std::string name;
  bool dir = false;
  platform::FileStamp stamp;
  bool executable = false;

  friend bool operator==(const ListedItem&, const ListedItem&) = default;
};

// One directory: its items in path order (a directory sorts as its name followed by "/", the way
// the paths of its files continue, so that a depth-first walk yields files in byte order of their
// stored paths), how many of its entries the ignore rules left out, and the paths (as bytes, in
// name order) of the entries left out because their names are not UTF-8. Entries that vanish
// while the directory is listed are absent, and so is everything in a directory that vanished.
struct DirListing {
  std::vector<ListedItem> items;
  std::uint64_t ignored = 0;
  std::vector<std::string> unreadable;
  // Temporary siblings ("<name>.tmp-<uuid>", untracked) that a writer killed before its rename
  // left: never the user's files, so never listed as items.
  std::vector<std::string> temporaries;

  friend bool operator==(const DirListing&, const DirListing&) = default;
};

// What decides the listing of a working tree. Everything is viewed and must outlive the listers.
struct TreeScope {
  const std::filesystem::path& root;
  const IgnoreRules& rules;
  const TrackedPaths& tracked;  // never left out as ignored
  bool include_ignored = false;
  const std::set<std::string>& other_worktrees;  // stored paths of linked worktrees inside
};

// out = the stored path of `name` in the directory at stored path `dir` ("" for the root).
void join_stored_path(std::string& out, std::string_view dir, std::string_view name);

// Lists one directory at a time.
class TreeLister {
 public:
  explicit TreeLister(const TreeScope& scope) : scope_(scope) {}

  // The directory at a stored path ("" for the root).
  tessal_core::Result<DirListing> list(const std::string& dir);

 private:
  bool directory_ignored(std::string_view stored) const;

  const TreeScope& scope_;
  std::string stored_;  // scratch: the stored path of the entry at hand
};

// Hands out the listings of a tree's directories in the order of a depth-first walk, the caller
// asking for each directory once: first the root, then each directory item of a listing it was
// given, in walk order. With helper threads, the directories are listed ahead of the walk, the
// next ones in walk order first, and only a bounded number of items are held unclaimed; the
// caller lists a directory itself when no helper has begun on it. Without, each is listed when
// asked for. Either way the caller receives exactly what TreeLister gives for each directory.
class TreeWalkLister {
 public:
  static constexpr std::size_t kMaxItemsAhead = 1 << 16;

  // Starts up to `threads` helpers (fewer when the system refuses one; none lists sequentially),
  // which hold at most about `max_items_ahead` items unclaimed.
  TreeWalkLister(const TreeScope& scope, unsigned threads,
                 std::size_t max_items_ahead = kMaxItemsAhead);
  // Stops the helpers, letting each finish the directory it is listing.
  ~TreeWalkLister();
  TreeWalkLister(const TreeWalkLister&) = delete;
  TreeWalkLister& operator=(const TreeWalkLister&) = delete;

  tessal_core::Result<DirListing> take(const std::string& dir);

  // The helpers started.
  std::size_t helpers() const { return helpers_.size(); }

 private:
  void run_helper();
  // Lists the directory whose walk key is `key`, files its result and queues its directories.
  // Called with the lock held; releases it while listing.
  void list_and_file(std::unique_lock<std::mutex>& lock, TreeLister& lister, std::string key);

  const TreeScope& scope_;
  const std::size_t max_items_ahead_;
  TreeLister own_lister_;  // the caller's
  std::vector<std::unique_ptr<HelperThread>> helpers_;

  std::mutex mutex_;
  std::condition_variable work_;   // for helpers: a directory queued, room freed, or stop
  std::condition_variable filed_;  // for the caller: a listing filed
  // Directories not yet begun, by walk key: the stored path followed by "/", "" for the root.
  // Keys ascend in the walk's order of the directories.
  std::set<std::string> queued_;
  std::set<std::string> listing_;  // begun by a helper, by walk key
  std::map<std::string, tessal_core::Result<DirListing>> filed_listings_;  // by walk key
  std::size_t items_ahead_ = 0;  // items of the filed listings
  bool stop_ = false;
};

}  // namespace txq::repo
