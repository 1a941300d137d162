/*
 * Checks how a keychain file is read, written and listed, how key generations merge, and where
 * identity files are looked for. The envelopes are built by hand and nothing here can decrypt
 * them, so the tests cover refusals, error chains and what an envelope shows while locked. Where
 * an unlocked envelope is needed, a test puts a keychain into the handle's memo along with the
 * digest of the current file. The envelope must therefore be written first and the memo filled
 * second. The merge and path tests at the end need no repository.
 */
#include "repo/realms/keychain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/model/keychain.h"
#include "core/model/keychain_reports.h"
#include "core_aliases.h"
#include "repo/realms/keychain_memo.h"
#include "repo/realms/realms.h"
#include "repo/store/state_files.h"
#include "testing/history_test_util.h"

namespace txq::repo {
namespace {
using testing::error_text;
using ::testing::HasSubstr;
using testing::HistoryStore;
using testing::ScopedEnv;
using testing::slurp;

// The inherited repository begins with a plaintext keychain of two realms; tests overwrite that
// file with an envelope when they need one.
class KeychainFile : public HistoryStore {
 protected:
  fs::path path() const { return repo_.store() / kKeychainFileName; }

  // On an error this records a failure and hands back an empty keychain, so the caller goes on to
  // its own checks instead of dereferencing a failed result.
  Keychain plain() {
    auto k = keychain(repo_);
    EXPECT_TRUE(k.ok()) << error_text(k.error());
    return k.ok() ? *k : Keychain{};
  }

  // The key text comes out as "key of ssh-a" and the like, which is not a usable public key.
  // Sealing to such a recipient fails, and the write test depends on that.
  static KeychainRecipient recipient(std::string id, std::string kind) {
    return KeychainRecipient{id, std::move(kind), "key of " + id, 5, {}};
  }

  // An envelope with two recipients and grants of two realms.
  static EncryptedKeychain envelope(std::uint32_t format = 1, std::string cipher = "age-ssh-v1") {
    EncryptedKeychain e;
    e.format = format;
    e.cipher = std::move(cipher);
    // Entries go in out of order, here ssh-b before ssh-a and below realm-2 before realm-1, which
    // lets the listing test see that they come out sorted.
    e.recipients = {{"ssh-b", recipient("ssh-b", "ssh")}, {"ssh-a", recipient("ssh-a", "ssh")}};
    e.membership.realms["realm-2"].granted["device-x"] =
        RealmGrant{recipient("device-x", "device"), "YWdl", 7};
    e.membership.realms["realm-1"].granted["ssh-b"] =
        RealmGrant{recipient("ssh-b", "ssh"), "YWdl", 8};
    e.membership.realms["realm-1"].granted["ssh-a"] =
        RealmGrant{recipient("ssh-a", "ssh"), "YWdl", 9};
    e.ciphertext = "YWdlLWVuY3J5cHRpb24";
    e.encrypted_at = 10;
    return e;
  }

  // Writes the file directly, without write_keychain, so the memo is not brought up to date. A
  // failing ASSERT returns from this helper only, and the calling test carries on.
  void lock_with(const EncryptedKeychain& e) { ASSERT_TRUE(write_json(path(), e).ok()); }

