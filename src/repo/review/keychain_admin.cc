// Keychain administration: recipients read from key files, the realms a grant or revoke
// selects, lock and unlock, and what grant, revoke and rotation share (keychain_admin_detail.h).
// Every change is built in memory and written with one atomic replacement of `keychain.json`
// at the end, under the store lock.
#include "repo/review/keychain_admin.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "core/crypto/base64.h"
#include "core/crypto/bytes.h"
#include "core/crypto/clock.h"
#include "core/crypto/keys.h"
#include "core/json/json.h"
#include "core/json/schema.h"
#include "core/json/text.h"
#include "core/model/documents.h"
#include "core_aliases.h"
#include "crypto/age_recipients.h"
#include "crypto/age_wrappers.h"
#include "platform/fd.h"
#include "repo/realms/device.h"
#include "repo/realms/keychain.h"
#include "repo/realms/keychain_members.h"
#include "repo/realms/keychain_memo.h"
#include "repo/realms/membership_signing.h"
#include "repo/realms/realm_rotations.h"
#include "repo/realms/realms.h"
#include "repo/realms/revocation_ledger.h"
#include "repo/review/custody_policy.h"
#include "repo/review/keychain_admin_detail.h"
#include "repo/store/layout.h"
#include "repo/store/state_files.h"

namespace txq::repo {

using tessal_core::model::CustodyClass;
using tessal_core::model::KeychainUnlockSummary;
using tessal_core::model::RealmMembership;
using tessal_core::model::RealmSelection;
using RecipientKey = txq::crypto::RecipientKey;
using namespace admin_detail;

namespace {

constexpr std::string_view kUnlockNote =
    "the keychain is now plaintext on disk: anything that can read .txq/keychain.json holds every "
    "realm key. Membership grants and revocations are preserved in the plaintext file and return "
    "to the envelope on the next keychain lock. Remembered passphrases in the OS credential store "
    "are no longer consulted.";
}  // namespace

namespace admin_detail {

fs::path keychain_path(const Repository& repo) { return repo.store() / kKeychainFileName; }

// The realm's entry as the compact JSON a grant wraps.
Result<crypto::SecretString> entry_bytes(const RealmKeyEntry& entry) {
  return crypto::SecretString(TRY(tessal_core::json::to_compact(entry)));
}

Result<EncryptedKeychain> require_envelope(const Repository& repo, std::string_view message) {
  std::optional<EncryptedKeychain> envelope = TRY(encrypted_keychain(repo.store()));
  // A plaintext keychain has no recipients to grant to or revoke from: locking it comes first,
  // as for keychain remember.
  if (!envelope) return Error(ErrorCode::Usage, std::string(message));
  return std::move(envelope).value();
}

// A plaintext keychain's membership seen as an envelope's, for the lookups by key.
EncryptedKeychain membership_only(const KeychainMembership& membership) {
  EncryptedKeychain envelope;
  envelope.membership = membership;
  return envelope;
}

// The realms (by id) whose revocations reach the recipient.
std::vector<std::string> realms_revoking(const EncryptedKeychain& envelope,
                                         const KeychainRecipient& recipient) {
  std::vector<std::string> realms;
  for (const auto& [realm_id, realm] : envelope.membership.realms) {
    if (RealmRevocations(realm, envelope).cover(recipient)) realms.push_back(realm_id);
  }
  return realms;
}

// A realm's name where the manifests know it, else its id.
std::string realm_display(const std::map<std::string, RealmManifest>& manifests,
                          const std::string& realm_id) {
  auto it = manifests.find(realm_id);
  return it == manifests.end() ? realm_id : it->second.name;
}

// The recipient as the envelope already knows its key (the same id and key text), with this
// command's custody and time; the recipient itself when the key is new here.
KeychainRecipient as_known(const EncryptedKeychain& envelope, KeychainRecipient recipient) {
  const RecipientKey key = member_key(recipient);
  if (std::optional<std::string> id = known_id_of_key(envelope, key)) {
    const std::map<std::string, KeychainRecipient> members = envelope_members(envelope);
    const KeychainRecipient& known = members.at(*id);
    recipient.id = known.id;
    recipient.kind = known.kind;
    recipient.public_key = known.public_key;
  }
  return recipient;
}

std::set<std::string> reached_through(const EncryptedKeychain& envelope,
                                      const std::set<std::string>& person_ids) {
  const std::map<std::string, KeychainRecipient> members = envelope_members(envelope);
  std::set<std::string> reached = person_ids;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [realm_id, realm] : envelope.membership.realms) {
      for (const auto& [id, grant] : realm.granted) {
        const auto& via = grant.recipient.enrolled_through;
        if (via && reached.contains(*via) && reached.insert(id).second) grew = true;
      }
    }
    for (const auto& [id, member] : members) {
      const auto& via = member.enrolled_through;
      if (via && reached.contains(*via) && reached.insert(id).second) grew = true;
    }
  }
  return reached;
}

