/*
 * Signs and checks statements that tie a realm's key generation to a commitment to its key, and
 * builds the chain of generations from them. Signing puts the revoked ids into the one form that
 * verification accepts, and both work on the bytes of rotation_payload. verified_rotations runs
 * that verification generation by generation, starting at 1.
 */
#include "core/sealing/rotation.h"

#include <algorithm>
#include <map>

#include "core/crypto/base64.h"
#include "core/crypto/blake3.h"
#include "core/crypto/keys.h"
#include "core/crypto/seal.h"

namespace tessal_core::sealing {

using crypto::Blake3Hasher;
using crypto::ByteView;
using crypto::encode;
using crypto::sign;
using crypto::SigningKey;
using crypto::verify;
using crypto::verifying_key_from_b64;
using crypto::VerifyingKey;

namespace {

constexpr std::string_view kCommitmentTag = "tessal-realm-key-commitment-v1";
constexpr std::string_view kRotationTag = "tessal-realm-rotation-v1";

// The revoked ids come last as one part, in the order the list has: "a" and "b" add a NUL and
// "revoked:a,b".
std::string rotation_payload(const model::RealmRotation& s) {
  std::string out(kRotationTag);
  for (const std::string& part : {s.realm_id, std::to_string(s.generation), s.key_commitment,
                                  std::to_string(s.created_at), s.signed_by}) {
    out.push_back('\0');
    out += part;
  }
  // A statement that leaves nobody out signs what it signed before the revocations were named.
  if (!s.revoked.empty()) {
    out.push_back('\0');
    out += "revoked:";
    for (std::size_t i = 0; i < s.revoked.size(); ++i) {
      if (i > 0) out.push_back(',');
      out += s.revoked[i];
    }
  }
  return out;
}

}  // namespace

// Realm id and generation are hashed with the key, so the same key gives another commitment in
// another realm or generation.
std::string realm_key_commitment(std::string_view realm_id, std::uint32_t generation,
                                 ByteView key) {
  Blake3Hasher hasher;
  hasher.update(kCommitmentTag);
  hasher.update_byte(0);
  hasher.update(realm_id);
  hasher.update_byte(0);
  hasher.update(std::to_string(generation));
  hasher.update_byte(0);
  hasher.update(key);
  return hasher.finalize_hex();
}

model::RealmRotation sign_realm_rotation(const SigningKey& signer, std::string_view realm_id,
                                         std::uint32_t generation, ByteView key,
                                         std::int64_t created_at,
                                         std::vector<std::string> revoked) {
  model::RealmRotation s;
  s.realm_id = std::string(realm_id);
  s.generation = generation;
  s.key_commitment = realm_key_commitment(realm_id, generation, key);
  s.created_at = created_at;
  s.signed_by = encode(signer.verifying_key().bytes());
  // Sorting comes first because unique removes only neighbouring duplicates: b, a, b becomes a, b,
  // b and then a, b.
  std::sort(revoked.begin(), revoked.end());
  revoked.erase(std::unique(revoked.begin(), revoked.end()), revoked.end());
  // An id holding "," would let two lists sign alike.
  std::erase_if(revoked, [](const std::string& id) {
    // Such ids are dropped without an error, so the signed list can be shorter than the caller's.
    return id.empty() || id.find(',') != std::string::npos;
  });
  s.revoked = std::move(revoked);
  s.signature = sign(signer, rotation_payload(s));
  return s;
}

Status verify_realm_rotation(const model::RealmRotation& s, std::string_view realm_id,
                             std::string_view creator) {
  if (s.realm_id != realm_id) return Error("the rotation statement names another realm");
  if (s.generation == 0) return Error("a rotation statement makes generation 1 or later");
  if (creator.empty() || s.signed_by != creator) {
    return Error("the rotation statement of generation " + std::to_string(s.generation) +
                 " is not signed by the realm's creator");
  }
  // Ids must be strictly ascending, which also refuses duplicates: a, b passes, while b, a and a,
  // a fail. Refusing commas keeps a single id "a,b" from matching a signature over a and b.
  for (std::size_t i = 0; i < s.revoked.size(); ++i) {
    if (s.revoked[i].empty() || s.revoked[i].find(',') != std::string::npos ||
        (i > 0 && !(s.revoked[i - 1] < s.revoked[i]))) {
      return Error("the rotation statement of generation " + std::to_string(s.generation) +
                   " names its revoked recipients out of form");
    }
  }
  VerifyingKey key = TRY(verifying_key_from_b64(s.signed_by));
  return verify(key, rotation_payload(s), s.signature)
      .context("the rotation statement of generation " + std::to_string(s.generation) +
               " does not verify");
}

std::vector<model::RealmRotation> verified_rotations(
    std::span<const model::RealmRotation> statements, std::string_view realm_id,
    std::string_view creator) {
  std::vector<model::RealmRotation> chain;
  if (creator.empty()) return chain;
  std::multimap<std::uint32_t, const model::RealmRotation*> by_generation;
  // Holds pointers into the caller's statements, copied only when they join the chain. Equal
  // generations keep their input order, and one that fails below does not block a later one that
  // verifies.
  for (const model::RealmRotation& s : statements) by_generation.emplace(s.generation, &s);
  for (std::uint32_t g = 1;; ++g) {
    const model::RealmRotation* found = nullptr;
    for (auto [it, end] = by_generation.equal_range(g); it != end && !found; ++it) {
      if (verify_realm_rotation(*it->second, realm_id, creator).ok()) found = it->second;
    }
    // A gap ends the chain: with 1, 2 and 4 verifiable, only 1 and 2 are returned.
    if (!found) break;
    chain.push_back(*found);
    // Incrementing past the maximum would wrap g to 0 and the loop would go on.
    if (g == UINT32_MAX) break;
  }
  return chain;
}

}  // namespace tessal_core::sealing
