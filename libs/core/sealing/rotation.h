// The realm creator's signed rotation statements (docs/authority.md): what makes a key generation,
// so that no unsigned field can make one, move the newest or let one generation mean two keys.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/bytes.h"
#include "core/crypto/ed25519.h"
#include "core/errors.h"
#include "core/model/rotation.h"

namespace tessal_core::sealing {

// Hex BLAKE3 of "tessal-realm-key-commitment-v1", the realm id, the generation in decimal and the
// 32 key bytes, each after a NUL: names the key without revealing it.
std::string realm_key_commitment(std::string_view realm_id, std::uint32_t generation,
                                 crypto::ByteView key);

// The statement that `key` is generation `generation` of the realm, signed by `signer`, naming
// the recipient ids the rotation left out (sorted, each once).
model::RealmRotation sign_realm_rotation(const crypto::SigningKey& signer,
                                         std::string_view realm_id, std::uint32_t generation,
                                         crypto::ByteView key, std::int64_t created_at,
                                         std::vector<std::string> revoked = {});

// The statement checked on its own: of the realm, a generation of 1 or more, signed by `creator`
// (the realm's verify key) over its fields.
Status verify_realm_rotation(const model::RealmRotation& statement, std::string_view realm_id,
                             std::string_view creator);

// The realm's chain of verified statements from `statements`: generation 1, 2, ... each the first
// statement of that generation that verifies against `creator`, up to the first generation none
// verifies for. Empty when `creator` is empty.
std::vector<model::RealmRotation> verified_rotations(
    std::span<const model::RealmRotation> statements, std::string_view realm_id,
    std::string_view creator);

}  // namespace tessal_core::sealing
