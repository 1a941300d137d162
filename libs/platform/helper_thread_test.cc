#include "platform/helper_thread.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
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

// Shared work comes in batches; the helpers that take a batch are the ones that took the last, so
// a long run of batches (a server checking a push) starts no thread per batch.
TEST(HelperThreadTest, BatchesOfSharedWorkAreTakenByTheSameFewThreads) {
  std::mutex mutex;
  std::set<pid_t> threads;
  constexpr std::size_t kBatches = 200, kIndexes = 4096;
  std::vector<std::atomic<int>> runs(kIndexes);
  for (std::size_t batch = 0; batch < kBatches; ++batch) {
    for_each_shared(kIndexes, [&](std::size_t i) {
      runs[i].fetch_add(1);
      std::lock_guard<std::mutex> lock(mutex);
      threads.insert(::gettid());
    });
  }
  for (std::size_t i = 0; i < kIndexes; ++i) ASSERT_EQ(runs[i].load(), int{kBatches}) << i;
  // The caller and at most seven helpers, however many batches.
  EXPECT_LE(threads.size(), 8u);
}

// Work held to a number of threads runs every index once on no more threads at a time than that
// (0 counts as 1: the caller alone).
TEST(HelperThreadTest, WorkOnAFewThreadsStaysOnThatMany) {
  for (const std::size_t threads :
       {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    SCOPED_TRACE(threads);
    constexpr std::size_t kIndexes = 2048;
    std::vector<std::atomic<int>> runs(kIndexes);
    std::atomic<std::size_t> now{0};
    std::atomic<std::size_t> most{0};
    for_each_shared_on(kIndexes, threads, [&](std::size_t i) {
      const std::size_t in = now.fetch_add(1) + 1;
      std::size_t seen = most.load();
      while (in > seen && !most.compare_exchange_weak(seen, in)) {
      }
      runs[i].fetch_add(1);
      std::this_thread::yield();
      now.fetch_sub(1);
    });
    for (std::size_t i = 0; i < kIndexes; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
    EXPECT_LE(most.load(), std::max<std::size_t>(threads, 1));
  }
}

// Work that shares work of its own, and callers on several threads at once, each while the
// helpers may all be busy with another's: every index of every call runs once and every call
// returns.
TEST(HelperThreadTest, NestedAndConcurrentSharedWorkRunsEveryIndexOnce) {
  constexpr std::size_t kOuter = 300, kInner = 200, kCallers = 4;
  auto nested = [&] {
    std::vector<std::atomic<int>> runs(kOuter * kInner);
    for_each_shared(kOuter, [&](std::size_t i) {
      for_each_shared(kInner, [&](std::size_t j) { runs[i * kInner + j].fetch_add(1); });
    });
    for (const std::atomic<int>& r : runs) {
      if (r.load() != 1) return false;
    }
    return true;
  };
  EXPECT_TRUE(nested());
  std::vector<char> ok(kCallers, 0);
  std::vector<std::thread> callers;
  for (std::size_t k = 0; k < kCallers; ++k) {
    callers.emplace_back([&, k] {
      bool all = true;
      for (int round = 0; round < 5; ++round) all = nested() && all;
      ok[k] = all ? 1 : 0;
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(ok, std::vector<char>(kCallers, 1));
}

// Roles that hand work to each other: role 0 posts items and, when no other role takes them, works
// them itself; the later roles work items until role 0 is done, so a later role run before role 0
// on the same thread would never return. Every role runs once, whether the calling thread shares
// its work with helpers or shares none (the roles then run one after the other on it), and every
// item is worked once.
TEST(HelperThreadTest, RolesRunOnceEachAndALaterOneMayWaitForAnEarlier) {
  for (const bool alone : {false, true}) {
    SCOPED_TRACE(alone ? "sharing no cores" : "sharing");
    constexpr std::size_t kRoles = 4, kItems = 5000;
    std::vector<std::atomic<int>> runs(kRoles), worked(kItems);
    std::vector<std::size_t> started;
    std::set<pid_t> threads;
    std::thread caller([&] {
      if (alone) share_no_cores();
      std::mutex mutex;
      std::size_t posted = 0, taken = 0;
      bool done = false;
      auto take = [&]() -> std::optional<std::size_t> {
        std::lock_guard<std::mutex> lock(mutex);
        if (taken == posted) return std::nullopt;
        return taken++;
      };
      for_each_role(kRoles, [&](std::size_t role) {
        runs[role].fetch_add(1);
        {
          std::lock_guard<std::mutex> lock(mutex);
          started.push_back(role);
          threads.insert(::gettid());
        }
        if (role == 0) {
          for (std::size_t i = 0; i < kItems; ++i) {
            std::lock_guard<std::mutex> lock(mutex);
            ++posted;
          }
          while (auto item = take()) worked[*item].fetch_add(1);
          std::lock_guard<std::mutex> lock(mutex);
          done = true;
          return;
        }
        for (;;) {
          if (auto item = take()) {
            worked[*item].fetch_add(1);
            continue;
          }
          {
            std::lock_guard<std::mutex> lock(mutex);
            if (done) return;
          }
          std::this_thread::yield();
        }
      });
    });
    caller.join();
    for (std::size_t role = 0; role < kRoles; ++role) EXPECT_EQ(runs[role].load(), 1) << role;
    ASSERT_EQ(started.size(), kRoles);
    for (std::size_t i = 0; i < kItems; ++i) ASSERT_EQ(worked[i].load(), 1) << "item " << i;
    if (alone) {
      EXPECT_EQ(threads.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace txq::platform
