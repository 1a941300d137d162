// Keychain lock, unlock, grant, revoke and rotation under the creator-signed custody rules, with
// keys from ssh-keygen and age-keygen and every wrapping opened by Debian `age`.
#include "repo/review/keychain_admin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/json/json.h"
#include "core/json/schema.h"
#include "core/model/custody.h"
#include "core/model/keychain.h"
#include "core/model/records.h"
#include "core_aliases.h"
#include "crypto/age_wrappers.h"
#include "repo/realms/device.h"
#include "repo/realms/keychain.h"
#include "repo/review/custody_policy.h"
#include "testing/keychain_test_util.h"
#include "testing/review_test_util.h"

namespace txq::repo {
namespace {

using model::CustodyClass;
using testing::error_text;
using testing::expect_error;
using ::testing::HasSubstr;
using testing::have_program;
using testing::run_captured;
using testing::ScopedEnv;
using testing::slurp;
using ::testing::StartsWith;
using testing::value_of;

// Gives each test a store with a public, a private ("secret") and a local realm, plus three SSH
// key pairs: the owner, whose key this clone opens the keychain with, and two others who receive
// grants. Tests run a command, then judge it by the bytes of the keychain file, by the parsed
// envelope and by what Debian `age` decrypts. Commands run on repo_ or on fresh(); a handle
// memoises the keychain, so a test that changes the file or the identity through one handle
// usually continues on a new one.
class KeychainAdmin : public testing::ReviewStore {
 protected:
  void SetUp() override {
    for (const char* program : {"age", "age-keygen", "ssh-keygen", "python3"}) {
      // A fatal failure here returns from SetUp, and gtest then skips the test body, so a missing
      // program gives one clear message instead of a chain of failures from the commands run
      // later.
      if (!have_program(program)) GTEST_FAIL() << program << " is missing";
    }
    ReviewStore::SetUp();
    // The name must stay "id_owner": env_ was given that path when the fixture was constructed,
    // before the key existed.
    owner_ = ssh_key("id_owner");
    other_ = ssh_key("id_other");
    third_ = ssh_key("id_third");
  }

  fs::path path() const { return repo_.store() / kKeychainFileName; }

  fs::path ssh_key(const std::string& name) { return testing::make_ssh_key(dir_.path(), name); }

