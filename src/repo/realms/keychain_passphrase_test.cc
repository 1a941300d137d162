// Remembered SSH key passphrases: the identity choice, the proof against envelopes and grants
// that Debian age made, and what is (not) stored in the file store.
#include "repo/realms/keychain_passphrase.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/model/documents.h"
#include "core_aliases.h"
#include "platform/secret_store.h"
#include "repo/realms/keychain.h"
#include "repo/realms/realms.h"
#include "testing/history_test_util.h"
#include "testing/keychain_test_util.h"

namespace txq::repo {
namespace {

using testing::error_text;
using testing::have_program;
using testing::run_captured;
using testing::ScopedEnv;
using testing::slurp;

// Each test starts with a plaintext store and two key pairs, one behind the passphrase "open
// sesame" and one without a passphrase. The environment members are built with the fixture object,
// before SetUp runs, and they can already use dir_ because a base class owns it.
class Remember : public testing::HistoryStore {
 protected:
  void SetUp() override {
    for (const char* program : {"age", "ssh-keygen", "b3sum", "python3"}) {
      // GTEST_FAIL returns from SetUp at once, and googletest then skips the test body, so a
      // missing program shows up as a failure instead of a silent skip.
      if (!have_program(program)) GTEST_FAIL() << program << " is missing";
    }
    HistoryStore::SetUp();
    // Must be read before the first lock, since it is the text that the envelopes are made from.
    plaintext_ = slurp(repo_.store() / kKeychainFileName);
    protected_ = ssh_key("id_protected", "open sesame");
    other_ = ssh_key("id_other", "");
  }

  fs::path ssh_key(const std::string& name, const std::string& passphrase) {
    return testing::make_ssh_key(dir_.path(), name, passphrase);
  }

  // Encrypts plaintext_, not what keychain.json holds now. A test that changes the keychain first
  // must read plaintext_ again, or the envelope lacks the change.
  void lock_with_age(const std::vector<std::string>& options) {
    testing::lock_with_envelope_peer(repo_, plaintext_, options);
  }

  // Asks the secret store directly, so that a test does not rely on the summary of the call it
  // checks. The result is nullopt when nothing is remembered for that path.
  std::optional<passphrase::SecretString> stored(const fs::path& identity) {
    return passphrase::secret_lookup(passphrase::kSshPassphraseService,
                                     passphrase::store_key(identity));
  }

  fs::path keyring() const { return dir_ / "keyring.json"; }

  std::string plaintext_;
  fs::path protected_;
  fs::path other_;
  // Sends secrets to a file in the test's own directory. Its mere absence then proves that nothing
  // was stored.
  ScopedEnv keyring_{"TXQ_KEYRING_FILE", (dir_ / "keyring.json").string()};
  // Unset here, so that an identity or passphrase from the shell running the tests cannot decide a
  // result.
  ScopedEnv identities_{"TXQ_KEYCHAIN_IDENTITY", std::nullopt};
  ScopedEnv passphrase_{"TXQ_KEYCHAIN_PASSPHRASE", std::nullopt};
  ScopedEnv autoenroll_{"TXQ_DEVICE_AUTOENROLL", "0"};
  // Keeps the SSH keys of the real home directory out of the search. No test here puts a key below
  // this path.
  ScopedEnv home_{"HOME", (dir_ / "home").string()};
};

TEST_F(Remember, TheIdentityIsTheOneGivenOrTheOnlyOneFound) {
  // The code is compared only when a message is expected, so ErrorCode::Error in the successful
  // rows is never looked at.
  struct Case {
    std::string name;
    std::optional<std::string> env;
    std::optional<fs::path> given;
    std::string message;  // empty: the result is `want`
    ErrorCode code;
    fs::path want;
  };
  // In the "given but missing" row the environment names a usable key. The expected not-found
  // error therefore shows that a given path is final and does not fall back to the search.
  const std::vector<Case> cases = {
      {"given", std::nullopt, protected_, "", ErrorCode::Error, protected_},
      {"given but missing",
       protected_.string(),
       dir_ / "gone",
       "SSH identity " + (dir_ / "gone").string() + " does not exist",
       ErrorCode::NotFound,
       {}},
      {"the one of TXQ_KEYCHAIN_IDENTITY", protected_.string(), std::nullopt, "", ErrorCode::Error,
       protected_},
      {"two of them",
       protected_.string() + ":" + other_.string(),
       std::nullopt,
       "multiple SSH identities found; pass --identity to choose one",
       ErrorCode::Usage,
       {}},
      {"none in HOME",
       std::nullopt,
       std::nullopt,
       "no SSH identity found; pass --identity or set TXQ_KEYCHAIN_IDENTITY",
       ErrorCode::NotFound,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("TXQ_KEYCHAIN_IDENTITY", c.env);
    auto chosen = resolve_passphrase_identity(c.given);
    if (c.message.empty()) {
      ASSERT_TRUE(chosen.ok()) << error_text(chosen.error());
      EXPECT_EQ(*chosen, c.want);
    } else {
      ASSERT_FALSE(chosen.ok());
      EXPECT_EQ(chosen.error().message(), c.message);
      EXPECT_EQ(error_code(chosen.error()), c.code);
    }
  }
  // The same ambiguity seen through both public calls. The store is locked first because
  // remembering on a plaintext keychain is a usage error too, which would hide whether the two
  // identities were noticed.
  ScopedEnv two("TXQ_KEYCHAIN_IDENTITY", protected_.string() + ":" + other_.string());
  lock_with_age({"--ssh", protected_.string() + ".pub"});
  auto remembered = remember_keychain_passphrase(repo_, std::nullopt, "open sesame");
  ASSERT_FALSE(remembered.ok());
  EXPECT_EQ(error_code(remembered.error()), ErrorCode::Usage);
  auto forgot = forget_keychain_passphrase(repo_, std::nullopt);
  ASSERT_FALSE(forgot.ok());
  EXPECT_EQ(error_code(forgot.error()), ErrorCode::Usage);
}

TEST_F(Remember, APassphraseIsStoredOnlyOnceItOpensTheEnvelope) {
  // The passphrase is the right one for the key, yet with a plaintext keychain there is nothing to
  // prove it against, so it is refused and no store file appears.
  auto plain = remember_keychain_passphrase(repo_, protected_, "open sesame");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message(),
            "keychain remember requires an encrypted keychain; run keychain lock first");
  EXPECT_EQ(error_code(plain.error()), ErrorCode::Usage);
  EXPECT_FALSE(fs::exists(keyring()));

  lock_with_age({"--ssh", protected_.string() + ".pub"});
  // protected_ is a recipient of this envelope, so the passphrase alone is at fault. The message
  // also mentions grants because those are tried after the envelope.
  auto wrong = remember_keychain_passphrase(repo_, protected_, "guess");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(),
            "the passphrase for " + protected_.string() +
                " did not unlock the encrypted keychain or any realm grant; nothing was stored");
  EXPECT_EQ(error_code(wrong.error()), ErrorCode::Locked);
  EXPECT_FALSE(fs::exists(keyring()));

