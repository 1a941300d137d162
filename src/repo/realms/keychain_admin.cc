// Keychain lock, unlock, grant, revoke and rotation. All changes are built in memory and written
// with one atomic replacement of `keychain.json` at the end, under the store lock.
#include "repo/realms/keychain_admin.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "core/crypto/base64.h"
#include "core/crypto/clock.h"
#include "core/crypto/keys.h"
#include "core/json/json.h"
#include "core/json/text.h"
#include "core_aliases.h"
#include "crypto/age_recipients.h"
#include "crypto/age_wrappers.h"
#include "platform/fd.h"
#include "repo/realms/device.h"
#include "repo/realms/device_enroll.h"
#include "repo/realms/keychain.h"
#include "repo/realms/realms.h"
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

// Wipes the keys of a keychain copy when it goes out of scope.
struct KeychainWipe {
  // This is a reference to the caller's keychain, so the guard must be declared after it.
  // Destruction then runs in reverse order and the wipe sees a live object, on early error returns
  // from TRY as well as on success.
  Keychain& keychain;
  ~KeychainWipe() { wipe_keys(keychain); }
};

// Wipes a text that held key material when it goes out of scope.
struct TextWipe {
  std::string& text;
  ~TextWipe() { platform::wipe(text); }
};

fs::path keychain_path(const Repository& repo) { return repo.store() / kKeychainFileName; }

// Puts a copy into the memo shared by the handle family, under the memo's mutex. The copy matters:
// callers wipe their own keychain on return, and the memo must keep usable keys. Call it only
// after the file has been written, so that a failed write leaves the memo matching the disk.
void replace_memo(const Repository& repo, const Keychain& keychain) {
  KeychainMemo& memo = *repo.memos().keychain;
  std::lock_guard guard(memo.mutex);
  memo.value = keychain;
  // The caller vouches for this. Unlocking decrypts the envelope itself, while locking and
  // rotation call ensure_whole_keychain before they replace an envelope. Setting it for a keychain
  // assembled from grants would let a later rewrite drop the realms it lacks.
  memo.whole = true;
}

// The custody checks live above this layer; without them no key may leave.
Status custody_everywhere(const Repository& repo, const std::set<std::string>& realm_ids,
                          CustodyClass custody, std::string_view operation) {
  // An uninstalled gate is a refusal with code `Policy`, not a pass, so a program that never
  // installs one cannot lock or grant at all.
  CustodyGate gate = installed_custody_gate();
  if (!gate.everywhere) {
    return Error(
        ErrorCode::Policy,
        std::string(operation) + " refused: custody rules cannot be checked in this program");
  }
  return gate.everywhere(repo, realm_ids, custody, operation);
}

// The realm's entry as the compact JSON a grant wraps.
Result<std::string> entry_bytes(const RealmKeyEntry& entry) {
  // The text contains the realm's key, so whoever calls this must wipe it: granting does so
  // through PlaintextsWipe, rotation through TextWipe.
  return tessal_core::json::to_compact(entry);
}

// A plaintext keychain becomes an error carrying the caller's message, while a failure to read or
// parse the file is passed on unchanged. Each call reads the file again and returns a separate
// copy that the caller may edit.
Result<EncryptedKeychain> require_envelope(const Repository& repo, std::string_view message) {
  std::optional<EncryptedKeychain> envelope = TRY(encrypted_keychain(repo.store()));
  if (!envelope) return Error(std::string(message));
  return std::move(envelope).value();
}

}  // namespace

// ---- Recipients --------------------------------------------------------------------------------

