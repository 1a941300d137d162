/*
 * Starts child programs, feeds them input, collects their output and reaps them, beside a few
 * process-wide settings for the heap and SIGPIPE. spawn() prepares streams, signals and
 * environment, then hands the pid and our pipe ends to a Child. communicate() pumps those pipes
 * until they are closed and then waits; run() joins the two steps. Both ways of waiting go through
 * reap(), which records the exit status for later calls.
 */
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <thread>

extern char** environ;

namespace txq::platform {

// Each time the heap has to grow, malloc asks for 16 MiB more than it needs, so many small growth
// steps become a few large ones.
void grow_heaps_in_large_steps() {
#ifdef M_TOP_PAD
  // 2,764 growth steps at the first open of 10^4 changes became 34.
  (void)::mallopt(M_TOP_PAD, 16 << 20);
#endif
}

// free() hands the top of the heap back to the kernel once more than 16 MiB lies unused there.
void keep_freed_memory_small() {
#ifdef M_TRIM_THRESHOLD
  (void)::mallopt(M_TRIM_THRESHOLD, 16 << 20);
#endif
}

void return_free_memory() {
#ifdef __GLIBC__
  (void)::malloc_trim(0);
#endif
}

// With the signal ignored, writing to a pipe nobody reads fails with EPIPE instead of ending the
// process; communicate() handles that error. The setting holds for the whole process.
Status ignore_sigpipe() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGPIPE, &sa, nullptr) != 0) {
    return system_error(errno, "failed to ignore SIGPIPE");
  }
  return {};
}

std::string ExitStatus::describe() const {
  // A signal of 0 means the child exited by itself; reap() sets code to -1 when a signal ended it.
  if (signal != 0) return "killed by signal " + std::to_string(signal);
  return "exit status " + std::to_string(code);
}

namespace {

// Moves fd above the standard streams: a pipe end that landed on 0, 1 or 2 (because we run with
// one of them closed) would otherwise be dup2'ed onto itself and keep its close-on-exec flag.
Result<UniqueFd> above_std_streams(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  // Takes the lowest free descriptor from 3 up; the old one closes when fd goes out of scope.
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return system_error(errno);
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return system_error(errno);
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  p.read = TRY(above_std_streams(std::move(p.read)));
  p.write = TRY(above_std_streams(std::move(p.write)));
  return p;
}

// Passphrases handed to our programs through the environment; no child (ssh, git, a diff
// tool, the sync server) needs them, so none inherits them. A caller may still pass one on.
constexpr std::string_view kSecretVariables[] = {"TXQ_KEYCHAIN_PASSPHRASE=",
                                                 "TXQ_BACKUP_PASSPHRASE="};

// The child's environment: ours (without the passphrases) or none, then the overrides in order.
std::vector<std::string> build_env(const SpawnOptions& options) {
  std::vector<std::string> out;
  if (!options.clear_env && environ != nullptr) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view kv(*e);
      if (std::any_of(std::begin(kSecretVariables), std::end(kSecretVariables),
                      [&](std::string_view prefix) { return kv.starts_with(prefix); })) {
        continue;
      }
      out.emplace_back(kv);
    }
  }
  for (const auto& [key, value] : options.env) {
    // The "=" belongs to the match: overriding PATH must not remove PATHEXT. An override without a
    // value only removes the variable, and a later override of the same key replaces an earlier
    // one.
    std::string prefix = key + "=";
    std::erase_if(out, [&](const std::string& kv) { return kv.starts_with(prefix); });
    if (value.has_value()) out.push_back(prefix + *value);
  }
  return out;
}

// RAII holders for the spawn attribute objects.
struct SpawnAttr {
  posix_spawnattr_t attr;
  // Remembers whether init succeeded, since only an initialised object may be destroyed.
  bool ok;
  SpawnAttr() { ok = posix_spawnattr_init(&attr) == 0; }
  ~SpawnAttr() {
    if (ok) posix_spawnattr_destroy(&attr);
  }
};

