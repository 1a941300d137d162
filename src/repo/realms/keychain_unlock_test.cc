// Unlocking envelopes that Debian `age` made (tests/peers/keychain_envelope.py), with the device
// identity, SSH keys from ssh-keygen and realm grants.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/crypto/base64.h"
#include "core/json/schema.h"
#include "core/model/documents.h"
#include "core/model/keychain.h"
#include "core_aliases.h"
#include "platform/secret_store.h"
#include "repo/realms/device.h"
#include "repo/realms/keychain.h"
#include "repo/realms/realms.h"
#include "testing/history_test_util.h"
#include "testing/keychain_test_util.h"

namespace txq::repo {
namespace {

using testing::error_text;
using ::testing::HasSubstr;
using testing::have_program;
using testing::run_captured;
using testing::ScopedEnv;
using testing::slurp;

// Compares what the code under test unlocks with what was in the store before locking. The
// envelopes are made by a separate program, so a mistake shared by this code's own sealing and
// opening cannot cancel itself out.
class Unlock : public testing::HistoryStore {
 protected:
  void SetUp() override {
    for (const char* program : {"age", "ssh-keygen", "b3sum", "python3"}) {
      if (!have_program(program)) GTEST_FAIL() << program << " is missing";
    }
    HistoryStore::SetUp();
    // Both are taken while the file is still plaintext: plain_ is what later unlocks are compared
    // with, and plaintext_file_ is the text that gets encrypted.
    plain_ = *keychain(repo_);
    plaintext_file_ = slurp(path());
  }

  fs::path path() const { return repo_.store() / kKeychainFileName; }

  // An ssh-keygen key pair; the private key's path.
  fs::path ssh_key(const std::string& name, const std::string& type = "ed25519",
                   const std::string& passphrase = "") {
    // The shared helper takes the passphrase before the type, the reverse of this method's
    // parameters. Both are strings, so swapping them would still compile.
    return testing::make_ssh_key(dir_.path(), name, passphrase, type);
  }

  // Replaces keychain.json with an envelope of the plaintext keychain made by Debian age.
  void lock_with_age(const std::vector<std::string>& options) {
    // Encrypts the text saved in SetUp, so realms that a test added since then are not in the new
    // envelope.
    testing::lock_with_envelope_peer(repo_, plaintext_file_, options);
    forget_memo();
  }

  // Makes the next read decrypt. The whole flag is reset as well, or the mark of an earlier
  // grants-only unlock would outlast the keychain it described.
  void forget_memo() {
    repo_.memos().keychain->value.reset();
    repo_.memos().keychain->whole = true;
  }

  // A failed unlock is recorded as a test failure and yields an empty keychain, so the comparison
  // in the caller fails too instead of dereferencing an error.
  Keychain unlocked() {
    auto k = keychain(repo_);
    EXPECT_TRUE(k.ok()) << error_text(k.error());
    return k.ok() ? *k : Keychain{};
  }