Result<RevokeTarget> revoke_target(std::string_view reference, const EncryptedKeychain& envelope) {
  const std::string ref(reference);
  RevokeTarget target;
  struct stat st;
  if (!ref.empty() && ::stat(ref.c_str(), &st) == 0) {
    target.key = member_key(TRY(txq::crypto::read_ssh_recipient(ref)));
  } else if (const auto members = envelope_members(envelope); members.contains(ref)) {
    target.key = member_key(members.at(ref));
    target.ids.insert(ref);
  }
  if (target.key) target.ids.merge(ids_of_key(envelope, *target.key));
  target.through = reached_through(envelope, target.ids);
  if (target.ids.empty()) {
    return Error(ErrorCode::NotFound,
                 "unknown recipient " + ref +
                     ": no grant, revocation or envelope recipient of this keychain holds that "
                     "key, so there is nothing to revoke (txq keychain recipients lists who "
                     "holds what)");
  }
  return target;
}

bool names(const RevokeTarget& target, const std::string& id, const KeychainRecipient& r) {
  return target.ids.contains(id) || (target.key && member_key(r) == *target.key);
}

bool through(const RevokeTarget& target, const KeychainRecipient& r) {
  return r.enrolled_through && target.through.contains(*r.enrolled_through);
}

// Who needs the new generation delivered: the members who keep the realm but read it away from
// this keychain (their own clone, a browser), the keys this clone holds left out.
std::vector<KeychainRecipient> needs_new_generation(
    const std::map<std::string, KeychainRecipient>& envelope_recipients,
    const RealmMembership& realm, const std::set<RecipientKey>& own) {
  std::map<std::string, KeychainRecipient> out;
  auto consider = [&](const KeychainRecipient& r) {
    if (own.contains(member_key(r))) return;
    // A device reads through the keychain it was enrolled in; a browser device holds a pasted
    // grant, whoever it is tied to.
    if (r.kind != "ssh" && r.enrolled_through && r.custody != CustodyClass::BrowserDevice) return;
    if (r.kind != "ssh" && envelope_recipients.contains(r.id)) return;
    out.emplace(r.id, r);
  };
  for (const auto& [id, r] : envelope_recipients) consider(r);
  for (const auto& [id, grant] : realm.granted) consider(grant.recipient);
  std::vector<KeychainRecipient> list;
  for (auto& [id, r] : out) list.push_back(std::move(r));
  return list;
}

EnvelopeCut cut_revoked_recipients(const EncryptedKeychain& envelope) {
  EnvelopeCut cut;
  for (const auto& [id, recipient] : envelope.recipients) {
    if (realms_revoking(envelope, recipient).empty()) {
      cut.remaining.emplace(id, recipient);
    } else {
      cut.removed.push_back(recipient);
    }
  }
  return cut;
}

// The envelope the next rotation writes leaves out every recipient a revocation reaches; it must
// keep one this clone opens, or the keychain would be lost here. `command` is refused with the way
// out: lock to a key that stays first, then run it again.
Result<EnvelopeCut> plan_envelope_cut(const std::optional<EncryptedKeychain>& envelope,
                                      const std::set<RecipientKey>& own, std::string_view command) {
  if (!envelope) return EnvelopeCut{};
  EnvelopeCut cut = cut_revoked_recipients(*envelope);
  const bool kept_own = std::any_of(cut.remaining.begin(), cut.remaining.end(), [&](const auto& r) {
    return own.contains(member_key(r.second));
  });
  if (!cut.removed.empty() && !kept_own) {
    std::string ids;
    for (const KeychainRecipient& r : cut.removed) ids += (ids.empty() ? "" : ", ") + r.id;
    return Error(ErrorCode::Policy,
                 "keychain " + std::string(command) + " refused: without the revoked recipients (" +
                     ids +
                     ") the keychain envelope would have no recipient whose key this clone "
                     "holds; lock it to a key you hold first (txq keychain lock --recipient "
                     "KEY.pub, naming every recipient that stays), then " +
                     std::string(command));
  }
  return cut;
}

