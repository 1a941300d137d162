// Sealing under a 32-byte key and signing with an identity key, in the text forms that records
// carry: nonce, ciphertext and signature as unpadded standard base64.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/crypto/bytes.h"
#include "core/crypto/ed25519.h"
#include "core/crypto/primitives.h"
#include "core/errors.h"

namespace tessal_core::crypto {

struct SealedText {
  std::string nonce;       // 12 bytes, 16 characters
  std::string ciphertext;  // ciphertext with the 16-byte tag appended
};

// ChaCha20-Poly1305 under a fresh random 12-byte nonce (drawn anew on every call).
// Fails with "encryption failed" when the cipher refuses the input.
Result<SealedText> encrypt(KeySpan key, ByteView aad, ByteView plaintext);

// Checks in order: nonce text strict base64 ("invalid base64 data"), nonce of 12 bytes ("nonce
// must be 12 bytes"), ciphertext text strict base64, then the tag ("decryption failed").
Result<Bytes> decrypt(KeySpan key, ByteView aad, std::string_view nonce,
                      std::string_view ciphertext);
// The same for a plaintext that is a secret (a key, an identity): opened into a wiping buffer.
Result<SecretBytes> decrypt_secret(KeySpan key, ByteView aad, std::string_view nonce,
                                   std::string_view ciphertext);

// The base64 text of the Ed25519 signature of the payload.
std::string sign(const SigningKey& key, ByteView payload);

// Checks in order: signature text strict base64 ("invalid base64 data"), 64 bytes ("signature
// must be 64 bytes"), then the signature itself: every failure of it is "change signature
// verification failed" over the signature error, whatever was signed.
Status verify(const VerifyingKey& key, ByteView payload, std::string_view signature);

}  // namespace tessal_core::crypto
