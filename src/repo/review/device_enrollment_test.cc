// Device enrolment under the custody rules, against envelopes made by Debian age.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/model/custody.h"
#include "core/model/keychain.h"
#include "core/model/keychain_reports.h"
#include "core_aliases.h"
#include "crypto/age_wrappers.h"
#include "repo/realms/device.h"
#include "repo/realms/keychain.h"
#include "repo/review/custody_policy.h"
#include "repo/review/device_enroll.h"
#include "repo/review/keychain_admin.h"
#include "testing/keychain_test_util.h"
#include "testing/review_test_util.h"

namespace txq::repo {
namespace {

using model::CustodyClass;
using testing::error_text;
using testing::have_program;
using testing::run_captured;
using testing::ScopedEnv;
using testing::slurp;
using testing::value_of;

// Holds two SSH keys: recipient_ for the envelope itself, holder_ for realm grants. A test locks
// the keychain, then chooses who unlocks it by pointing TXQ_KEYCHAIN_IDENTITY at one key, at both,
// or at a path where no key was made. A handle remembers its unlock, so tests take a fresh() one
// where the next unlock must start from the file.
class Enrolment : public testing::ReviewStore {
 protected:
  void SetUp() override {
    // GTEST_FAIL returns from SetUp, so a missing tool is reported by name before a key is made,
    // and the test counts as failed, not skipped.
    for (const char* program : {"age", "ssh-keygen", "b3sum", "python3"}) {
      if (!have_program(program)) GTEST_FAIL() << program << " is missing";
    }
    ReviewStore::SetUp();
    recipient_ = ssh_key("id_recipient");
    holder_ = ssh_key("id_holder");
    // Read before anything is locked, because lock_with_age encrypts this copy: a test can lock a
    // second time although the file is an envelope by then.
    plaintext_ = slurp(path());
  }

  fs::path path() const { return repo_.store() / kKeychainFileName; }

  fs::path ssh_key(const std::string& name) { return testing::make_ssh_key(dir_.path(), name); }

  void lock_with_age(const std::vector<std::string>& options) {
    testing::lock_with_envelope_peer(repo_, plaintext_, options);
  }

  // Envelope to the recipient key (away unless named), grants of public and secret to the holder.
  void lock_with_grants() {
    // The third realm gets no grant, so the holder can unlock two realms of three.
    lock_with_age({"--ssh", recipient_.string() + ".pub", "--grant",
                   public_.id + "=" + holder_.string() + ".pub", "--grant",
                   private_.id + "=" + holder_.string() + ".pub"});
  }

  // A separately opened handle, as the next command would have.
  Repository fresh() {
    auto opened = Repository::open(dir_ / "repo");
    EXPECT_TRUE(opened.ok());
    // ASSERT macros need a function returning void, so a failed open is recorded above and repo_
    // is returned in its place.
    return opened.ok() ? std::move(opened).value() : repo_;
  }

  fs::path recipient_;
  fs::path holder_;
  std::string plaintext_;
  testing::KeychainTestEnv env_{dir_.path(), (dir_ / "none").string()};
};

TEST_F(Enrolment, APlaintextKeychainOnlyGetsAnIdentity) {
  const std::string before = slurp(path());
  // device_enroll clears this marker before it looks at the keychain, so it goes even when there
  // is nothing to enrol into.
  std::ofstream(repo_.store() / device::kDisabledMarkerName) << "";
  auto summary = device_enroll(repo_);
  ASSERT_TRUE(summary.ok()) << error_text(summary.error());
  EXPECT_TRUE(summary->created);
  EXPECT_FALSE(summary->enrolled_as_recipient);
  EXPECT_THAT(summary->note, ::testing::StartsWith("the keychain is plaintext"));
  EXPECT_EQ(slurp(path()), before);
  EXPECT_FALSE(fs::exists(repo_.store() / device::kDisabledMarkerName));
}

TEST_F(Enrolment, AWholeUnlockMakesTheDeviceARecipientThatOpensEverythingAlone) {
  lock_with_age({"--ssh", recipient_.string() + ".pub"});
  {
    // This key opens the envelope itself, so device_enroll works in whole mode: the device joins
    // the recipients and gets no grants, hence the 0 below.
    ScopedEnv ids("TXQ_KEYCHAIN_IDENTITY", recipient_.string());
    auto summary = device_enroll(repo_);
    ASSERT_TRUE(summary.ok()) << error_text(summary.error());
    EXPECT_TRUE(summary->created);
    EXPECT_TRUE(summary->enrolled_as_recipient);
    EXPECT_EQ(summary->granted_realms, 0u);
    EXPECT_EQ(value_of(encrypted_keychain(repo_.store()))->format, 3u);

    const std::string file = slurp(path());
    // The identity is loaded this time, and enroll_as_recipient stops as soon as it finds the id
    // listed. Encrypting again would alter the file even for the same keys, since age output
    // differs from run to run.
    auto again = device_enroll(repo_);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->created);
    EXPECT_TRUE(again->enrolled_as_recipient);
    EXPECT_EQ(slurp(path()), file) << "a second enrolment changes nothing";
  }
  // The SSH key went out of scope with the block, so the device identity has to open the envelope.
  Repository next = fresh();
  auto keys = keychain(next);
  ASSERT_TRUE(keys.ok()) << error_text(keys.error());
  EXPECT_EQ(keys->realms.size(), 3u) << "the device alone opens every realm";
  EXPECT_TRUE(keychain_unlocked_whole(next));

