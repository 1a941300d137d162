// The parts of primitives.h that every backend shares.
#include "core/crypto/primitives.h"

namespace tessal_core::crypto {

Result<Bytes> chacha20poly1305_seal(KeySpan key, NonceSpan nonce, ByteView aad,
                                    ByteView plaintext) {
  Bytes out(plaintext.size() + kTagLength);
  TRY(chacha20poly1305_seal_to(key, nonce, aad, plaintext, out.data()));
  return out;
}

namespace {

// Opens into a fresh buffer of type Out (plain or wiping bytes).
template <typename Out>
Result<Out> open_into(KeySpan key, NonceSpan nonce, ByteView aad, ByteView ciphertext) {
  if (ciphertext.size() < kTagLength) return Error("decryption failed");
  Out out(ciphertext.size() - kTagLength);
  TRY(chacha20poly1305_open_to(key, nonce, aad, ciphertext, out.data()));
  return out;
}

}  // namespace

Result<Bytes> chacha20poly1305_open(KeySpan key, NonceSpan nonce, ByteView aad,
                                    ByteView ciphertext) {
  return open_into<Bytes>(key, nonce, aad, ciphertext);
}

Result<SecretBytes> chacha20poly1305_open_secret(KeySpan key, NonceSpan nonce, ByteView aad,
                                                 ByteView ciphertext) {
  return open_into<SecretBytes>(key, nonce, aad, ciphertext);
}

}  // namespace tessal_core::crypto