GrantMaker grant_maker(const Repository& repo, const EncryptedKeychain& envelope,
                       const RealmSelection& selection) {
  GrantMaker maker;
  maker.whole = keychain_unlocked_whole(repo);
  if (maker.whole) {
    if (Result<OpenedEnvelope> opened = open_envelope_with_ssh(repo, envelope); opened.ok()) {
      maker.person = opened->opened_through;
    }
    return maker;
  }
  for (const std::string& realm_id : selection.realm_ids) {
    if (std::optional<std::string> id = grant_opened_through(repo, envelope, realm_id, "")) {
      maker.through_grant.emplace(realm_id, *id);
    }
  }
  return maker;
}

// The person whose lock this is, among the SSH recipients it names: the first whose key this
// user's identity files hold. This clone's device joins the envelope as theirs, so that revoking
// them (in a store two people share) takes the device out with them.
std::optional<std::string> lock_holder(const Repository& repo,
                                       const std::map<std::string, KeychainRecipient>& recipients) {
  const std::set<RecipientKey> own = own_keys(repo, std::nullopt);
  for (const auto& [id, recipient] : recipients) {
    if (own.contains(member_key(recipient))) return id;
  }
  return std::nullopt;
}

// The realms this store's identity created are read by their creator through the key that locks
// the keychain here. The tie stays with that key while it remains a recipient, and moves to the
// key of the lock that leaves it out (the creator's replacement key, in the creator's store).
void tie_realm_creators(const Repository& repo,
                        const std::map<std::string, RealmManifest>& manifests,
                        const std::map<std::string, KeychainRecipient>& recipients,
                        KeychainMembership& membership) {
  const std::optional<std::string> holder = lock_holder(repo, recipients);
  if (!holder) return;
  Result<tessal_core::model::IdentityFile> identity = repo.identity();
  if (!identity.ok()) return;
  for (const auto& [realm_id, manifest] : manifests) {
    if (manifest.created_by.empty() || manifest.created_by != identity->verify_key) continue;
    RealmMembership& realm = membership.realms[realm_id];
    if (realm.creator && recipients.contains(*realm.creator)) continue;
    realm.creator = holder;
  }
}

// The membership a plaintext keychain keeps: the creators' ties name envelope recipients, and an
// unlocked keychain has none; the next lock ties them again.
KeychainMembership without_creator_ties(KeychainMembership membership) {
  for (auto it = membership.realms.begin(); it != membership.realms.end();) {
    RealmMembership& realm = it->second;
    const bool tie_only =
        realm.creator && realm.granted.empty() && realm.revoked.empty() && !realm.rotated_at;
    realm.creator.reset();
    it = tie_only ? membership.realms.erase(it) : std::next(it);
  }
  return membership;
}

// The recipient through which the realm's creator reads it in this store: the tie a lock
// recorded; for a keychain locked before ties were kept (or a realm created since its lock), the
// person whose lock enrolled this store's device. None when another store's identity created the
// realm and no tie names its creator here.
std::optional<std::string> creator_recipient(const Repository& repo,
                                             const EncryptedKeychain& envelope,
                                             const RealmManifest& manifest,
                                             const std::string& store_verify_key) {
  if (auto realm = envelope.membership.realms.find(manifest.id);
      realm != envelope.membership.realms.end() && realm->second.creator) {
    return realm->second.creator;
  }
  if (manifest.created_by.empty() || manifest.created_by != store_verify_key) return std::nullopt;
  const std::optional<std::string> device = device::recipient_id_on_disk(repo.store());
  if (!device) return std::nullopt;
  auto enrolled = envelope.recipients.find(*device);
  if (enrolled == envelope.recipients.end()) return std::nullopt;
  return enrolled->second.enrolled_through;
}

