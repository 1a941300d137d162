#include "repo/workspace/tree_listing.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "core/json/text.h"
#include "core_aliases.h"
#include "platform/fd.h"
#include "platform/os_error.h"
#include "platform/sweep.h"
#include "repo/store/ignore.h"
#include "repo/store/paths.h"
#include "repo/workspace/scan.h"

namespace txq::repo {

namespace {

using platform::FileOp;
using platform::UniqueFd;

unsigned char type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return DT_REG;
  if (S_ISDIR(mode)) return DT_DIR;
  if (S_ISLNK(mode)) return DT_LNK;
  return DT_UNKNOWN;
}

bool in_path_order(const ListedItem& a, const ListedItem& b) {
  const std::size_t n = std::min(a.name.size(), b.name.size());
  const int c = n == 0 ? 0 : std::memcmp(a.name.data(), b.name.data(), n);
  if (c != 0) return c < 0;
  auto next = [n](const ListedItem& item) -> int {
    if (n < item.name.size()) return static_cast<unsigned char>(item.name[n]);
    return item.dir ? '/' : -1;
  };
  return next(a) < next(b);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The key of a directory in the walk's order: its stored path followed by "/" ("" for the root).
// A depth-first walk over items in path order meets the directories in ascending order of these
// keys, since each lies between its parent's and those of the entries that follow the parent.
std::string walk_key(std::string_view dir) {
  std::string key(dir);
  if (!key.empty()) key.push_back('/');
  return key;
}

std::string dir_of_key(std::string_view key) {
  return std::string(key.empty() ? key : key.substr(0, key.size() - 1));
}

}  // namespace

void join_stored_path(std::string& out, std::string_view dir, std::string_view name) {
  out.assign(dir);
  if (!dir.empty()) out.push_back('/');
  out.append(name);
}

bool TreeLister::directory_ignored(std::string_view stored) const {
  return std::any_of(scope_.rules.patterns.begin(), scope_.rules.patterns.end(),
                     [&](const IgnorePattern& p) { return p.matches_directory(stored); });
}

Result<DirListing> TreeLister::list(const std::string& dir) {
  const fs::path dir_path = dir.empty() ? scope_.root : scope_.root / dir;
  UniqueFd fd(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    // A directory below the root that went away (or became a file) since its parent was listed
    // holds nothing: the tree changes under a scan, and the scan sees it as it then is.
    if (!dir.empty() && (errno == ENOENT || errno == ENOTDIR)) return DirListing{};
    return platform::file_error(FileOp::kRead, dir_path, errno);
  }
  std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd.get()));
  if (!d) return platform::file_error(FileOp::kRead, dir_path, errno);
  const int dir_fd = fd.release();

  std::vector<std::pair<std::string, unsigned char>> names;
  errno = 0;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(std::string(name), e->d_type);
    errno = 0;
  }
  if (errno != 0) return platform::system_error(errno);
  std::sort(names.begin(), names.end());

  const bool include_ignored = scope_.include_ignored;
  // The directory's own components are tested against the ignore rules once for all its files.
  const bool dir_ignored = !include_ignored && scope_.rules.dir_components_match(dir);
  DirListing out;
  std::vector<ListedItem>& items = out.items;
  items.reserve(names.size());
  for (auto& [name, d_type] : names) {
    struct stat st;
    bool have_stat = false;
    unsigned char type = d_type;
    if (type == DT_UNKNOWN) {
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed since it was listed
        return platform::system_error(errno);
      }
      have_stat = true;
      type = type_of_mode(st.st_mode);
    }
    // Stored paths are UTF-8: a name that is not is left out, and reported, unless ignored.
    const bool unreadable = !tessal_core::json::is_valid_utf8(name);
    std::string& stored = stored_;
    join_stored_path(stored, dir, name);
    if (!is_ordinary_stored_path(stored) || type == DT_LNK) continue;

    if (type == DT_DIR) {
      if (scope_.other_worktrees.contains(stored)) continue;
      if (!include_ignored && directory_ignored(stored) && !scope_.tracked.has_below(stored)) {
        ++out.ignored;
        continue;
      }
      if (unreadable) {
        out.unreadable.push_back(stored);
        continue;
      }
      items.push_back(ListedItem{std::move(name), true, {}, false});
      continue;
    }
    if (type != DT_REG) continue;
    // A temporary sibling that a writer killed before its rename left here (a merge's, the view
    // marker's) is no file of the user's, whatever the rules say.
    if (platform::is_temporary_name(name) && !scope_.tracked.contains(stored)) {
      out.temporaries.push_back(stored);
      continue;
    }
    if (!include_ignored && scope_.rules.is_ignored_in(dir_ignored, stored, name) &&
        !scope_.tracked.contains(stored)) {
      ++out.ignored;
      continue;
    }
    if (unreadable) {
      out.unreadable.push_back(stored);
      continue;
    }
    if (!have_stat && ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since it was listed
      return platform::file_error(FileOp::kStat, dir_path / name, errno);
    }
    items.push_back(
        ListedItem{std::move(name), false, platform::file_stamp_of(st), (st.st_mode & 0100) != 0});
  }
  std::sort(items.begin(), items.end(), in_path_order);
  return out;
}

