// A thread that does part of a command's work beside the calling thread. Started through pthreads
// so that a system that refuses one is a value to handle (the caller does the work itself), not a
// thrown error.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace txq::platform {

class HelperThread {
 public:
  HelperThread() = default;
  // Waits for the body to return.
  ~HelperThread() { join(); }
  HelperThread(const HelperThread&) = delete;
  HelperThread& operator=(const HelperThread&) = delete;

  // Runs body on a new thread with every signal blocked in it, so that signals keep going to the
  // threads that handle them. False, and nothing runs, when the system refuses a thread.
  bool start(std::function<void()> body);
  // Waits for the body to return; nothing when none was started or it was already waited for.
  void join();

 private:
  static void* run(void* self);

  std::function<void()> body_;
  pthread_t thread_{};
  bool started_ = false;
};

// Runs work(i) for every i below n, shared with helper threads (up to one per core, eight threads
// in all) that take blocks of 64 indexes in turn: for checking signatures and decrypting, most of
// the cost of reading many records. Where no helper can be started the calling thread does it
// all. work must touch only its own slot of whatever it fills.
void for_each_shared(std::size_t n, const std::function<void(std::size_t)>& work);
// The same, with every index worked on helper threads at the lowest CPU priority while the calling
// thread waits (it works alone only where no helper can be started): for what a server works out
// for one request, so that the answers it gives other requests meanwhile do not queue behind it.
void for_each_shared_behind(std::size_t n, const std::function<void(std::size_t)>& work);
// The same on every core this process may run on (no cap of eight), the calling thread among the
// workers, all at the priority they have: for work a request waits on that a busy host must not
// starve, as it would starve threads of the lowest priority.
void for_each_shared_every_core(std::size_t n, const std::function<void(std::size_t)>& work);
// The same on at most `threads` threads, the calling thread among them: for such work that leaves
// cores to others while they wait.
void for_each_shared_on(std::size_t n, std::size_t threads,
                        const std::function<void(std::size_t)>& work);
// Runs work(k) for every k below roles, each on a thread of its own as far as helpers can be had
// (the calling thread among them, role 0 first): for long-lived parts of one piece of work that
// hand work to each other. Where fewer threads can be had, a thread runs the next role once it
// returns from one, so no role may wait for a later one.
void for_each_role(std::size_t roles, const std::function<void(std::size_t)>& work);
// The cores this process may run on (its affinity mask), at least one.
std::size_t usable_cores();
// Starts the helpers that work on every usable core beside the calling thread ahead of any work,
// so that a server's first request that shares its work waits for no thread to be made.
void start_helpers();

// [begin, end) bounds cutting [0, n) into consecutive parts of at least min_part indexes, a few
// per thread that for_each_part would run (one part when n is below twice min_part).
std::vector<std::pair<std::size_t, std::size_t>> shared_parts(std::size_t n, std::size_t min_part);
// Runs work(k) for every k below parts on the calling thread and helper threads, each taking the
// next part as it finishes one: for a few large pieces of work, such as writing a long text in
// parts.
void for_each_part(std::size_t parts, const std::function<void(std::size_t)>& work);

// Makes the calling thread's shared work (for_each_shared, for_each_part) run on it alone: for a
// helper thread whose work goes on beside a command that keeps every core busy already, where
// more threads would only take turns with it.
void share_no_cores();
// Whether the calling thread was so marked.
bool shares_no_cores();

}  // namespace txq::platform
