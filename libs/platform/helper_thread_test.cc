#include "platform/helper_thread.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace txq::platform {
namespace {

struct Seen {
  std::vector<std::atomic<int>> runs;
  std::mutex mutex;
  std::set<pid_t> threads;
  std::set<std::string> priorities;
  explicit Seen(std::size_t n) : runs(n) {}
};

// The calling thread's CPU priority: "idle" under idle scheduling, else "nice N".
std::string priority() {
  if (::sched_getscheduler(0) == SCHED_IDLE) return "idle";
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  return errno == 0 ? "nice " + std::to_string(nice) : "unknown";
}

// Work that notes how often each index ran, on which threads and at which priority.
void run_behind(Seen& seen) {
  for_each_shared_behind(seen.runs.size(), [&](std::size_t i) {
    seen.runs[i].fetch_add(1);
    const std::string own = priority();
    std::lock_guard<std::mutex> lock(seen.mutex);
    seen.threads.insert(::gettid());
    seen.priorities.insert(own);
  });
}

TEST(HelperThreadTest, WorkBehindRunsEveryIndexOnceOnLowPriorityHelpersLeavingTheCallerAsItWas) {
  const pid_t caller = ::gettid();
  const std::string caller_priority = priority();
  ASSERT_NE(caller_priority, "idle");

  struct Case {
    std::size_t n;
    bool on_caller;  // one block of 64 or fewer is the request's own work, done as it is
  };
  for (const Case& c :
       {Case{0, true}, Case{1, true}, Case{64, true}, Case{65, false}, Case{10'000, false}}) {
    SCOPED_TRACE(c.n);
    Seen seen(c.n);
    run_behind(seen);
    for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(seen.runs[i].load(), 1) << "index " << i;
    if (c.n == 0) continue;
    if (c.on_caller) {
      EXPECT_EQ(seen.threads, std::set<pid_t>{caller});
      EXPECT_EQ(seen.priorities, std::set<std::string>{caller_priority});
    } else {
      EXPECT_FALSE(seen.threads.contains(caller)) << "the calling thread worked beside them";
      // Idle scheduling needs no privilege on Linux, so the niced fallback is not expected here.
      EXPECT_EQ(seen.priorities, std::set<std::string>{"idle"});
    }
  }
  EXPECT_EQ(priority(), caller_priority);
}

}  // namespace
}  // namespace txq::platform
