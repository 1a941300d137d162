/*
 * Builds, signs and checks the grants and revocations of a realm. Each statement is flattened into
 * one tagged byte string that both signing and verifying rebuild, so the two sides must produce
 * identical bytes. Signing a grant also derives a fresh key for the grantee, whose holder can sign
 * further statements. Checking first tests each signature alone, then spreads trust outward from
 * the root key until a pass adds nothing. The same outward walk, starting from the root's private
 * key, derives the handed keys again.
 */
#include "core/sealing/membership.h"

#include <sstream>

#include "core/crypto/base64.h"
#include "core/crypto/blake3.h"
#include "core/crypto/keys.h"
#include "core/crypto/seal.h"

namespace tessal_core::sealing {

using crypto::Blake3Digest;
using crypto::Blake3Hasher;
using crypto::ByteView;
using crypto::encode;
using crypto::SecretArray;
using crypto::secure_wipe;
using crypto::sign;
using crypto::SigningKey;
using crypto::verify;
using crypto::verifying_key_from_b64;
using crypto::VerifyingKey;

namespace {

// Each purpose has its own tag at the front of its bytes, so a signature over a grant does not
// verify as one over a revocation. Changing a tag changes derived keys or breaks signatures
// already stored.
constexpr std::string_view kGrantKeyTag = "tessal-realm-grant-key-v1";
constexpr std::string_view kGrantTag = "tessal-realm-grant-v1";
constexpr std::string_view kRevocationTag = "tessal-realm-revocation-v1";

void put_part(std::string& out, std::string_view part) {
  out.push_back('\0');
  out += part;
}

// The custody text comes from its stream operator and becomes part of the signed bytes, so
// changing what that operator prints invalidates existing signatures.
void put_recipient(std::string& out, const model::KeychainRecipient& r) {
  std::ostringstream custody;
  custody << r.custody;
  for (std::string_view part :
       {std::string_view(r.id), std::string_view(r.kind), std::string_view(r.public_key)}) {
    put_part(out, part);
  }
  put_part(out, custody.str());
  put_part(out, r.enrolled_through.value_or(""));
}

// The signature field is left out because it is computed over this string. The field order is part
// of the format.
std::string grant_payload(const model::RealmGrant& g, std::string_view realm_id) {
  std::string out(kGrantTag);
  put_part(out, realm_id);
  put_recipient(out, g.recipient);
  put_part(out, std::to_string(g.granted_at));
  put_part(out, g.grant_key.value_or(""));
  put_part(out, g.signed_by.value_or(""));
  return out;
}

std::string revocation_payload(const model::RealmRevocation& r, std::string_view realm_id) {
  std::string out(kRevocationTag);
  put_part(out, realm_id);
  put_recipient(out, r.recipient);
  put_part(out, std::to_string(r.revoked_at));
  // A reason and no reason sign differently: "r" and the text, or "-".
  put_part(out, r.reason ? "r" + *r.reason : std::string("-"));
  put_part(out, r.signed_by.value_or(""));
  return out;
}

// Success shows only that the holder of `signed_by` signed the payload; whether that key has any
// authority is settled in check_realm_membership.
Status verify_membership_signature(const std::optional<std::string>& signed_by,
                                   const std::optional<std::string>& signature,
                                   const std::string& payload) {
  if (!signed_by || !signature) return Error("it is not signed");
  VerifyingKey key = TRY(verifying_key_from_b64(*signed_by));
  return verify(key, payload, *signature);
}

}  // namespace

// Deterministic: the same maker, realm, recipient and time give the same key, which is what lets
// standing_grant_keys derive it again. The time is hashed as decimal text, so 1700 goes in as the
// four characters "1700".
SigningKey realm_grant_key(const SigningKey& maker, std::string_view realm_id,
                           std::string_view recipient_id, std::int64_t granted_at) {
  Blake3Hasher hasher;
  hasher.update(kGrantKeyTag);
  hasher.update_byte(0);
  hasher.update(ByteView(maker.seed().data(), maker.seed().size()));
  for (std::string_view part : {realm_id, recipient_id}) {
    hasher.update_byte(0);
    hasher.update(part);
  }
  hasher.update_byte(0);
  hasher.update(std::to_string(granted_at));
  Blake3Digest digest = hasher.finalize();
  const SecretArray<32> seed{std::span<const std::uint8_t, 32>(digest)};
  // The digest is the private seed itself, so this copy is erased once `seed` holds it.
  secure_wipe(digest.data(), digest.size());
  return SigningKey::from_seed(seed);
}

SigningKey sign_realm_grant(const SigningKey& maker, std::string_view realm_id,
                            model::RealmGrant& grant) {
  SigningKey handed = realm_grant_key(maker, realm_id, grant.recipient.id, grant.granted_at);
  // Both keys are filled in before signing because the payload covers them; setting either one
  // afterwards would make the signature fail.
  grant.grant_key = encode(handed.verifying_key().bytes());
  grant.signed_by = encode(maker.verifying_key().bytes());
  grant.signature = sign(maker, grant_payload(grant, realm_id));
  return handed;
}

void sign_realm_revocation(const SigningKey& maker, std::string_view realm_id,
                           model::RealmRevocation& revocation) {
  revocation.signed_by = encode(maker.verifying_key().bytes());
  revocation.signature = sign(maker, revocation_payload(revocation, realm_id));
}

Status verify_realm_grant(const model::RealmGrant& grant, std::string_view realm_id) {
  return verify_membership_signature(grant.signed_by, grant.signature,
                                     grant_payload(grant, realm_id));
}

Status verify_realm_revocation(const model::RealmRevocation& revocation,
                               std::string_view realm_id) {
  return verify_membership_signature(revocation.signed_by, revocation.signature,
                                     revocation_payload(revocation, realm_id));
}

MembershipCheck check_realm_membership(const model::RealmMembership& realm,
                                       std::string_view realm_id, std::string_view root) {
  MembershipCheck check;
  std::set<std::string> signing = {std::string(root)};  // keys of the root and standing grants
  std::set<std::string> valid;
  for (const auto& [id, grant] : realm.granted) {
    // The map key is not part of the signed bytes, so it must match the signed recipient id;
    // otherwise a genuine grant could be filed under another id.
    if (verify_realm_grant(grant, realm_id).ok() && grant.recipient.id == id) valid.insert(id);
  }
  // A grant stands once its signer does; grants signed by a grant's key stand after it, however
  // many hops away. A grant's own key never makes it stand.
  for (bool grew = !root.empty(); grew;) {
    grew = false;
    for (const std::string& id : valid) {
      if (check.standing.contains(id)) continue;
      const model::RealmGrant& grant = realm.granted.at(id);
      // Dereferencing `signed_by` is sound here because ids enter `valid` only after verification,
      // which rejects a missing signer.
      if (!signing.contains(*grant.signed_by)) continue;
      check.standing.insert(id);
      signing.insert(*grant.grant_key);
      grew = true;
    }
  }
  for (const auto& [id, grant] : realm.granted) {
    if (!check.standing.contains(id)) check.unverified_grants.insert(id);
  }
  // Runs after the loop because `signing` must already hold the key of every standing grant. The
  // signature check comes first so that `signed_by` is known to be set when it is dereferenced.
  for (const auto& [id, revocation] : realm.revoked) {
    const bool ok = verify_realm_revocation(revocation, realm_id).ok() &&
                    revocation.recipient.id == id && signing.contains(*revocation.signed_by);
    if (!ok) check.unverified_revocations.insert(id);
  }
  return check;
}

// Expects `standing` to come from check_realm_membership on the same realm: an id absent from
// `granted` makes `at` throw, and `signed_by` is read without a check. A grant whose signer cannot
// be reached from `root` is left out of the result.
std::map<std::string, SigningKey> standing_grant_keys(const model::RealmMembership& realm,
                                                      std::string_view realm_id,
                                                      const SigningKey& root,
                                                      const std::set<std::string>& standing) {
  std::map<std::string, SigningKey> by_verify_key;  // signer's verify key: its key
  by_verify_key.emplace(encode(root.verifying_key().bytes()), root);
  std::map<std::string, SigningKey> out;
  for (bool grew = true; grew;) {
    grew = false;
    for (const std::string& id : standing) {
      if (out.contains(id)) continue;
      const model::RealmGrant& grant = realm.granted.at(id);
      auto signer = by_verify_key.find(*grant.signed_by);
      if (signer == by_verify_key.end()) continue;
      SigningKey handed =
          realm_grant_key(signer->second, realm_id, grant.recipient.id, grant.granted_at);
      // Copied here before the move below, so that later grants signed by this key can find it.
      by_verify_key.emplace(encode(handed.verifying_key().bytes()), handed);
      out.emplace(id, std::move(handed));
      grew = true;
    }
  }
  return out;
}

}  // namespace tessal_core::sealing
