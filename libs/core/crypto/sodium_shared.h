// ChaCha20-Poly1305 (IETF, RFC 8439) over libsodium, in every build: the browser module's only one,
// and the programs' for the texts they meet first (primitives_openssl.cc says when). The same
// contract as chacha20poly1305_seal_to and chacha20poly1305_open_to in primitives.h. (Ed25519, the
// hashes, HKDF and X25519 over libsodium are primitives.h's own, in sodium_shared.cc.)
#pragma once

#include <cstdint>

#include "core/crypto/primitives.h"

namespace tessal_core::crypto {

Status sodium_chacha20poly1305_seal_to(KeySpan key, NonceSpan nonce, ByteView aad,
                                       ByteView plaintext, std::uint8_t* out);
Status sodium_chacha20poly1305_open_to(KeySpan key, NonceSpan nonce, ByteView aad,
                                       ByteView ciphertext, std::uint8_t* out);

}  // namespace tessal_core::crypto
