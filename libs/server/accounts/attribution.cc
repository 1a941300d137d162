/*
 * Answers which account name belongs to a verify key by keeping a parsed copy of the account files
 * and a map built from it. A call to names() takes the lock, drains the inotify queue and, if the
 * map may be stale, has refresh() compare file stamps before the map is rebuilt. The watch is set
 * before the listing, and a failed refresh leaves a flag that forces the next call to list and
 * rebuild.
 */
#include "server/accounts/attribution.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

#include <algorithm>
#include <set>

#include "platform/files.h"
#include "platform/os_error.h"

namespace tessal_server::accounts {

namespace json = tessal_core::json;
namespace platform = txq::platform;

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Whole nanoseconds, so that stamps compare exactly: 1 s and 5 ns give 1000000005.
std::int64_t nanos(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

AttributionCache::~AttributionCache() {
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
}

bool AttributionCache::may_have_changed() {
#ifdef __linux__
  if (inotify_fd_ < 0) inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) return true;
  bool events = false;
  alignas(inotify_event) char buf[8192];
  // Reads until the queue is empty. That also consumes the IN_IGNORED which inotify_rm_watch
  // queues, while watch_ is still -1, so it cannot drop the next watch.
  for (ssize_t n; (n = ::read(inotify_fd_, buf, sizeof buf)) > 0;) {
    events = true;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      // The directory went or moved away, or events were lost: watch the path afresh.
      if ((e->mask & (IN_IGNORED | IN_Q_OVERFLOW | IN_MOVE_SELF)) != 0 && watch_ >= 0) {
        ::inotify_rm_watch(inotify_fd_, watch_);
        watch_ = -1;
      }
      // Records vary in length: a 16-byte header with len 16 moves on by 32.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  if (watch_ < 0) {
    // Set before the listing that follows, so that nothing done during it goes unseen.
    watch_ = ::inotify_add_watch(inotify_fd_, dir_.c_str(),
                                 IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                     IN_ONLYDIR);
    return true;
  }
  return events;
#else
  return true;
#endif
}

Result<std::shared_ptr<const AttributionCache::Names>> AttributionCache::names() {
  std::lock_guard lock(mutex_);
  // Called before the test below, not inside it, so that the first call also sets the watch before
  // it lists.
  const bool moved = may_have_changed();
  if (scanned_ && !dirty_ && !moved) return names_;
  bool changed = false;
  ++scans_;
  if (Status refreshed = refresh(changed); !refreshed.ok()) {
    // The events are already consumed and files_ may hold new stamps, so the next refresh could
    // report no change; the flag forces the rebuild.
    dirty_ = true;
    return std::move(refreshed).error();
  }
  scanned_ = true;
  if (changed || dirty_) {
    // In the order of AccountStore::all: by account id, so that the last of several accounts
    // linking one key names it.
    std::vector<const File*> order;
    for (const auto& [name, file] : files_) {
      if (file.id) order.push_back(&file);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const File* a, const File* b) { return *a->id < *b->id; });
    // A new map replaces the old one, so callers still holding the earlier pointer see it
    // unchanged.
    auto names = std::make_shared<Names>();
    for (const File* file : order) {
      for (const std::string& key : file->keys) (*names)[key] = file->name;
    }
    names_ = std::move(names);
    dirty_ = false;
  }
  return names_;
}

Status AttributionCache::refresh(bool& changed) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(dir_.c_str()));
  if (!dir) {
    if (errno != ENOENT) return platform::file_error(platform::FileOp::kRead, dir_, errno);
    changed = !files_.empty();
    files_.clear();
    return {};
  }
  std::set<std::string> seen;
  errno = 0;
  while (dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (fs::path(name).extension() != ".json") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, 0) != 0) {
      return platform::file_error(platform::FileOp::kRead, dir_ / name, errno);
    }
    seen.insert(name);
    // Taken before the file is read: a write in between leaves an older stamp here, and the next
    // listing reads the file again.
    const Stamp stamp{static_cast<std::uint64_t>(st.st_size), nanos(st.st_mtim), nanos(st.st_ctim),
                      st.st_ino};
    auto known = files_.find(name);
    if (known != files_.end() && known->second.stamp == stamp) continue;
    // Changed or new: read as AccountStore::all does; a file that does not parse names no one.
    std::string text = TRY(platform::read_file(dir_ / name));
    File file{stamp, std::nullopt, {}, {}};
    if (Result<Account> account = json::from_str<Account>(text); account.ok()) {
      file.id = std::move(account->id);
      file.name = std::move(account->name);
      for (LinkedKey& k : account->linked_keys) file.keys.push_back(std::move(k.verify_key));
    }
    files_.insert_or_assign(name, std::move(file));
    changed = true;
    // readdir returns null both at the end and on error, so errno left over from reading or
    // parsing must not reach the check after the loop.
    errno = 0;
  }
  if (errno != 0) return platform::file_error(platform::FileOp::kRead, dir_, errno);
  // Reached only after a complete listing, so an error part-way never drops accounts that were
  // merely not seen yet.
  changed |= std::erase_if(files_, [&](const auto& f) { return !seen.contains(f.first); }) > 0;
  return {};
}

}  // namespace tessal_server::accounts
