// Keychain lock, unlock, grant, revoke and rotation. All changes are built in memory and written
// with one atomic replacement of `keychain.json` at the end, under the store lock.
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
#include "repo/realms/realm_rotations.h"
#include "repo/realms/realms.h"
#include "repo/review/custody_policy.h"
#include "repo/store/layout.h"
#include "repo/store/state_files.h"

namespace txq::repo {

using tessal_core::model::CustodyClass;
using tessal_core::model::GrantExport;
using tessal_core::model::KeychainGrantSummary;
using tessal_core::model::KeychainRevokeSummary;
using tessal_core::model::KeychainRotateSummary;
using tessal_core::model::KeychainUnlockSummary;
using tessal_core::model::RealmMembership;
using tessal_core::model::RealmRevocation;
using tessal_core::model::RealmRotationView;
using tessal_core::model::RealmSelection;
using RecipientKey = txq::crypto::RecipientKey;

namespace {

constexpr std::string_view kUnlockNote =
    "the keychain is now plaintext on disk: anything that can read .txq/keychain.json holds every "
    "realm key. Membership grants and revocations are preserved in the plaintext file and return "
    "to the envelope on the next keychain lock. Remembered passphrases in the OS credential store "
    "are no longer consulted.";
constexpr std::string_view kRevokeNote =
    "revocation is forward-only; old decrypted data is not erased, and future protection requires "
    "key rotation";
constexpr std::string_view kRotateReason =
    "new records seal under the new generation; rotation is forward-only and never unshares "
    "records the retired generations already protect";
constexpr std::string_view kAllWithRealm = "--all-realms cannot be combined with --realm";

// Serialised realm key entries by realm id: the plaintext of their grants.
using EntryTexts = std::map<std::string, crypto::SecretString>;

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

// What a revoke reference names: the key it stands for, when one is known, and every id the
// envelope holds that key under.
struct RevokeTarget {
  std::optional<RecipientKey> key;
  std::set<std::string> ids;
  // Every id granted or enrolled through the person, however many steps removed: a device
  // enrolled through an age key the person granted themselves goes with them too.
  std::set<std::string> through;
};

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

// The envelope recipients the rotation leaves out (a revocation reaches them), and what the
// others keep: each SSH recipient left out keeps, as a grant, every grantable realm it was not
// revoked from.
struct EnvelopeCut {
  std::map<std::string, KeychainRecipient> remaining;
  std::vector<KeychainRecipient> removed;
};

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

// Who makes a grant, and so whom it belongs to when it names no person of its own. A member who
// opens the envelope itself stands as a person: the SSH keys they grant are people in their own
// right, and a device key granted alone is theirs. A member who opens a realm only through their
// own grant passes on what that grant gives: everything they grant is tied to that grant, so that
// revoking them reaches it.
struct GrantMaker {
  bool whole = true;
  std::optional<std::string> person;                 // the envelope recipient who opened it
  std::map<std::string, std::string> through_grant;  // realm id: the grant that opened it here

  std::optional<std::string> tie(const KeychainRecipient& recipient,
                                 const std::string& realm_id) const {
    if (recipient.enrolled_through) return std::nullopt;
    if (!whole) {
      auto it = through_grant.find(realm_id);
      if (it != through_grant.end() && it->second != recipient.id) return it->second;
      return std::nullopt;
    }
    if (recipient.kind != "ssh" && person && *person != recipient.id) {
      return person;
    }
    return std::nullopt;
  }
};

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

}  // namespace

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
  EncryptedKeychain envelope =
      TRY(encrypt_keychain_for_recipients_with_membership(keychain, recipients, membership));
  TRY(write_json(lock, keychain_path(repo), envelope));
  remember_written_keychain(repo, keychain);
  return KeychainLockSummary{keychain.realms.size(), envelope.recipients.size(), device_included};
}

// ---- Grant and revoke --------------------------------------------------------------------------

