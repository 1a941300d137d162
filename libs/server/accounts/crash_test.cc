// An account save killed, or failing, at every system call it makes: the file left behind is the
// old account or the new one, never a torn one, and a save that said it was done is never lost.
#include <gtest/gtest.h>
#include <signal.h>

#include "platform/testing/test_util.h"
#include "server/accounts/store.h"

namespace tessal_server::accounts {
namespace {

using txq::platform::testing::have_program;
using txq::platform::testing::run_captured;
using txq::platform::testing::ScratchDir;
using txq::platform::testing::strace_command;

class AccountSaveFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_program("strace")) GTEST_FAIL() << "strace is not installed";
    old_.id = "account-crash";
    old_.name = "old";
    old_.created_at = 1;
    // Large enough that the new text is not written in one breath by chance of luck alone.
    for (int i = 0; i < 200; ++i) {
      old_.realm_grants.push_back(
          StoredGrant{"realm-" + std::to_string(i), std::string(300, 'g'), i});
    }
  }

  // Puts the old account back, then runs the helper's save of the new name under the fault.
  // `injected` tells whether a failure was made to happen (a kill leaves no such line).
  txq::platform::Output save_under(const std::string& syscall, const std::string& action, int when,
                                   bool& injected) {
    EXPECT_TRUE(store_.save(old_).ok());
    fs::path trace = dir_.path() / "trace";
    std::vector<std::string> argv = strace_command();
    argv.insert(argv.end(), {"-qq", "-o", trace.string(), "-e", "trace=" + syscall, "-e",
                             "inject=" + syscall + ":" + action + ":when=" + std::to_string(when),
                             TXQ_ACCOUNTS_SAVE_HELPER, store_.dir().string(), old_.id, "new"});
    txq::platform::Output out = run_captured(argv);
    injected = txq::platform::testing::slurp(trace).find("INJECTED") != std::string::npos;
    return out;
  }

  // The name in the file, which must parse, and the only account there.
  std::string name_now() {
    Result<std::optional<Account>> loaded = store_.load(old_.id);
    EXPECT_TRUE(loaded.ok()) << (loaded.ok() ? "" : loaded.error().message());
    if (!loaded.ok() || !*loaded) return "(none)";
    Account a = **loaded;
    EXPECT_EQ(a.realm_grants, old_.realm_grants);
    EXPECT_EQ(store_.all()->size(), 1u);
    return a.name;
  }

  ScratchDir dir_;
  AccountStore store_{dir_.path() / "accounts"};
  Account old_;
};

const char* const kSaveCalls[] = {"mkdir",     "chmod", "openat", "write",
                                  "fdatasync", "close", "rename", "fsync"};

TEST_F(AccountSaveFaults, KilledAtEveryStep) {
  int kills = 0;
  for (const char* syscall : kSaveCalls) {
    for (int when = 1;; ++when) {
      SCOPED_TRACE(std::string(syscall) + " #" + std::to_string(when));
      bool injected = false;
      txq::platform::Output out = save_under(syscall, "signal=KILL", when, injected);
      std::string name = name_now();
      EXPECT_TRUE(name == "old" || name == "new") << name;
      if (out.out == "saved\n") {
        EXPECT_EQ(name, "new");
      }
      if (out.status.signal != SIGKILL && out.status.code != 128 + SIGKILL) {
        EXPECT_EQ(out.status.code, 0) << out.err;
        EXPECT_EQ(name, "new");
        break;
      }
      ++kills;
      ASSERT_LT(when, 200) << "the helper never got past " << syscall;
    }
  }
  EXPECT_GE(kills, 8);
}

TEST_F(AccountSaveFaults, FailingStepsAreReportedAndKeepAWholeFile) {
  int failures = 0;
  for (const char* syscall : kSaveCalls) {
    for (int when = 1;; ++when) {
      SCOPED_TRACE(std::string(syscall) + " #" + std::to_string(when));
      bool injected = false;
      txq::platform::Output out = save_under(syscall, "error=EIO", when, injected);
      std::string name = name_now();
      if (!injected) break;
      ASSERT_LT(when, 200);
      if (out.status.code == 0) {
        // The failed call was not part of the save (the flush of the directory comes after the
        // new file is in place, and the report of it may fail): the save stands.
        EXPECT_EQ(name, "new");
        continue;
      }
      ++failures;
      EXPECT_EQ(out.out, "");
      EXPECT_TRUE(name == "old" || name == "new") << name;
      // Before the rename, a failure leaves the old file exactly.
      if (std::string_view(syscall) != "rename" && std::string_view(syscall) != "fsync" &&
          std::string_view(syscall) != "chmod") {
        EXPECT_EQ(name, "old") << out.err;
      }
    }
  }
  EXPECT_GE(failures, 8);
}

}  // namespace
}  // namespace tessal_server::accounts
