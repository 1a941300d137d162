#include "repo/realms/membership_signing.h"

#include "core/crypto/base64.h"
#include "core/crypto/keys.h"
#include "core/json/json.h"
#include "crypto/age_wrappers.h"

namespace txq::repo {

namespace crypto = tessal_core::crypto;

namespace sealing = tessal_core::sealing;
using tessal_core::model::Keychain;
using tessal_core::model::KeychainMembership;
using tessal_core::model::RealmGrant;
using tessal_core::model::RealmKeyEntry;
using tessal_core::model::RealmMembership;
using tessal_core::model::RealmRevocation;

namespace {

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

}  // namespace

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
          if (!grant.signature) sealing::sign_realm_grant(*root, realm_id, grant);
        }
        for (auto& [id, revocation] : realm->second.revoked) {
          if (!revocation.signature) sealing::sign_realm_revocation(*root, realm_id, revocation);
        }
      }
    }
    auto realm = membership.realms.find(realm_id);
    if (realm != membership.realms.end())
      realm->second.grant_root = membership_verify_key_text(*root);
  }
  return changed;
}

Status seal_realm_grant(RealmGrant& grant, const std::string& realm_id, const RealmKeyEntry& entry,
                        const std::optional<crypto::SigningKey>& signer) {
  std::optional<crypto::SigningKey> handed;
  grant.grant_key.reset();
  grant.signed_by.reset();
  grant.signature.reset();
  if (signer) handed = sealing::sign_realm_grant(*signer, realm_id, grant);
  const crypto::SecretString bytes = TRY(payload_handing(entry, handed));
  grant.encrypted_key =
      TRY(txq::crypto::age_encrypt_to_recipients(grant.recipient.public_key, bytes.bytes()));
  return {};
}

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
  if (root.empty() && realm.grant_root) root = *realm.grant_root;
  if (root.empty()) return std::nullopt;
  return sealing::check_realm_membership(realm, realm_id, root);
}

}  // namespace txq::repo