  auto status = device_status(next);
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->usable);
  EXPECT_TRUE(status->enrolled_as_recipient);
  EXPECT_EQ(status->custody_class, CustodyClass::LocalDevice);
}

// The automatic enrolment a command runs at its end, after an unlock of its handle.
Result<bool> unlock_then_enrol(const Repository& repo) {
  // The unlock must come first and on the same handle, as it leaves the mark that
  // enroll_device_after_unlock takes. TRY passes on a failed unlock, so a false result means that
  // enrolment was declined.
  TRY(keychain(repo));
  return enroll_device_after_unlock(repo);
}

TEST_F(Enrolment, UnlockingEnrolsAutomaticallyUnlessSwitchedOff) {
  lock_with_age({"--ssh", recipient_.string() + ".pub"});
  ScopedEnv ids("TXQ_KEYCHAIN_IDENTITY", recipient_.string());
  const std::string file = slurp(path());
  EXPECT_FALSE(value_of(unlock_then_enrol(fresh())));
  EXPECT_EQ(slurp(path()), file) << "TXQ_DEVICE_AUTOENROLL=0";
  // The switch is looked at before an identity is created, so no device is left behind either.
  EXPECT_FALSE(device::exists(repo_.store()));

  // With the variable unset, the marker file is the one thing that can hold enrolment back.
  ScopedEnv on("TXQ_DEVICE_AUTOENROLL", std::nullopt);
  std::ofstream(repo_.store() / device::kDisabledMarkerName) << "";
  EXPECT_FALSE(value_of(unlock_then_enrol(fresh())));
  EXPECT_EQ(slurp(path()), file) << "device.disabled";

  fs::remove(repo_.store() / device::kDisabledMarkerName);
  Repository handle = fresh();
  EXPECT_FALSE(value_of(enroll_device_after_unlock(handle))) << "nothing unlocked yet";
  EXPECT_TRUE(value_of(unlock_then_enrol(handle)));
  const auto envelope = value_of(encrypted_keychain(repo_.store()));
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->recipients.size(), 2u);
  const std::string device_id = *device::recipient_id_on_disk(repo_.store());
  ASSERT_TRUE(envelope->recipients.contains(device_id));
  // Either of the two recipients may come first in the map, so the SSH key is found as the one
  // that is not the device: the second entry if the device is first, else the first.
  EXPECT_EQ(envelope->recipients.at(device_id).enrolled_through,
            envelope->recipients.begin()->first == device_id
                ? std::next(envelope->recipients.begin())->first
                : envelope->recipients.begin()->first)
      << "tied to the SSH key that opened the envelope";
  EXPECT_FALSE(value_of(enroll_device_after_unlock(handle))) << "once per unlock";
}