Result<KeychainGrantSummary> grant_keychain_recipients(
    const Repository& repo, const std::vector<std::string>& recipient_files,
    const std::vector<std::string>& device_pubkeys, const std::vector<std::string>& realms,
    bool all_realms, CustodyClass custody, bool export_grants) {
  StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  if (recipient_files.empty() && device_pubkeys.empty()) {
    return Error(ErrorCode::Usage,
                 "keychain grant needs at least one --recipient or --device-pubkey");
  }
  if (all_realms && !realms.empty()) return Error(ErrorCode::Usage, std::string(kAllWithRealm));
  if (!all_realms && realms.empty()) {
    return Error(ErrorCode::Usage, "keychain grant needs --realm or --all-realms");
  }
  constexpr std::string_view kPlain =
      "keychain grant requires an encrypted keychain; run keychain lock first";
  TRY(require_envelope(repo, kPlain));
  Keychain keychain = TRY(txq::repo::keychain(repo));
  EncryptedKeychain envelope = TRY(require_envelope(repo, kPlain));

  RealmSelection selection = TRY(select_grant_realms(repo, realms, all_realms, keychain));
  if (selection.realm_ids.empty()) return Error("keychain grant selected no grantable realms");

  // A key the envelope knows keeps its id and key text, under whatever comment it comes now.
  std::vector<KeychainRecipient> recipients;
  for (KeychainRecipient& r : TRY(bundle_recipients(recipient_files, custody))) {
    recipients.push_back(as_known(envelope, std::move(r)));
  }
  const std::size_t people = recipients.size();
  if (people > 1 && !device_pubkeys.empty()) {
    return Error(ErrorCode::Usage,
                 "keychain grant ties each --device-pubkey to the person granted with it, and "
                 "this command names " +
                     std::to_string(people) +
                     "; grant the devices together with one --recipient at a time");
  }
  for (KeychainRecipient& r : TRY(device_recipients(device_pubkeys, custody))) {
    KeychainRecipient device = as_known(envelope, std::move(r));
    // A device granted with a person's key is theirs: revoking them revokes it.
    if (people == 1) device.enrolled_through = recipients.front().id;
    recipients.push_back(std::move(device));
  }
  const GrantMaker maker = grant_maker(repo, envelope, selection);
  const std::map<std::string, SignedCustodyRule> rules = TRY(custody_policies(repo));
  for (const std::string& realm_id : selection.realm_ids) {
    TRY(ensure_custody_allowed(repo, rules, realm_id, custody, "keychain grant"));
  }

  // Each realm's entry is serialised once, then wrapped for every recipient.
  EntryTexts plaintexts;
  for (const std::string& realm_id : selection.realm_ids) {
    plaintexts.emplace(realm_id, TRY(entry_bytes(keychain.realms.at(realm_id))));
  }

  KeychainGrantSummary summary;
  const std::int64_t now = crypto::now_unix();
  for (const KeychainRecipient& recipient : recipients) {
    const RecipientKey key = member_key(recipient);
    for (const std::string& realm_id : selection.realm_ids) {
      std::string ciphertext = TRY(txq::crypto::age_encrypt_to_recipients(
          recipient.public_key, plaintexts.at(realm_id).bytes()));
      if (export_grants) summary.exports.push_back(GrantExport{realm_id, recipient.id, ciphertext});
      RealmMembership& membership = envelope.membership.realms[realm_id];
      const bool existed = membership.granted.contains(recipient.id);
      if (creator_revocations(repo, realm_id).contains(recipient.id)) {
        const std::map<std::string, RealmManifest> manifests = TRY(realms_by_id(repo));
        return Error(ErrorCode::Policy,
                     "keychain grant refused: " + recipient.id + " was revoked from realm " +
                         realm_display(manifests, realm_id) +
                         " by its creator's last rotation; only the realm's creator grants it "
                         "again, and nothing was changed");
      }
      // A member who opens the realm only through a grant of their own cannot undo what the
      // owner revoked: the revoked would hold the realm again, through them.
      if (!maker.whole &&
          std::any_of(membership.revoked.begin(), membership.revoked.end(), [&](const auto& item) {
            return item.first == recipient.id || member_key(item.second.recipient) == key;
          })) {
        const std::map<std::string, RealmManifest> manifests = TRY(realms_by_id(repo));
        return Error(ErrorCode::Policy,
                     "keychain grant refused: " + recipient.id + " is revoked in realm " +
                         realm_display(manifests, realm_id) +
                         ", and only a member who opens the whole keychain may grant a revoked "
                         "key again; nothing was changed. Ask the realm's owner");
      }
      KeychainRecipient holder = recipient;
      // Granting someone who holds the realm already changes nothing about whom they are tied
      // to, and a person of the envelope is tied to nobody; a device named with its person is
      // theirs.
      const bool person_of_envelope =
          recipient.kind == "ssh" &&
          std::any_of(envelope.recipients.begin(), envelope.recipients.end(),
                      [&](const auto& e) { return member_key(e.second) == key; });
      if (!recipient.enrolled_through && existed) {
        holder.enrolled_through = membership.granted.at(recipient.id).recipient.enrolled_through;
      } else if (!person_of_envelope) {
        if (std::optional<std::string> by = maker.tie(holder, realm_id)) {
          holder.enrolled_through = by;
        }
      }
      // One grant per key: the same key under another id goes, and so does any revocation of it.
      std::erase_if(membership.granted, [&](const auto& item) {
        return item.first != recipient.id && member_key(item.second.recipient) == key;
      });
      std::erase_if(membership.revoked, [&](const auto& item) {
        return item.first == recipient.id || member_key(item.second.recipient) == key;
      });
      membership.granted.insert_or_assign(
          recipient.id, RealmGrant{std::move(holder), std::move(ciphertext), now});
      if (!existed) ++summary.grants_added;
    }
  }
  // A device grantee needs the format that knows device recipients.
  envelope.format =
      std::max(envelope.format, tessal_core::model::encrypted_keychain_format(
                                    Keychain{}, envelope.recipients, envelope.membership));
  TRY(write_json(lock, keychain_path(repo), envelope));

  summary.realms.assign(selection.realm_ids.begin(), selection.realm_ids.end());
  summary.recipients = std::move(recipients);
  return summary;
}