struct FileActions {
  posix_spawn_file_actions_t fa;
  bool ok;
  FileActions() { ok = posix_spawn_file_actions_init(&fa) == 0; }
  ~FileActions() {
    if (ok) posix_spawn_file_actions_destroy(&fa);
  }
};

}  // namespace

Result<Child> spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return Error("no program to run");

  SpawnAttr attr;
  FileActions actions;
  if (!attr.ok || !actions.ok) return system_error(ENOMEM);

  // Ignored signals and the signal mask both survive exec. The child therefore gets the default
  // SIGPIPE action and an empty mask, whatever this process has set.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  // The posix_spawn family returns the error number instead of setting errno, hence rc in these
  // checks.
  if (int rc = posix_spawnattr_setsigdefault(&attr.attr, &defaults); rc != 0) {
    return system_error(rc);
  }
  if (int rc = posix_spawnattr_setsigmask(&attr.attr, &empty_mask); rc != 0) {
    return system_error(rc);
  }
  if (int rc = posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
      rc != 0) {
    return system_error(rc);
  }

  Child child;
  // The ends the child gets; they must stay open until posix_spawnp has run.
  std::vector<UniqueFd> child_ends;
  struct StreamSpec {
    Stdio mode;
    int target;
    UniqueFd* ours;
  };
  const StreamSpec streams[] = {
      {options.stdin_mode, STDIN_FILENO, &child.stdin_},
      {options.stdout_mode, STDOUT_FILENO, &child.stdout_},
      {options.stderr_mode, STDERR_FILENO, &child.stderr_},
  };
  for (const StreamSpec& s : streams) {
    int rc = 0;
    switch (s.mode) {
      case Stdio::kInherit:
        break;
      case Stdio::kNull:
        rc = posix_spawn_file_actions_addopen(&actions.fa, s.target, "/dev/null",
                                              s.target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::kPipe: {
        Pipe p = TRY(make_pipe());
        UniqueFd theirs = s.target == STDIN_FILENO ? std::move(p.read) : std::move(p.write);
        *s.ours = s.target == STDIN_FILENO ? std::move(p.write) : std::move(p.read);
        // The copy that dup2 makes on the target has no close-on-exec flag, so it stays open in
        // the program while the original end does not.
        rc = posix_spawn_file_actions_adddup2(&actions.fa, theirs.get(), s.target);
        child_ends.push_back(std::move(theirs));
        break;
      }
    }
    if (rc != 0) return system_error(rc);
  }

  if (options.cwd) {
    // The directory changes before the program is executed, so a relative argv[0] containing a
    // slash is resolved against cwd.
    if (int rc = posix_spawn_file_actions_addchdir_np(&actions.fa, options.cwd->c_str()); rc != 0) {
      return system_error(rc);
    }
  }

  // Descriptors we did not open ourselves (inherited without close-on-exec) stay with us too.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions.fa, STDERR_FILENO + 1); rc != 0) {
    return system_error(rc);
  }

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // envp points into these strings, so env must stay unchanged and alive until posix_spawnp
  // returns.
  std::vector<std::string> env = build_env(options);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid;
  // The search for argv[0] uses this process's PATH; a PATH override in options.env reaches only
  // the child.
  int rc = posix_spawnp(&pid, argv[0], &actions.fa, &attr.attr, argv.data(), envp.data());
  if (rc != 0) return system_error(rc);
  child.pid_ = pid;
  // Returning closes child_ends. If we kept a write end open, reading the child's output would
  // never reach end of file.
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      status_(other.status_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far is closed and waited for first, so this assignment can block.
    finish();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = other.reaped_;
    status_ = other.status_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() { finish(); }

// The pipes close before the wait: a child reading its input sees end of file, and one writing
// output is not stuck on a full pipe. The wait has no limit and leaves no zombie.
void Child::finish() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ > 0 && !reaped_) (void)wait();
}