// Two people on one store directory, neither with a device of their own yet: the one who holds
// only realm grants gets no device silently; one enrolled on request is tied to their key, and
// revoking them revokes it.
TEST_F(Enrolment, AGrantHoldersDeviceIsTiedToThemAndNeverEnrolledSilently) {
  lock_with_grants();
  ScopedEnv on("TXQ_DEVICE_AUTOENROLL", std::nullopt);
  const std::string file = slurp(path());
  {
    ScopedEnv ids("TXQ_KEYCHAIN_IDENTITY", holder_.string());
    // The holder's unlock goes through grants and so is not whole, which ends the call before a
    // device is created.
    EXPECT_FALSE(value_of(unlock_then_enrol(fresh())));
    EXPECT_EQ(slurp(path()), file);
    EXPECT_FALSE(device::exists(repo_.store())) << "no device made for someone else's grants";

    // The holder's key cannot decrypt the envelope, so device_enroll falls back to grant mode and
    // covers what the holder opened: public and secret.
    auto summary = device_enroll(fresh());
    ASSERT_TRUE(summary.ok()) << error_text(summary.error());
    EXPECT_EQ(summary->granted_realms, 2u);
  }
  const std::string holder_id =
      model::ssh_recipient_id(value_of(txq::crypto::read_ssh_recipient(holder_.string() + ".pub")));
  const std::string device_id = *device::recipient_id_on_disk(repo_.store());
  auto report = value_of(keychain_recipients(fresh()));
  std::size_t tied = 0;
  for (const model::KeychainGrantView& grant : report.grants) {
    // The holder's own grants are in the report too. The count after the loop keeps the test from
    // passing when no row matched.
    if (grant.recipient.id != device_id) continue;
    EXPECT_EQ(grant.recipient.enrolled_through, holder_id);
    ++tied;
  }
  EXPECT_EQ(tied, 2u) << "both device grants name the key they came through";

  // The owner revokes the holder by key: the device's grants go with them.
  ScopedEnv owner("TXQ_KEYCHAIN_IDENTITY", recipient_.string());
  auto revoked =
      revoke_keychain_recipients(fresh(), {holder_.string() + ".pub"}, {}, true, std::nullopt);
  ASSERT_TRUE(revoked.ok()) << error_text(revoked.error());
  // One key was named but two ids come back: the device follows through its enrolled_through.
  EXPECT_EQ(revoked->recipients, (std::vector<std::string>{holder_id, device_id}));
  // Rotates secret alone, so the checks below look at private_ and leave public aside.
  auto rotated = rotate_keychain_realms(fresh(), {"secret"}, false);
  ASSERT_TRUE(rotated.ok()) << error_text(rotated.error());
  const auto after = value_of(encrypted_keychain(repo_.store()));
  EXPECT_TRUE(after->membership.realms.at(private_.id).granted.empty());
  EXPECT_TRUE(after->membership.realms.at(private_.id).revoked.contains(device_id));

  // The device alone now opens nothing at all of the rotated realm.
  ScopedEnv away("TXQ_KEYCHAIN_IDENTITY", (dir_ / "none").string());
  auto keys = keychain(fresh());
  // The unlock may fail outright or still yield another realm; both will do, as long as secret's
  // key is not in the result.
  EXPECT_FALSE(keys.ok() && keys->realms.contains(private_.id));
}

TEST_F(Enrolment, GrantModeHonoursCustodyAndWholeModeIsRefusedByIt) {
  // Recorded while the keychain is still plaintext, so it needs no unlock.
  ASSERT_TRUE(set_custody_rule(repo_, "secret", {CustodyClass::LocalDevice}, "no laptops").ok());
  lock_with_grants();
  {
    ScopedEnv ids("TXQ_KEYCHAIN_IDENTITY", holder_.string());
    auto summary = device_enroll(repo_);
    ASSERT_TRUE(summary.ok()) << error_text(summary.error());
    EXPECT_FALSE(summary->enrolled_as_recipient);
    EXPECT_EQ(summary->granted_realms, 1u) << "public only: secret denies local-device";
    const auto envelope = value_of(encrypted_keychain(repo_.store()));
    EXPECT_EQ(envelope->format, 3u);
    // Refers into an envelope read before the second enrolment, so granted_at below is the time of
    // the first grant.
    const auto& grant =
        envelope->membership.realms.at(public_.id).granted.at(summary->recipient_id);

    // A grant that still opens to the current entry is left alone.
    repo_.memos().keychain->value.reset();
    // With the memo dropped, this call unlocks from the file again. grant_is_current then opens
    // the device's grant and compares the entry without its grant key, which differs from grant to
    // grant.
    auto again = device_enroll(repo_);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(value_of(encrypted_keychain(repo_.store()))
                  ->membership.realms.at(public_.id)
                  .granted.at(summary->recipient_id)
                  .granted_at,
              grant.granted_at);
  }
  // The device's grant alone now opens the public realm.
  Repository next = fresh();
  auto keys = keychain(next);
  ASSERT_TRUE(keys.ok()) << error_text(keys.error());
  EXPECT_EQ(keys->realms.size(), 1u);
  EXPECT_TRUE(keys->realms.contains(public_.id));

  // Whole mode checks every realm at once and refuses.
  ScopedEnv ids("TXQ_KEYCHAIN_IDENTITY", recipient_.string());
  // A realm cannot be skipped as in grant mode, because an envelope recipient gets every realm's
  // key. The rule on secret alone therefore fails the command.
  auto refused = device_enroll(fresh());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(error_code(refused.error()), ErrorCode::Policy);
  EXPECT_THAT(refused.error().message(), ::testing::StartsWith("device enrollment refused: "));
}

