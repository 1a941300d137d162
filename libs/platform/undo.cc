#include "platform/undo.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace txq::platform {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
// Deeper trees than this are left for a later removal rather than growing the stack without end.
constexpr int kMaxDepth = 256;

std::atomic<Undo*> g_top{nullptr};
struct sigaction g_previous[kSignalCount];
bool g_caught[kSignalCount] = {};

struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

bool remove_at(int dirfd, const char* name, int depth);

// Removes every entry of the open directory. Entries are removed while the directory is read, so
// it is read again from the start until a pass finds it empty.
bool clear_fd(int fd, int depth) {
  alignas(LinuxDirent64) char buf[2048];
  for (;;) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return false;
    bool saw = false;
    bool removed = false;
    for (;;) {
      const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const LinuxDirent64*>(buf + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        saw = true;
        if (remove_at(fd, name, depth)) removed = true;
      }
    }
    if (!saw) return true;
    if (!removed) return false;
  }
}

bool clear_at(int dirfd, const char* name, int depth) {
  if (depth > kMaxDepth) return false;
  const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  const bool cleared = clear_fd(fd, depth + 1);
  ::close(fd);
  return cleared;
}

bool remove_at(int dirfd, const char* name, int depth) {
  if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  clear_at(dirfd, name, depth);
  return ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

void restore_now(const char* path, const std::optional<std::string>& bytes) {
  if (!bytes) {
    ::unlink(path);
    return;
  }
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const char* at = bytes->data();
  std::size_t left = bytes->size();
  while (left > 0) {
    const ssize_t n = ::write(fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void perform(const Undo::Action& action) {
  switch (action.kind) {
    // A call that fails once (a descriptor or memory short for a moment) is not the end of what
    // was made: the removal is tried a second time before anything is left behind.
    case Undo::Kind::kRemoveTree:
      if (!remove_tree_now(action.path.c_str())) remove_tree_now(action.path.c_str());
      break;
    case Undo::Kind::kClearDir:
      if (!clear_at(AT_FDCWD, action.path.c_str(), 0)) clear_at(AT_FDCWD, action.path.c_str(), 0);
      break;
    case Undo::Kind::kRestoreFile:
      restore_now(action.path.c_str(), action.bytes);
      break;
  }
}

// Keeps the three signals away from this thread while the list of actions changes.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kSignals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

}  // namespace

struct UndoSignals {
  static void on_signal(int sig) {
    const int saved_errno = errno;
    for (Undo* undo = g_top.exchange(nullptr); undo != nullptr; undo = undo->outer_) {
      for (const Undo::Action& action : undo->actions_) perform(action);
    }
    // Die of the signal as the process would have without the handler.
    for (int i = 0; i < kSignalCount; ++i) {
      if (kSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::raise(sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    errno = saved_errno;
  }

  static void catch_signals() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigfillset(&action.sa_mask);
    for (int i = 0; i < kSignalCount; ++i) {
      g_caught[i] = false;
      if (::sigaction(kSignals[i], nullptr, &g_previous[i]) != 0) continue;
      // A signal the process was told to ignore (nohup) stays ignored.
      if (!(g_previous[i].sa_flags & SA_SIGINFO) && g_previous[i].sa_handler == SIG_IGN) continue;
      g_caught[i] = ::sigaction(kSignals[i], &action, nullptr) == 0;
    }
  }

  static void release_signals() {
    for (int i = 0; i < kSignalCount; ++i) {
      if (g_caught[i]) ::sigaction(kSignals[i], &g_previous[i], nullptr);
      g_caught[i] = false;
    }
  }
};

Undo::Undo() {
  SignalsHeld held;
  outer_ = g_top.load();
  if (outer_ == nullptr) UndoSignals::catch_signals();
  g_top.store(this);
  active_ = true;
}

Undo::~Undo() {
  if (!active_) return;
  run_now();
  leave();
}

void Undo::add(Action action) {
  if (action.path.empty()) return;
  SignalsHeld held;
  actions_.push_back(std::move(action));
}

void Undo::remove_tree(const std::filesystem::path& path) {
  add({Kind::kRemoveTree, std::filesystem::absolute(path).native(), std::nullopt});
}

void Undo::clear_dir(const std::filesystem::path& path) {
  add({Kind::kClearDir, std::filesystem::absolute(path).native(), std::nullopt});
}

void Undo::restore_file(const std::filesystem::path& path, std::optional<std::string> bytes) {
  add({Kind::kRestoreFile, std::filesystem::absolute(path).native(), std::move(bytes)});
}

void Undo::run_now() {
  std::vector<Action> actions;
  {
    SignalsHeld held;
    actions.swap(actions_);
  }
  for (const Action& action : actions) perform(action);
}

void Undo::keep() {
  if (!active_) return;
  {
    SignalsHeld held;
    actions_.clear();
  }
  leave();
}

void Undo::leave() {
  SignalsHeld held;
  // Undos end in the reverse order of their making; an outer one never ends before an inner one.
  if (g_top.load() == this) g_top.store(outer_);
  if (outer_ == nullptr) UndoSignals::release_signals();
  active_ = false;
}

bool remove_tree_now(const char* path) { return remove_at(AT_FDCWD, path, 0); }

}  // namespace txq::platform