  // An age-keygen identity file; its public key.
  std::string age_key(const std::string& name) {
    const fs::path key = dir_ / name;
    auto out = run_captured({"age-keygen", "-o", key.string()});
    EXPECT_TRUE(out.status.success()) << out.err;
    // `-y` derives the recipient from the identity file just written, so the returned text surely
    // belongs to the key that later decrypts.
    auto pub = run_captured({"age-keygen", "-y", key.string()});
    EXPECT_TRUE(pub.status.success()) << pub.err;
    // The trailing newline goes, because callers compare this text with the stored public key and
    // compute a device id from it.
    std::string text = pub.out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // ssh-keygen puts the public half beside the private key under this suffix. Commands take the
  // .pub path as a recipient, while the identity variable and age_open take the private path.
  static std::string pub(const fs::path& key) { return key.string() + ".pub"; }

  // The realms without their membership roots, which the first lock makes.
  static std::map<std::string, RealmKeyEntry> without_roots(
      std::map<std::string, RealmKeyEntry> realms) {
    // The map arrives by value, so clearing the roots leaves the caller's keychain as it was. What
    // remains can be compared with a keychain read before the first lock, which has no roots yet.
    for (auto& [id, entry] : realms) entry.grant_key.reset();
    return realms;
  }

  // A grant's payload: exactly the realm's entry, handing on a key of its own where the
  // keychain holds the realm's root.
  static void expect_grant_payload(const std::string& opened, const RealmKeyEntry& entry) {
    // Key, generation and earlier generations must all match the keychain's entry; the grant key
    // alone must differ. It is checked first and then cleared on both sides, so that one equality
    // covers the remaining fields. A failed ASSERT leaves just this helper, and the calling test
    // goes on.
    RealmKeyEntry got = value_of(tessal_core::json::from_str<RealmKeyEntry>(opened));
    ASSERT_TRUE(got.grant_key.has_value()) << opened;
    EXPECT_NE(got.grant_key, entry.grant_key) << "a grant never hands on the root";
    got.grant_key.reset();
    RealmKeyEntry want = entry;
    want.grant_key.reset();
    EXPECT_EQ(got, want);
  }

  // Debian age's plaintext of a base64 age file, opened with the identity file.
  std::string age_open(const std::string& blob, const fs::path& identity) {
    const fs::path file = dir_ / "blob.b64";
    // The temporary stream closes at the end of this statement, so the blob is on disk before the
    // shell reads it. The same file is truncated and reused on each call.
    std::ofstream(file, std::ios::trunc) << blob;
    // "sh" after the script fills $0, which makes the blob $1 and the identity $2. The Python step
    // restores missing base64 padding: 42 characters give -42 % 4 = 2 signs, 44 give none. The
    // exit status is that of `age`, the last command in the pipe.
    auto out = run_captured(
        {"sh", "-c",
         "python3 -c 'import base64,sys; d=open(sys.argv[1]).read(); "
         "sys.stdout.buffer.write(base64.b64decode(d + \"=\" * (-len(d) % 4)))' \"$1\" | "
         "age -d -i \"$2\"",
         "sh", file.string(), identity.string()});
    EXPECT_TRUE(out.status.success()) << out.err;
    return out.out;
  }

  // Reads by store path instead of asking a handle for its memoised keychain, so it shows what the
  // last command wrote. If there is no envelope it records a failure and returns an empty one, on
  // which a later `.at()` throws.
  EncryptedKeychain envelope() {
    auto read = encrypted_keychain(repo_.store());
    EXPECT_TRUE(read.ok() && read->has_value());
    return read.ok() && *read ? **read : EncryptedKeychain{};
  }

  // The usual starting point: an envelope with the owner as its one recipient, since the fixture
  // keeps device enrolment off. The ASSERT ends this helper, not the calling test, when the lock
  // fails.
  void lock_to_owner() {
    auto locked = lock_keychain_with_custody(repo_, {pub(owner_)}, CustodyClass::Unknown);
    ASSERT_TRUE(locked.ok()) << error_text(locked.error());
  }

  // A separately opened handle, as the next command would have.
  Repository fresh() {
    auto opened = Repository::open(dir_ / "repo");
    EXPECT_TRUE(opened.ok());
    // Falling back to repo_ merely satisfies the return type; the failed expectation above has
    // already marked the test as failed.
    return opened.ok() ? std::move(opened).value() : repo_;
  }

  fs::path owner_;
  fs::path other_;
  fs::path third_;
  // Constructed before SetUp runs, so it can only name the owner's key path, not read the key. The
  // tests that need another identity override the variable for a scope.
  testing::KeychainTestEnv env_{dir_.path(), (dir_ / "id_owner").string()};
};

// Walks the keychain through two full cycles, first without any grant and then with one, because
// unlock writes a membership into the plaintext file only when there is something to keep.
TEST_F(KeychainAdmin, LockSealsTheKeychainForAgeAndUnlockKeepsTheMembership) {
  // The baseline is taken before the first lock, so its entries carry no membership roots; later
  // comparisons strip the roots from their side.
  const Keychain plain = value_of(keychain(repo_));
  expect_error(lock_keychain_with_custody(repo_, {}, CustodyClass::Unknown),
               "keychain lock needs at least one --recipient", ErrorCode::Usage);

  auto locked =
      lock_keychain_with_custody(repo_, {pub(owner_), pub(owner_)}, CustodyClass::LocalDevice);
  ASSERT_TRUE(locked.ok()) << error_text(locked.error());
  // All three realms are sealed, the local one included, although a local realm can never be
  // granted to anyone.
  EXPECT_EQ(locked->realms, 3u);
  EXPECT_EQ(locked->recipients, 1u) << "two paths to one key make one recipient";
  EXPECT_FALSE(locked->device_included) << "TXQ_DEVICE_AUTOENROLL=0";
  EncryptedKeychain env = envelope();
  // Format 1 is enough for SSH recipients and realms that were never rotated. Other tests here see
  // 2 after a rotation and 3 once a device holds a key.
  EXPECT_EQ(env.format, 1u);
  ASSERT_EQ(env.recipients.size(), 1u);
  EXPECT_EQ(env.recipients.begin()->second.custody, CustodyClass::LocalDevice);
  // Debian age opens the envelope with the SSH key alone, to exactly the keychain's realms.
  Keychain sealed =
      value_of(tessal_core::json::from_str<Keychain>(age_open(env.ciphertext, owner_)));
  EXPECT_EQ(without_roots(sealed.realms), plain.realms);

  // Unlocking an envelope without membership writes no membership.
  auto bare = unlock_keychain(fresh());
  ASSERT_TRUE(bare.ok()) << error_text(bare.error());
  EXPECT_FALSE(bare->membership_preserved);
  EXPECT_EQ(bare->recipients_removed, 1u);
  EXPECT_THAT(slurp(path()), ::testing::Not(HasSubstr("membership")));
  expect_error(unlock_keychain(repo_), "keychain is already plaintext", ErrorCode::Usage);

  // A grant survives unlock in the plaintext file and returns to the envelope on the next lock.
  lock_to_owner();
  ASSERT_TRUE(grant_keychain_recipients(repo_, {pub(other_)}, {}, {"secret"}, false,
                                        CustodyClass::Unknown, false)
                  .ok());
  // The creators' ties name envelope recipients: the plaintext keychain leaves them out.
  const KeychainMembership tied = envelope().membership;
  KeychainMembership membership = tied;
  // Builds the expected plaintext membership. Each realm loses its creator tie, and a realm left
  // with nothing but a grant root is dropped whole. The secret realm stays, root included, because
  // it still holds the grant to the second key. erase() returns the next iterator, so the loop
  // advances once on either branch.
  for (auto it = membership.realms.begin(); it != membership.realms.end();) {
    it->second.creator.reset();
    model::RealmMembership bare = it->second;
    // The root is cleared on a copy just for the emptiness check; an entry that is kept must still
    // show its root in the comparison with the file.
    bare.grant_root.reset();
    it = bare == model::RealmMembership{} ? membership.realms.erase(it) : std::next(it);
  }
  auto unlocked = unlock_keychain(fresh());
  ASSERT_TRUE(unlocked.ok()) << error_text(unlocked.error());
  EXPECT_TRUE(unlocked->membership_preserved);
  EXPECT_EQ(unlocked->realms, 3u);
  EXPECT_THAT(unlocked->note, StartsWith("the keychain is now plaintext on disk"));
  Keychain after = value_of(keychain(fresh()));
  EXPECT_EQ(after.membership, membership);
  EXPECT_EQ(without_roots(after.realms), plain.realms);
  struct stat st;
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the plaintext keychain is owner-only";

  lock_to_owner();
  // Locking to the same owner must bring back the creator ties that unlock left out, so the result
  // equals the membership from before the unlock, not the reduced one.
  EXPECT_EQ(envelope().membership, tied);
  EXPECT_THAT(slurp(path()), ::testing::Not(HasSubstr(plain.realms.begin()->second.key)));
}

TEST_F(KeychainAdmin, LockingAgainKeepsGrantsAndNeedsTheWholeKeychain) {
  lock_to_owner();
  ASSERT_TRUE(grant_keychain_recipients(repo_, {pub(other_)}, {}, {"secret"}, false,
                                        CustodyClass::Unknown, false)
                  .ok());
  const KeychainMembership membership = envelope().membership;
  // The owner's identity opens the old envelope, but the new one is sealed to the third key alone.
  // Locking replaces the list of recipients and keeps the membership.
  auto again = lock_keychain_with_custody(fresh(), {pub(third_)}, CustodyClass::Unknown);
  ASSERT_TRUE(again.ok()) << error_text(again.error());
  EncryptedKeychain env = envelope();
  EXPECT_EQ(env.membership, membership) << "grants and revocations stay";
  EXPECT_EQ(env.recipients.size(), 1u) << "earlier envelope recipients are not carried over";
  EXPECT_EQ(env.recipients.begin()->second.id,
            model::ssh_recipient_id(value_of(txq::crypto::read_ssh_recipient(pub(third_)))));

  // A clone that opens only the grant must not seal a keychain of that one realm.
  ScopedEnv grant_only("TXQ_KEYCHAIN_IDENTITY", other_.string());
  const std::string before = slurp(path());
  Repository clone = fresh();
  ASSERT_TRUE(keychain(clone).ok());
  // Reading the keychain succeeds even through a single grant, so success alone does not show that
  // all realms are present. This predicate tells the two apart, and it is asked after the keychain
  // was read.
  EXPECT_FALSE(keychain_unlocked_whole(clone));
  // Sealing what this clone sees would drop the keys of the public and local realms for everybody,
  // hence `locked` and an unchanged file.
  auto refused = lock_keychain_with_custody(clone, {pub(other_)}, CustodyClass::Unknown);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(error_code(refused.error()), ErrorCode::Locked);
  EXPECT_EQ(slurp(path()), before);
}

TEST_F(KeychainAdmin, TheDeviceJoinsTheLockWhenCustodyAllows) {
  // Passing no value lifts the fixture's TXQ_DEVICE_AUTOENROLL=0 for this test, so that the device
  // takes part in the lock as it does by default.
  ScopedEnv on("TXQ_DEVICE_AUTOENROLL", std::nullopt);
  auto locked = lock_keychain_with_custody(repo_, {pub(owner_)}, CustodyClass::Unknown);
  ASSERT_TRUE(locked.ok()) << error_text(locked.error());
  EXPECT_TRUE(locked->device_included);
  EXPECT_EQ(locked->recipients, 2u);
  EXPECT_EQ(envelope().format, 3u);
  {
    // No key exists at this path, which leaves the device identity as the one way in. The inner
    // scope ends before the unlock below, which has the owner's key again.
    ScopedEnv no_ssh("TXQ_KEYCHAIN_IDENTITY", (dir_ / "none").string());
    auto opened = keychain(fresh());
    EXPECT_TRUE(opened.ok()) << "the device alone unlocks";
  }
  ASSERT_TRUE(unlock_keychain(fresh()).ok());

  // A rule that denies the device's class leaves the device out; one that denies the declared
  // class refuses the lock.
  ASSERT_TRUE(
      set_custody_rule(repo_, "secret", {CustodyClass::LocalDevice}, "keys stay off disk").ok());
  auto without = lock_keychain_with_custody(fresh(), {pub(owner_)}, CustodyClass::Unknown);
  ASSERT_TRUE(without.ok()) << error_text(without.error());
  EXPECT_FALSE(without->device_included);
  EXPECT_EQ(without->recipients, 1u);
  ASSERT_TRUE(unlock_keychain(fresh()).ok());
  const std::string before = slurp(path());
  expect_error(lock_keychain_with_custody(fresh(), {pub(owner_)}, CustodyClass::LocalDevice),
               "keychain lock refused: realm secret's custody policy denies local-device "
               "recipients (keys stay off disk)",
               ErrorCode::Policy);
  EXPECT_EQ(slurp(path()), before);
}

// Pins which complaint wins when several apply, and that a refused command leaves the keychain
// file byte for byte as it was.
TEST_F(KeychainAdmin, GrantAndRevokeCheckTheirArgumentsInOrder) {
  struct Case {
    std::string name;
    // Picks the command: true runs grant, false runs revoke.
    bool grant;
    std::vector<std::string> recipients;
    std::vector<std::string> realms;
    bool all;
    std::string message;
    ErrorCode code;
  };
  const std::string k = pub(other_);
  // Each case repairs what the one before it complained about, so the table spells out the order:
  // recipients, then both realm choices, then neither, then the state of the keychain. The first
  // case breaks three rules at once (no recipient, both realm choices, a plaintext keychain) and
  // must still report the missing recipient.
  const std::vector<Case> plaintext_cases = {
      {"grant: no recipient first",
       true,
       {},
       {"secret"},
       true,
       "keychain grant needs at least one --recipient or --device-pubkey",
       ErrorCode::Usage},
      {"grant: both realm choices",
       true,
       {k},
       {"secret"},
       true,
       "--all-realms cannot be combined with --realm",
       ErrorCode::Usage},
      {"grant: no realm choice",
       true,
       {k},
       {},
       false,
       "keychain grant needs --realm or --all-realms",
       ErrorCode::Usage},
      {"grant: plaintext",
       true,
       {k},
       {"secret"},
       false,
       "keychain grant requires an encrypted keychain; run keychain lock first",
       ErrorCode::Usage},
      {"revoke: no recipient first",
       false,
       {},
       {"secret"},
       true,
       "keychain revoke needs at least one --recipient",
       ErrorCode::Usage},
      {"revoke: both realm choices",
       false,
       {k},
       {"secret"},
       true,
       "--all-realms cannot be combined with --realm",
       ErrorCode::Usage},
      {"revoke: no realm choice",
       false,
       {k},
       {},
       false,
       "keychain revoke needs --realm or --all-realms",
       ErrorCode::Usage},
      {"revoke: plaintext",
       false,
       {k},
       {"secret"},
       false,
       "keychain revoke requires an encrypted keychain; a plaintext keychain has no recipients "
       "to revoke, so run keychain lock first",
       ErrorCode::Usage},
  };
  // These refusals come after the check for an envelope, so they need a locked keychain. In the
  // first case "secret" alone would be allowed; the unchanged file shows that one bad realm stops
  // the whole grant.
  const std::vector<Case> locked_cases = {
      {"grant: local realm",
       true,
       {k},
       {"secret", "local"},
       false,
       "realm local is local; local realms cannot be granted or revoked",
       ErrorCode::Policy},
      {"grant: unknown realm",
       true,
       {k},
       {"nowhere"},
       false,
       "unknown realm nowhere",
       ErrorCode::NotFound},
      {"revoke: local realm",
       false,
       {k},
       {"local"},
       false,
       "realm local is local; local realms cannot be granted or revoked",
       ErrorCode::Policy},
      {"revoke: unknown device id",
       false,
       {"device-0123456789abcdef"},
       {"secret"},
       false,
       "unknown recipient device-0123456789abcdef: no grant, revocation or envelope recipient of "
       "this keychain holds that key, so there is nothing to revoke (txq keychain recipients "
       "lists who holds what)",
       ErrorCode::NotFound},
  };
  // Compares the file's bytes around each call, so a refusal that had already written something
  // would be caught as well as a wrong message or code.
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    const std::string before = slurp(path());
    if (c.grant) {
      expect_error(grant_keychain_recipients(repo_, c.recipients, {}, c.realms, c.all,
                                             CustodyClass::Unknown, false),
                   c.message, c.code);
    } else {
      expect_error(revoke_keychain_recipients(repo_, c.recipients, c.realms, c.all, std::nullopt),
                   c.message, c.code);
    }
    EXPECT_EQ(slurp(path()), before);
  };
  for (const Case& c : plaintext_cases) check(c);
  // The lock must fall between the two tables: after it the "requires an encrypted keychain"
  // refusals no longer occur, and before it the realm checks are not reached.
  lock_to_owner();
  for (const Case& c : locked_cases) check(c);