namespace {

// A realm's creator keeps the realm: its push keys and policies answer to the creator's
// signature, and the rotation that follows a revocation would leave it to those she granted it.
//
// The creator replacing her own key is no revocation of the creator: when this clone holds the
// tied key and another of its keys stays in the envelope, the tie moves to that key; without one
// the envelope would keep no key of this clone, which the revocation refuses on its own.
Status refuse_revoking_creators(const Repository& repo, EncryptedKeychain& envelope,
                                const RealmSelection& selection,
                                const std::vector<RevokeTarget>& targets,
                                const std::vector<std::string>& refs) {
  const std::map<std::string, RealmManifest> manifests = TRY(realms_by_id(repo));
  const Result<tessal_core::model::IdentityFile> identity = repo.identity();
  const std::string store_key = identity.ok() ? identity->verify_key : std::string();
  const std::map<std::string, KeychainRecipient> members = envelope_members(envelope);
  const std::set<RecipientKey> own = own_keys(repo, device::load_quiet(repo.store()));
  const auto targeted = [&](const std::string& id, const KeychainRecipient& r) {
    return std::any_of(targets.begin(), targets.end(),
                       [&](const RevokeTarget& t) { return names(t, id, r) || through(t, r); });
  };
  for (const std::string& realm_id : selection.realm_ids) {
    auto manifest = manifests.find(realm_id);
    if (manifest == manifests.end()) continue;
    const std::optional<std::string> creator =
        creator_recipient(repo, envelope, manifest->second, store_key);
    if (!creator) continue;
    auto member = members.find(*creator);
    for (std::size_t t = 0; t < targets.size(); ++t) {
      const bool named = member == members.end() ? targets[t].ids.contains(*creator)
                                                 : names(targets[t], *creator, member->second);
      if (!named) continue;
      if (member != members.end() && own.contains(member_key(member->second))) {
        auto successor = std::find_if(
            envelope.recipients.begin(), envelope.recipients.end(), [&](const auto& r) {
              return r.second.kind == "ssh" && own.contains(member_key(r.second)) &&
                     !targeted(r.first, r.second);
            });
        if (successor != envelope.recipients.end()) {
          envelope.membership.realms[realm_id].creator = successor->first;
          break;
        }
        // Her only key: the envelope would lose every key of this clone, refused below with
        // the way out (lock to her new key as well, then revoke the old one).
        break;
      }
      return Error(ErrorCode::Policy,
                   "keychain revoke refused: " + refs[t] + " is the key through which realm " +
                       manifest->second.name +
                       "'s creator reads it in this store, and the realm's push keys and "
                       "policies answer to its creator; revoke it from the other realms only "
                       "(--realm NAME for each), or, when the creator's key is replaced, lock the "
                       "keychain to the new key (txq keychain lock --recipient NEW.pub, naming "
                       "every recipient that stays), then rotate (txq keychain rotate "
                       "--all-realms)");
    }
  }
  return {};
}

}  // namespace

