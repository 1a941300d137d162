/*
 * Signs and checks two lists that stand outside the encrypted keychain: the grants and revocations
 * of each realm, and the envelope's recipients. Both halves work alike: a seed kept as text inside
 * the keychain is decoded into a signing key, an adopt function makes a fresh one where none
 * decodes, and the checks turn to that inner key before any verify key in the clear. Adoption
 * changes the keychain in memory only, so the caller has to act on the returned bool. Recipient
 * signatures cover the envelope's ciphertext, so they have to be made after the ciphertext is
 * final.
 */
#include "repo/realms/membership_signing.h"

#include <sstream>

#include "core/crypto/base64.h"
#include "core/crypto/blake3.h"
#include "core/crypto/keys.h"
#include "core/crypto/seal.h"
#include "core/json/json.h"
#include "crypto/age_wrappers.h"

namespace txq::repo {

namespace crypto = tessal_core::crypto;

namespace sealing = tessal_core::sealing;
using tessal_core::model::EncryptedKeychain;
using tessal_core::model::Keychain;
using tessal_core::model::KeychainMembership;
using tessal_core::model::KeychainRecipient;
using tessal_core::model::RealmGrant;
using tessal_core::model::RealmKeyEntry;
using tessal_core::model::RealmMembership;
using tessal_core::model::RealmRevocation;

namespace {

// Works on a copy whose own grant key is removed first, so the payload holds a signing key only
// when the caller passes one as `handed`. Without the reset, a grant made with no signer would
// carry the giver's key to the recipient.
Result<crypto::SecretString> payload_handing(const RealmKeyEntry& entry,
                                             const std::optional<crypto::SigningKey>& handed) {
  RealmKeyEntry copy = entry;
  copy.grant_key.reset();
  if (handed) copy.grant_key = crypto::encode_secret(crypto::ByteView(handed->seed().data(), 32));
  return crypto::SecretString(TRY(tessal_core::json::to_compact(copy)));
}

std::string membership_verify_key_text(const crypto::SigningKey& key) {
  return crypto::encode(key.verifying_key().bytes());
}

// Leads the signed bytes, so that a signature the same key made over something else does not pass
// for one of these. Changing the text makes every stored recipient signature stop verifying.
constexpr std::string_view kEnvelopeRecipientTag = "tessal-keychain-recipient-v1";

// What an envelope recipient's signature covers: the recipient, the ciphertext it was encrypted
// for (so that an entry signed for an older envelope does not verify in a newer one) and the
// signer.
std::string envelope_recipient_payload(const KeychainRecipient& r, std::string_view ciphertext,
                                       std::string_view signed_by) {
  // The custody class is signed as the text its stream operator prints, so a change of that text
  // breaks signatures already made.
  std::ostringstream custody;
  custody << r.custody;
  std::string out(kEnvelopeRecipientTag);
  // The order of the parts is part of the signed format. Each part follows a NUL, which keeps
  // neighbours apart: id "ab" with kind "c" gives other bytes than id "a" with kind "bc". A
  // missing `enrolled_through` signs the same as an empty one.
  for (const std::string& part :
       {crypto::blake3_hex(crypto::ByteView(ciphertext)), r.id, r.kind, r.public_key, custody.str(),
        r.enrolled_through.value_or(""), std::to_string(r.added_at), std::string(signed_by)}) {
    out.push_back('\0');
    out += part;
  }
  return out;
}

}  // namespace

// A seed that does not decode gives none, just like a missing one, so `adopt_signed_membership`
// puts a fresh key in its place.
std::optional<crypto::SigningKey> realm_signer(const RealmKeyEntry& entry) {
  if (!entry.grant_key) return std::nullopt;
  Result<crypto::SecretArray<32>> seed = crypto::signing_seed_from_b64(entry.grant_key->view());
  if (!seed.ok()) return std::nullopt;
  return crypto::SigningKey::from_seed(*seed);
}

bool adopt_signed_membership(Keychain& keychain, KeychainMembership& membership) {
  bool changed = false;
  for (auto& [realm_id, entry] : keychain.realms) {
    std::optional<crypto::SigningKey> root = realm_signer(entry);
    if (!root) {
      const crypto::SigningKey fresh = crypto::new_signing_key();
      entry.grant_key = crypto::encode_secret(crypto::ByteView(fresh.seed().data(), 32));
      root = fresh;
      changed = true;
      // The history before the first signed statement: what stands unsigned now is signed once.
      auto realm = membership.realms.find(realm_id);
      if (realm != membership.realms.end()) {
        for (auto& [id, grant] : realm->second.granted) {
          // The key that signing returns is not used here, since no payload is wrapped again:
          // these grants get a signature and nothing new to hand on.
          if (!grant.signature) sealing::sign_realm_grant(*root, realm_id, grant);
        }
        for (auto& [id, revocation] : realm->second.revoked) {
          if (!revocation.signature) sealing::sign_realm_revocation(*root, realm_id, revocation);
        }
      }
    }
    // Runs for realms that already had a root too, which brings the clear verify key into line
    // with the seed inside. It leaves `changed` alone, because that speaks of the keychain and not
    // of the membership.
    auto realm = membership.realms.find(realm_id);
    if (realm != membership.realms.end())
      realm->second.grant_root = membership_verify_key_text(*root);
  }
  return changed;
}

Status seal_realm_grant(RealmGrant& grant, const std::string& realm_id, const RealmKeyEntry& entry,
                        const std::optional<crypto::SigningKey>& signer) {
  std::optional<crypto::SigningKey> handed;
  // Cleared before anything else, so that a grant sealed without a signer ends up unsigned even if
  // it came in with an older signature.
  grant.grant_key.reset();
  grant.signed_by.reset();
  grant.signature.reset();
  // Signing comes before wrapping because it returns the key that the payload has to carry. If a
  // later step fails, the grant is already signed while `encrypted_key` still has its former
  // value, so the caller must not use it.
  if (signer) handed = sealing::sign_realm_grant(*signer, realm_id, grant);
  const crypto::SecretString bytes = TRY(payload_handing(entry, handed));
  grant.encrypted_key =
      TRY(txq::crypto::age_encrypt_to_recipients(grant.recipient.public_key, bytes.bytes()));
  return {};
}

// Replaces `encrypted_key` alone and leaves the signature fields as they are, unlike
// `seal_realm_grant`. `handed` is not compared with the grant here, so passing the right key is up
// to the caller.
Status rewrap_realm_grant(RealmGrant& grant, const RealmKeyEntry& entry,
                          const crypto::SigningKey& handed) {
  const crypto::SecretString bytes = TRY(payload_handing(entry, handed));
  grant.encrypted_key =
      TRY(txq::crypto::age_encrypt_to_recipients(grant.recipient.public_key, bytes.bytes()));
  return {};
}

void sign_realm_revocation(RealmRevocation& revocation, const std::string& realm_id,
                           const std::optional<crypto::SigningKey>& signer) {
  revocation.signed_by.reset();
  revocation.signature.reset();
  if (signer) sealing::sign_realm_revocation(*signer, realm_id, revocation);
}

std::optional<sealing::MembershipCheck> check_membership(const RealmMembership& realm,
                                                         const std::string& realm_id,
                                                         const RealmKeyEntry* whole) {
  std::string root;
  if (whole != nullptr) {
    if (std::optional<crypto::SigningKey> key = realm_signer(*whole))
      root = membership_verify_key_text(*key);
  }
  // Also reached when `whole` is given but its entry has no key that decodes.
  if (root.empty() && realm.grant_root) root = *realm.grant_root;
  if (root.empty()) return std::nullopt;
  return sealing::check_realm_membership(realm, realm_id, root);
}

}  // namespace txq::repo

