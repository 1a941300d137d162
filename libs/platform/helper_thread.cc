#include "platform/helper_thread.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace txq::platform {

namespace {

// Set on a thread whose work goes on beside a command that keeps every core busy already.
thread_local bool alone = false;

std::size_t affinity_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    return std::max(1, CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Threads for shared work: one per core this process may run on, eight in all; none beside the
// calling one for work that runs in the background. Threads beyond the cores only take turns on
// them, and each holds an allocation arena of its own whose free memory stays with the process.
// The cores are counted once: shared work comes in thousands of batches.
std::size_t thread_count() {
  if (alone) return 1;
  static const std::size_t cores = std::min<std::size_t>(affinity_cores(), 8);
  return cores;
}

}  // namespace

std::size_t usable_cores() { return affinity_cores(); }

bool HelperThread::start(std::function<void()> body) {
  join();
  body_ = std::move(body);
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  started_ = ::pthread_create(&thread_, nullptr, &HelperThread::run, this) == 0;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!started_) body_ = nullptr;
  return started_;
}

void HelperThread::join() {
  if (!started_) return;
  ::pthread_join(thread_, nullptr);
  started_ = false;
  body_ = nullptr;
}

void* HelperThread::run(void* self) {
  static_cast<HelperThread*>(self)->body_();
  return nullptr;
}

namespace {

// The lowest CPU priority a thread may take, neither needing privilege: idle scheduling, under
// which any thread of normal priority that wakes takes the core at once (a niced thread still
// holds a share of it, enough to put milliseconds into a serving thread's answer while every core
// works behind it), and failing that the highest nice value, which on Linux is the thread's own.
void lower_own_priority() {
  const sched_param none{};
  if (::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &none) == 0) return;
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
}

// Helpers kept for the life of the process for the shared work of its threads: such work comes
// in batches (a server checks a push a few thousand frames at a time, a client opens a history in
// runs), and a thread started and joined for each batch cost the checks of a batch in a long push
// and showed as hundreds of new threads a second. A job is offered to the pool's idle threads and
// worked by its caller at once; it is withdrawn when the caller runs out of work, and the caller
// then waits only for helpers that took it, which finish with the work left. So a job nested in
// another's work, or one posted while every helper is busy, is never waited for by anyone but its
// own caller.
class SharePool {
 public:
  // Never destroyed: its threads wait on it until the process ends. The child of a fork has none
  // of them, and gets a pool of its own.
  static SharePool& get() {
    static std::once_flag made;
    std::call_once(made, [] {
      instance_ = new SharePool();
      (void)::pthread_atfork(nullptr, nullptr, [] { instance_ = new SharePool(); });
    });
    return *instance_;
  }

  // Starts threads until the pool holds `helpers`, none of them given work yet.
  void prestart(std::size_t helpers) {
    std::lock_guard lock(mutex_);
    grow(helpers);
  }

  // Runs body on the calling thread and on up to `helpers` threads of the pool.
  void run(std::size_t helpers, const std::function<void()>& body) {
    Job job{&body, helpers};
    {
      std::lock_guard lock(mutex_);
      grow(helpers);
      queue_.push_back(&job);
    }
    offered_.notify_all();
    body();
    std::unique_lock lock(mutex_);
    if (job.seats > 0) queue_.erase(std::find(queue_.begin(), queue_.end(), &job));
    finished_.wait(lock, [&] { return job.active == 0; });
  }

 private:
  struct Job {
    const std::function<void()>* body;
    std::size_t seats;  // helpers it may still take; it is queued while this is above zero
    std::size_t active = 0;
  };

  // Starts threads until the pool holds `wanted`, with every signal blocked in them so that
  // signals keep going to the threads that handle them. A thread the system refuses is done
  // without: the caller does its share.
  void grow(std::size_t wanted) {
    while (threads_ < wanted) {
      sigset_t all, old;
      ::sigfillset(&all);
      ::pthread_sigmask(SIG_BLOCK, &all, &old);
      pthread_t thread{};
      const bool started = ::pthread_create(&thread, nullptr, &SharePool::serve, this) == 0;
      ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
      if (!started) return;
      ::pthread_detach(thread);
      ++threads_;
    }
  }

