/*
 * Runs work on POSIX threads beside the caller. An index range is cut into blocks of 64, which the
 * caller and at most seven helpers claim from one shared counter until none is left.
 */
#include "repo/store/helper_thread.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace txq::repo {

bool HelperThread::start(std::function<void()> body) {
  join();
  body_ = std::move(body);
  // A new thread inherits its creator's signal mask, so blocking everything around the creation
  // keeps handlers off the helper.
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

void for_each_shared(std::size_t n, const std::function<void(std::size_t)>& work) {
  constexpr std::size_t kBlock = 64;
  std::atomic<std::size_t> next_block{0};
  auto body = [&] {
    for (;;) {
      const std::size_t begin = next_block.fetch_add(1, std::memory_order_relaxed) * kBlock;
      if (begin >= n) return;
      const std::size_t end = std::min(n, begin + kBlock);
      for (std::size_t i = begin; i < end; ++i) work(i);
    }
  };
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  // No more workers than blocks: 130 items make 3 blocks, so at most two helpers and the caller.
  const std::size_t workers =
      std::min<std::size_t>({blocks, std::max(1u, std::thread::hardware_concurrency()), 8});
  std::vector<HelperThread> threads(workers > 1 ? workers - 1 : 0);
  for (HelperThread& thread : threads) {
    // A failed start costs only speed, since the caller's own body() claims whatever blocks
    // remain.
    if (!thread.start(body)) break;
  }
  body();
  for (HelperThread& thread : threads) thread.join();
}

}  // namespace txq::repo