TreeWalkLister::TreeWalkLister(const TreeScope& scope, unsigned threads,
                               std::size_t max_items_ahead)
    : scope_(scope), max_items_ahead_(max_items_ahead), own_lister_(scope) {
  if (threads == 0) return;
  queued_.insert(walk_key(""));
  helpers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    auto helper = std::make_unique<HelperThread>();
    if (!helper->start([this] { run_helper(); })) break;
    helpers_.push_back(std::move(helper));
  }
}

TreeWalkLister::~TreeWalkLister() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& helper : helpers_) helper->join();
}

void TreeWalkLister::run_helper() {
  TreeLister lister(scope_);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock,
               [&] { return stop_ || (!queued_.empty() && items_ahead_ < max_items_ahead_); });
    if (stop_) return;
    std::string key = std::move(queued_.extract(queued_.begin()).value());
    list_and_file(lock, lister, std::move(key));
  }
}

void TreeWalkLister::list_and_file(std::unique_lock<std::mutex>& lock, TreeLister& lister,
                                   std::string key) {
  listing_.insert(key);
  lock.unlock();
  Result<DirListing> listing = lister.list(dir_of_key(key));
  std::vector<std::string> dirs;
  std::size_t items = 0;
  if (listing.ok()) {
    items = listing->items.size();
    for (const ListedItem& item : listing->items) {
      if (item.dir) dirs.push_back(key + item.name + "/");
    }
  }
  lock.lock();
  listing_.erase(key);
  for (std::string& dir : dirs) queued_.insert(std::move(dir));
  items_ahead_ += items;
  filed_listings_.emplace(std::move(key), std::move(listing));
  filed_.notify_all();
  if (!dirs.empty()) work_.notify_all();
}

Result<DirListing> TreeWalkLister::take(const std::string& dir) {
  if (helpers_.empty()) return own_lister_.list(dir);
  const std::string key = walk_key(dir);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (auto filed = filed_listings_.find(key); filed != filed_listings_.end()) {
      Result<DirListing> listing = std::move(filed->second);
      filed_listings_.erase(filed);
      if (listing.ok()) {
        const bool was_full = items_ahead_ >= max_items_ahead_;
        items_ahead_ -= listing->items.size();
        if (was_full && items_ahead_ < max_items_ahead_) work_.notify_all();
      }
      return listing;
    }
    if (auto queued = queued_.find(key); queued != queued_.end()) {
      // No helper has begun on it: listing it here beats waiting for one.
      queued_.erase(queued);
      list_and_file(lock, own_lister_, key);
      continue;
    }
    if (listing_.contains(key)) {
      filed_.wait(lock);
      continue;
    }
    // Not one the walk was given: listed directly, as without helpers.
    lock.unlock();
    return own_lister_.list(dir);
  }
}

}  // namespace txq::repo
