#include "platform/helper_thread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace txq::platform {
namespace {

struct Seen {
  std::vector<std::atomic<int>> runs;
  std::mutex mutex;
  std::set<pid_t> threads;
  std::set<int> nice_values;
  explicit Seen(std::size_t n) : runs(n) {}
};

// Work that notes how often each index ran, on which threads and at which nice value.
void run_behind(Seen& seen) {
  for_each_shared_behind(seen.runs.size(), [&](std::size_t i) {
    seen.runs[i].fetch_add(1);
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    std::lock_guard<std::mutex> lock(seen.mutex);
    seen.threads.insert(::gettid());
    if (errno == 0) seen.nice_values.insert(nice);
  });
}

TEST(HelperThreadTest, WorkBehindRunsEveryIndexOnceOnLowPriorityHelpersLeavingTheCallerAsItWas) {
  const pid_t caller = ::gettid();
  errno = 0;
  const int caller_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(caller));
  ASSERT_EQ(errno, 0);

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
      EXPECT_EQ(seen.nice_values, std::set<int>{caller_nice});
    } else {
      EXPECT_FALSE(seen.threads.contains(caller)) << "the calling thread worked beside them";
      EXPECT_EQ(seen.nice_values, std::set<int>{19});
    }
  }
  errno = 0;
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(caller)), caller_nice);
}

}  // namespace
}  // namespace txq::platform