  // The memo holds `k` as unlocked from the keychain.json that is there now.
  void remember(const Keychain& k) {
    repo_.memos().keychain->value = k;
    // The memo answers only for the file text it was made from. Call this after lock_with, because
    // a digest taken earlier would belong to the previous file.
    repo_.memos().keychain->source = keychain_text_digest(slurp(path()));
  }
};

TEST_F(KeychainFile, PlaintextReadsAndWritesBackInItsForm) {
  Keychain keychain = plain();
  EXPECT_EQ(keychain.realms.size(), 2u);
  // An empty membership is left out of the file altogether, so a plaintext keychain without one
  // keeps its shorter form.
  EXPECT_TRUE(keychain.membership.empty());
  EXPECT_THAT(slurp(path()), ::testing::Not(HasSubstr("membership")));

  // Indexing inserts an empty entry for realm-1. That is enough to make the membership non-empty,
  // so the write below has to include it.
  keychain.membership.realms["realm-1"];
  ASSERT_TRUE(write_keychain(repo_, testing::take_lock(repo_), keychain).ok());
  EXPECT_THAT(slurp(path()), HasSubstr("\"membership\""));
  EXPECT_EQ(plain(), keychain);
  EXPECT_EQ(*repo_.memos().keychain->value, keychain) << "a write fills the memo";
  struct stat st;
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // A plaintext keychain holds the realm keys in the open, so the rewritten file must be readable
  // and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto state = keychain_state(repo_);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(*state, (KeychainState{false, 2, 0, true}));
  auto report = keychain_recipients(repo_);
  ASSERT_TRUE(report.ok());
  EXPECT_FALSE(report->encrypted) << "membership in a plaintext file is not an envelope's";
  EXPECT_TRUE(report->grants.empty());
}

TEST_F(KeychainFile, UnreadableOrMalformedFiles) {
  // Valid JSON, but without the content of a keychain, so reading fails at the parse step. The
  // deleted file further down fails at the read step, and the two messages keep these apart.
  ASSERT_TRUE(platform::write_atomic(path(), "{}").ok());
  auto empty = keychain(repo_);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "failed to parse " + path().string());