Status write_membership(const Repository& repo, const StoreLock& lock, const Keychain& keychain,
                        EncryptedKeychain& envelope, bool keychain_changed) {
  // A device grantee needs the format that knows device recipients.
  envelope.format =
      std::max(envelope.format, tessal_core::model::encrypted_keychain_format(
                                    Keychain{}, envelope.recipients, envelope.membership));
  // An envelope from before signed recipients is signed at its first membership write with the
  // whole keychain at hand: what it lists then is its history before its first signed state.
  keychain_changed =
      keychain_changed || (!envelope.recipients_signed_by && !envelope_signer(keychain) &&
                           keychain_unlocked_whole(repo));
  if (!keychain_changed) return write_envelope_keeping_revocations(repo, lock, envelope);
  // Encrypted again: a recipient nobody of the envelope signed is left out.
  EncryptedKeychain next = TRY(encrypt_keychain_for_recipients_with_membership(
      keychain, TRY(recipients_to_encrypt_again(repo, envelope, keychain, "writing the keychain")),
      envelope.membership));
  next.format = std::max(next.format, envelope.format);
  TRY(write_envelope_keeping_revocations(repo, lock, next));
  remember_written_keychain(repo, keychain);
  envelope = std::move(next);
  return {};
}

}  // namespace admin_detail

// ---- Recipients --------------------------------------------------------------------------------

Result<std::vector<KeychainRecipient>> bundle_recipients(const std::vector<std::string>& files,
                                                         CustodyClass custody) {
  const std::int64_t now = crypto::now_unix();
  std::map<RecipientKey, KeychainRecipient> by_key;
  for (const std::string& file : files) {
    std::string line = TRY(txq::crypto::read_ssh_recipient(file));
    KeychainRecipient recipient;
    recipient.id = tessal_core::model::ssh_recipient_id(line);
    recipient.kind = "ssh";
    recipient.public_key = std::move(line);
    recipient.added_at = now;
    recipient.custody = custody;
    by_key.emplace(member_key(recipient), std::move(recipient));
  }
  std::map<std::string, KeychainRecipient> by_id;
  for (auto& [key, recipient] : by_key) by_id.emplace(recipient.id, std::move(recipient));
  std::vector<KeychainRecipient> out;
  out.reserve(by_id.size());
  for (auto& [id, recipient] : by_id) out.push_back(std::move(recipient));
  return out;
}

Result<std::vector<KeychainRecipient>> device_recipients(const std::vector<std::string>& texts,
                                                         CustodyClass custody) {
  const std::int64_t now = crypto::now_unix();
  std::map<std::string, KeychainRecipient> by_id;
  for (const std::string& text : texts) {
    const std::string trimmed(tessal_core::json::trim_white_space(text));
    if (Result<txq::crypto::X25519Recipient> parsed = txq::crypto::X25519Recipient::parse(trimmed);
        !parsed.ok()) {
      return Error("invalid device public key: " + parsed.error().message())
          .context(ErrorCode::Usage, "bad --device-pubkey");
    }
    KeychainRecipient recipient;
    recipient.id = tessal_core::model::device_recipient_id(trimmed);
    recipient.kind = "device";
    recipient.public_key = trimmed;
    recipient.added_at = now;
    recipient.custody = custody;
    by_id.insert_or_assign(recipient.id, std::move(recipient));
  }
  std::vector<KeychainRecipient> out;
  out.reserve(by_id.size());
  for (auto& [id, recipient] : by_id) out.push_back(std::move(recipient));
  return out;
}

Result<std::string> resolve_recipient_ref(std::string_view reference,
                                          const EncryptedKeychain& envelope) {
  RevokeTarget target = TRY(revoke_target(reference, envelope));
  if (target.ids.contains(std::string(reference))) return std::string(reference);
  if (target.key) {
    if (std::optional<std::string> id = known_id_of_key(envelope, *target.key)) return *id;
  }
  return *target.ids.begin();
}

// ---- Realm selection ---------------------------------------------------------------------------

Result<RealmSelection> select_grant_realms(const Repository& repo,
                                           const std::vector<std::string>& realms, bool all_realms,
                                           const Keychain& keychain) {
  const std::map<std::string, RealmManifest> manifests = TRY(realms_by_id(repo));
  RealmSelection selection;
  if (all_realms) {
    for (const auto& [id, entry] : keychain.realms) {
      auto manifest = manifests.find(id);
      if (manifest == manifests.end()) continue;
      if (manifest->second.kind == RealmKind::Local) {
        selection.skipped_local_realms.push_back(manifest->second.name);
        continue;
      }
      selection.realm_ids.insert(id);
    }
    return selection;
  }
  for (const std::string& reference : realms) {
    RealmManifest realm = TRY(resolve_realm(repo, reference));
    if (realm.kind == RealmKind::Local) {
      return Error(ErrorCode::Policy,
                   "realm " + realm.name + " is local; local realms cannot be granted or revoked");
    }
    if (!keychain.realms.contains(realm.id)) {
      return Error("missing keychain entry for realm " + realm.name);
    }
    selection.realm_ids.insert(realm.id);
  }
  return selection;
}

