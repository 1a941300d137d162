/*
 * Joins the cipher and signature primitives, which work on bytes, to the base64 text that records
 * carry. Sealing draws a nonce, encrypts, then encodes both parts; opening decodes and checks the
 * nonce before the key is used, and verifying treats a signature likewise. No state is kept
 * between calls, so the caller must supply the same key and associated data again to open a text.
 */
#include "core/crypto/seal.h"

#include "core/crypto/base64.h"
#include "core/crypto/keys.h"
#include "core/crypto/random.h"

namespace tessal_core::crypto {

Result<SealedText> encrypt(KeySpan key, ByteView aad, ByteView plaintext) {
  std::array<std::uint8_t, kNonceLength> nonce;
  random_bytes(nonce);
  Bytes sealed = TRY(chacha20poly1305_seal(key, nonce, aad, plaintext));
  return SealedText{encode(nonce), encode(sealed)};
}

Result<Bytes> decrypt(KeySpan key, ByteView aad, std::string_view nonce,
                      std::string_view ciphertext) {
  Bytes nonce_bytes = TRY(decode(nonce));
  // The fixed-size span built below requires exactly this length; any other would be undefined
  // behaviour.
  if (nonce_bytes.size() != kNonceLength) return Error("nonce must be 12 bytes");
  // Opened where it was decoded: a large content is held once as bytes, not twice.
  Bytes sealed = TRY(decode(ciphertext));
  if (sealed.size() < kTagLength) return Error("decryption failed");
  TRY(chacha20poly1305_open_to(key, std::span<const std::uint8_t, kNonceLength>(nonce_bytes), aad,
                               sealed, sealed.data()));
  // The plaintext now fills the front of the buffer, so cutting the last 16 bytes leaves it alone:
  // 22 bytes become 6.
  sealed.resize(sealed.size() - kTagLength);
  return sealed;
}

Result<SecretBytes> decrypt_secret(KeySpan key, ByteView aad, std::string_view nonce,
                                   std::string_view ciphertext) {
  Bytes nonce_bytes = TRY(decode(nonce));
  if (nonce_bytes.size() != kNonceLength) return Error("nonce must be 12 bytes");
  Bytes sealed = TRY(decode(ciphertext));
  return chacha20poly1305_open_secret(key, std::span<const std::uint8_t, kNonceLength>(nonce_bytes),
                                      aad, sealed);
}

std::string sign(const SigningKey& key, ByteView payload) { return encode(key.sign(payload)); }

Status verify(const VerifyingKey& key, ByteView payload, std::string_view signature) {
  Bytes sig = TRY(decode(signature));
  if (sig.size() != kSignatureLength) return Error("signature must be 64 bytes");
  Status verdict =
      ed25519_verify(key, payload, std::span<const std::uint8_t, kSignatureLength>(sig));
  if (!verdict.ok())
    return std::move(verdict).error().context("change signature verification failed");
  return Status();
}

}  // namespace tessal_core::crypto