  ASSERT_EQ(::unlink(path().c_str()), 0);
  auto missing = keychain(repo_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "failed to read " + path().string());
  // Writing does not create a keychain where none exists: with the file gone it fails just as
  // reading does.
  EXPECT_FALSE(write_keychain(repo_, testing::take_lock(repo_), Keychain{}).ok());
  EXPECT_FALSE(realm_keys(repo_, public_.id).ok());
}

TEST_F(KeychainFile, AnEnvelopeNothingOpensIsLockedWithBothReasons) {
  // No identity at hand: no device, one SSH path that does not exist.
  ScopedEnv identities("TXQ_KEYCHAIN_IDENTITY", (dir_ / "no-such-key").string());
  ScopedEnv keyring("TXQ_KEYRING_FILE", (dir_ / "keyring.json").string());
  ScopedEnv autoenroll("TXQ_DEVICE_AUTOENROLL", "0");
  ScopedEnv device_file("TXQ_DEVICE_IDENTITY_FILE", std::nullopt);
  // Taken while the file is still plaintext. It later plays the part of the unlocked content in
  // the memo.
  const Keychain before = plain();
  lock_with(envelope());
  // Parses the envelope without unlocking it. The result wraps an optional, hence the check of the
  // inner value and the double dereference below.
  auto found = encrypted_keychain(repo_.store());
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(*found);
  EXPECT_EQ(**found, envelope());

  auto locked = keychain(repo_);
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(error_code(locked.error()), ErrorCode::Locked);
  EXPECT_THAT(locked.error().message(), ::testing::StartsWith("full keychain unlock failed: "));
  // The message carries why the envelope itself did not open, and the single cause carries why the
  // grants did not help.
  ASSERT_EQ(locked.error().causes().size(), 1u);
  const std::string grants = locked.error().causes()[0];
  EXPECT_THAT(grants,
              ::testing::StartsWith("no usable realm grants available for encrypted keychain: "));
  // The envelope has three grants, ssh-a and ssh-b for realm-1 and device-x for realm-2. Three
  // joined reasons have two semicolons between them.
  EXPECT_EQ(std::count(grants.begin(), grants.end(), ';'), 2) << "one reason per grant tried";
  auto keys = realm_keys(repo_, public_.id);
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(error_code(keys.error()), ErrorCode::Locked);
  EXPECT_FALSE(reach_realms(repo_).ok());
  EXPECT_FALSE(repo_.memos().keychain->value) << "a failed unlock fills no memo";

  // A format this build does not read only forces the grant fallback; without grants the
  // chain names both.
  EncryptedKeychain newer_envelope = envelope(4);
  // With no membership there is no grant to try, so the cause becomes the plain "no realm grants"
  // text instead of a list of reasons.
  newer_envelope.membership = {};
  lock_with(newer_envelope);
  auto newer = keychain(repo_);
  ASSERT_FALSE(newer.ok());
  EXPECT_EQ(error_code(newer.error()), ErrorCode::Locked);
  EXPECT_THAT(newer.error().message(),
              HasSubstr("full keychain unlock failed: encrypted keychain format 4 is newer"));
  EXPECT_EQ(newer.error().causes(),
            (std::vector<std::string>{"no realm grants available for encrypted keychain"}));
  // Called directly, decryption reports the newer format as Unsupported. The same refusal inside
  // keychain() ends as Locked, because the grants are tried afterwards and fail too.
  auto direct = decrypt_keychain(repo_, envelope(4));
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(error_code(direct.error()), ErrorCode::Unsupported);

  lock_with(envelope());
  auto state = keychain_state(repo_);
  ASSERT_TRUE(state.ok());
  // While locked, the number of realms is nullopt because it is known only from the decrypted
  // content. The 2 after it can be read from the envelope itself.
  EXPECT_EQ(*state, (KeychainState{true, std::nullopt, 2, false}));

  // Once the memo holds the keychain (an unlock of this family) of this very file, it serves
  // every read.
  remember(before);
  auto served = keychain(repo_);
  ASSERT_TRUE(served.ok()) << error_text(served.error());
  EXPECT_EQ(*served, before);
  EXPECT_TRUE(realm_keys(repo_, public_.id).ok());
  // The file has not changed since the locked state above. Only the memo is new, and it supplies
  // the realm count and turns the last field to true.
  EXPECT_EQ(*keychain_state(repo_), (KeychainState{true, 2, 2, true}));
}

TEST_F(KeychainFile, WritingAnEnvelopeKeepsItsFormOrNothing) {
  const Keychain before = plain();
  lock_with(envelope());
  const std::string file = slurp(path());
  remember(before);

  // The recipients' keys are not keys: sealing fails, and nothing changes.
  Keychain changed = before;
  // Makes the new content differ from the memo, so a memo updated in spite of the failed write
  // would be noticed.
  changed.realms.erase(public_.id);
  auto written = write_keychain(repo_, testing::take_lock(repo_), changed);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(slurp(path()), file);
  EXPECT_EQ(*repo_.memos().keychain->value, before) << "a failed write leaves the memo";

  // A keychain assembled from grants lacks other realms' keys: no envelope is built from it.
  repo_.memos().keychain->whole = false;
  EXPECT_FALSE(keychain_unlocked_whole(repo_));
  written = write_keychain(repo_, testing::take_lock(repo_), before);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(error_code(written.error()), ErrorCode::Locked);
  // Sealing to these recipients would fail in either case, so the wording is what shows that the
  // write was refused for the incomplete keychain.
  EXPECT_THAT(written.error().message(), HasSubstr("unlocked through realm grants alone"));
  EXPECT_THAT(written.error().message(), HasSubstr("Unlock with an identity that is a recipient"));
  EXPECT_EQ(slurp(path()), file);
  repo_.memos().keychain->whole = true;

  // An envelope without recipients could never be opened again, so an empty recipient map is an
  // error and not an empty envelope.
  auto none = encrypt_keychain_for_recipients_with_membership(before, {}, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "at least one recipient is required");
}

TEST_F(KeychainFile, EnvelopeRecipientsAndGrantsAreListedWithoutUnlocking) {
  lock_with(envelope());
  auto report = keychain_recipients(repo_);
  ASSERT_TRUE(report.ok()) << error_text(report.error());
  EXPECT_TRUE(report->encrypted);
  ASSERT_EQ(report->recipients.size(), 2u);
  // ssh-a comes first although the envelope was filled with ssh-b before it.
  EXPECT_EQ(report->recipients[0].id, "ssh-a");
  std::vector<std::string> grants;
  for (const auto& g : report->grants) grants.push_back(g.realm_id + " " + g.recipient.id);
  EXPECT_EQ(grants,
            (std::vector<std::string>{"realm-1 ssh-a", "realm-1 ssh-b", "realm-2 device-x"}));
  // Follows from the sorting: the first grant is ssh-a in realm-1, which was given the time 9
  // although it was inserted last.
  EXPECT_EQ(report->grants[0].granted_at, 9);
}

TEST_F(KeychainFile, AnotherCipherIsRefusedEverywhere) {
  // The format number is one this build reads, so the cipher name alone causes the refusals.
  lock_with(envelope(1, "age-x25519"));
  auto read = keychain(repo_);
  ASSERT_FALSE(read.ok());
  // The message has no "full keychain unlock failed" in front, unlike that of a newer format: an
  // unknown cipher ends the read before the grants are tried.
  EXPECT_EQ(read.error().message(), "unsupported keychain cipher age-x25519");
  EXPECT_FALSE(encrypted_keychain(repo_.store()).ok());
  EXPECT_FALSE(keychain_recipients(repo_).ok());
  EXPECT_FALSE(write_keychain(repo_, testing::take_lock(repo_), Keychain{}).ok());
}

// ---- Key generations ---------------------------------------------------------------------------

RealmKeyEntry entry(std::uint32_t generation, std::string key, std::int64_t added_at,
                    std::vector<RealmKeyGeneration> previous) {
  // Realm id and name are fixed, so entries differ only in their generations. The current key sits
  // in the entry itself, and older ones are listed in previous as generation, key and time added.
  return RealmKeyEntry{"realm-r", "r", std::move(key), added_at, generation, std::move(previous)};
}

// Merging takes the higher generation as current and keeps the others as previous. For a
// generation both sides know, the keys must agree and the time already held wins.
TEST(MergeRealmKeyGenerations, UnitesGenerationsAndRefusesAnotherKey) {
  RealmKeyEntry held = entry(1, "k1", 11, {{0, "k0", 10}});
  ASSERT_TRUE(
      merge_realm_key_generations(held, entry(2, "k2", 22, {{0, "k0", 90}, {1, "k1", 91}})).ok());
  // Generation 2 arrives and becomes current, and k1 moves to the previous list. The held times 10
  // and 11 stay, and the arriving 90 and 91 are dropped.
  EXPECT_EQ(held, entry(2, "k2", 22, {{0, "k0", 10}, {1, "k1", 11}}));

  // The smallest case: an entry that was never rotated and has no previous list. Its own key
  // becomes previous generation 0 with the time 10, not the arriving 30.
  RealmKeyEntry zero = entry(0, "k0", 10, {});
  ASSERT_TRUE(merge_realm_key_generations(zero, entry(1, "k1", 20, {{0, "k0", 30}})).ok());
  EXPECT_EQ(zero, entry(1, "k1", 20, {{0, "k0", 10}}));

  // After the merge above, generation 1 is held as "k1". The copy shows that refusing the
  // conflicting "other" leaves the entry unchanged.
  const RealmKeyEntry kept = zero;
  auto refused = merge_realm_key_generations(zero, entry(1, "other", 20, {}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "realm realm-r generation 1 arrives with a different key than the keychain holds");
  EXPECT_EQ(error_code(refused.error()), ErrorCode::Verification);
  EXPECT_EQ(zero, kept);
}

TEST(KeychainIdentityPaths, EnvironmentThenHome) {
  testing::ScratchDir home;
  ASSERT_TRUE(platform::create_dir_all(home.path() / ".ssh").ok());
  // Only this one key file exists under the home directory, so the search there must find exactly
  // one path.
  ASSERT_TRUE(platform::write_atomic(home.path() / ".ssh" / "id_rsa", "key").ok());
  ScopedEnv home_env("HOME", home.path().string());
  {
    // Set but empty still counts as set. The result is one empty path, and the key in the home
    // directory is not considered.
    ScopedEnv set("TXQ_KEYCHAIN_IDENTITY", "");
    EXPECT_EQ(keychain_identity_paths(), std::vector<fs::path>{""});
  }
  {
    ScopedEnv set("TXQ_KEYCHAIN_IDENTITY", "/a:/missing/b:");
    // The value is split at each colon and the trailing one yields an empty last path. Paths named
    // in the variable are returned without checking that they exist.
    EXPECT_EQ(keychain_identity_paths(), (std::vector<fs::path>{"/a", "/missing/b", ""}));
  }
  ScopedEnv unset("TXQ_KEYCHAIN_IDENTITY", std::nullopt);
  // With the variable unset the home directory is searched, and there only files that exist are
  // returned.
  EXPECT_EQ(keychain_identity_paths(), std::vector<fs::path>{home.path() / ".ssh" / "id_rsa"});
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_TRUE(keychain_identity_paths().empty());
}

}  // namespace
}  // namespace txq::repo