namespace txq::repo {

std::optional<crypto::SigningKey> envelope_signer(const Keychain& keychain) {
  if (!keychain.envelope_key) return std::nullopt;
  Result<crypto::SecretArray<32>> seed =
      crypto::signing_seed_from_b64(keychain.envelope_key->view());
  if (!seed.ok()) return std::nullopt;
  return crypto::SigningKey::from_seed(*seed);
}

// A seed that does not decode counts as none and is replaced. The new key has to be in the
// keychain before `sign_envelope_recipients` can use it, and it lasts only once the caller
// encrypts the keychain again.
bool adopt_envelope_key(Keychain& keychain) {
  if (envelope_signer(keychain)) return false;
  const crypto::SigningKey fresh = crypto::new_signing_key();
  keychain.envelope_key = crypto::encode_secret(crypto::ByteView(fresh.seed().data(), 32));
  return true;
}

void sign_envelope_recipients(EncryptedKeychain& envelope, const crypto::SigningKey& key) {
  const std::string signed_by = membership_verify_key_text(key);
  envelope.recipients_signed_by = signed_by;
  // `emplace` keeps an entry that is already there, so without this the old signatures would
  // survive a new signing, as would those of recipients no longer listed.
  envelope.recipient_signatures.clear();
  for (const auto& [id, recipient] : envelope.recipients) {
    envelope.recipient_signatures.emplace(
        id,
        crypto::sign(key, envelope_recipient_payload(recipient, envelope.ciphertext, signed_by)));
  }
}

EnvelopeRecipientsCheck check_envelope_recipients(const EncryptedKeychain& envelope,
                                                  const Keychain* whole) {
  EnvelopeRecipientsCheck check;
  std::string signed_by;
  // With the keychain open, only its own key decides: `recipients_signed_by` is not consulted, not
  // even when the keychain has no key, in which case every recipient counts.
  if (whole != nullptr) {
    if (std::optional<crypto::SigningKey> key = envelope_signer(*whole)) {
      signed_by = membership_verify_key_text(*key);
    }
  } else if (envelope.recipients_signed_by) {
    signed_by = *envelope.recipients_signed_by;
  }
  if (signed_by.empty()) {
    check.honoured = envelope.recipients;
    return check;
  }
  // A text that is no valid key does not fail the call; it makes every recipient unverified
  // through `key.ok()` below.
  Result<crypto::VerifyingKey> key = crypto::verifying_key_from_b64(signed_by);
  for (const auto& [id, recipient] : envelope.recipients) {
    auto signature = envelope.recipient_signatures.find(id);
    // The signature covers `recipient.id` and not the map key, so the two are compared here.
    // Otherwise an entry copied together with its signature to another id would verify there.
    const bool ok =
        key.ok() && recipient.id == id && signature != envelope.recipient_signatures.end() &&
        crypto::verify(*key, envelope_recipient_payload(recipient, envelope.ciphertext, signed_by),
                       signature->second)
            .ok();
    if (ok) {
      check.honoured.emplace(id, recipient);
    } else {
      check.unverified.push_back(id);
    }
  }
  return check;
}

EncryptedKeychain with_signed_recipients(EncryptedKeychain envelope, const Keychain& whole,
                                         std::vector<std::string>* unverified) {
  EnvelopeRecipientsCheck check = check_envelope_recipients(envelope, &whole);
  // Only the recipients are thinned out. The ciphertext and the signatures stay as they were, so
  // those that remain still verify in the returned envelope.
  envelope.recipients = std::move(check.honoured);
  if (unverified != nullptr) *unverified = std::move(check.unverified);
  return envelope;
}

}  // namespace txq::repo