Result<KeychainRevokeSummary> revoke_keychain_recipients(
    const Repository& repo, const std::vector<std::string>& recipient_refs,
    const std::vector<std::string>& realms, bool all_realms, std::optional<std::string> reason) {
  StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  if (recipient_refs.empty()) {
    return Error(ErrorCode::Usage, "keychain revoke needs at least one --recipient");
  }
  if (all_realms && !realms.empty()) return Error(ErrorCode::Usage, std::string(kAllWithRealm));
  if (!all_realms && realms.empty()) {
    return Error(ErrorCode::Usage, "keychain revoke needs --realm or --all-realms");
  }
  Keychain keychain = TRY(txq::repo::keychain(repo));
  EncryptedKeychain envelope =
      TRY(require_envelope(repo,
                           "keychain revoke requires an encrypted keychain; a plaintext "
                           "keychain has no recipients to revoke, so run keychain lock first"));
  RealmSelection selection = TRY(select_grant_realms(repo, realms, all_realms, keychain));
  if (selection.realm_ids.empty()) return Error("keychain revoke selected no grantable realms");

  std::vector<RevokeTarget> targets;
  for (const std::string& reference : recipient_refs) {
    targets.push_back(TRY(revoke_target(reference, envelope)));
  }
  // A member who holds only realm grants cannot take the whole keychain from one who holds it:
  // their rotation could not encrypt the envelope again, and the owner would be locked out.
  if (!keychain_unlocked_whole(repo)) {
    for (std::size_t t = 0; t < targets.size(); ++t) {
      for (const auto& [id, recipient] : envelope.recipients) {
        if (!names(targets[t], id, recipient)) continue;
        return Error(ErrorCode::Policy,
                     "keychain revoke refused: " + recipient_refs[t] +
                         " is a recipient of the keychain envelope, and this clone opens the "
                         "keychain only through realm grants; ask a recipient of the envelope "
                         "(txq keychain recipients lists them) to revoke it");
      }
    }
  }

  TRY(refuse_revoking_creators(repo, envelope, selection, targets, recipient_refs));

  KeychainRevokeSummary summary;
  std::set<std::string> listed;
  std::set<std::string> whole_keychain;  // envelope recipients revoked here
  const std::int64_t now = crypto::now_unix();
  for (std::size_t t = 0; t < targets.size(); ++t) {
    const RevokeTarget& target = targets[t];
    bool reached = false;
    for (const std::string& realm_id : selection.realm_ids) {
      RealmMembership& membership = envelope.membership.realms[realm_id];
      // The person's grants and earlier revocations under any id of their key and their place
      // in the envelope; then every device enrolled through them.
      std::map<std::string, KeychainRecipient> person;
      std::map<std::string, KeychainRecipient> devices;
      for (const auto& [id, grant] : membership.granted) {
        if (names(target, id, grant.recipient)) {
          person.emplace(id, grant.recipient);
        } else if (through(target, grant.recipient)) {
          devices.emplace(id, grant.recipient);
        }
      }
      for (const auto& [id, recipient] : envelope.recipients) {
        if (names(target, id, recipient)) {
          person.emplace(id, recipient);
        } else if (through(target, recipient)) {
          devices.emplace(id, recipient);
        } else {
          continue;
        }
        whole_keychain.insert(id);
      }
      for (const auto& [id, revocation] : membership.revoked) {
        if (names(target, id, revocation.recipient)) person.emplace(id, revocation.recipient);
      }
      std::vector<std::pair<std::string, KeychainRecipient>> reached_here(person.begin(),
                                                                          person.end());
      reached_here.insert(reached_here.end(), devices.begin(), devices.end());
      for (auto& [id, recipient] : reached_here) {
        membership.granted.erase(id);
        const bool existed = membership.revoked.contains(id);
        membership.revoked.insert_or_assign(id, RealmRevocation{recipient, now, reason});
        if (!existed) ++summary.revocations_added;
        if (listed.insert(id).second) summary.recipients.push_back(id);
        reached = true;
      }
    }
    if (!reached) {
      return Error(ErrorCode::NotFound,
                   recipient_refs[t] +
                       " holds no grant in the selected realms and is no recipient of the "
                       "keychain envelope, so there is nothing to revoke (txq keychain recipients "
                       "lists who holds what)");
    }
  }
  // Revoking every envelope recipient whose key this clone holds (the owner revoking the key they
  // open it with) would leave the rotation that must follow no envelope this clone opens: refused
  // here, where the way out is still open, rather than at the rotation.
  if (!whole_keychain.empty()) {
    TRY(plan_envelope_cut(envelope, own_keys(repo, device::load_quiet(repo.store())), "revoke"));
  }
  TRY(write_json(lock, keychain_path(repo), envelope));

  summary.realms.assign(selection.realm_ids.begin(), selection.realm_ids.end());
  summary.forward_only = true;
  summary.note = std::string(kRevokeNote);
  if (!whole_keychain.empty()) {
    std::string ids;
    for (const std::string& id : whole_keychain) ids += (ids.empty() ? "" : ", ") + id;
    summary.note +=
        "; " + ids +
        (whole_keychain.size() == 1 ? " is a recipient of the keychain envelope and still opens"
                                    : " are recipients of the keychain envelope and still open") +
        " every realm until keychain rotate encrypts the envelope without them";
  }
  return summary;
}