// ---- Unlock and lock ---------------------------------------------------------------------------

Result<KeychainUnlockSummary> unlock_keychain(const Repository& repo) {
  StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  std::optional<EncryptedKeychain> envelope = TRY(encrypted_keychain(repo.store()));
  if (!envelope) return Error(ErrorCode::Usage, "keychain is already plaintext");
  Keychain keychain = TRY(decrypt_keychain(repo, *envelope));
  keychain.membership = without_creator_ties(envelope->membership);
  TRY(write_json(lock, keychain_path(repo), keychain));
  remember_written_keychain(repo, keychain);

  KeychainUnlockSummary summary;
  summary.realms = keychain.realms.size();
  summary.recipients_removed = envelope->recipients.size();
  summary.membership_preserved = !keychain.membership.realms.empty();
  summary.note = std::string(kUnlockNote);
  return summary;
}

Result<KeychainLockSummary> lock_keychain_with_custody(const Repository& repo,
                                                       const std::vector<std::string>& files,
                                                       CustodyClass custody) {
  StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  if (files.empty()) return Error(ErrorCode::Usage, "keychain lock needs at least one --recipient");

  Keychain keychain = TRY(txq::repo::keychain(repo));
  KeychainMembership membership = std::exchange(keychain.membership, {});
  // Locking an envelope again: its grants and revocations stay, and the keychain sealed into
  // the new envelope must be the whole one, or the realms no grant covers would be lost.
  if (std::optional<EncryptedKeychain> old = TRY(encrypted_keychain(repo.store()))) {
    TRY(ensure_whole_keychain(repo));
    membership = std::move(old->membership);
  }
  const EncryptedKeychain members = membership_only(membership);
  const std::map<std::string, RealmManifest> manifests = TRY(realms_by_id(repo));

  std::map<std::string, KeychainRecipient> recipients;
  for (KeychainRecipient& r : TRY(bundle_recipients(files, custody))) {
    KeychainRecipient recipient = as_known(members, std::move(r));
    if (std::vector<std::string> revoked = realms_revoking(members, recipient); !revoked.empty()) {
      return Error(ErrorCode::Policy,
                   "keychain lock refused: " + recipient.id + " is revoked in realm " +
                       realm_display(manifests, revoked.front()) +
                       ", and a recipient of the keychain holds every realm's key; grant it "
                       "that realm again first (txq keychain grant) or leave it out");
    }
    recipients.insert_or_assign(recipient.id, std::move(recipient));
  }
  std::set<std::string> realm_ids;
  for (const auto& [id, entry] : keychain.realms) realm_ids.insert(id);
  TRY(ensure_custody_allowed_everywhere(repo, realm_ids, custody, "keychain lock"));

  bool device_included = false;
  if (!device::enrollment_disabled(repo.store())) {
    std::optional<device::DeviceIdentity> device;
    if (device::exists(repo.store())) {
      device = device::load_quiet(repo.store());
    } else if (Result<device::DeviceIdentity> created = device::create(repo.store());
               created.ok()) {
      device = std::move(created).value();
    }
    if (device) {
      KeychainRecipient recipient;
      recipient.id = device->recipient_id;
      recipient.kind = "device";
      recipient.public_key = device->public_key;
      recipient.added_at = crypto::now_unix();
      recipient.custody = device->custody_class;
      recipient.enrolled_through = lock_holder(repo, recipients);
      // Custody may deny the device; a revoked device stays out as well.
      if (ensure_custody_allowed_everywhere(repo, realm_ids, device->custody_class, "keychain lock")
              .ok() &&
          realms_revoking(members, recipient).empty()) {
        recipients.insert_or_assign(recipient.id, std::move(recipient));
        device_included = true;
      }
    }
  }

  tie_realm_creators(repo, manifests, recipients, membership);
  adopt_signed_membership(keychain, membership);
  EncryptedKeychain envelope =
      TRY(encrypt_keychain_for_recipients_with_membership(keychain, recipients, membership));
  TRY(write_envelope_keeping_revocations(repo, lock, envelope));
  remember_written_keychain(repo, keychain);
  return KeychainLockSummary{keychain.realms.size(), envelope.recipients.size(), device_included};
}

}  // namespace txq::repo