  Keychain plain_;
  std::string plaintext_file_;
  testing::KeychainTestEnv env_{dir_.path(), (dir_ / "none").string()};
};

TEST_F(Unlock, EachKindOfIdentityOpensTheWholeEnvelope) {
  // The device identity stays in place for all the rows below. It cannot open the SSH envelopes,
  // since those name only an SSH key as recipient.
  ASSERT_TRUE(device::create(repo_.store()).ok());
  const std::string device_key = device::load_quiet(repo_.store())->public_key;
  const fs::path plain_key = ssh_key("id_plain");
  const fs::path rsa_key = ssh_key("id_rsa", "rsa");
  const fs::path protected_key = ssh_key("id_protected", "ed25519", "correct horse");
  const fs::path remembered_key = ssh_key("id_remembered", "ed25519", "remembered pass");
  // Puts the passphrase into the secret store directly, so this test does not depend on the code
  // that remembers passphrases.
  ASSERT_TRUE(passphrase::secret_store(passphrase::kSshPassphraseService,
                                       passphrase::store_key(remembered_key), "remembered pass")
                  .ok());

  struct Case {
    std::string name;
    std::vector<std::string> envelope;
    std::string identities;
    std::optional<std::string> passphrase;
  };
  // Each row leaves one way in. The device row names an identity file that does not exist, the row
  // with two files puts a missing one first to show that it is passed over, and the last row sets
  // no passphrase, so that only the secret store can supply it.
  const std::vector<Case> cases = {
      {"device identity", {"--device", device_key}, (dir_ / "none").string(), std::nullopt},
      {"ssh-ed25519", {"--ssh", plain_key.string() + ".pub"}, plain_key.string(), std::nullopt},
      {"ssh-rsa", {"--ssh", rsa_key.string() + ".pub"}, rsa_key.string(), std::nullopt},
      {"the second of two identity files",
       {"--ssh", plain_key.string() + ".pub"},
       (dir_ / "none").string() + ":" + plain_key.string(),
       std::nullopt},
      {"passphrase from TXQ_KEYCHAIN_PASSPHRASE",
       {"--ssh", protected_key.string() + ".pub"},
       protected_key.string(),
       "correct horse"},
      {"remembered passphrase",
       {"--ssh", remembered_key.string() + ".pub"},
       remembered_key.string(),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv ids("TXQ_KEYCHAIN_IDENTITY", c.identities);
    ScopedEnv pass("TXQ_KEYCHAIN_PASSPHRASE", c.passphrase);
    // Replaces the envelope and clears the memo, so a row cannot pass on the keychain that the row
    // before it unlocked.
    lock_with_age(c.envelope);
    EXPECT_EQ(unlocked().realms, plain_.realms);
    // Opening the envelope itself yields every realm key, so the handle counts as wholly unlocked
    // and may rewrite the envelope later.
    EXPECT_TRUE(keychain_unlocked_whole(repo_));
    EXPECT_TRUE(realm_keys(repo_, public_.id).ok());
  }
}

TEST_F(Unlock, AWrongPassphraseInTheEnvironmentIsNotFollowedByTheRememberedOne) {
  const fs::path key = ssh_key("id_protected", "ed25519", "right");
  ASSERT_TRUE(passphrase::secret_store(passphrase::kSshPassphraseService,
                                       passphrase::store_key(key), "right")
                  .ok());
  ScopedEnv ids("TXQ_KEYCHAIN_IDENTITY", key.string());
  lock_with_age({"--ssh", key.string() + ".pub"});
  {
    // The right passphrase is already in the secret store, so this failure shows that the variable
    // takes precedence and that its failure is final. The block ends before the last check, which
    // then runs on the same envelope without the variable.
    ScopedEnv pass("TXQ_KEYCHAIN_PASSPHRASE", "wrong");
    auto failed = keychain(repo_);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(error_code(failed.error()), ErrorCode::Locked);
  }
  EXPECT_EQ(unlocked().realms, plain_.realms) << "the remembered passphrase opens it";
}

// The memo answers for the keychain.json it came from, and for no other: a long-lived handle sees
// the envelope another process wrote since (a rotation, a re-lock).
TEST_F(Unlock, TheMemoSparesASecondDecryptionOfTheSameFileOnly) {
  const fs::path key = ssh_key("id_plain");
  const fs::path other = ssh_key("id_other");
  {
    ScopedEnv ids("TXQ_KEYCHAIN_IDENTITY", key.string());
    lock_with_age({"--ssh", key.string() + ".pub"});
    // This first unlock decrypts and fills the memo that the next block relies on.
    EXPECT_EQ(unlocked().realms, plain_.realms);
  }
  {
    // No identity at hand opens the envelope: only the memo can answer now.
    ScopedEnv ids("TXQ_KEYCHAIN_IDENTITY", (dir_ / "no-such-key").string());
    EXPECT_EQ(unlocked().realms, plain_.realms);
    auto fresh = Repository::open(dir_ / "repo");
    ASSERT_TRUE(fresh.ok());
    EXPECT_FALSE(keychain(*fresh).ok()) << "a separately opened handle decrypts again";

    // Another process re-locks the store for another key: the memo does not answer for it.
    testing::lock_with_envelope_peer(repo_, plaintext_file_, {"--ssh", other.string() + ".pub"});
    // The envelope was replaced through the peer helper and not through lock_with_age, which would
    // have cleared the memo and left this check with nothing to prove. The memo is still filled
    // here, but its source no longer matches the file.
    auto changed = keychain(repo_);
    ASSERT_FALSE(changed.ok()) << "the memo answered for a file it did not come from";
    EXPECT_EQ(error_code(changed.error()), ErrorCode::Locked);
  }
  // The failed read above leaves nothing behind that blocks the handle: with the right identity
  // the same repo_ opens the new envelope.
  ScopedEnv ids("TXQ_KEYCHAIN_IDENTITY", other.string());
  EXPECT_EQ(unlocked().realms, plain_.realms) << "the new envelope is opened by its own key";
}

// A grant yields the key of its own realm only. The keychain put together from it is good for
// reading that realm, but each attempt to write it back or extend it must be refused with Locked.
TEST_F(Unlock, GrantsAloneOpenTheirRealmsAndNothingElse) {
  const fs::path recipient = ssh_key("id_elsewhere");  // the envelope's only recipient, not here
  const fs::path holder = ssh_key("id_holder");
  ScopedEnv ids("TXQ_KEYCHAIN_IDENTITY", holder.string());
  lock_with_age({"--ssh", recipient.string() + ".pub", "--grant",
                 public_.id + "=" + holder.string() + ".pub"});

  Keychain partial = unlocked();
  // The store has two realms and the holder was granted one, so exactly one key is expected, with
  // the same content as before locking.
  ASSERT_EQ(partial.realms.size(), 1u);
  EXPECT_EQ(partial.realms.at(public_.id), plain_.realms.at(public_.id));
  EXPECT_TRUE(partial.membership.empty());
  // This flag is what tells a partial keychain from a complete one; the realms that are missing
  // leave no other trace in the result.
  EXPECT_FALSE(keychain_unlocked_whole(repo_));

  // Nothing may rebuild the envelope from this keychain: it would drop the other realm's key.
  const std::string file = slurp(path());
  auto written = write_keychain(repo_, testing::take_lock(repo_), partial);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(error_code(written.error()), ErrorCode::Locked);
  // The same refusal has to reach callers that add a key without calling write_keychain
  // themselves.
  auto added = add_realm_key_if_absent(repo_, "realm-new", "new",
                                       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(error_code(added.error()), ErrorCode::Locked);
  // Counts the realms that the store lists, which works without unlocking. Comparing it afterwards
  // shows that a refused creation does not leave a realm whose key was never saved.
  const std::size_t realms_before = list_realms(repo_)->size();
  auto created = create_realm_with_kind(repo_, "fresh", tessal_core::model::RealmKind::Private);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(error_code(created.error()), ErrorCode::Locked);
  EXPECT_EQ(list_realms(repo_)->size(), realms_before) << "no keyless realm is left behind";
  EXPECT_EQ(slurp(path()), file);
}

TEST_F(Unlock, NothingOpensGivesTheFullChain) {
  const fs::path recipient = ssh_key("id_elsewhere");
  // The key pair exists and has a grant, but this test does not name it as an identity. The grant
  // is therefore tried and fails, which gives the "no usable realm grants" cause and not the one
  // for an envelope without grants.
  const fs::path holder = ssh_key("id_holder");
  lock_with_age({"--ssh", recipient.string() + ".pub", "--grant",
                 public_.id + "=" + holder.string() + ".pub"});
  auto locked = keychain(repo_);
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(error_code(locked.error()), ErrorCode::Locked);
  EXPECT_THAT(locked.error().message(), ::testing::StartsWith("full keychain unlock failed: "));
  ASSERT_EQ(locked.error().causes().size(), 1u);
  EXPECT_THAT(locked.error().causes()[0],
              ::testing::StartsWith("no usable realm grants available for encrypted keychain: "));
  // A failed unlock must not leave a value behind, or later reads would be answered from it.
  EXPECT_FALSE(repo_.memos().keychain->value);
}

TEST_F(Unlock, RealmCreationOnALockedKeychainLeavesNoManifest) {
  const fs::path recipient = ssh_key("id_elsewhere");
  // No grants this time, so without the recipient's key the keychain is closed entirely, not
  // merely incomplete.
  lock_with_age({"--ssh", recipient.string() + ".pub"});
  const std::size_t realms_before = list_realms(repo_)->size();
  auto created = create_realm_with_kind(repo_, "fresh", tessal_core::model::RealmKind::Private);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(error_code(created.error()), ErrorCode::Locked);
  EXPECT_EQ(list_realms(repo_)->size(), realms_before);
  // The same handle and the same realm name are used again, now with an identity that opens the
  // envelope. This works only if the refused attempt left neither a manifest nor a claim on the
  // name.
  ScopedEnv ids("TXQ_KEYCHAIN_IDENTITY", recipient.string());
  EXPECT_TRUE(create_realm_with_kind(repo_, "fresh", tessal_core::model::RealmKind::Private).ok())
      << "the name is still free";
}

// What write_keychain stores opens with Debian age, holds only the realms, and keeps the
// envelope's recipients and membership.
TEST_F(Unlock, RewrittenEnvelopesOpenWithAgeAndChooseTheirFormat) {
  const fs::path key = ssh_key("id_plain");
  const fs::path holder = ssh_key("id_holder");
  ScopedEnv ids("TXQ_KEYCHAIN_IDENTITY", key.string());
  lock_with_age(
      {"--ssh", key.string() + ".pub", "--grant", public_.id + "=" + holder.string() + ".pub"});
  // The outer dereference takes the result's value, the inner one the envelope, which is absent
  // for a plaintext keychain.
  const EncryptedKeychain before = **encrypted_keychain(repo_.store());
  Keychain changed = unlocked();
  // Creating a realm adds a key, which makes the code decrypt, extend and seal the keychain again.
  // The envelope compared below is thus one this code wrote, not the one age made.
  auto realm = create_realm_with_kind(repo_, "added", tessal_core::model::RealmKind::Private);
  ASSERT_TRUE(realm.ok()) << error_text(realm.error());
  const EncryptedKeychain after = **encrypted_keychain(repo_.store());
  EXPECT_EQ(after.recipients, before.recipients);
  EXPECT_EQ(after.membership, before.membership);
  // The recipient and the grant are both SSH keys and no realm has been rotated, so the lowest
  // format is enough.
  EXPECT_EQ(after.format, 1u);

  const fs::path age_file = dir_ / "ciphertext.age";
  // The envelope stores its ciphertext as base64 text, while age expects the raw bytes.
  auto decoded = crypto::decode(after.ciphertext);
  ASSERT_TRUE(decoded.ok());
  std::ofstream(age_file, std::ios::binary)
      .write(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  // The temporary stream above is closed at the end of its statement, so age finds the complete
  // file. It prints the decrypted keychain to standard output.
  auto opened = run_captured({"age", "-d", "-i", key.string(), age_file.string()});
  ASSERT_TRUE(opened.status.success()) << opened.err;
  auto inside = tessal_core::json::from_str<Keychain>(opened.out);
  ASSERT_TRUE(inside.ok());
  EXPECT_EQ(inside->realms.size(), plain_.realms.size() + 1);
  EXPECT_TRUE(inside->realms.contains(realm->id));
  // The membership belongs in the readable part of the envelope, where grants can be listed
  // without unlocking. It must not be sealed in a second time.
  EXPECT_THAT(opened.out, ::testing::Not(HasSubstr("membership")));

  struct Case {
    std::string name;
    bool rotated;
    std::string grant_kind;
    std::string recipient_kind;
    std::uint32_t format;
  };
  // One age key serves all recipients and grantees, including those labelled "ssh". Since the key
  // never varies, the format can only follow from the kind and the generations.
  const std::string age_key = txq::crypto::X25519Identity::generate().recipient().text();
  // The format is the lowest one that covers the content: 1 for plain keys, 2 once a realm is
  // rotated, 3 as soon as a grant or a recipient is a device. The third row has both a rotation
  // and a device grant and gets 3, so the higher need wins.
  const std::vector<Case> cases = {
      {"plain keys", false, "ssh", "ssh", 1},
      {"a rotated realm", true, "ssh", "ssh", 2},
      {"a device grant", true, "device", "ssh", 3},
      {"a device recipient", false, "ssh", "device", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Keychain keys = plain_;
    // One realm with a generation above 0 is enough to count as rotated, so only the first one is
    // changed.
    if (c.rotated) keys.realms.begin()->second.generation = 1;
    KeychainMembership membership;
    KeychainRecipient grantee{"g", c.grant_kind, age_key, 1, {}};
    membership.realms["r"].granted["g"] = RealmGrant{grantee, "x", 1};
    // Every row carries a revoked device. The first row still expects format 1, so a device that
    // appears only among the revocations must not raise the format to 3.
    membership.realms["r"].revoked["d"] = {KeychainRecipient{"d", "device", age_key, 1, {}}, 1,
                                           std::nullopt};
    std::map<std::string, KeychainRecipient> recipients = {
        {"r", KeychainRecipient{"r", c.recipient_kind, age_key, 1, {}}}};
    auto envelope = encrypt_keychain_for_recipients_with_membership(keys, recipients, membership);
    ASSERT_TRUE(envelope.ok()) << error_text(envelope.error());
    EXPECT_EQ(envelope->format, c.format) << "revocations do not count";
  }
}

}  // namespace
}  // namespace txq::repo