// ---- Bundle holders ----------------------------------------------------------------------------

namespace {

// The membership as it stands: the envelope's, or a plaintext keychain's own.
struct MembershipAtHand {
  Keychain keychain;
  std::optional<EncryptedKeychain> envelope;

  KeychainMembership& membership() { return envelope ? envelope->membership : keychain.membership; }
  EncryptedKeychain view() const {
    return envelope ? *envelope : membership_only(keychain.membership);
  }
};

Result<MembershipAtHand> membership_at_hand(const Repository& repo) {
  MembershipAtHand out;
  out.keychain = TRY(txq::repo::keychain(repo));
  out.envelope = TRY(encrypted_keychain(repo.store()));
  return out;
}

Status refuse_revoked_bundle_holders(const Repository& repo, const EncryptedKeychain& view,
                                     const std::set<std::string>& realm_ids,
                                     const std::vector<KeychainRecipient>& recipients) {
  std::map<std::string, RealmManifest> manifests;
  for (const KeychainRecipient& r : recipients) {
    const KeychainRecipient recipient = as_known(view, r);
    for (const std::string& realm_id : realm_ids) {
      // What the creator's rotation left out, whichever clone revoked it.
      if (creator_revocations(repo, realm_id).contains(recipient.id)) {
        if (manifests.empty()) manifests = TRY(realms_by_id(repo));
        return Error(ErrorCode::Policy,
                     "bundle export refused: " + recipient.id + " was revoked from realm " +
                         realm_display(manifests, realm_id) +
                         " by its creator's last rotation, and the bundle would hand it that "
                         "realm's newest key; leave that --recipient out");
      }
      auto realm = view.membership.realms.find(realm_id);
      if (realm == view.membership.realms.end()) continue;
      if (!RealmRevocations(realm->second, view).cover(recipient)) continue;
      if (manifests.empty()) manifests = TRY(realms_by_id(repo));
      return Error(ErrorCode::Policy,
                   "bundle export refused: " + recipient.id + " is revoked in realm " +
                       realm_display(manifests, realm_id) +
                       ", and the bundle would hand it that realm's newest key; leave that "
                       "--recipient out, or grant it the realm again first (txq keychain grant)");
    }
  }
  return {};
}

}  // namespace

Status check_bundle_recipients(const Repository& repo, const std::set<std::string>& realm_ids,
                               const std::vector<KeychainRecipient>& recipients) {
  if (recipients.empty()) return {};
  MembershipAtHand at_hand = TRY(membership_at_hand(repo));
  return refuse_revoked_bundle_holders(repo, at_hand.view(), realm_ids, recipients);
}

