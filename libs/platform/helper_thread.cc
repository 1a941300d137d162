#include "platform/helper_thread.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace txq::platform {

namespace {

// Set on a thread whose work goes on beside a command that keeps every core busy already.
thread_local bool alone = false;

// Threads for shared work: one per core, eight in all; none beside the calling one for work that
// runs in the background.
std::size_t thread_count() {
  if (alone) return 1;
  return std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
}

}  // namespace

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    return std::max(1, CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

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
  std::vector<HelperThread> threads(behind ? workers : workers > 1 ? workers - 1 : 0);
  std::function<void()> helper = body;
  if (behind) {
    helper = [&] {
      lower_own_priority();
      body();
    };
  }
  std::size_t started = 0;
  for (HelperThread& thread : threads) {
    if (!thread.start(helper)) break;
    ++started;
  }
  if (!behind || started == 0) body();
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

void share_no_cores() { alone = true; }

bool shares_no_cores() { return alone; }

}  // namespace txq::platform