  auto right = remember_keychain_passphrase(repo_, protected_, "open sesame");
  ASSERT_TRUE(right.ok()) << error_text(right.error());
  EXPECT_EQ(right->identity, protected_.string());
  EXPECT_EQ(right->store, "file (insecure test store)");
  EXPECT_TRUE(right->verified);
  EXPECT_EQ(stored(protected_), "open sesame");

  // The next unlock takes the remembered passphrase without being told it.
  ScopedEnv id("TXQ_KEYCHAIN_IDENTITY", protected_.string());
  // A new handle does not share the memo of repo_, so this unlock has to decrypt. With
  // TXQ_KEYCHAIN_PASSPHRASE unset by the fixture, the passphrase can only come from the secret
  // store.
  auto opened = Repository::open(dir_ / "repo");
  ASSERT_TRUE(opened.ok());
  auto keys = keychain(*opened);
  EXPECT_TRUE(keys.ok()) << error_text(keys.error());

  auto forgot = forget_keychain_passphrase(repo_, protected_);
  ASSERT_TRUE(forgot.ok()) << error_text(forgot.error());
  EXPECT_TRUE(forgot->removed);
  EXPECT_EQ(forgot->store, "file (insecure test store)");
  EXPECT_EQ(stored(protected_), std::nullopt);
  // Taken after the first removal. Forgetting again succeeds with removed set to false and must
  // leave these bytes as they are.
  const std::string file = slurp(keyring());
  auto twice = forget_keychain_passphrase(repo_, protected_);
  ASSERT_TRUE(twice.ok());
  EXPECT_FALSE(twice->removed);
  EXPECT_EQ(slurp(keyring()), file) << "the file store is left untouched";
}

TEST_F(Remember, AGrantToTheKeyProvesThePassphraseToo) {
  const RealmManifest team = *create_realm_with_kind(repo_, "team", RealmKind::Private);
  // Creating the realm added its key to keychain.json. Without this second read the envelope would
  // be made from the older text and lack the new realm.
  plaintext_ = slurp(repo_.store() / kKeychainFileName);
  lock_with_age(
      {"--ssh", other_.string() + ".pub", "--grant", team.id + "=" + protected_.string() + ".pub"});
  // The envelope is sealed to other_ alone and protected_ holds just the grant for the team realm,
  // so the envelope cannot prove this passphrase and the grant has to.
  auto right = remember_keychain_passphrase(repo_, protected_, "open sesame");
  ASSERT_TRUE(right.ok()) << error_text(right.error());
  EXPECT_EQ(stored(protected_), "open sesame");

  // A key without a passphrase that is a recipient passes with any text, which is then stored.
  auto any = remember_keychain_passphrase(repo_, other_, "anything");
  ASSERT_TRUE(any.ok()) << error_text(any.error());
  EXPECT_EQ(stored(other_), "anything");

  // Forgetting needs no encrypted keychain.
  std::ofstream(repo_.store() / kKeychainFileName, std::ios::trunc) << plaintext_;
  auto forgot = forget_keychain_passphrase(repo_, other_);
  ASSERT_TRUE(forgot.ok()) << error_text(forgot.error());
  EXPECT_TRUE(forgot->removed);
}

}  // namespace
}  // namespace txq::repo