Status record_bundle_holders(const Repository& repo, const std::set<std::string>& realm_ids,
                             const std::vector<KeychainRecipient>& recipients) {
  if (recipients.empty() || realm_ids.empty()) return {};
  StoreLock lock = TRY(repo.lock_store());
  MembershipAtHand at_hand = TRY(membership_at_hand(repo));
  const EncryptedKeychain before = at_hand.view();
  // Checked again under the lock: a revocation may have come in since the plan.
  TRY(refuse_revoked_bundle_holders(repo, before, realm_ids, recipients));
  const GrantMaker maker = at_hand.envelope
                               ? grant_maker(repo, *at_hand.envelope, RealmSelection{realm_ids, {}})
                               : GrantMaker{};
  const std::int64_t now = crypto::now_unix();
  bool changed = false;
  for (const KeychainRecipient& r : recipients) {
    const KeychainRecipient recipient = as_known(before, r);
    const RecipientKey key = member_key(recipient);
    // A recipient of the whole envelope holds every realm already, and is known as one.
    if (std::any_of(before.recipients.begin(), before.recipients.end(),
                    [&](const auto& e) { return member_key(e.second) == key; })) {
      continue;
    }
    for (const std::string& realm_id : realm_ids) {
      auto entry = at_hand.keychain.realms.find(realm_id);
      if (entry == at_hand.keychain.realms.end()) continue;
      RealmMembership& membership = at_hand.membership().realms[realm_id];
      if (std::any_of(membership.granted.begin(), membership.granted.end(),
                      [&](const auto& g) { return member_key(g.second.recipient) == key; })) {
        continue;
      }
      KeychainRecipient holder = recipient;
      if (std::optional<std::string> by = maker.tie(holder, realm_id)) holder.enrolled_through = by;
      const crypto::SecretString bytes = TRY(entry_bytes(entry->second));
      std::string ciphertext =
          TRY(txq::crypto::age_encrypt_to_recipients(recipient.public_key, bytes.bytes()));
      membership.granted.insert_or_assign(
          recipient.id, RealmGrant{std::move(holder), std::move(ciphertext), now});
      changed = true;
    }
  }
  if (!changed) return {};
  if (!at_hand.envelope) return write_keychain(repo, lock, at_hand.keychain);
  EncryptedKeychain& envelope = *at_hand.envelope;
  envelope.format =
      std::max(envelope.format, tessal_core::model::encrypted_keychain_format(
                                    Keychain{}, envelope.recipients, envelope.membership));
  return write_json(lock, keychain_path(repo), envelope);
}

// ---- Rotation ----------------------------------------------------------------------------------

