// The keychain's side of signed membership (docs/authority.md): the key each grant and revocation
// is signed with, a grant's payload carrying the key it hands on, and the adoption of a
// membership written before signatures as the realm's history.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto/ed25519.h"
#include "core/errors.h"
#include "core/model/keychain.h"
#include "core/sealing/membership.h"
#include "core_aliases.h"

namespace txq::repo {

// The key that signs what is made with this entry of the realm (the membership root of a whole
// keychain, or the key a grant handed on); none for an entry without one.
std::optional<tessal_core::crypto::SigningKey> realm_signer(
    const tessal_core::model::RealmKeyEntry& entry);

// Gives each realm of a whole keychain that has none a membership root, and signs with it every
// grant and revocation of that realm not signed yet: what a keychain from before signed
// membership holds is the realm's history before its first signed statement. Also writes each
// root's verify key into the membership in the clear. True when `keychain` changed (its envelope
// must then be encrypted again).
bool adopt_signed_membership(tessal_core::model::Keychain& keychain,
                             tessal_core::model::KeychainMembership& membership);

// Signs the new grant with `signer` (left unsigned without one, so that it never stands) and
// wraps the entry for its recipient, carrying the key the grant hands on.
Status seal_realm_grant(tessal_core::model::RealmGrant& grant, const std::string& realm_id,
                        const tessal_core::model::RealmKeyEntry& entry,
                        const std::optional<tessal_core::crypto::SigningKey>& signer);

// Wraps the entry again for a grant that stands, handing it `handed` again.
Status rewrap_realm_grant(tessal_core::model::RealmGrant& grant,
                          const tessal_core::model::RealmKeyEntry& entry,
                          const tessal_core::crypto::SigningKey& handed);

void sign_realm_revocation(tessal_core::model::RealmRevocation& revocation,
                           const std::string& realm_id,
                           const std::optional<tessal_core::crypto::SigningKey>& signer);

// The realm's membership checked against its root: the seed in `whole` when given (a whole
// keychain's entry), else the verify key in the clear. None while the realm has no root (a
// membership from before signatures, read as history).
std::optional<tessal_core::sealing::MembershipCheck> check_membership(
    const tessal_core::model::RealmMembership& realm, const std::string& realm_id,
    const tessal_core::model::RealmKeyEntry* whole);

// ---- The envelope's own recipients ------------------------------------------------------------

// The key that signs the envelope's clear list of recipients (the whole keychain's
// `envelope_key`); none for a keychain from before signed recipients.
std::optional<tessal_core::crypto::SigningKey> envelope_signer(
    const tessal_core::model::Keychain& keychain);

// Gives a whole keychain without one its envelope key; true when it made one.
bool adopt_envelope_key(tessal_core::model::Keychain& keychain);

// Signs every recipient of the envelope over its ciphertext with `key`, replacing what was signed.
void sign_envelope_recipients(tessal_core::model::EncryptedKeychain& envelope,
                              const tessal_core::crypto::SigningKey& key);

// The envelope's recipients split by their signatures: checked against the envelope key inside
// `whole` when given (a writer that opened the whole keychain), else against the verify key in
// the clear. Every recipient counts while there is no key to check against (a keychain from
// before signed recipients, read as history).
struct EnvelopeRecipientsCheck {
  std::map<std::string, tessal_core::model::KeychainRecipient> honoured;  // by id
  std::vector<std::string> unverified;                                    // ids, in order
};
EnvelopeRecipientsCheck check_envelope_recipients(
    const tessal_core::model::EncryptedKeychain& envelope,
    const tessal_core::model::Keychain* whole);

// The envelope as a writer that opened the whole keychain may use it: the recipients nobody of
// the envelope signed taken out (their ids in `unverified`, when given).
tessal_core::model::EncryptedKeychain with_signed_recipients(
    tessal_core::model::EncryptedKeychain envelope, const tessal_core::model::Keychain& whole,
    std::vector<std::string>* unverified = nullptr);

}  // namespace txq::repo
