// Killed while sealing unpushed work again: the push of a member who recorded under a retired key
// generation and has since got the new key is killed with SIGKILL at each flush, rename and
// removal it makes, and at sampled writes (strace fault injection). Afterwards the next command
// finds the clone whole: the old log with its state files or the new one with its state files, no
// journal and no temporary left; the push that follows lands the work under the new generation, the
// original lines are kept once, and status and log read as before the push.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/testing/test_util.h"
#include "revocation_e2e.h"

namespace txq::e2e {
namespace {

using ::testing::HasSubstr;

class ResealCrashE2e : public RevocationE2e {
 protected:
  void SetUp() override {
    RevocationE2e::SetUp();
    if (run(dir_.path(), {"sh", "-c", "command -v strace"}).status != 0) {
      GTEST_FAIL() << "strace is missing (scripts/setup.sh installs it)";
    }
    share_with_mate();
    team_ = realm_id("owner", "team");
    rotate_and_push_after();
    // Two changes under the retired generation, then the new key and a fetch: the next push
    // seals them again.
    mate_records_two_changes();
    mate_gets_the_new_key();
    ok("mate", {"fetch"}, as(mate_));
    status_ = ok("mate", {"status"}, as(mate_));
    log_ = ok("mate", {"log"}, as(mate_));
    for (const char* name : {"server", "mate"}) {
      ASSERT_EQ(
          run(dir_.path(), {"cp", "-a", at(name).string(), at(name).string() + ".saved"}).status,
          0);
    }
  }

  // The server and the member's clone as they were before the push.
  void restore() {
    for (const char* name : {"server", "mate"}) {
      fs::remove_all(at(name));
      ASSERT_EQ(
          run(dir_.path(), {"cp", "-a", at(name).string() + ".saved", at(name).string()}).status,
          0);
    }
  }

  // The clone after a kill: the next command opens it whole, the push then lands the work sealed
  // again, and the clone reads as before.
  void check_recovered(const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(ok("mate", {"status"}, as(mate_)), status_);
    EXPECT_FALSE(fs::exists(at("mate") / ".txq/log-rewrite.json"));
    ok("mate", {"push"}, as(mate_));
    // No temporary of the rewrite's files is left (others, like the push's note of the remote's
    // heads, are swept once old enough, as before).
    for (const auto& entry : fs::recursive_directory_iterator(at("mate") / ".txq")) {
      const std::string name = entry.path().filename().string();
      if (name.find(".tmp-") == std::string::npos) continue;
      const std::string dir = entry.path().parent_path().filename().string();
      EXPECT_FALSE(name.starts_with("log-rewrite.json") || name.starts_with("000000.txqs") ||
                   dir == "withheld" || dir == "bases")
          << entry.path();
    }
    EXPECT_EQ(ok("mate", {"push"}, as(mate_)), "up to date\n");
    EXPECT_EQ(ok("mate", {"log"}, as(mate_)).size(), log_.size());
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(at("mate") / ".txq/withheld")) {
      kept.push_back(entry.path());
    }
    ASSERT_EQ(kept.size(), 1u) << "the original lines are kept once";
    const std::string lines = read_file(kept[0]);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4);
    // A record of generation 0 has no generation field.
    const std::string log = read_file(at("mate") / ".txq/segments/000000.txqs");
    std::size_t retired = 0;
    for (std::size_t at = 0; at < log.size();) {
      const std::size_t nl = log.find('\n', at);
      const std::string_view line(log.data() + at, nl - at);
      at = nl + 1;
      if (line.find(team_) != std::string_view::npos &&
          line.find("\"key_generation\"") == std::string_view::npos) {
        ++retired;
      }
    }
    EXPECT_EQ(retired, 2u) << "only the records from before the rotation stay under generation 0";
  }

  std::string team_;
  std::string status_;
  std::string log_;
};

// Every flush, rename and removal is a kill point; a kill inside a file's writes leaves what a kill
// at its flush leaves, so writes (most of them to the server) are sampled unless
// TXQ_FULL_KILL_SWEEP=1. One test per system call, so that each stays well inside its time limit
// on a small machine.
class ResealKillE2e : public ResealCrashE2e, public testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(Calls, ResealKillE2e,
                         testing::Values("fdatasync", "fsync", "rename", "unlink", "write"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

TEST_P(ResealKillE2e, KilledAtEveryWriteOfThePushThatSealsAgain) {
  const std::string syscall = GetParam();
  for (int n = 1;; n = syscall == "write" ? next_kill_point(n) : n + 1) {
    restore();
    Result r = run(at("mate"), killed_at(syscall, n, TXQ_BIN, {"push"}), env(as(mate_)));
    EXPECT_LE(r.status, 0) << "the push failed on its own: " << r.err;
    const bool killed = r.status < 0;
    if (!killed) {
      EXPECT_THAT(r.out, HasSubstr("resealed\tteam\t4 record(s) under key generation 1"));
    }
    check_recovered("push killed at " + syscall + " #" + std::to_string(n));
    if (!killed || ::testing::Test::HasFailure()) break;
    ASSERT_LT(n, 4000) << "a kill that never stops";
  }
  Result verified = in("mate", {"verify"}, as(mate_));
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

}  // namespace
}  // namespace txq::e2e