Result<std::vector<KeychainRecipient>> bundle_recipients(const std::vector<std::string>& files,
                                                         CustodyClass custody) {
  // The clock is read once, so that recipients added by one command share the same `added_at`.
  const std::int64_t now = crypto::now_unix();
  std::map<std::string, KeychainRecipient> by_id;
  for (const std::string& file : files) {
    std::string line = TRY(txq::crypto::read_ssh_recipient(file));
    KeychainRecipient recipient;
    // The id is derived from the key line, not the file name, so two files with the same line give
    // one recipient. Three files of which two match yield two recipients, the later file replacing
    // the earlier one.
    recipient.id = tessal_core::model::ssh_recipient_id(line);
    recipient.kind = "ssh";
    recipient.public_key = std::move(line);
    recipient.added_at = now;
    recipient.custody = custody;
    by_id.insert_or_assign(recipient.id, std::move(recipient));
  }
  std::vector<KeychainRecipient> out;
  out.reserve(by_id.size());
  // Moving out of the map gives the recipients in id order, whatever order the files were named
  // in.
  for (auto& [id, recipient] : by_id) out.push_back(std::move(recipient));
  return out;
}

// Works like bundle_recipients, but takes the public keys as text instead of reading files. One
// malformed key fails the whole call, so no partial list is returned.
Result<std::vector<KeychainRecipient>> device_recipients(const std::vector<std::string>& texts,
                                                         CustodyClass custody) {
  const std::int64_t now = crypto::now_unix();
  std::map<std::string, KeychainRecipient> by_id;
  for (const std::string& text : texts) {
    // Trimming comes before both the parse and the id, so the same key with and without
    // surrounding white space maps to one recipient.
    const std::string trimmed(tessal_core::json::trim_white_space(text));
    // The parsed value serves only as a check; the trimmed text is what gets stored and later
    // encrypted to. Checking here reports a bad key as a usage error before any grant is built.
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

// Turns what the user typed into a recipient id, trying the cheapest certainty first: an existing
// path, then the envelope's recipients, then each realm's grants and revocations, and last the
// bare shape of an SSH id. Nothing is changed here.
Result<std::string> resolve_recipient_ref(std::string_view reference,
                                          const EncryptedKeychain& envelope) {
  const std::string ref(reference);
  struct stat st;
  // A path wins over an id: if a file has the same name as a recipient id, the file is read and
  // the id of the key inside it is returned.
  if (!ref.empty() && ::stat(ref.c_str(), &st) == 0) {
    std::string line = TRY(txq::crypto::read_ssh_recipient(ref));
    return tessal_core::model::ssh_recipient_id(line);
  }
  if (envelope.recipients.contains(ref)) return ref;
  // A grantee need not be among the envelope's recipients, so the memberships are searched too.
  // Revoked ids count as known, which lets a revocation be repeated, for instance with a new
  // reason.
  for (const auto& [realm_id, membership] : envelope.membership.realms) {
    if (membership.granted.contains(ref) || membership.revoked.contains(ref)) return ref;
  }
  // An SSH id that appears nowhere is still accepted, so a recipient can be revoked before it was
  // ever granted; revoke_keychain_recipients then records a placeholder for it. Other unknown
  // references, device ids included, end in NotFound.
  if (ref.starts_with("ssh-")) return ref;
  return Error(ErrorCode::NotFound, "unknown recipient " + ref);
}

// ---- Realm selection ---------------------------------------------------------------------------

Result<RealmSelection> select_grant_realms(const Repository& repo,
                                           const std::vector<std::string>& realms, bool all_realms,
                                           const Keychain& keychain) {
  const std::map<std::string, RealmManifest> manifests = TRY(realms_by_id(repo));
  RealmSelection selection;
  // With `all_realms` an unsuitable realm is passed over, whereas a realm named explicitly is an
  // error in the loop below. The selection can therefore come back empty here, and callers must
  // check for that.
  if (all_realms) {
    for (const auto& [id, entry] : keychain.realms) {
      auto manifest = manifests.find(id);
      // A key whose realm has no manifest in this store cannot be classified as local or not, so
      // it is left out.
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
    // The manifest may exist while this clone holds no key for the realm, for example when the
    // keychain was assembled from grants. Callers rely on this check: granting looks entries up
    // with `at`.
    if (!keychain.realms.contains(realm.id)) {
      return Error("missing keychain entry for realm " + realm.name);
    }
    // The set collapses a realm named twice, say once by name and once by id, into a single
    // selection.
    selection.realm_ids.insert(realm.id);
  }
  return selection;
}

// ---- Unlock and lock ---------------------------------------------------------------------------

Result<KeychainUnlockSummary> unlock_keychain(const Repository& repo) {
  // Taken before the envelope is read and held until return, so no other holder of the store lock
  // can replace the file between the read and the write. write_json and write_keychain take the
  // lock as an argument.
  StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  std::optional<EncryptedKeychain> envelope = TRY(encrypted_keychain(repo.store()));
  if (!envelope) return Error(ErrorCode::Usage, "keychain is already plaintext");
  Keychain keychain = TRY(decrypt_keychain(repo.store(), *envelope));
  KeychainWipe wipe{keychain};
  // Membership sits in the clear beside the ciphertext, so it has to be carried over by hand.
  // Without this line the plaintext file would lose the grants and revocations that the next lock
  // is meant to restore.
  keychain.membership = envelope->membership;
  TRY(write_json(lock, keychain_path(repo), keychain));
  replace_memo(repo, keychain);

  KeychainUnlockSummary summary;
  summary.realms = keychain.realms.size();
  // The plaintext file has no list of envelope recipients, so all of them are dropped; the next
  // lock has to be given its recipients again.
  summary.recipients_removed = envelope->recipients.size();
  summary.membership_preserved = !envelope->membership.realms.empty();
  summary.note = std::string(kUnlockNote);
  return summary;
}

// Seals the keychain to the given SSH files and, when allowed, to this clone's device. It accepts
// a plaintext keychain or an existing envelope. In the second case the recipient list is built
// afresh and the old list is not merged in, while the membership carries over.
Result<KeychainLockSummary> lock_keychain_with_custody(const Repository& repo,
                                                       const std::vector<std::string>& files,
                                                       CustodyClass custody) {
  StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  if (files.empty()) return Error(ErrorCode::Usage, "keychain lock needs at least one --recipient");

  Keychain keychain = TRY(txq::repo::keychain(repo));
  KeychainWipe wipe{keychain};
  // Membership is taken out of the keychain so that it goes into the envelope only once, in the
  // clear. For a plaintext keychain this is the copy that survives; for an envelope the old
  // envelope's membership replaces it below.
  KeychainMembership membership = std::exchange(keychain.membership, {});
  // Locking an envelope again: its grants and revocations stay, and the keychain sealed into
  // the new envelope must be the whole one, or the realms no grant covers would be lost.
  if (std::optional<EncryptedKeychain> old = TRY(encrypted_keychain(repo.store()))) {
    // This has to follow the keychain() call above, because the answer describes how that unlock
    // got its keys.
    TRY(ensure_whole_keychain(repo));
    membership = std::move(old->membership);
  }

  std::map<std::string, KeychainRecipient> recipients;
  for (KeychainRecipient& r : TRY(bundle_recipients(files, custody))) {
    recipients.insert_or_assign(r.id, std::move(r));
  }
  std::set<std::string> realm_ids;
  // Every realm is put to the custody check, since an envelope recipient can open the whole
  // keychain and not just selected realms.
  for (const auto& [id, entry] : keychain.realms) realm_ids.insert(id);
  TRY(custody_everywhere(repo, realm_ids, custody, "keychain lock"));

  bool device_included = false;
  // The device is an optional extra recipient. If enrolment is disabled, its identity cannot be
  // loaded or created, or custody refuses its class, the lock still goes ahead with the SSH
  // recipients and `device_included` stays false.
  if (!device::enrollment_disabled(repo.store())) {
    std::optional<device::DeviceIdentity> device;
    if (device::exists(repo.store())) {
      device = device::load_quiet(repo.store());
    } else if (Result<device::DeviceIdentity> created = device::create(repo.store());
               created.ok()) {
      device = std::move(created).value();
    }
    // The device is checked under its own custody class, because the check above covered only the
    // class given for the SSH files. A refusal here leaves the device out instead of failing the
    // command.
    if (device &&
        custody_everywhere(repo, realm_ids, device->custody_class, "keychain lock").ok()) {
      KeychainRecipient recipient;
      recipient.id = device->recipient_id;
      recipient.kind = "device";
      recipient.public_key = device->public_key;
      recipient.added_at = crypto::now_unix();
      recipient.custody = device->custody_class;
      recipients.insert_or_assign(recipient.id, std::move(recipient));
      device_included = true;
    }
  }

  EncryptedKeychain envelope =
      TRY(encrypt_keychain_for_recipients_with_membership(keychain, recipients, membership));
  TRY(write_json(lock, keychain_path(repo), envelope));
  replace_memo(repo, keychain);
  // The recipient count is taken from the finished envelope, after duplicates have collapsed. Two
  // different SSH keys plus the device give 3; two files with the same key line plus the device
  // give 2.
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
  // The result is discarded: this call only refuses a plaintext keychain before the unlock, which
  // may ask for a passphrase. The copy that is edited is read after the unlock.
  TRY(require_envelope(repo, kPlain));
  Keychain keychain = TRY(txq::repo::keychain(repo));
  KeychainWipe wipe{keychain};
  EncryptedKeychain envelope = TRY(require_envelope(repo, kPlain));

  RealmSelection selection = TRY(select_grant_realms(repo, realms, all_realms, keychain));
  if (selection.realm_ids.empty()) return Error("keychain grant selected no grantable realms");

  std::vector<KeychainRecipient> recipients = TRY(bundle_recipients(recipient_files, custody));
  for (KeychainRecipient& r : TRY(device_recipients(device_pubkeys, custody))) {
    recipients.push_back(std::move(r));
  }
  // Checked before any entry is serialised or encrypted, so a refusal produces neither a
  // ciphertext nor an export.
  TRY(custody_everywhere(repo, selection.realm_ids, custody, "keychain grant"));

  // Each realm's entry is serialised once, then wrapped for every recipient.
  std::map<std::string, std::string> plaintexts;
  // Declared after the map, so it runs while the map still exists, and it also covers an
  // encryption error halfway through the loops below.
  struct PlaintextsWipe {
    std::map<std::string, std::string>& m;
    ~PlaintextsWipe() {
      for (auto& [id, text] : m) platform::wipe(text);
    }
  } plaintexts_wipe{plaintexts};
  for (const std::string& realm_id : selection.realm_ids) {
    plaintexts.emplace(realm_id, TRY(entry_bytes(keychain.realms.at(realm_id))));
  }

  KeychainGrantSummary summary;
  const std::int64_t now = crypto::now_unix();
  // Makes one ciphertext for each pair of recipient and realm. Two recipients and three realms
  // give six; if one pair was already granted, `grants_added` is 5, while an export still lists
  // all six.
  for (const KeychainRecipient& recipient : recipients) {
    for (const std::string& realm_id : selection.realm_ids) {
      std::string ciphertext = TRY(txq::crypto::age_encrypt_to_recipients(
          recipient.public_key, crypto::ByteView(plaintexts.at(realm_id))));
      if (export_grants) summary.exports.push_back(GrantExport{realm_id, recipient.id, ciphertext});
      RealmMembership& membership = envelope.membership.realms[realm_id];
      const bool existed = membership.granted.contains(recipient.id);
      // Granting again replaces the old ciphertext and time, so a grantee receives the realm's
      // entry as it stands now.
      membership.granted.insert_or_assign(recipient.id,
                                          RealmGrant{recipient, std::move(ciphertext), now});
      // Keeps an id in either `granted` or `revoked` of a realm, not both. Granting therefore
      // lifts an earlier revocation, the mirror of what revoking does.
      membership.revoked.erase(recipient.id);
      if (!existed) ++summary.grants_added;
    }
  }
  // A device grantee needs the format that knows device recipients.
  envelope.format =
      std::max(envelope.format, tessal_core::model::encrypted_keychain_format(
                                    Keychain{}, envelope.recipients, envelope.membership));
  // Only the membership and possibly the format change; the envelope's ciphertext is written back
  // as it was read. That is why neither ensure_whole_keychain nor a memo update is needed here.
  // The maximum above means a grant never lowers the format.
  TRY(write_json(lock, keychain_path(repo), envelope));

  summary.realms.assign(selection.realm_ids.begin(), selection.realm_ids.end());
  summary.recipients = std::move(recipients);
  return summary;
}

// Moves each recipient from `granted` to `revoked` in the selected realms, or records a revocation
// where no grant existed. Realm keys stay the same; replacing them is the work of
// rotate_keychain_realms.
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
  // Unlocked only so that select_grant_realms can tell which realms have an entry; no key is used
  // for the revocation itself.
  Keychain keychain = TRY(txq::repo::keychain(repo));
  KeychainWipe wipe{keychain};
  EncryptedKeychain envelope =
      TRY(require_envelope(repo, "keychain revoke requires an encrypted keychain"));
  RealmSelection selection = TRY(select_grant_realms(repo, realms, all_realms, keychain));
  if (selection.realm_ids.empty()) return Error("keychain revoke selected no grantable realms");

  // All references are resolved before the first change, so one unknown recipient fails the
  // command with the file untouched.
  std::vector<std::string> ids;
  for (const std::string& reference : recipient_refs) {
    ids.push_back(TRY(resolve_recipient_ref(reference, envelope)));
  }

  KeychainRevokeSummary summary;
  const std::int64_t now = crypto::now_unix();
  for (const std::string& id : ids) {
    for (const std::string& realm_id : selection.realm_ids) {
      RealmMembership& membership = envelope.membership.realms[realm_id];
      std::optional<KeychainRecipient> recipient;
      // Looks for the best description of the recipient: its grant, then an earlier revocation,
      // then the envelope's list. The grant's copy is moved out before the erase destroys it, and
      // the grant's ciphertext goes with the erased record.
      if (auto grant = membership.granted.find(id); grant != membership.granted.end()) {
        recipient = std::move(grant->second.recipient);
        membership.granted.erase(grant);
      } else if (auto old = membership.revoked.find(id); old != membership.revoked.end()) {
        recipient = old->second.recipient;
      } else if (auto in_envelope = envelope.recipients.find(id);
                 in_envelope != envelope.recipients.end()) {
        recipient = in_envelope->second;
      }
      if (!recipient) {
        // Reached for an SSH id found nowhere, which resolve_recipient_ref lets through. The
        // record keeps the id with an empty public key, enough to match it later.
        recipient = KeychainRecipient{id, "unknown", "", now, CustodyClass::Unknown};
      }
      const bool existed = membership.revoked.contains(id);
      // Revoking again overwrites the time and the reason, even with no reason, but is not
      // counted. An id given twice is therefore counted once per realm.
      membership.revoked.insert_or_assign(id, RealmRevocation{std::move(*recipient), now, reason});
      if (!existed) ++summary.revocations_added;
    }
  }
  TRY(write_json(lock, keychain_path(repo), envelope));

  summary.realms.assign(selection.realm_ids.begin(), selection.realm_ids.end());
  summary.recipients = std::move(ids);
  summary.forward_only = true;
  summary.note = std::string(kRevokeNote);
  return summary;
}

// ---- Rotation ----------------------------------------------------------------------------------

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
  KeychainWipe wipe{keychain};
  const std::map<std::string, RealmManifest> manifests = TRY(realms_by_id(repo));

  KeychainRotateSummary summary;
  std::set<std::string> selected;
  if (all_realms) {
    for (const auto& [id, entry] : keychain.realms) {
      auto manifest = manifests.find(id);
      if (manifest == manifests.end()) continue;
      // Only private realms are rotated. With `all_realms` the others are reported as skipped,
      // while naming one explicitly is refused in the branch below.
      if (manifest->second.kind == RealmKind::Private) {
        selected.insert(id);
      } else {
        summary.skipped.push_back(manifest->second.name);
      }
    }
  } else {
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
      selected.insert(realm.id);
    }
  }
  // Only `all_realms` can get here, since each explicitly named realm is either selected or ends
  // the call with an error. It is a success with `rotated` false, and nothing is written.
  if (selected.empty()) {
    summary.rotated = false;
    summary.reason = "no private realms to rotate";
    return summary;
  }

  const std::int64_t now = crypto::now_unix();
  // Works on a local copy of the keychain, so an error further down leaves both the file and the
  // memo on the old generations.
  for (const std::string& id : selected) {
    RealmKeyEntry& entry = keychain.realms.at(id);
    // The current key must be saved before it is wiped, or records sealed under it could no longer
    // be opened. An entry at generation 0 with key A becomes generation 1 with a fresh key, and A
    // joins `previous` as generation 0. Appending keeps that list ascending.
    entry.previous.push_back(RealmKeyGeneration{entry.generation, entry.key, entry.added_at});
    entry.generation += 1;
    platform::wipe(entry.key);
    const crypto::SymmetricKey key = crypto::random_key();
    entry.key = crypto::encode(key.span());
    entry.added_at = now;
  }

  std::optional<EncryptedKeychain> envelope = TRY(encrypted_keychain(repo.store()));
  // An envelope is rebuilt from the keychain, which must then be the whole one.
  if (envelope) TRY(ensure_whole_keychain(repo));
  // A reference to whichever membership will be written: the envelope's, or the one inside a
  // plaintext keychain. The loop below edits it in place.
  KeychainMembership& membership = envelope ? envelope->membership : keychain.membership;

  for (const std::string& id : selected) {
    const RealmKeyEntry& entry = keychain.realms.at(id);
    std::string bytes = TRY(entry_bytes(entry));
    TextWipe bytes_wipe{bytes};
    // Creates an empty membership for a realm that has none yet, so the rotation time is recorded
    // even without grants.
    RealmMembership& realm = membership.realms[id];
    // Each existing grant wraps the entry as it was before the rotation. Wrapping the new entry
    // again lets grantees follow to the new generation without a new grant command; the grant's
    // own time is left alone.
    for (auto& [recipient_id, grant] : realm.granted) {
      grant.encrypted_key = TRY(txq::crypto::age_encrypt_to_recipients(grant.recipient.public_key,
                                                                       crypto::ByteView(bytes)));
    }
    realm.rotated_at = now;
    summary.rotations.push_back(RealmRotationView{id, entry.realm_name, entry.generation,
                                                  realm.granted.size(), realm.revoked.size()});
  }

  // write_keychain also refreshes the memo, and for a plaintext keychain it stores the membership
  // edited above. It is not used for an envelope because it would take the membership from the
  // envelope on disk and lose the grants just wrapped again.
  if (!envelope) {
    TRY(write_keychain(repo, lock, keychain));
  } else {
    EncryptedKeychain next = TRY(encrypt_keychain_for_recipients_with_membership(
        keychain, envelope->recipients, envelope->membership));
    TRY(write_json(lock, keychain_path(repo), next));
    replace_memo(repo, keychain);
  }

  summary.realms.assign(selected.begin(), selected.end());
  summary.rotated = true;
  summary.reason = std::string(kRotateReason);
  return summary;
}

}  // namespace txq::repo
