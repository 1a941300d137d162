// Child processes: started with posix_spawnp, standard streams inherited, piped or discarded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fd.h"
#include "platform/os_error.h"

namespace txq::platform {

// Our programs ignore SIGPIPE so that a peer that goes away shows as EPIPE on the write instead
// of killing the process. Call once at program start. Children get the default back.
Status ignore_sigpipe();

// Makes the allocator grow each thread's heap many megabytes at a time instead of a few pages: for
// a program whose threads allocate side by side for long (the web host opening a large realm),
// where every step of a heap's growth changes the memory map under its lock for writing, holding
// up the page faults of every other thread, and a busy host that takes the core from the lock's
// holder stalls them all for its time slice. Only address space is set aside: memory is taken as
// it is touched. Call once at program start, before the threads.
void grow_heaps_in_large_steps();

// Keeps the memory a command frees from staying with the process: the allocator otherwise raises
// its thresholds as large blocks are freed, until each thread's heap keeps up to 64 MB of free
// memory at its top (which no trim gives back) and blocks of up to 32 MB come from the heaps,
// where they stay resident once freed. A command that builds large buffers on helper threads (a
// first recording of a large tree) then held a hundred megabytes it no longer used. With fixed
// thresholds large blocks are mapped on their own and unmapped when freed, and a heap gives back
// what lies free at its top past a few megabytes. Call once at program start, before the threads.
void keep_freed_memory_small();

// Gives the pages of freed memory back to the system, in the heap of every thread: for a command
// past a phase that held far more than the next one will, whose freed pages (fragmented among
// what stays, and in the heaps of helper threads that the next phase does not allocate from)
// would otherwise stay resident beside what the next phase allocates. Nothing where the allocator
// cannot do it.
void return_free_memory();

// What a child's standard stream is connected to.
enum class Stdio {
  kInherit,  // the same stream as ours
  kPipe,     // a pipe whose other end the Child holds
  kNull,     // /dev/null
};

struct SpawnOptions {
  // The program (looked up in PATH unless it holds a "/") and its arguments; argv[0] is the
  // program.
  std::vector<std::string> argv;
  Stdio stdin_mode = Stdio::kInherit;
  Stdio stdout_mode = Stdio::kInherit;
  Stdio stderr_mode = Stdio::kInherit;
  // Start from an empty environment instead of ours.
  bool clear_env = false;
  // Applied in order on top of the starting environment: a value sets the variable, none unsets
  // it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // The child's working directory; ours when absent. A relative program path is looked up from
  // the child's directory.
  std::optional<std::string> cwd;
};

// How a child ended.
struct ExitStatus {
  // The exit code when the child exited, else -1.
  int code = -1;
  // The signal that ended it, else 0.
  int signal = 0;

  bool success() const { return code == 0; }
  // "exit status 3" or "killed by signal 9".
  std::string describe() const;
};

// Everything a child wrote to its piped stdout and stderr, and how it ended.
struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

// One started child. Destroying it closes our pipe ends and then reaps the child, waiting for it
// to end: kill() it first when it may not end on its own.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // Our ends of the pipes (-1 when that stream is not piped or was taken).
  int stdin_fd() const { return stdin_.get(); }
  int stdout_fd() const { return stdout_.get(); }
  int stderr_fd() const { return stderr_.get(); }
  // Hands over our end of a pipe; closing the stdin end is how the child sees end of input.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Waits for the child to end (once; later calls return the same status). The pipes stay open.
  Result<ExitStatus> wait();
  // The same, for at most `limit`: none when the child is still running then.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);

  // Sends a signal unless the child was already reaped.
  Status kill(int sig);

  // Writes input to the child's stdin and closes it, reads its stdout and stderr to their end,
  // all at once through poll so that no full pipe can block either side, then waits. A child that
  // stops reading its input early is not an error: the rest of the input is dropped (this relies
  // on SIGPIPE being ignored, see ignore_sigpipe). Streams that are not piped are skipped;
  // non-empty input without a stdin pipe is an error.
  Result<Output> communicate(std::string_view input = {});

 private:
  friend Result<Child> spawn(const SpawnOptions& options);
  Child() = default;
  // Closes our pipe ends and reaps the child.
  void finish();
  // One waitpid with these options: false when it found the child still running.
  Result<bool> reap(int options);

  pid_t pid_ = -1;
  bool reaped_ = false;
  ExitStatus status_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// Starts a child. The child gets the default SIGPIPE action and an empty signal mask, and none of
// our descriptors besides its three standard streams. A program that
// cannot be started is reported with the system error alone, e.g. "No such file or directory
// (os error 2)": the caller names what it tried to start.
Result<Child> spawn(const SpawnOptions& options);

// spawn, then communicate.
Result<Output> run(const SpawnOptions& options, std::string_view input = {});

}  // namespace txq::platform
