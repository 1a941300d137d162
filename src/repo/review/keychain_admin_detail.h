// What the keychain's administration (keychain_admin.cc: recipients, realm selection, lock and
// unlock; keychain_grant.cc: grant, revoke and bundle holders; keychain_rotate.cc: rotation) shares
// between its files. Nothing outside those files includes it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/keys.h"
#include "core/errors.h"
#include "core/model/documents.h"
#include "core/model/keychain.h"
#include "core_aliases.h"
#include "crypto/age_wrappers.h"
#include "repo/store/repository.h"

namespace txq::repo::admin_detail {

using tessal_core::model::RealmMembership;
using tessal_core::model::RealmSelection;
using RecipientKey = txq::crypto::RecipientKey;

inline constexpr std::string_view kAllWithRealm = "--all-realms cannot be combined with --realm";
// Serialised realm key entries by realm id: the plaintext of their grants.
using EntryTexts = std::map<std::string, crypto::SecretString>;

fs::path keychain_path(const Repository& repo);

// The realm's entry as the compact JSON a grant wraps.
Result<crypto::SecretString> entry_bytes(const RealmKeyEntry& entry);

// The envelope; code `usage` with `message` for a plaintext keychain.
Result<EncryptedKeychain> require_envelope(const Repository& repo, std::string_view message);

// A plaintext keychain's membership seen as an envelope's, for the lookups by key.
EncryptedKeychain membership_only(const KeychainMembership& membership);

// The realms (by id) whose revocations reach the recipient.
std::vector<std::string> realms_revoking(const EncryptedKeychain& envelope,
                                         const KeychainRecipient& recipient);

// A realm's name where the manifests know it, else its id.
std::string realm_display(const std::map<std::string, RealmManifest>& manifests,
                          const std::string& realm_id);

// The recipient as the envelope already knows its key (the same id and key text), with this
// command's custody and time; the recipient itself when the key is new here.
KeychainRecipient as_known(const EncryptedKeychain& envelope, KeychainRecipient recipient);

// What a revoke reference names: the key it stands for, when one is known, and every id the
// envelope holds that key under.
struct RevokeTarget {
  std::optional<RecipientKey> key;
  std::set<std::string> ids;
  // Every id granted or enrolled through the person, however many steps removed: a device
  // enrolled through an age key the person granted themselves goes with them too.
  std::set<std::string> through;
};

Result<RevokeTarget> revoke_target(std::string_view reference, const EncryptedKeychain& envelope);
bool names(const RevokeTarget& target, const std::string& id, const KeychainRecipient& r);
bool through(const RevokeTarget& target, const KeychainRecipient& r);

// Who needs the new generation delivered: the members who keep the realm but read it away from
// this keychain (their own clone, a browser), the keys this clone holds left out.
std::vector<KeychainRecipient> needs_new_generation(
    const std::map<std::string, KeychainRecipient>& envelope_recipients,
    const RealmMembership& realm, const std::set<RecipientKey>& own);

// The envelope recipients the rotation leaves out (a revocation reaches them), and what the
// others keep: each SSH recipient left out keeps, as a grant, every grantable realm it was not
// revoked from.
struct EnvelopeCut {
  std::map<std::string, KeychainRecipient> remaining;
  std::vector<KeychainRecipient> removed;
};

EnvelopeCut cut_revoked_recipients(const EncryptedKeychain& envelope);

// The envelope the next rotation writes leaves out every recipient a revocation reaches; it must
// keep one this clone opens, or the keychain would be lost here. `command` is refused with the way
// out: lock to a key that stays first, then run it again.
Result<EnvelopeCut> plan_envelope_cut(const std::optional<EncryptedKeychain>& envelope,
                                      const std::set<RecipientKey>& own, std::string_view command);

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
                       const RealmSelection& selection);

// The realms this store's identity created are read by their creator through the key that locks
// the keychain here (see keychain_admin.cc).
void tie_realm_creators(const Repository& repo,
                        const std::map<std::string, RealmManifest>& manifests,
                        const std::map<std::string, KeychainRecipient>& recipients,
                        KeychainMembership& membership);

// The membership a plaintext keychain keeps: the creators' ties name envelope recipients, and an
// unlocked keychain has none; the next lock ties them again.
KeychainMembership without_creator_ties(KeychainMembership membership);

// The recipient through which the realm's creator reads it in this store (see keychain_admin.cc).
std::optional<std::string> creator_recipient(const Repository& repo,
                                             const EncryptedKeychain& envelope,
                                             const RealmManifest& manifest,
                                             const std::string& store_verify_key);

// Writes the changed membership of `envelope`: as it stands, or, when `keychain_changed` (a
// membership root was made), in a new envelope holding `keychain`, to the same recipients.
Status write_membership(const Repository& repo, const StoreLock& lock, const Keychain& keychain,
                        EncryptedKeychain& envelope, bool keychain_changed);

// The person whose lock this is, among the SSH recipients it names.
std::optional<std::string> lock_holder(const Repository& repo,
                                       const std::map<std::string, KeychainRecipient>& recipients);

}  // namespace txq::repo::admin_detail
