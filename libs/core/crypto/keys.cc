/*
 * Makes keys from random bytes or from base64 text. The text readers share read_key_bytes, which
 * insists on 32 decoded bytes and takes the caller's wording for a wrong length. Any 32 bytes will
 * do for a realm key or seed, but a verify key must also decode to a curve point.
 */
#include "core/crypto/keys.h"

#include "core/crypto/base64.h"
#include "core/crypto/random.h"

namespace tessal_core::crypto {

namespace {

// Decodes a 32-byte key text into `out`; the decoded copy wipes itself.
Status read_key_bytes(std::string_view text, const char* length_message,
                      std::span<std::uint8_t, 32> out) {
  SecretBytes bytes = TRY(decode_secret(text));
  // Must precede the copy, which does not check that the bytes fit the 32-byte target.
  if (bytes.size() != 32) return Error(length_message);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return {};
}

}  // namespace

SymmetricKey random_key() {
  SymmetricKey key;
  random_bytes(key.span());
  return key;
}

SigningKey new_signing_key() {
  SecretArray<32> seed;
  random_bytes(seed.span());
  return SigningKey::from_seed(seed);
}

Result<SymmetricKey> realm_key_from_b64(std::string_view text) {
  SymmetricKey key;
  TRY(read_key_bytes(text, "realm key must be 32 bytes", key.span()));
  return key;
}

Result<SigningKey> signing_key_from_b64(std::string_view text) {
  return SigningKey::from_seed(TRY(signing_seed_from_b64(text)));
}

Result<SecretArray<32>> signing_seed_from_b64(std::string_view text) {
  SecretArray<32> seed;
  TRY(read_key_bytes(text, "signing key must be 32 bytes", seed.span()));
  return seed;
}

Result<VerifyingKey> verifying_key_from_b64(std::string_view text) {
  std::array<std::uint8_t, 32> bytes;
  TRY(read_key_bytes(text, "verify key must be 32 bytes", bytes));
  // The right length is not enough: an encoding of y = 2, for one, is refused here.
  return TRY_CTX("invalid verify key", VerifyingKey::from_bytes(bytes));
}

}  // namespace tessal_core::crypto