namespace {

// What a rotation will do, decided before anything changes: the realms that get a new
// generation and, under --all-realms, the names of the realms it passes over.
struct RotationPlan {
  std::set<std::string> selected;
  std::vector<std::string> skipped;
};

Result<RotationPlan> plan_rotation(const Repository& repo, const Keychain& keychain,
                                   const std::map<std::string, RealmManifest>& manifests,
                                   const std::vector<std::string>& realms, bool all_realms) {
  RotationPlan plan;
  if (all_realms) {
    for (const auto& [id, entry] : keychain.realms) {
      auto manifest = manifests.find(id);
      if (manifest == manifests.end()) continue;
      if (manifest->second.kind == RealmKind::Private) {
        plan.selected.insert(id);
      } else {
        plan.skipped.push_back(manifest->second.name);
      }
    }
    return plan;
  }
  for (const std::string& reference : realms) {
    RealmManifest realm = TRY(resolve_realm(repo, reference));
    if (realm.kind == RealmKind::Local) {
      return Error(ErrorCode::Policy, "realm " + realm.name +
                                          " is local; it has no recipients, so rotation would "
                                          "not protect anything");
    }
    if (realm.kind == RealmKind::Public) {
      return Error(ErrorCode::Policy, "realm " + realm.name +
                                          " is public; its key is world-readable by design, so "
                                          "rotation would not protect anything");
    }
    if (!keychain.realms.contains(realm.id)) {
      return Error(ErrorCode::Locked, "missing keychain entry for realm " + realm.name);
    }
    plan.selected.insert(realm.id);
  }
  return plan;
}

// Only a realm's creator makes a generation (docs/authority.md): a rotation by anyone else would
// give the generation a key the other members never get, and the remote refuses it. Under
// --all-realms the realms of other creators are passed over; a named one is refused. A keychain
// that lacks the newest generation the creator announced, or holds another key for one, would
// make a second key of a generation: refused, naming the way to the realm's key.
Status check_rotation_authority(const Repository& repo,
                                const std::map<std::string, RealmManifest>& manifests,
                                RotationPlan& plan, bool all_realms) {
  const tessal_core::model::IdentityFile identity = TRY(repo.identity());
  const std::string& me = identity.verify_key;
  for (auto it = plan.selected.begin(); it != plan.selected.end();) {
    const RealmManifest& realm = manifests.at(*it);
    if (realm.created_by == me) {
      TRY(check_sealing_generation(repo, realm, TRY(realm_keys(repo, realm.id))));
      ++it;
      continue;
    }
    if (all_realms) {
      plan.skipped.push_back(realm.name);
      it = plan.selected.erase(it);
      continue;
    }
    return Error(ErrorCode::Policy,
                 "realm " + realm.name +
                     " was created by another identity; only its creator rotates it, so that "
                     "every member agrees which key each generation is, and nothing was changed. "
                     "Ask the realm's creator to revoke the recipient there (txq keychain revoke "
                     "--realm " +
                     realm.name + " --recipient KEY) and rotate (txq keychain rotate --realm " +
                     realm.name + "), then push");
  }
  return {};
}

// The membership as it stood before the rotation, the one it changes, and what the rotation
// needs to rewrap grants.
struct RotationContext {
  const EncryptedKeychain& before;
  KeychainMembership& membership;
  const std::map<std::string, RealmManifest>& manifests;
  const std::set<RecipientKey>& own;
  const EntryTexts& plaintexts;
  std::int64_t now;
};

// What a recipient left out of the envelope was not revoked from stays its own, as a grant.
Status regrant_envelope_removed(const RotationContext& ctx, const Keychain& keychain,
                                const EnvelopeCut& cut, KeychainRotateSummary& summary) {
  for (const KeychainRecipient& removed : cut.removed) {
    if (removed.kind != "ssh") continue;
    for (const auto& [realm_id, entry] : keychain.realms) {
      auto manifest = ctx.manifests.find(realm_id);
      if (manifest == ctx.manifests.end() || manifest->second.kind == RealmKind::Local) continue;
      RealmMembership& realm = ctx.membership.realms[realm_id];
      if (RealmRevocations(realm, ctx.before).cover(removed) ||
          realm.granted.contains(removed.id)) {
        continue;
      }
      realm.granted.emplace(
          removed.id, RealmGrant{removed,
                                 TRY(txq::crypto::age_encrypt_to_recipients(
                                     removed.public_key, ctx.plaintexts.at(realm_id).bytes())),
                                 ctx.now});
    }
    summary.envelope_removed.push_back(removed.id);
  }
  for (const KeychainRecipient& removed : cut.removed) {
    if (removed.kind != "ssh") summary.envelope_removed.push_back(removed.id);
  }
  return {};
}

// Each rotated realm's grants carry the new generation, except those a revocation reaches by
// key, or through the key they were enrolled through: they move to the revocations.
Status rewrap_rotated_grants(const RotationContext& ctx, const Keychain& keychain,
                             const RotationPlan& plan, const EnvelopeCut& cut,
                             KeychainRotateSummary& summary) {
  for (const std::string& id : plan.selected) {
    const RealmKeyEntry& entry = keychain.realms.at(id);
    RealmMembership& realm = ctx.membership.realms[id];
    const RealmRevocations revocations(realm, ctx.before);
    for (auto it = realm.granted.begin(); it != realm.granted.end();) {
      if (!revocations.cover(it->second.recipient)) {
        ++it;
        continue;
      }
      realm.revoked.try_emplace(it->first,
                                RealmRevocation{it->second.recipient, ctx.now, std::nullopt});
      it = realm.granted.erase(it);
    }
    for (auto& [recipient_id, grant] : realm.granted) {
      grant.encrypted_key = TRY(txq::crypto::age_encrypt_to_recipients(
          grant.recipient.public_key, ctx.plaintexts.at(id).bytes()));
    }
    realm.rotated_at = ctx.now;
    summary.rotations.push_back(RealmRotationView{
        id, entry.realm_name, entry.generation, realm.granted.size(), realm.revoked.size(),
        needs_new_generation(cut.remaining, realm, ctx.own)});
  }
  return {};
}

}  // namespace