  static void* serve(void* self) {
    static_cast<SharePool*>(self)->serve_jobs();
    return nullptr;
  }

  void serve_jobs() {
    std::unique_lock lock(mutex_);
    for (;;) {
      offered_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      if (--job->seats == 0) queue_.pop_front();
      ++job->active;
      lock.unlock();
      (*job->body)();
      lock.lock();
      if (--job->active == 0) finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable offered_, finished_;
  std::deque<Job*> queue_;
  std::size_t threads_ = 0;
  static inline SharePool* instance_ = nullptr;
};

// The calling thread's and helpers' share of work(i) for i below n, in blocks of `block` indexes;
// with `behind`, the helpers alone at the lowest priority unless none starts or there is only one
// block.
void share(std::size_t n, std::size_t block, const std::function<void(std::size_t)>& work,
           bool behind = false, std::size_t threads_wanted = 0) {
  std::atomic<std::size_t> next_block{0};
  auto body = [&] {
    for (;;) {
      const std::size_t begin = next_block.fetch_add(1, std::memory_order_relaxed) * block;
      if (begin >= n) return;
      const std::size_t end = std::min(n, begin + block);
      for (std::size_t i = begin; i < end; ++i) work(i);
    }
  };
  const std::size_t blocks = (n + block - 1) / block;
  const std::size_t workers =
      std::min(blocks, threads_wanted > 0 && !alone ? threads_wanted : thread_count());
  // One block is no more than a request's own work: the calling thread does it as it is.
  behind = behind && blocks > 1;
  if (!behind) {
    if (workers > 1) {
      SharePool::get().run(workers - 1, body);
    } else {
      body();
    }
    return;
  }
  // Helpers that lower their own priority are not kept: each is started for the work it does.
  std::vector<HelperThread> threads(workers);
  const std::function<void()> helper = [&] {
    lower_own_priority();
    body();
  };
  std::size_t started = 0;
  for (HelperThread& thread : threads) {
    if (!thread.start(helper)) break;
    ++started;
  }
  if (started == 0) body();
  for (HelperThread& thread : threads) thread.join();
}

}  // namespace

void for_each_shared(std::size_t n, const std::function<void(std::size_t)>& work) {
  share(n, 64, work);
}

void for_each_shared_behind(std::size_t n, const std::function<void(std::size_t)>& work) {
  share(n, 64, work, true);
}

void for_each_shared_every_core(std::size_t n, const std::function<void(std::size_t)>& work) {
  share(n, 64, work, false, usable_cores());
}

// Eight indexes at a time: the work of each is a fraction of a millisecond (a signature check), so
// a thread held off its core meanwhile keeps the others waiting for a few, not for a large block.
void for_each_shared_on(std::size_t n, std::size_t threads,
                        const std::function<void(std::size_t)>& work) {
  share(n, 8, work, false, std::max<std::size_t>(threads, 1));
}

void for_each_role(std::size_t roles, const std::function<void(std::size_t)>& work) {
  share(roles, 1, work, false, std::max<std::size_t>(roles, 1));
}

std::vector<std::pair<std::size_t, std::size_t>> shared_parts(std::size_t n, std::size_t min_part) {
  // Four parts per thread even out parts that cost unequally.
  const std::size_t most = 4 * thread_count();
  const std::size_t count =
      std::clamp<std::size_t>(n / std::max<std::size_t>(min_part, 1), 1, most);
  std::vector<std::pair<std::size_t, std::size_t>> parts;
  parts.reserve(count);
  for (std::size_t k = 0; k < count; ++k) parts.emplace_back(n * k / count, n * (k + 1) / count);
  return parts;
}

void for_each_part(std::size_t parts, const std::function<void(std::size_t)>& work) {
  share(parts, 1, work);
}

void start_helpers() { SharePool::get().prestart(usable_cores() - 1); }

void share_no_cores() { alone = true; }

bool shares_no_cores() { return alone; }

}  // namespace txq::platform
