// An account save killed, or failing, at every system call it makes: the file left behind is the
// old account or the new one, never a torn one, and a save that said it was done is never lost.
// A key's link moved from one account to another, killed at every system call of its two saves:
// the key is linked to one account at most, and a link started again links it.
#include <gtest/gtest.h>
#include <signal.h>

#include "core/crypto/base64.h"
#include "core/crypto/keys.h"
#include "platform/testing/test_util.h"
#include "server/accounts/store.h"
#include "server/accounts/web_accounts.h"
#include "sync/payloads.h"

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
    argv.insert(argv.end(),
                {"-qq", "-o", trace.string(), "-e", "trace=" + std::string(syscall), "-e",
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

TEST(AccountMoveFaults, KilledAtEveryStepTheKeyIsLinkedOnceAtMost) {
  if (!have_program("strace")) GTEST_FAIL() << "strace is not installed";
  namespace crypto = tessal_core::crypto;
  ScratchDir dir;
  AccountStore store{dir.path() / "accounts"};
  const std::string seed = crypto::encode(crypto::ByteView(std::string(32, '\x07')));
  const crypto::SigningKey key = *crypto::signing_key_from_b64(seed);
  const std::string verify_key = crypto::encode(key.verifying_key().bytes());
  Account old_account{"account-old", "Old", 1, {}, {{verify_key, 1, {}}}, {}, {}, {}};
  Account new_account{"account-new", "New", 2, {}, {}, {}, {}, {}};
  auto holders = [&] {
    std::vector<std::string> out;
    const std::vector<Account> all = *store.all();
    for (const Account& a : all) {
      for (const LinkedKey& k : a.linked_keys) {
        if (k.verify_key == verify_key) out.push_back(a.id);
      }
    }
    return out;
  };
  int kills = 0;
  int nowhere = 0;  // kills between the two saves
  for (const char* syscall : {"openat", "write", "fdatasync", "rename", "fsync"}) {
    for (int when = 1;; ++when) {
      SCOPED_TRACE(std::string(syscall) + " #" + std::to_string(when));
      ASSERT_TRUE(store.save(old_account).ok());
      ASSERT_TRUE(store.save(new_account).ok());
      std::vector<std::string> argv = strace_command();
      argv.insert(
          argv.end(),
          {"-qq", "-o", (dir.path() / "trace").string(), "-e", "trace=" + std::string(syscall),
           "-e", "inject=" + std::string(syscall) + ":signal=KILL:when=" + std::to_string(when),
           TXQ_ACCOUNTS_SAVE_HELPER, "link", store.dir().string(), seed, "account-new"});
      txq::platform::Output out = run_captured(argv);
      const bool killed = out.status.signal == SIGKILL || out.status.code == 128 + SIGKILL;
      ASSERT_EQ(store.all()->size(), 2u) << "an account file no longer reads";
      const std::vector<std::string> now = holders();
      ASSERT_LE(now.size(), 1u) << "the key is linked to both accounts";
      if (!killed) {
        EXPECT_EQ(out.out, "linked\n") << out.err;
        EXPECT_EQ(now, std::vector<std::string>{"account-new"});
        break;
      }
      ++kills;
      if (out.out == "linked\n") {
        EXPECT_EQ(now, std::vector<std::string>{"account-new"});
      }
      // Linked nowhere, the account it left says where it went; a link started again links it.
      if (now.empty()) {
        ++nowhere;
        EXPECT_EQ((**store.load("account-old")).moved_keys.size(), 1u);
        WebAccounts layer(store, {true, "https://example.org"});
        Account again = **store.load("account-new");
        const std::string challenge = layer.mint_challenge(pending::Link{again.id});
        ASSERT_TRUE(
            layer.link_key(again, tessal_sync::sign_web_link(key, challenge, again.id), challenge)
                .ok());
        EXPECT_EQ(holders(), std::vector<std::string>{"account-new"});
      }
      ASSERT_LT(when, 200) << "the helper never got past " << syscall;
    }
  }
  EXPECT_GE(kills, 8);
  EXPECT_GE(nowhere, 1);
}

}  // namespace
}  // namespace tessal_server::accounts
