// The temporary directories of test processes that died before their destructors ran are
// removed by a later run, and nobody else's are.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "e2e.h"

namespace txq::e2e {
namespace {

// Forks a child that exits at once and waits for it, so the returned pid no longer belongs to a
// running process. The test puts that pid and its own into directory names and checks which of
// them one sweep removes.
pid_t a_dead_pid() {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and stream flushing that the child inherited from the test
  // process.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(TempDirSweep, DirectoriesOfDeadTestProcessesGoAndOthersStay) {
  TempDir parent;
  const std::string dead = std::to_string(a_dead_pid());
  const std::string alive = std::to_string(::getpid());
  // Of the six names, just the first has the full prefix, a dead pid and a suffix, hence the count
  // of 1 below.
  for (const std::string& name : {"txq-e2e-" + dead + "-a1b2c3", "txq-e2e-" + alive + "-a1b2c3",
                                  std::string("txq-e2e-a1b2c3"), std::string("txq-e2e--" + dead),
                                  "txq-e2e-" + dead + "x-a1", "other-" + dead + "-a1"}) {
    fs::create_directories(parent / name / "server");
    std::ofstream(parent / name / "server" / "claims.json") << "{}";
  }
  EXPECT_EQ(sweep_dead_test_dirs(parent.path()), 1u);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(parent.path())) {
    left.insert(e.path().filename().string());
  }
  EXPECT_EQ(left, (std::set<std::string>{"txq-e2e-" + alive + "-a1b2c3", "txq-e2e-a1b2c3",
                                         "txq-e2e--" + dead, "txq-e2e-" + dead + "x-a1",
                                         "other-" + dead + "-a1"}));
  // A parent that does not exist counts as nothing to sweep, not as an error.
  EXPECT_EQ(sweep_dead_test_dirs(parent / "missing"), 0u);
}

}  // namespace
}  // namespace txq::e2e
