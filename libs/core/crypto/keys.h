// Keys in their text form (base64 of 32 bytes) and the sources of fresh keys.
//   realm key:   32 bytes, a ChaCha20-Poly1305 key
//   signing key: the 32-byte Ed25519 seed
//   verify key:  the 32-byte compressed Ed25519 point
#pragma once

#include <string_view>

#include "core/crypto/bytes.h"
#include "core/crypto/ed25519.h"
#include "core/crypto/primitives.h"
#include "core/errors.h"

namespace tessal_core::crypto {

// A 32-byte symmetric key (realm key, wrapping key), wiped when destroyed.
using SymmetricKey = SecretArray<kKeyLength>;

// 32 fresh bytes from the operating system's secure random source.
SymmetricKey random_key();
// A signing key whose seed is 32 fresh random bytes.
SigningKey new_signing_key();

// Key readers. Checks in order: strict base64 ("invalid base64 data" over the decoder's
// description), length ("realm key must be 32 bytes", "signing key must be 32 bytes", "verify key
// must be 32 bytes"), and for a verify key that it decodes to a curve point ("invalid verify key"
// over "signature error: Cannot decompress Edwards point" over the fault).
Result<SymmetricKey> realm_key_from_b64(std::string_view text);
Result<SigningKey> signing_key_from_b64(std::string_view text);
// The seed alone, read as signing_key_from_b64 reads it: any 32 bytes make a key, so a seed read
// here is a key that SigningKey::from_seed will not refuse.
Result<SecretArray<32>> signing_seed_from_b64(std::string_view text);
Result<VerifyingKey> verifying_key_from_b64(std::string_view text);

}  // namespace tessal_core::crypto
