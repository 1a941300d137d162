// Device enrolment: the device as an envelope recipient or as a grant holder, its removal from
// the keychain, and the device status report.
#include "repo/review/device_enroll.h"

#include <stdlib.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "core/crypto/bytes.h"
#include "core/crypto/clock.h"
#include "core/json/schema.h"
#include "core/model/custody.h"
#include "core_aliases.h"
#include "crypto/age_wrappers.h"
#include "platform/fd.h"
#include "platform/secret_store.h"
#include "repo/realms/keychain.h"
#include "repo/realms/keychain_members.h"
#include "repo/realms/membership_signing.h"
#include "repo/realms/revocation_ledger.h"
#include "repo/review/custody_policy.h"
#include "repo/store/layout.h"
#include "repo/store/state_files.h"

namespace txq::repo {

using tessal_core::model::CustodyClass;
using tessal_core::model::DeviceEnrollSummary;
using tessal_core::model::DeviceRemoveSummary;
using tessal_core::model::DeviceStatusReport;
using tessal_core::model::RealmMembership;

namespace {

constexpr std::string_view kOperation = "device enrollment";

KeychainRecipient device_recipient(const device::DeviceIdentity& device) {
  KeychainRecipient recipient;
  recipient.id = device.recipient_id;
  recipient.kind = "device";
  recipient.public_key = device.public_key;
  recipient.added_at = crypto::now_unix();
  recipient.custody = device.custody_class;
  return recipient;
}

std::uint64_t realms_granting(const EncryptedKeychain& envelope, const std::string& id) {
  std::uint64_t count = 0;
  for (const auto& [realm_id, membership] : envelope.membership.realms) {
    if (membership.granted.contains(id)) ++count;
  }
  return count;
}

// A device revoked with its person comes back when that person, granted again, enrols it again,
// as a grant to the device's key would lift its revocation: the revocations of the device's own
// key made while it was enrolled through the same person go. The callers check the revocations
// left afterwards, so a person still revoked in the realm keeps the device out.
void lift_own_revocation(RealmMembership& membership, const KeychainRecipient& device) {
  if (!device.enrolled_through) return;
  const txq::crypto::RecipientKey key = member_key(device);
  std::erase_if(membership.revoked, [&](const auto& item) {
    return (item.first == device.id || member_key(item.second.recipient) == key) &&
           item.second.recipient.enrolled_through == device.enrolled_through;
  });
}

// The first realm whose revocations reach the recipient, if any.
std::optional<std::string> revoked_in(const EncryptedKeychain& envelope,
                                      const KeychainRecipient& recipient) {
  for (const auto& [realm_id, realm] : envelope.membership.realms) {
    if (RealmRevocations(realm, envelope).cover(recipient)) return realm_id;
  }
  return std::nullopt;
}

// Whole mode: the device joins the envelope's recipients, tied to the recipient whose key opened
// the envelope here.
Result<bool> enroll_as_recipient(const Repository& repo, const StoreLock& lock,
                                 EncryptedKeychain envelope, KeychainRecipient recipient,
                                 const device::DeviceIdentity& device, const Keychain& keychain) {
  if (envelope.recipients.contains(recipient.id)) return false;
  std::set<std::string> realm_ids;
  for (const auto& [id, entry] : keychain.realms) realm_ids.insert(id);
  TRY(ensure_custody_allowed_everywhere(repo, realm_ids, device.custody_class, kOperation));
  if (Result<OpenedEnvelope> opened = open_envelope_with_ssh(repo, envelope); opened.ok()) {
    recipient.enrolled_through = opened->opened_through;
  }
  for (auto& [realm_id, membership] : envelope.membership.realms) {
    lift_own_revocation(membership, recipient);
  }
  // A recipient of the whole envelope holds every realm: one revocation that reaches the device
  // (its own key, or the key it would be enrolled through) forbids it, and nothing is written.
  if (std::optional<std::string> realm = revoked_in(envelope, recipient)) {
    return Error(ErrorCode::Policy,
                 "device enrollment refused: " +
                     (recipient.enrolled_through
                          ? "the key that opened the keychain (" + *recipient.enrolled_through + ")"
                          : "this clone's device " + recipient.id) +
                     " is revoked in realm " + *realm +
                     "; a recipient of the whole keychain would keep that realm's key");
  }
  // The envelope is encrypted again: a recipient nobody of the envelope signed is left out.
  envelope = with_signed_recipients(std::move(envelope), keychain);
  envelope.recipients.insert_or_assign(recipient.id, recipient);
  EncryptedKeychain next = TRY(encrypt_keychain_for_recipients_with_membership(
      keychain, envelope.recipients, envelope.membership));
  TRY(write_envelope_keeping_revocations(repo, lock, next));
  return true;
}

// Whether the grant under the device's id still opens to exactly these bytes.
bool grant_is_current(const RealmGrant& grant, const device::DeviceIdentity& device,
                      std::string_view bytes) {
  Result<crypto::SecretBytes> current = txq::crypto::age_decrypt_with_identities(
      grant.encrypted_key, {}, device.identity.get(), nullptr);
  if (!current.ok()) return false;
  Result<RealmKeyEntry> held = tessal_core::json::from_str<RealmKeyEntry>(current->text());
  if (!held.ok()) return false;
  held->grant_key.reset();
  Result<std::string> text = tessal_core::json::to_compact(*held);
  return text.ok() && *text == bytes;
}

// Grant mode: a grant of each realm the keychain holds, tied to the grant that opened the realm
// here.
Result<bool> enroll_as_grant_holder(const Repository& repo, const StoreLock& lock,
                                    EncryptedKeychain envelope, const KeychainRecipient& recipient,
                                    const device::DeviceIdentity& device,
                                    const Keychain& keychain) {
  const std::map<std::string, SignedCustodyRule> rules = TRY(custody_policies(repo));
  const EncryptedKeychain before = envelope;
  const std::int64_t granted_at = crypto::now_unix();
  bool stored = false;
  for (const auto& [realm_id, entry] : keychain.realms) {
    RealmMembership& membership = envelope.membership.realms[realm_id];
    KeychainRecipient holder = recipient;
    holder.enrolled_through = grant_opened_through(repo, before, realm_id, recipient.id);
    // Lifted on a copy: a realm the device is not granted in keeps its revocations as they were.
    RealmMembership lifted = membership;
    lift_own_revocation(lifted, holder);
    if (RealmRevocations(lifted, before).cover(holder)) continue;
    if (!ensure_custody_allowed(repo, rules, realm_id, device.custody_class, kOperation).ok()) {
      continue;
    }
    // What the grant would hand on is compared without the key it hands on, which differs with
    // the time of each grant.
    RealmKeyEntry bare = entry;
    bare.grant_key.reset();
    const crypto::SecretString bytes(TRY(tessal_core::json::to_compact(bare)));
    if (auto held = membership.granted.find(recipient.id);
        held != membership.granted.end() && grant_is_current(held->second, device, bytes)) {
      continue;
    }
    RealmGrant grant{holder, {}, granted_at};
    TRY(seal_realm_grant(grant, realm_id, entry, realm_signer(entry)));
    membership.revoked = std::move(lifted.revoked);
    membership.granted.insert_or_assign(recipient.id, std::move(grant));
    stored = true;
  }
  if (!stored) return false;
  if (envelope.format < 3) envelope.format = 3;
  TRY(write_envelope_keeping_revocations(repo, lock, envelope));
  return true;
}

}  // namespace

Result<bool> enroll_device(const Repository& repo, const device::DeviceIdentity& device,
                           const Keychain& keychain, bool whole) {
  StoreLock lock = TRY(repo.lock_store());
  std::optional<EncryptedKeychain> read = TRY(encrypted_keychain(repo.store()));
  if (!read) return false;
  const KeychainRecipient recipient = device_recipient(device);
  if (whole) {
    return enroll_as_recipient(repo, lock, std::move(read).value(), recipient, device, keychain);
  }
  return enroll_as_grant_holder(repo, lock, std::move(read).value(), recipient, device, keychain);
}

Result<bool> enroll_device_after_unlock(const Repository& repo) {
  if (!take_enrolment_mark(repo) || !keychain_unlocked_whole(repo)) return false;
  if (device::enrollment_disabled(repo.store())) return false;
  std::optional<device::DeviceIdentity> device;
  if (device::exists(repo.store())) {
    device = device::load_quiet(repo.store());
  } else if (Result<device::DeviceIdentity> created = device::create(repo.store()); created.ok()) {
    device = std::move(created).value();
  }
  if (!device) return false;
  std::optional<EncryptedKeychain> envelope = TRY(encrypted_keychain(repo.store()));
  if (!envelope || envelope->recipients.contains(device->recipient_id)) return false;
  Keychain keychain = TRY(txq::repo::keychain(repo));
  return enroll_device(repo, *device, keychain, true);
}

Result<DeviceEnrollSummary> device_enroll(const Repository& repo) {
  TRY(repo.ensure_config());
  TRY(device::clear_disabled(repo.store()));
  DeviceEnrollSummary summary;
  std::optional<device::DeviceIdentity> loaded = TRY(device::load(repo.store()));
  if (!loaded) {
    loaded = TRY(device::create(repo.store()));
    summary.created = true;
  }
  const device::DeviceIdentity& device = *loaded;
  summary.recipient_id = device.recipient_id;
  summary.public_key = device.public_key;

  if (!TRY(encrypted_keychain(repo.store()))) {
    summary.note =
        "the keychain is plaintext, so there is nothing to enroll into yet; keychain lock will "
        "include this device automatically";
    return summary;
  }
  Keychain keychain = TRY(txq::repo::keychain(repo));
  // This command enrols explicitly; the automatic enrolment at its end has nothing left to do.
  (void)take_enrolment_mark(repo);
  constexpr std::string_view kGone = "the encrypted keychain disappeared during enrollment";
  std::optional<EncryptedKeychain> envelope = TRY(encrypted_keychain(repo.store()));
  if (!envelope) return Error(std::string(kGone));
  // Whole mode needs the keychain the envelope itself holds: one assembled from grants (by
  // this unlock or an earlier one of the same handle) lacks the realms no grant covers, and
  // re-encrypting the envelope from it would drop their keys.
  Result<Keychain> opened = decrypt_keychain(repo, *envelope);
  const bool whole = opened.ok();
  if (whole) {
    keychain = std::move(opened).value();
  }
  TRY(enroll_device(repo, device, keychain, whole));
  envelope = TRY(encrypted_keychain(repo.store()));
  if (!envelope) return Error(std::string(kGone));
  summary.enrolled_as_recipient = envelope->recipients.contains(device.recipient_id);
  summary.granted_realms = realms_granting(*envelope, device.recipient_id);
  if (!summary.enrolled_as_recipient && summary.granted_realms == 0) {
    return Error(ErrorCode::Locked,
                 "the keychain unlocked but the device identity could not be enrolled; it may be "
                 "revoked in every realm (txq keychain recipients)");
  }
  summary.note = "future unlocks in this clone need no SSH key or passphrase";
  return summary;
}

Result<DeviceRemoveSummary> device_remove(const Repository& repo) {
  TRY(repo.ensure_config());
  if (::getenv("TXQ_DEVICE_IDENTITY_FILE") != nullptr) {
    return Error(ErrorCode::Usage,
                 "TXQ_DEVICE_IDENTITY_FILE is set; unset it (and guard that file) instead of txq "
                 "device remove");
  }
  StoreLock lock = TRY(repo.lock_store());
  // A secret store that cannot be reached would refuse to let go of the wrapping key after the
  // keychain had already dropped the device: ask it first, so that nothing is half removed.
  if (auto reachable = passphrase::secret_lookup_checked(passphrase::kDeviceKeyService,
                                                         device::keyring_key(repo.store()));
      !reachable.ok()) {
    return std::move(reachable).error().context(
        ErrorCode::Locked, "device remove changed nothing: the " +
                               std::string(passphrase::store_kind()) +
                               " credential store holding the device's wrapping key did not "
                               "answer; unlock or start it and try again");
  }
  DeviceRemoveSummary summary;
  summary.note = "auto-enrollment is disabled; txq device enroll re-creates an identity";
  const std::optional<std::string> id = device::recipient_id_on_disk(repo.store());
  std::optional<EncryptedKeychain> envelope = TRY(encrypted_keychain(repo.store()));
  if (id && envelope) {
    if (envelope->recipients.size() == 1 && envelope->recipients.contains(*id)) {
      return Error(ErrorCode::Policy,
                   "the device identity is the only keychain recipient; removing it would lock "
                   "the keychain forever. Add an SSH recipient first (txq keychain lock "
                   "--recipient)");
    }
    Result<Keychain> unlocked = unlock_keychain(repo, false);
    if (!unlocked.ok()) {
      summary.note =
          "the keychain did not unlock, so its envelope still lists the removed device as a "
          "recipient; re-lock or revoke it once unlocked";
    } else {
      Keychain keychain = std::move(unlocked).value();
      envelope = TRY(encrypted_keychain(repo.store()));
      if (!envelope) return Error("the encrypted keychain disappeared during removal");
      summary.envelope_recipient_removed = envelope->recipients.erase(*id) > 0;
      for (auto& [realm_id, membership] : envelope->membership.realms) {
        if (membership.granted.erase(*id) > 0) ++summary.grants_removed;
      }
      if (summary.envelope_recipient_removed) {
        // The envelope is re-encrypted from the unlocked keychain: one assembled from grants
        // alone would drop the other realms' keys, so that case stops here with `locked`.
        TRY(ensure_whole_keychain(repo));
        const EncryptedKeychain signed_only = with_signed_recipients(*envelope, keychain);
        if (signed_only.recipients.empty()) {
          return Error(ErrorCode::Policy,
                       "the device identity is the only signed keychain recipient (the others "
                       "were written into keychain.json by hand, txq keychain recipients names "
                       "them); removing it would lock the keychain forever. Add an SSH recipient "
                       "first (txq keychain lock --recipient)");
        }
        EncryptedKeychain next = TRY(encrypt_keychain_for_recipients_with_membership(
            keychain, signed_only.recipients, envelope->membership));
        TRY(write_envelope_keeping_revocations(repo, lock, next));
      } else if (summary.grants_removed > 0) {
        TRY(write_envelope_keeping_revocations(repo, lock, *envelope));
      }
    }
  }
  device::Removed removed = TRY(device::remove(repo.store()));
  summary.file_removed = removed.file_removed;
  summary.wrapping_key_removed = removed.wrapping_key_removed;
  {
    KeychainMemo& memo = *repo.memos().keychain;
    std::lock_guard guard(memo.mutex);
    memo.value.reset();
    memo.whole = true;
    memo.enrolment_due = false;
  }
  summary.auto_enroll_disabled = true;
  return summary;
}

Result<DeviceStatusReport> device_status(const Repository& repo) {
  TRY(repo.ensure_config());
  const std::optional<EncryptedKeychain> envelope = TRY(encrypted_keychain(repo.store()));
  DeviceStatusReport report;
  report.keychain_encrypted = envelope.has_value();
  report.present = device::exists(repo.store());
  report.auto_enroll_disabled = device::enrollment_disabled(repo.store());
  Result<std::optional<device::DeviceIdentity>> loaded = device::load(repo.store());
  if (!loaded.ok()) {
    std::string problem = loaded.error().message();
    for (const auto& cause : loaded.error().causes()) problem += ": " + cause;
    report.problem = std::move(problem);
    report.recipient_id = device::recipient_id_on_disk(repo.store());
  } else if (*loaded) {
    const device::DeviceIdentity& device = **loaded;
    report.usable = true;
    report.custody = device.custody;
    report.custody_class = device.custody_class;
    report.public_key = device.public_key;
    report.recipient_id = device.recipient_id;
    report.created_at = device.created_at;
  }
  if (report.recipient_id && envelope) {
    report.enrolled_as_recipient = envelope->recipients.contains(*report.recipient_id);
    report.granted_realms = realms_granting(*envelope, *report.recipient_id);
  }
  return report;
}

}  // namespace txq::repo