  auto bad = grant_keychain_recipients(repo_, {}, {"age1notakey"}, {"secret"}, false,
                                       CustodyClass::Unknown, false);
  expect_error(bad, "bad --device-pubkey", ErrorCode::Usage);
  // The outer message is fixed and the detail sits in the causes, so the list must be known to be
  // non-empty before front() is taken.
  ASSERT_FALSE(bad.error().causes().empty());
  EXPECT_THAT(bad.error().causes().front(), StartsWith("invalid device public key: "));
}

TEST_F(KeychainAdmin, GrantWrapsEachRealmEntryForEachRecipientAndExportsIt) {
  lock_to_owner();
  const EncryptedKeychain before = envelope();
  const std::string device_key = age_key("browser.key");
  // The device key is given with blanks and a newline around it to show that it is trimmed before
  // it is stored and before its id is computed. All realms are selected, and the last flag asks
  // for export lines.
  auto granted = grant_keychain_recipients(repo_, {pub(other_)}, {"  " + device_key + "\n"}, {},
                                           true, CustodyClass::BrowserDevice, true);
  ASSERT_TRUE(granted.ok()) << error_text(granted.error());
  // The summary lists realms by id, and either realm may have the lower one, so the expected order
  // is worked out from the ids.
  const std::vector<std::string> realms = {std::min(public_.id, private_.id),
                                           std::max(public_.id, private_.id)};
  EXPECT_EQ(granted->realms, realms) << "local skipped, public granted too";
  ASSERT_EQ(granted->recipients.size(), 2u);
  EXPECT_EQ(granted->recipients[0].kind, "ssh");
  EXPECT_EQ(granted->recipients[1].kind, "device");
  EXPECT_EQ(granted->recipients[1].public_key, device_key) << "stored trimmed";
  EXPECT_EQ(granted->recipients[1].id, model::device_recipient_id(device_key));
  // Two recipients times two grantable realms, public and secret, make four grants; the local
  // realm adds none.
  EXPECT_EQ(granted->grants_added, 4u);
  ASSERT_EQ(granted->exports.size(), 4u);

  const Keychain keys = value_of(keychain(repo_));
  // Index i splits into recipient i / 2 and realm i % 2. For i = 2 that is recipients[1], the
  // device, with realms[0], so from there on the blob must open with the browser key instead of
  // the SSH key.
  for (std::size_t i = 0; i < 4; ++i) {
    const model::GrantExport& e = granted->exports[i];
    EXPECT_EQ(e.recipient_id, granted->recipients[i / 2].id) << "recipients outer, SSH first";
    EXPECT_EQ(e.realm_id, realms[i % 2]) << "realms in id order within a recipient";
    const fs::path identity = i < 2 ? other_ : dir_ / "browser.key";
    SCOPED_TRACE("the blob opens to exactly the realm's entry");
    expect_grant_payload(age_open(e.blob, identity), keys.realms.at(e.realm_id));
    // The exported text is the very wrapping stored in the membership, not a second encryption of
    // the same entry.
    EXPECT_EQ(envelope().membership.realms.at(e.realm_id).granted.at(e.recipient_id).encrypted_key,
              e.blob);
  }
  EncryptedKeychain after = envelope();
  // The lock had already made the membership roots, so the grant has no change to the keychain
  // itself to seal. Ciphertext, recipients and encryption time therefore stay, and just the
  // membership beside them grows.
  EXPECT_EQ(after.ciphertext, before.ciphertext);
  EXPECT_EQ(after.recipients, before.recipients);
  EXPECT_EQ(after.encrypted_at, before.encrypted_at);
  EXPECT_EQ(after.format, 3u) << "a device grantee needs the format that knows devices";

  // Granting again replaces the wrapping without counting; no export lines without the flag.
  auto again = grant_keychain_recipients(repo_, {pub(other_)}, {}, {"secret"}, false,
                                         CustodyClass::Unknown, false);
  ASSERT_TRUE(again.ok()) << error_text(again.error());
  EXPECT_EQ(again->grants_added, 0u);
  EXPECT_TRUE(again->exports.empty());
  // An age encryption is randomised, so a fresh wrapping never repeats the old text. The
  // difference proves that the stored grant was replaced although grants_added is 0.
  EXPECT_NE(
      envelope()
          .membership.realms.at(private_.id)
          .granted.at(again->recipients[0].id)
          .encrypted_key,
      after.membership.realms.at(private_.id).granted.at(again->recipients[0].id).encrypted_key);

  // A custody rule refuses the declared class before anything is written.
  ASSERT_TRUE(set_custody_rule(repo_, "secret", {CustodyClass::ServerCustody}, std::nullopt).ok());
  const std::string file = slurp(path());
  // The rule was set without a reason, so the message ends without the parenthesised text that the
  // lock refusal in the device test carries.
  expect_error(grant_keychain_recipients(repo_, {pub(third_)}, {}, {"secret"}, false,
                                         CustodyClass::ServerCustody, false),
               "keychain grant refused: realm secret's custody policy denies server-custody "
               "recipients",
               ErrorCode::Policy);
  EXPECT_EQ(slurp(path()), file);
}

TEST_F(KeychainAdmin, RevokeIsForwardOnlyAndCountsEachRevocationOnce) {
  lock_to_owner();
  ASSERT_TRUE(grant_keychain_recipients(repo_, {pub(other_)}, {}, {"secret"}, false,
                                        CustodyClass::LocalDevice, false)
                  .ok());
  // The secret realm has exactly one grant at this point, so the first key in the map is the
  // second recipient's id.
  const std::string other_id = envelope().membership.realms.at(private_.id).granted.begin()->first;

  auto revoked = revoke_keychain_recipients(repo_, {pub(other_)}, {"secret"}, false, "left");
  ASSERT_TRUE(revoked.ok()) << error_text(revoked.error());
  EXPECT_EQ(revoked->revocations_added, 1u);
  EXPECT_EQ(revoked->recipients, std::vector<std::string>{other_id});
  EXPECT_TRUE(revoked->forward_only);
  EXPECT_THAT(revoked->note, StartsWith("revocation is forward-only"));
  model::RealmMembership realm = envelope().membership.realms.at(private_.id);
  EXPECT_TRUE(realm.granted.empty());
  EXPECT_EQ(realm.revoked.at(other_id).recipient.custody, CustodyClass::LocalDevice)
      << "the recipient comes from the removed grant";
  EXPECT_EQ(realm.revoked.at(other_id).reason, "left");

  // The reference is an id this time, and the grant is already gone. The revocation is found and
  // counted as zero new ones, yet it is written again: the missing reason replaces "left".
  auto twice = revoke_keychain_recipients(repo_, {other_id}, {"secret"}, false, std::nullopt);
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice->revocations_added, 0u);
  EXPECT_EQ(envelope().membership.realms.at(private_.id).revoked.at(other_id).reason, std::nullopt);