Result<bool> Child::reap(int options) {
  int wstatus;
  pid_t r;
  do {
    r = ::waitpid(pid_, &wstatus, options);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return system_error(errno);
  // Only WNOHANG gives 0: the child is still running.
  if (r == 0) return false;
  reaped_ = true;
  if (WIFEXITED(wstatus)) {
    status_ = ExitStatus{WEXITSTATUS(wstatus), 0};
  } else if (WIFSIGNALED(wstatus)) {
    status_ = ExitStatus{-1, WTERMSIG(wstatus)};
  }
  return true;
}

Result<ExitStatus> Child::wait() {
  if (reaped_) return status_;
  if (pid_ <= 0) return Error("no child process to wait for");
  TRY(reap(0));
  return status_;
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
  if (reaped_) return std::optional<ExitStatus>(status_);
  if (pid_ <= 0) return Error("no child process to wait for");
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Looks again after a pause that grows from a millisecond to fifty, so that a child that ends
  // at once is reaped at once and a long wait costs few wake-ups.
  std::chrono::milliseconds pause(1);
  for (;;) {
    if (TRY(reap(WNOHANG))) return std::optional<ExitStatus>(status_);
    const auto now = std::chrono::steady_clock::now();
    // The child is checked before the clock, so a limit of zero still looks once. The pauses run
    // 1, 2, 4, 8, 16, 32 and then 50 ms, the last one cut to the time left.
    if (now >= deadline) return std::optional<ExitStatus>();
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

Status Child::kill(int sig) {
  // Once reaped, the pid may belong to another process, so signalling a finished child does
  // nothing and counts as success.
  if (pid_ <= 0 || reaped_) return {};
  if (::kill(pid_, sig) != 0) return system_error(errno);
  return {};
}

Result<Output> Child::communicate(std::string_view input) {
  if (!input.empty() && !stdin_) return Error("the child's standard input is not a pipe");
  Output output;

  // Feeding the input must not block while the child waits for us to drain its output.
  if (stdin_ && ::fcntl(stdin_.get(), F_SETFL, ::fcntl(stdin_.get(), F_GETFL) | O_NONBLOCK) != 0) {
    return system_error(errno);
  }
  // With nothing to send, closing at once gives the child end of file.
  if (stdin_ && input.empty()) stdin_.reset();

  std::size_t written = 0;
  char buf[65536];
  while (stdin_ || stdout_ || stderr_) {
    pollfd fds[3];
    // owners[i] is the member behind fds[i]; both are refilled each round because streams drop out
    // as they close.
    UniqueFd* owners[3];
    nfds_t n = 0;
    if (stdin_) {
      fds[n] = {stdin_.get(), POLLOUT, 0};
      owners[n++] = &stdin_;
    }
    if (stdout_) {
      fds[n] = {stdout_.get(), POLLIN, 0};
      owners[n++] = &stdout_;
    }
    if (stderr_) {
      fds[n] = {stderr_.get(), POLLIN, 0};
      owners[n++] = &stderr_;
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    for (nfds_t i = 0; i < n; ++i) {
      // Any event counts, not just the requested one: a hang-up may arrive without POLLIN, and the
      // read that returns 0 then closes the stream.
      if (fds[i].revents == 0) continue;
      UniqueFd& fd = *owners[i];
      if (&fd == &stdin_) {
        ssize_t w = ::write(fd.get(), input.data() + written, input.size() - written);
        if (w < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          if (errno == EPIPE) {
            fd.reset();  // The child stopped reading; what it does with that is its own affair.
            continue;
          }
          return system_error(errno);
        }
        // A non-blocking write may take only part of the input; the next round goes on from here.
        written += static_cast<std::size_t>(w);
        if (written == input.size()) fd.reset();
        continue;
      }
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return system_error(errno);
      }
      if (r == 0) {
        fd.reset();
        continue;
      }
      (&fd == &stdout_ ? output.out : output.err).append(buf, static_cast<std::size_t>(r));
    }
  }
  // Reached once all our pipe ends are closed, so a child's descendant that keeps an output open
  // delays this too.
  output.status = TRY(wait());
  return output;
}

Result<Output> run(const SpawnOptions& options, std::string_view input) {
  Child child = TRY(spawn(options));
  return child.communicate(input);
}

}  // namespace txq::platform
