#include "platform/lock.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "platform/process.h"
#include "platform/terminal.h"
#include "platform/testing/test_util.h"

namespace txq::platform {
namespace {

using testing::ScratchDir;

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_program("flock")) GTEST_FAIL() << "flock(1) from util-linux is missing";
  }

  // Whether flock(1) can take the lock at once (it exits 1 when the lock is held).
  int flock_utility_try() {
    Output out = testing::run_captured({"flock", "-n", lock_path_.string(), "true"});
    return out.status.code;
  }

  std::optional<FileLock> try_ours() {
    auto r = FileLock::try_exclusive(lock_path_);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? std::move(*r) : std::nullopt;
  }

  ScratchDir dir_;
  std::filesystem::path lock_path_ = dir_ / "lock";
};

TEST_F(LockTest, HeldByAnotherProcessUntilItIsKilled) {
  // flock -F runs the command in its own process, which then holds the lock alone.
  SpawnOptions o;
  o.argv = {"flock", "-F", lock_path_.string(), "-c", "echo ready; exec sleep 300"};
  o.stdout_mode = Stdio::kPipe;
  auto holder = spawn(o);
  ASSERT_TRUE(holder.ok()) << holder.error().message();
  auto ready = read_line(holder->stdout_fd());
  ASSERT_TRUE(ready.ok() && ready->has_value());
  ASSERT_EQ(**ready, "ready");

  EXPECT_FALSE(try_ours().has_value());
  EXPECT_FALSE(try_ours().has_value());  // still refused, nothing left half-taken

  ASSERT_TRUE(holder->kill(SIGKILL).ok());
  auto status = holder->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, SIGKILL);

  auto after = try_ours();
  EXPECT_TRUE(after.has_value());
  EXPECT_EQ(flock_utility_try(), 1);  // and now it is ours
}

TEST_F(LockTest, ReleasedLockIsFreeAndChildrenDoNotInheritIt) {
  auto lock = try_ours();
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(flock_utility_try(), 1);
  EXPECT_FALSE(try_ours().has_value());  // a second open in this process is another holder

  SpawnOptions o;
  o.argv = {"sleep", "300"};
  o.stdin_mode = Stdio::kNull;
  auto child = spawn(o);
  ASSERT_TRUE(child.ok()) << child.error().message();

  lock->release();
  EXPECT_FALSE(lock->held());
  EXPECT_EQ(flock_utility_try(), 0);  // the sleeping child does not keep it
  EXPECT_TRUE(try_ours().has_value());
  EXPECT_TRUE(std::filesystem::exists(lock_path_));  // the file stays

  ASSERT_TRUE(child->kill(SIGKILL).ok());
}

TEST_F(LockTest, MovedLockStaysHeldUntilItsLastOwnerGoes) {
  std::optional<FileLock> moved;
  {
    auto lock = try_ours();
    ASSERT_TRUE(lock.has_value());
    moved = std::move(lock);
  }
  EXPECT_EQ(flock_utility_try(), 1);
  moved.reset();
  EXPECT_EQ(flock_utility_try(), 0);
}

TEST_F(LockTest, UnopenableLockFile) {
  auto r = FileLock::try_exclusive(dir_ / "missing" / "lock");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to open " + (dir_ / "missing" / "lock").string());
  EXPECT_EQ(r.error().os_errno(), ENOENT);
}

}  // namespace
}  // namespace txq::platform