  // A key that holds nothing here is refused, as a file or as an id; nothing is written.
  const std::string file = slurp(path());
  // A reference that cannot be resolved is quoted in the message as it was typed, here the path of
  // the key file.
  expect_error(revoke_keychain_recipients(repo_, {pub(third_)}, {"public"}, false, std::nullopt),
               "unknown recipient " + pub(third_) +
                   ": no grant, revocation or envelope recipient of this keychain holds that key, "
                   "so there is nothing to revoke (txq keychain recipients lists who holds what)",
               ErrorCode::NotFound);
  expect_error(
      revoke_keychain_recipients(repo_, {"ssh-0123456789abcdef"}, {"secret"}, false, std::nullopt),
      "unknown recipient ssh-0123456789abcdef: no grant, revocation or envelope "
      "recipient of this keychain holds that key, so there is nothing to revoke (txq "
      "keychain recipients lists who holds what)",
      ErrorCode::NotFound);
  // Known here, but holding nothing in the realm named.
  expect_error(revoke_keychain_recipients(repo_, {other_id}, {"public"}, false, std::nullopt),
               other_id +
                   " holds no grant in the selected realms and is no recipient of the keychain "
                   "envelope, so there is nothing to revoke (txq keychain recipients lists who "
                   "holds what)",
               ErrorCode::NotFound);
  EXPECT_EQ(slurp(path()), file);

