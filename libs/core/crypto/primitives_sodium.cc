// The primitives of primitives.h over libsodium, for the browser module, where OpenSSL is not at
// hand: libsodium's portable C code compiles to WebAssembly as it stands. Ed25519, the hashes,
// HKDF and X25519 are over libsodium in every build (sodium_shared.cc).
//
// The primitives of OpenSSH key files (AES, RSA) have no place in the browser and are refused.
#include <sodium/crypto_pwhash_scryptsalsa208sha256.h>

#include <algorithm>
#include <cstring>

#include "core/crypto/fatal.h"
#include "core/crypto/open_stream.h"
#include "core/crypto/primitives.h"
#include "core/crypto/sodium_shared.h"

namespace tessal_core::crypto {

namespace {

// libsodium takes null for an empty input in some places and not in others; an empty view may
// hold null.
const unsigned char* ptr(ByteView v) {
  static const unsigned char kEmpty[1] = {0};
  return v.data() != nullptr ? v.data() : kEmpty;
}

Error not_in_this_build(const char* what) {
  return Error(std::string(what) + " is not available in the browser module's crypto backend");
}

}  // namespace

Result<SecretBytes> scrypt(ByteView passphrase, ByteView salt, std::uint64_t n, std::uint32_t r,
                           std::uint32_t p, std::size_t length) {
  if (n < 2 || (n & (n - 1)) != 0) {
    return Error("scrypt cost " + std::to_string(n) + " is not a power of two above 1");
  }
  if (r == 0 || p == 0 || length == 0) return Error("scrypt parameters must not be zero");
  SecretBytes out(length);
  if (crypto_pwhash_scryptsalsa208sha256_ll(ptr(passphrase), passphrase.size(), ptr(salt),
                                            salt.size(), n, r, p, out.data(), out.size()) != 0) {
    return Error("scrypt key derivation failed (parameters out of range or out of memory)");
  }
  return out;
}

Status chacha20poly1305_seal_to(KeySpan key, NonceSpan nonce, ByteView aad, ByteView plaintext,
                                std::uint8_t* out) {
  return sodium_chacha20poly1305_seal_to(key, nonce, aad, plaintext, out);
}

Status chacha20poly1305_seal_pieces(KeySpan key, NonceSpan nonce, ByteView aad, ByteView plaintext,
                                    const std::function<Status(ByteView)>& sink) {
  // libsodium has no incremental form of this cipher; the module never seals texts too large to
  // hold twice, so the whole ciphertext is made first and handed out in the promised pieces.
  Bytes sealed = TRY(chacha20poly1305_seal(key, nonce, aad, plaintext));
  std::size_t done = 0;
  while (sealed.size() - done > kSealPieceLength + kTagLength) {
    TRY(sink(ByteView(sealed.data() + done, kSealPieceLength)));
    done += kSealPieceLength;
  }
  return sink(ByteView(sealed.data() + done, sealed.size() - done));
}

Status chacha20poly1305_seal_stream(KeySpan key, NonceSpan nonce, ByteView aad,
                                    const PlaintextFill& fill,
                                    const std::function<Status(ByteView)>& sink) {
  // As above: the module holds what it seals, so the text is gathered first.
  Bytes plaintext;
  Bytes piece(kSealPieceLength);
  for (;;) {
    const std::size_t got = TRY(fill(piece));
    if (got == 0) break;
    plaintext.insert(plaintext.end(), piece.begin(), piece.begin() + static_cast<long>(got));
  }
  return chacha20poly1305_seal_pieces(key, nonce, aad, plaintext, sink);
}

Status chacha20poly1305_open_to(KeySpan key, NonceSpan nonce, ByteView aad, ByteView ciphertext,
                                std::uint8_t* out) {
  return sodium_chacha20poly1305_open_to(key, nonce, aad, ciphertext, out);
}

Status chacha20poly1305_open_stream(KeySpan key, NonceSpan nonce, ByteView aad,
                                    const PlaintextFill& fill,
                                    const std::function<Status(ByteView)>& sink) {
  // As with sealing: the module holds what it opens, so the ciphertext is gathered first.
  Bytes sealed;
  Bytes piece(kSealPieceLength);
  for (;;) {
    const std::size_t got = TRY(fill(piece));
    if (got == 0) break;
    sealed.insert(sealed.end(), piece.begin(), piece.begin() + static_cast<long>(got));
  }
  if (sealed.size() < kTagLength) return Error("decryption failed");
  TRY(sodium_chacha20poly1305_open_to(key, nonce, aad, sealed, sealed.data()));
  const std::size_t body = sealed.size() - kTagLength;
  for (std::size_t done = 0; done < body; done += kSealPieceLength) {
    TRY(sink(ByteView(sealed.data() + done, std::min(kSealPieceLength, body - done))));
  }
  return {};
}

Result<SecretBytes> aes256_ctr(KeySpan, AesIvSpan, ByteView) {
  return not_in_this_build("AES-256-CTR");
}

Result<SecretBytes> aes256_cbc_decrypt(KeySpan, AesIvSpan, ByteView) {
  return not_in_this_build("AES-256-CBC");
}

Result<SecretBytes> aes256_gcm_open(KeySpan, NonceSpan, ByteView, ByteView) {
  return not_in_this_build("AES-256-GCM");
}

Result<RsaPrivateKey> rsa_private_key_from_pem(std::string_view, ByteView) {
  return not_in_this_build("RSA");
}

Result<SecretBytes> rsa_oaep_sha256_decrypt(const RsaPrivateKey&, ByteView, ByteView) {
  return not_in_this_build("RSA");
}

Result<Bytes> rsa_oaep_sha256_encrypt(ByteView, ByteView, ByteView, ByteView) {
  return not_in_this_build("RSA");
}

}  // namespace tessal_core::crypto
