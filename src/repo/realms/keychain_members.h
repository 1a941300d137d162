// Who the keychain's membership names, by key: a recipient is the key it holds (its type and key
// bytes), not the text it was written down as. The same key under another comment, or copied
// without one, is the same recipient, so grants, revocations and the envelope's recipients are
// matched through the key. Ids stay as they are stored.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/model/keychain.h"
#include "crypto/age_wrappers.h"

namespace txq::repo {

// The key of a recipient; a recipient whose text names no key (a revocation's "unknown"
// placeholder) is known by its id alone.
txq::crypto::RecipientKey member_key(const tessal_core::model::KeychainRecipient& recipient);
txq::crypto::RecipientKey member_key(std::string_view public_key_text);

// Every recipient the envelope names, by id: its recipients, then the grants and revocations of
// every realm (the first found of each id wins).
std::map<std::string, tessal_core::model::KeychainRecipient> envelope_members(
    const tessal_core::model::EncryptedKeychain& envelope);

// The ids under which the envelope knows this key (its recipients, grants and revocations).
std::set<std::string> ids_of_key(const tessal_core::model::EncryptedKeychain& envelope,
                                 const txq::crypto::RecipientKey& key);

// The id under which the envelope already knows the key (envelope recipients first, then grants,
// then revocations, realms in id order), so that a new grant to it reuses that id.
std::optional<std::string> known_id_of_key(const tessal_core::model::EncryptedKeychain& envelope,
                                           const txq::crypto::RecipientKey& key);

// Whom one realm's revocations reach: the revoked keys, and every recipient granted or enrolled
// through one of them, directly or along a chain (a device a revoked person's unlock enrolled, a
// browser device granted with their key, an age key they granted themselves).
class RealmRevocations {
 public:
  RealmRevocations(const tessal_core::model::RealmMembership& realm,
                   const tessal_core::model::EncryptedKeychain& envelope);

  bool empty() const { return keys_.empty(); }
  // The recipient is revoked here: its own key is, or the key it was enrolled through.
  bool cover(const tessal_core::model::KeychainRecipient& recipient) const;
  bool cover_key(const txq::crypto::RecipientKey& key) const { return keys_.contains(key); }

 private:
  std::set<txq::crypto::RecipientKey> keys_;
  std::map<std::string, tessal_core::model::KeychainRecipient> members_;
};

}  // namespace txq::repo