  // The envelope's only recipient is the key this clone opens it with: the rotation that must
  // follow could not write an envelope this clone opens, so the revocation is refused.
  auto owner = revoke_keychain_recipients(repo_, {pub(owner_)}, {"public"}, false, std::nullopt);
  ASSERT_FALSE(owner.ok());
  EXPECT_EQ(error_code(owner.error()), ErrorCode::Policy);
  EXPECT_THAT(owner.error().message(), HasSubstr("keychain revoke refused"));
  EXPECT_EQ(slurp(path()), file);

  // Granting again lifts the revocation.
  ASSERT_TRUE(grant_keychain_recipients(repo_, {pub(other_)}, {}, {"secret"}, false,
                                        CustodyClass::Unknown, false)
                  .ok());
  realm = envelope().membership.realms.at(private_.id);
  EXPECT_TRUE(realm.granted.contains(other_id));
  EXPECT_FALSE(realm.revoked.contains(other_id));
}

TEST_F(KeychainAdmin, RotationMovesToANewGenerationAndRewrapsOnlyRemainingGrants) {
  // Sealed under generation 0 before any rotation; reading it back further down shows that the old
  // key is still reachable.
  const ChangeEnvelope old_change = record({testing::put("s.txt", "before")}, &private_);
  // The string owns a copy of the key text, so it can still be compared after the rotation has
  // moved the realm to another key.
  const std::string old_key(value_of(keychain(repo_)).realms.at(private_.id).key.view());
  lock_to_owner();
  // Two grants of which one is then revoked give the counts checked after the rotation: one
  // recipient wrapped again, one excluded.
  ASSERT_TRUE(grant_keychain_recipients(repo_, {pub(other_), pub(third_)}, {}, {"secret"}, false,
                                        CustodyClass::Unknown, false)
                  .ok());
  ASSERT_TRUE(
      revoke_keychain_recipients(repo_, {pub(third_)}, {"secret"}, false, std::nullopt).ok());
  const model::RealmMembership before = envelope().membership.realms.at(private_.id);

  // The realm is named once by name and once by id. Both must collapse to one entry, or the realm
  // would move two generations in one command.
  auto rotated = rotate_keychain_realms(fresh(), {"secret", private_.id}, false);
  ASSERT_TRUE(rotated.ok()) << error_text(rotated.error());
  EXPECT_TRUE(rotated->rotated);
  EXPECT_EQ(rotated->realms, std::vector<std::string>{private_.id}) << "named twice, rotated once";
  ASSERT_EQ(rotated->rotations.size(), 1u);
  EXPECT_EQ(rotated->rotations[0].new_generation, 1u);
  EXPECT_EQ(rotated->rotations[0].regranted_recipients, 1u);
  EXPECT_EQ(rotated->rotations[0].excluded_recipients, 1u);

  EncryptedKeychain env = envelope();
  EXPECT_EQ(env.format, 2u) << "SSH recipients only, a rotated realm";
  const model::RealmMembership& after = env.membership.realms.at(private_.id);
  EXPECT_TRUE(after.rotated_at.has_value());
  EXPECT_EQ(after.revoked, before.revoked) << "the revoked recipient gets nothing new";
  ASSERT_EQ(after.granted.size(), 1u);
  const RealmKeyEntry entry = value_of(keychain(fresh())).realms.at(private_.id);
  EXPECT_EQ(entry.generation, 1u);
  ASSERT_EQ(entry.previous.size(), 1u);
  EXPECT_EQ(entry.previous[0].generation, 0u);
  // The replaced key stays in the entry with its generation number, which is how records sealed
  // before the rotation remain readable.
  EXPECT_EQ(entry.previous[0].key, old_key);
  // The remaining recipient's new wrapping holds the whole entry, history included, so they can
  // read old and new records with this one grant.
  expect_grant_payload(age_open(after.granted.begin()->second.encrypted_key, other_), entry);
  // Wrapping again for a new generation is not a new grant, so the original grant time stays.
  EXPECT_EQ(after.granted.begin()->second.granted_at, before.granted.begin()->second.granted_at);

  // New records seal under generation 1; the old one still opens.
  repo_.memos().keychain->value.reset();
  const ChangeEnvelope new_change = record({testing::put("s.txt", "after")}, &private_);
  EXPECT_EQ(old_change.key_generation, 0u);
  EXPECT_EQ(new_change.key_generation, 1u);
  EXPECT_EQ(changes(fresh(), private_.id).size(), 2u);

  auto second = rotate_keychain_realms(fresh(), {"secret"}, false);
  ASSERT_TRUE(second.ok()) << error_text(second.error());
  const RealmKeyEntry twice = value_of(keychain(fresh())).realms.at(private_.id);
  EXPECT_EQ(twice.generation, 2u);
  ASSERT_EQ(twice.previous.size(), 2u);
  // Earlier generations are kept oldest first, and a second rotation appends to the list: 0, then
  // 1, with 2 as the current key.
  EXPECT_EQ(twice.previous[0].generation, 0u);
  EXPECT_EQ(twice.previous[1].generation, 1u);
}

TEST_F(KeychainAdmin, RotationRefusesWhatItCannotProtect) {
  expect_error(rotate_keychain_realms(repo_, {"secret"}, true),
               "--all-realms cannot be combined with --realm", ErrorCode::Usage);
  expect_error(rotate_keychain_realms(repo_, {}, false),
               "keychain rotate needs --realm or --all-realms", ErrorCode::Usage);
  // Named directly, a local or public realm is an error. Under --all-realms the same realms are
  // skipped and reported instead, as the end of this test shows.
  expect_error(rotate_keychain_realms(repo_, {"local"}, false),
               "realm local is local; it has no recipients, so rotation would not protect "
               "anything",
               ErrorCode::Policy);
  expect_error(rotate_keychain_realms(repo_, {"public"}, false),
               "realm public is public; its key is world-readable by design, so rotation would "
               "not protect anything",
               ErrorCode::Policy);

  // With the private realm's key gone from the keychain, all-realms finds nothing to rotate.
  Keychain without = value_of(keychain(repo_));
  without.realms.erase(private_.id);
  // The lock is a temporary that lives until the end of this statement, so the write happens while
  // it is held and the commands below can take it again.
  ASSERT_TRUE(write_keychain(repo_, testing::take_lock(repo_), without).ok());
  // A missing key is an error when the realm is asked for by name; the all-realms call below does
  // not fail on the same gap, but reports that there is nothing to rotate.
  expect_error(rotate_keychain_realms(repo_, {"secret"}, false),
               "missing keychain entry for realm secret", ErrorCode::Locked);
  const std::string file = slurp(path());
  auto nothing = rotate_keychain_realms(repo_, {}, true);
  ASSERT_TRUE(nothing.ok()) << error_text(nothing.error());
  EXPECT_FALSE(nothing->rotated);
  EXPECT_EQ(nothing->reason, "no private realms to rotate");
  // The summary gives names but sorts by id, so either order can be right depending on the ids of
  // this run. The secret realm is not in the list, although it was not rotated either.
  const std::vector<std::string> skipped = public_.id < local_.id
                                               ? std::vector<std::string>{"public", "local"}
                                               : std::vector<std::string>{"local", "public"};
  EXPECT_EQ(nothing->skipped, skipped) << "in the order of their ids";
  EXPECT_EQ(slurp(path()), file);
}

TEST_F(KeychainAdmin, RotationOfAPlaintextKeychainRewrapsItsKeptGrants) {
  lock_to_owner();
  ASSERT_TRUE(grant_keychain_recipients(repo_, {pub(other_)}, {}, {"secret"}, false,
                                        CustodyClass::Unknown, false)
                  .ok());
  // Unlocking leaves the grant in the plaintext file. The rotation therefore has a wrapping to
  // renew even though there is no envelope to seal again.
  ASSERT_TRUE(unlock_keychain(fresh()).ok());
  auto rotated = rotate_keychain_realms(fresh(), {}, true);
  ASSERT_TRUE(rotated.ok()) << error_text(rotated.error());
  ASSERT_EQ(rotated->rotations.size(), 1u);
  EXPECT_EQ(rotated->rotations[0].regranted_recipients, 1u);
  const Keychain plain = value_of(keychain(fresh()));
  // The grant is read from the plaintext keychain's own membership, and its wrapping must open to
  // the entry of generation 1, not to the one it was first made from.
  const model::RealmGrant& grant = plain.membership.realms.at(private_.id).granted.begin()->second;
  expect_grant_payload(age_open(grant.encrypted_key, other_), plain.realms.at(private_.id));
  EXPECT_EQ(plain.realms.at(private_.id).generation, 1u);
}

TEST_F(KeychainAdmin, AGrantOnlyCloneGrantsAndRevokesButNeverRewritesTheEnvelope) {
  lock_to_owner();
  ASSERT_TRUE(grant_keychain_recipients(repo_, {pub(other_)}, {}, {"secret"}, false,
                                        CustodyClass::Unknown, false)
                  .ok());
  // From here to the end of the test the clone holds just the second key, which opens the secret
  // realm through its grant and nothing else.
  ScopedEnv grant_only("TXQ_KEYCHAIN_IDENTITY", other_.string());
  const std::string before = slurp(path());
  // A rotation writes a new envelope, which needs every realm's key. This clone sees one, so it is
  // refused before anything is written.
  auto rotated = rotate_keychain_realms(fresh(), {"secret"}, false);
  ASSERT_FALSE(rotated.ok());
  EXPECT_EQ(error_code(rotated.error()), ErrorCode::Locked);
  EXPECT_THAT(rotated.error().message(), HasSubstr("unlocked through realm grants alone"));
  EXPECT_EQ(slurp(path()), before);

  // A clone can pass on only keys it holds: the public realm's entry is absent here, while the
  // secret realm's entry, granted to it, can be wrapped for a third key below.
  expect_error(grant_keychain_recipients(fresh(), {pub(third_)}, {}, {"public"}, false,
                                         CustodyClass::Unknown, false),
               "missing keychain entry for realm public");
  auto granted = grant_keychain_recipients(fresh(), {pub(third_)}, {}, {"secret"}, false,
                                           CustodyClass::Unknown, false);
  ASSERT_TRUE(granted.ok()) << error_text(granted.error());
  // The earlier bytes are parsed again because the file as a whole has changed; the ciphertext is
  // the part that must be the same.
  EXPECT_EQ(envelope().ciphertext,
            value_of(tessal_core::json::from_str<EncryptedKeychain>(before)).ciphertext)
      << "a grant changes only the membership";
}

// Keys copied from a profile page come without their comment, or with another: the recipient is
// the key, not the line it was written down as.
TEST_F(KeychainAdmin, ARecipientIsItsKeyWhateverCommentItCarries) {
  const std::string line = value_of(txq::crypto::read_ssh_recipient(pub(other_)));
  // Cuts at the last space, which drops the trailing comment and leaves the key type and the key
  // itself.
  const std::string bare = line.substr(0, line.rfind(' '));
  const fs::path renamed = dir_ / "renamed.pub";
  const fs::path uncommented = dir_ / "uncommented.pub";
  std::ofstream(renamed) << bare << " other@new-laptop\n";
  std::ofstream(uncommented) << "  " << bare << "\n";
  lock_to_owner();
  auto granted = grant_keychain_recipients(repo_, {pub(other_)}, {}, {"secret"}, false,
                                           CustodyClass::Unknown, false);
  ASSERT_TRUE(granted.ok()) << error_text(granted.error());
  // The first grant settles the id under which the envelope knows this key. The later steps come
  // with other key lines and must all arrive at this id.
  const std::string id = granted->recipients.at(0).id;

  // Granting the same key under another comment reuses its id: one grant per key.
  auto again = grant_keychain_recipients(repo_, {renamed.string(), pub(other_)}, {}, {"secret"},
                                         false, CustodyClass::Unknown, false);
  ASSERT_TRUE(again.ok()) << error_text(again.error());
  ASSERT_EQ(again->recipients.size(), 1u) << "two files of one key are one recipient";
  EXPECT_EQ(again->recipients[0].id, id);
  EXPECT_EQ(again->grants_added, 0u);

  // Revoking through the comment-less copy revokes that grant.
  auto revoked = revoke_keychain_recipients(repo_, {uncommented.string()}, {"secret"}, false,
                                            std::string("left the team"));
  ASSERT_TRUE(revoked.ok()) << error_text(revoked.error());
  EXPECT_EQ(revoked->recipients, std::vector<std::string>{id});
  const model::RealmMembership realm = envelope().membership.realms.at(private_.id);
  EXPECT_TRUE(realm.granted.empty());
  EXPECT_TRUE(realm.revoked.contains(id));
  // The grant has gone by now, so the lookup has to match the key against the revocation, again
  // despite a different comment.
  EXPECT_EQ(value_of(resolve_recipient_ref(renamed.string(), envelope())), id);

  // Locking the keychain to the revoked key would hand it the realm again.
  const std::string file = slurp(path());
  // The owner alone would be accepted. One revoked key among the recipients refuses the whole
  // lock, and the message names it by its known id, not by the file given.
  expect_error(
      lock_keychain_with_custody(repo_, {pub(owner_), renamed.string()}, CustodyClass::Unknown),
      "keychain lock refused: " + id +
          " is revoked in realm secret, and a recipient of the keychain holds every "
          "realm's key; grant it that realm again first (txq keychain grant) or leave "
          "it out",
      ErrorCode::Policy);
  EXPECT_EQ(slurp(path()), file);

  // After the rotation the revoked key, under any comment, opens nothing new.
  auto rotated = rotate_keychain_realms(fresh(), {"secret"}, false);
  ASSERT_TRUE(rotated.ok()) << error_text(rotated.error());
  // The one grantee was revoked, so the new generation is wrapped for nobody.
  EXPECT_EQ(rotated->rotations.at(0).regranted_recipients, 0u);
  const EncryptedKeychain env = envelope();
  EXPECT_TRUE(env.membership.realms.at(private_.id).granted.empty());
  EXPECT_FALSE(
      txq::crypto::age_decrypt_with_identities(env.ciphertext, {other_.string()}, nullptr, nullptr)
          .ok());
}

TEST_F(KeychainAdmin, ARevokedEnvelopeRecipientLeavesTheEnvelopeAtTheNextRotation) {
  // The second key is a recipient of the envelope itself and holds no grant, so its revocation
  // cannot simply move an existing grant entry.
  auto locked =
      lock_keychain_with_custody(repo_, {pub(owner_), pub(other_)}, CustodyClass::LocalDevice);
  ASSERT_TRUE(locked.ok()) << error_text(locked.error());
  const std::string other_id =
      model::ssh_recipient_id(value_of(txq::crypto::read_ssh_recipient(pub(other_))));
  ASSERT_TRUE(envelope().recipients.contains(other_id));

  auto revoked = revoke_keychain_recipients(repo_, {other_id}, {"secret"}, false, std::nullopt);
  ASSERT_TRUE(revoked.ok()) << error_text(revoked.error());
  EXPECT_EQ(revoked->revocations_added, 1u) << "an envelope recipient, not a phantom";
  EXPECT_EQ(envelope().membership.realms.at(private_.id).revoked.at(other_id).recipient.kind, "ssh")
      << "recorded from the envelope";
  EXPECT_THAT(revoked->note,
              HasSubstr(other_id + " is a recipient of the keychain envelope and still opens "
                                   "every realm until keychain rotate"));
  EXPECT_TRUE(envelope().recipients.contains(other_id)) << "until the rotation";

  // Allowed because the owner, whose key this clone holds, stays in the envelope after the revoked
  // recipient is cut.
  auto rotated = rotate_keychain_realms(fresh(), {"secret"}, false);
  ASSERT_TRUE(rotated.ok()) << error_text(rotated.error());
  EXPECT_EQ(rotated->envelope_removed, std::vector<std::string>{other_id});
  const EncryptedKeychain env = envelope();
  ASSERT_EQ(env.recipients.size(), 1u);
  EXPECT_FALSE(env.recipients.contains(other_id));
  // Debian age: the key that was revoked opens neither the envelope nor the secret realm; it
  // keeps the public realm as a grant of its own, at the key it always had.
  EXPECT_FALSE(
      txq::crypto::age_decrypt_with_identities(env.ciphertext, {other_.string()}, nullptr, nullptr)
          .ok());
  EXPECT_FALSE(env.membership.realms.at(private_.id).granted.contains(other_id));
  // Leaving the envelope would cost this key every realm, though it was revoked from one. The
  // rotation therefore gives it a grant of its own for the public realm, with the custody class
  // declared at the lock. The local realm cannot be granted, so it gets none there.
  const model::RealmGrant& kept = env.membership.realms.at(public_.id).granted.at(other_id);
  EXPECT_EQ(kept.recipient.custody, CustodyClass::LocalDevice);
  const Keychain keys = value_of(keychain(fresh()));
  expect_grant_payload(age_open(kept.encrypted_key, other_), keys.realms.at(public_.id));
  // Looks for the new key's text inside the decrypted envelope, which shows that the envelope was
  // sealed again after the rotation and not merely trimmed of a recipient.
  EXPECT_TRUE(age_open(env.ciphertext, owner_).find(keys.realms.at(private_.id).key) !=
              std::string::npos)
      << "the owner still opens the envelope, with the new generation in it";
}

// Neither the revocation nor the rotation after it leaves an envelope this clone cannot open, and
// the way out each refusal names works when followed.
TEST_F(KeychainAdmin, RevocationAndRotationNeverLeaveAnEnvelopeThisCloneCannotOpen) {
  lock_to_owner();
  ASSERT_TRUE(grant_keychain_recipients(repo_, {pub(other_)}, {}, {"secret"}, false,
                                        CustodyClass::Unknown, false)
                  .ok());
  const std::string file = slurp(path());
  // Revoking the owner would leave the next rotation without a recipient this clone can open. The
  // refusal comes already at the revoke, so the keychain never enters a state from which it cannot
  // rotate.
  auto refused = revoke_keychain_recipients(repo_, {pub(owner_)}, {}, true, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(error_code(refused.error()), ErrorCode::Policy);
  EXPECT_THAT(refused.error().message(),
              HasSubstr("keychain revoke refused: without the revoked recipients"));
  EXPECT_THAT(refused.error().message(),
              HasSubstr("the keychain envelope would have no recipient whose key this clone "
                        "holds; lock it to a key you hold first (txq keychain lock"));
  EXPECT_EQ(slurp(path()), file);

  // Locked to the owner's key and a further key of this clone, the owner's key can go.
  ScopedEnv both("TXQ_KEYCHAIN_IDENTITY", owner_.string() + ":" + third_.string());
  ASSERT_TRUE(
      lock_keychain_with_custody(fresh(), {pub(owner_), pub(third_)}, CustodyClass::Unknown).ok());
  // The same revocation that was refused above now passes, because the third key would remain in
  // the envelope and this clone holds it.
  ASSERT_TRUE(revoke_keychain_recipients(fresh(), {pub(owner_)}, {}, true, std::nullopt).ok());
  EXPECT_FALSE(lock_keychain_with_custody(fresh(), {pub(owner_)}, CustodyClass::Unknown).ok())
      << "the owner is revoked";

  {
    // A clone that holds only the revoked key still opens the envelope, but rotating would lock
    // it out: refused, nothing written.
    ScopedEnv owner_only("TXQ_KEYCHAIN_IDENTITY", owner_.string());
    const std::string revoked_file = slurp(path());
    auto rotation_refused = rotate_keychain_realms(fresh(), {"secret"}, false);
    ASSERT_FALSE(rotation_refused.ok());
    EXPECT_EQ(error_code(rotation_refused.error()), ErrorCode::Policy);
    EXPECT_THAT(rotation_refused.error().message(),
                HasSubstr("keychain rotate refused: without the revoked recipients"));
    EXPECT_EQ(slurp(path()), revoked_file);
  }

  // The rotation goes ahead and names who needs the new generation: the teammate reading from a
  // clone of their own.
  auto rotated = rotate_keychain_realms(fresh(), {"secret"}, false);
  ASSERT_TRUE(rotated.ok()) << error_text(rotated.error());
  ASSERT_EQ(rotated->rotations.size(), 1u);
  // One name is expected. The third key is left out because this clone holds it, the owner because
  // of the revocation; the second key reads the realm through its grant elsewhere and must be sent
  // the new generation.
  const auto& needs = rotated->rotations[0].needs_new_generation;
  ASSERT_EQ(needs.size(), 1u);
  EXPECT_EQ(needs[0].public_key, value_of(txq::crypto::read_ssh_recipient(pub(other_))));
}

}  // namespace
}  // namespace txq::repo