// An earlier grant-only unlock of the same handle must not become the keychain that a whole
// enrolment re-encrypts: that would drop the realms no grant covers.
TEST_F(Enrolment, WholeEnrolmentUsesItsOwnDecryptionNotAGrantOnlyMemo) {
  lock_with_age({"--ssh", recipient_.string() + ".pub", "--grant",
                 public_.id + "=" + holder_.string() + ".pub"});
  {
    ScopedEnv ids("TXQ_KEYCHAIN_IDENTITY", holder_.string());
    // Leaves a keychain of one realm remembered by repo_, the handle that the enrolment below
    // uses.
    ASSERT_EQ(value_of(keychain(repo_)).realms.size(), 1u);
    ASSERT_FALSE(keychain_unlocked_whole(repo_));
  }
  // Offers both keys, so the envelope can now be decrypted while the memo still holds one realm.
  // device_enroll has to take the result of decrypt_keychain in its place.
  ScopedEnv ids("TXQ_KEYCHAIN_IDENTITY", holder_.string() + ":" + recipient_.string());
  auto summary = device_enroll(repo_);
  ASSERT_TRUE(summary.ok()) << error_text(summary.error());
  EXPECT_TRUE(summary->enrolled_as_recipient);

  ScopedEnv away("TXQ_KEYCHAIN_IDENTITY", (dir_ / "none").string());
  auto keys = keychain(fresh());
  ASSERT_TRUE(keys.ok()) << error_text(keys.error());
  // Neither SSH key is at hand, so the realms come through the device. Had the memo been
  // encrypted, public would be the only one left.
  EXPECT_EQ(keys->realms.size(), 3u) << "no realm was dropped from the envelope";
}

TEST_F(Enrolment, RemovalRefusesToLockTheKeychainForeverAndDropsGrants) {
  // The device as the only recipient.
  ASSERT_TRUE(device::create(repo_.store()).ok());
  // Locks to the device's key alone, with no SSH recipient that could open the envelope once the
  // device is gone.
  lock_with_age({"--device", device::load_quiet(repo_.store())->public_key});
  const std::string file = slurp(path());
  // The recipients are counted before anything is unlocked, written or deleted, so the refusal
  // leaves the identity and the envelope as they were.
  auto refused = device_remove(repo_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(error_code(refused.error()), ErrorCode::Policy);
  EXPECT_THAT(refused.error().message(),
              ::testing::StartsWith("the device identity is the only keychain recipient"));
  EXPECT_TRUE(device::load_quiet(repo_.store())) << "both halves remain";
  EXPECT_EQ(slurp(path()), file);

  // A device that holds grants only: they go, the ciphertext stays.
  fs::remove(repo_.store() / device::kDeviceFileName);
  // A new identity replaces the deleted one, and lock_with_grants then replaces the envelope that
  // was made for the old one.
  ASSERT_TRUE(device::create(repo_.store()).ok());
  lock_with_grants();
  {
    ScopedEnv ids("TXQ_KEYCHAIN_IDENTITY", holder_.string());
    ASSERT_EQ(value_of(device_enroll(repo_)).granted_realms, 2u);
  }
  // Taken after enrolment, so it is what device_remove finds. With only grants to erase, the
  // envelope is written back without being encrypted again.
  const std::string ciphertext = value_of(encrypted_keychain(repo_.store()))->ciphertext;
  // The holder's key is out of scope, so the device's own grants must unlock the keychain here. If
  // it stayed shut, the envelope would be left alone and grants_removed would be 0.
  auto removed = device_remove(fresh());
  ASSERT_TRUE(removed.ok()) << error_text(removed.error());
  EXPECT_TRUE(removed->file_removed);
  EXPECT_TRUE(removed->wrapping_key_removed);
  EXPECT_FALSE(removed->envelope_recipient_removed);
  EXPECT_EQ(removed->grants_removed, 2u);
  const auto after = value_of(encrypted_keychain(repo_.store()));
  EXPECT_EQ(after->ciphertext, ciphertext);
  // Without the marker, the next whole unlock could create a new identity and enrol it straight
  // away.
  EXPECT_TRUE(fs::exists(repo_.store() / device::kDisabledMarkerName));
  auto status = value_of(device_status(fresh()));
  EXPECT_FALSE(status.present);
  EXPECT_TRUE(status.auto_enroll_disabled);
}

}  // namespace
}  // namespace txq::repo