Result<KeychainRotateSummary> rotate_keychain_realms(const Repository& repo,
                                                     const std::vector<std::string>& realms,
                                                     bool all_realms) {
  TRY(repo.ensure_config());
  if (all_realms && !realms.empty()) return Error(ErrorCode::Usage, std::string(kAllWithRealm));
  if (!all_realms && realms.empty()) {
    return Error(ErrorCode::Usage, "keychain rotate needs --realm or --all-realms");
  }
  StoreLock lock = TRY(repo.lock_store());
  Keychain keychain = TRY(txq::repo::keychain(repo));
  const std::map<std::string, RealmManifest> manifests = TRY(realms_by_id(repo));

  RotationPlan plan = TRY(plan_rotation(repo, keychain, manifests, realms, all_realms));
  TRY(check_rotation_authority(repo, manifests, plan, all_realms));
  KeychainRotateSummary summary;
  summary.skipped = plan.skipped;
  if (plan.selected.empty()) {
    summary.rotated = false;
    summary.reason = "no private realms to rotate";
    return summary;
  }

  const std::int64_t now = crypto::now_unix();
  for (const std::string& id : plan.selected) {
    RealmKeyEntry& entry = keychain.realms.at(id);
    entry.previous.push_back(
        RealmKeyGeneration{entry.generation, std::move(entry.key), entry.added_at});
    entry.generation += 1;
    const crypto::SymmetricKey key = crypto::random_key();
    entry.key = crypto::encode_secret(key.span());
    entry.added_at = now;
  }

  std::optional<EncryptedKeychain> envelope = TRY(encrypted_keychain(repo.store()));
  // An envelope is rebuilt from the keychain, which must then be the whole one.
  if (envelope) TRY(ensure_whole_keychain(repo));
  const EncryptedKeychain before = envelope ? *envelope : membership_only(keychain.membership);
  const std::optional<device::DeviceIdentity> device = device::load_quiet(repo.store());
  const std::set<RecipientKey> own = own_keys(repo, device);
  const EnvelopeCut cut = TRY(plan_envelope_cut(envelope, own, "rotate"));

  EntryTexts plaintexts;
  for (const auto& [id, entry] : keychain.realms) plaintexts.emplace(id, TRY(entry_bytes(entry)));
  const RotationContext ctx{before,     envelope ? envelope->membership : keychain.membership,
                            manifests,  own,
                            plaintexts, now};
  TRY(regrant_envelope_removed(ctx, keychain, cut, summary));
  TRY(rewrap_rotated_grants(ctx, keychain, plan, cut, summary));

  if (!envelope) {
    TRY(write_keychain(repo, lock, keychain));
  } else {
    EncryptedKeychain next = TRY(encrypt_keychain_for_recipients_with_membership(
        keychain, cut.remaining, envelope->membership));
    TRY(write_json(lock, keychain_path(repo), next));
    remember_written_keychain(repo, keychain);
  }
  // The statement that makes the new generation follows the keychain that holds its key: killed
  // in between, the keychain holds a generation without one, which the creator's next rotation
  // or push signs (a statement whose key was never kept would name a generation nobody can
  // read).
  for (const std::string& id : plan.selected) {
    std::vector<std::string> revoked;
    if (auto realm = ctx.membership.realms.find(id); realm != ctx.membership.realms.end()) {
      for (const auto& [recipient_id, revocation] : realm->second.revoked) {
        revoked.push_back(recipient_id);
      }
    }
    TRY(sign_missing_rotations(repo, lock, manifests.at(id), std::move(revoked)));
  }

  summary.realms.assign(plan.selected.begin(), plan.selected.end());
  summary.rotated = true;
  summary.reason = std::string(kRotateReason);
  return summary;
}

}  // namespace txq::repo
