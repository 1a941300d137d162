// The cryptographic primitives the record library stands on, as a small facade: natively they
// are OpenSSL libcrypto (primitives_openssl.cc), but for Ed25519 and the first texts'
// ChaCha20-Poly1305, which are the vendored libsodium's (sodium_shared.cc); the WebAssembly build
// takes them all from libsodium (primitives_sodium.cc). Everything above this header is portable
// code.
//
// Failures that a caller can meet with ordinary input (a tag that does not match, an unusable
// peer key, out-of-range parameters) return errors; a library that fails on valid input (out of
// memory) is a fatal internal error.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "core/crypto/bytes.h"
#include "core/errors.h"

namespace tessal_core::crypto {

inline constexpr std::size_t kKeyLength = 32;
inline constexpr std::size_t kNonceLength = 12;
inline constexpr std::size_t kTagLength = 16;

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;
using KeySpan = std::span<const std::uint8_t, kKeyLength>;
using NonceSpan = std::span<const std::uint8_t, kNonceLength>;

// SHA-2 one-shot digests.
Sha256Digest sha256(ByteView data);
Sha512Digest sha512(ByteView data);

// HMAC-SHA256 of `data` under `key` (any length).
Sha256Digest hmac_sha256(ByteView key, ByteView data);

// HKDF-SHA256 (RFC 5869), extract and expand, `length` bytes (at most 255 * 32).
Result<SecretBytes> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

// scrypt (RFC 7914) with cost `n` (a power of two above 1), block size `r` and parallelism `p`.
Result<SecretBytes> scrypt(ByteView passphrase, ByteView salt, std::uint64_t n, std::uint32_t r,
                           std::uint32_t p, std::size_t length);

// ChaCha20-Poly1305 (RFC 8439, 96-bit nonce). Sealing returns the ciphertext with the 16-byte tag
// appended; it fails only when the cipher refuses the input ("encryption failed"). Opening takes
// ciphertext and tag together and fails with "decryption failed" when the tag does not match,
// whatever the reason (key, nonce, associated data, altered or truncated text).
Result<Bytes> chacha20poly1305_seal(KeySpan key, NonceSpan nonce, ByteView aad, ByteView plaintext);
Result<Bytes> chacha20poly1305_open(KeySpan key, NonceSpan nonce, ByteView aad,
                                    ByteView ciphertext);
// The same into a buffer the caller provides, for bulk streams: sealing writes
// plaintext.size() + kTagLength bytes at `out`, opening ciphertext.size() - kTagLength bytes
// (zeros when the tag does not match). `out` may be the input itself (sealing or opening in
// place) but may not overlap it otherwise.
Status chacha20poly1305_seal_to(KeySpan key, NonceSpan nonce, ByteView aad, ByteView plaintext,
                                std::uint8_t* out);
Status chacha20poly1305_open_to(KeySpan key, NonceSpan nonce, ByteView aad, ByteView ciphertext,
                                std::uint8_t* out);
// The same opening into a buffer that wipes itself, for plaintext that is a key or a secret
// document.
Result<SecretBytes> chacha20poly1305_open_secret(KeySpan key, NonceSpan nonce, ByteView aad,
                                                 ByteView ciphertext);
// Sealing of a text too large to hold twice: the ciphertext is handed to `sink` in order, in
// pieces of kSealPieceLength bytes (a multiple of 3, so that each piece encodes to base64 on its
// own) but the last, which ends with the tag. The whole output is that of chacha20poly1305_seal.
// Stops at the first piece the sink fails on, with the sink's error.
inline constexpr std::size_t kSealPieceLength = 3 << 18;
Status chacha20poly1305_seal_pieces(KeySpan key, NonceSpan nonce, ByteView aad, ByteView plaintext,
                                    const std::function<Status(ByteView)>& sink);
// The same sealing of a text too large to hold at all, produced as it is sealed: `fill` writes the
// next bytes of the plaintext into the front of the buffer it is given and returns how many, 0
// once the text has ended (its error ends the sealing). The ciphertext reaches `sink` in pieces
// of kSealPieceLength bytes but the last, which ends with the tag (and may be the tag alone).
using PlaintextFill = std::function<Result<std::size_t>(std::span<std::uint8_t>)>;
Status chacha20poly1305_seal_stream(KeySpan key, NonceSpan nonce, ByteView aad,
                                    const PlaintextFill& fill,
                                    const std::function<Status(ByteView)>& sink);

// Ed25519 (RFC 8032, pure). These are the library's raw operations; use ed25519.h, which adds
// the exact verification rule and its fault messages.
std::array<std::uint8_t, 32> ed25519_public_from_seed(KeySpan seed);
// Signing takes the public key that belongs to the seed (from ed25519_public_from_seed).
std::array<std::uint8_t, 64> ed25519_sign_raw(KeySpan seed,
                                              std::span<const std::uint8_t, 32> public_key,
                                              ByteView message);
// The library's own verdict; it does not check the encoding of the public key.
bool ed25519_verify_raw(std::span<const std::uint8_t, 32> public_key, ByteView message,
                        std::span<const std::uint8_t, 64> signature);

// X25519 (RFC 7748): the public key of a private scalar, and the shared secret of a private
// scalar and a peer's public key. An all-zero shared secret (a peer key of small order) fails.
std::array<std::uint8_t, 32> x25519_public_from_private(KeySpan private_key);
Result<SecretArray<32>> x25519(KeySpan private_key, std::span<const std::uint8_t, 32> peer);

// The Ed25519 public key as the X25519 public key of the same secret (the birational map of
// RFC 7748 from the Edwards form to the Montgomery form, u = (1 + y) / (1 - y)). A key that is not
// a point of the curve, or the neutral point, fails.
Result<std::array<std::uint8_t, 32>> ed25519_public_to_x25519(
    std::span<const std::uint8_t, 32> ed25519_public);

// AES-256 in the modes of OpenSSH private-key files: CTR (either direction), CBC decryption without
// padding (the input must be whole blocks) and GCM opening with the 16-byte tag appended.
using AesIvSpan = std::span<const std::uint8_t, 16>;
Result<SecretBytes> aes256_ctr(KeySpan key, AesIvSpan iv, ByteView data);
Result<SecretBytes> aes256_cbc_decrypt(KeySpan key, AesIvSpan iv, ByteView data);
Result<SecretBytes> aes256_gcm_open(KeySpan key, NonceSpan iv, ByteView aad,
                                    ByteView ciphertext_and_tag);

// An RSA private key as its big-endian integers (no leading zero bytes needed).
struct RsaPrivateKey {
  Bytes n;
  Bytes e;
  SecretBytes d;
  SecretBytes p;
  SecretBytes q;
};

// Reads a PEM RSA private key (PKCS#1 "RSA PRIVATE KEY" or PKCS#8 "PRIVATE KEY", either of them
// possibly encrypted with `passphrase`). Other key types and a wrong passphrase fail.
Result<RsaPrivateKey> rsa_private_key_from_pem(std::string_view pem, ByteView passphrase);
// RSAES-OAEP with SHA-256 for both the hash and MGF1, and the given label.
Result<SecretBytes> rsa_oaep_sha256_decrypt(const RsaPrivateKey& key, ByteView label,
                                            ByteView ciphertext);
Result<Bytes> rsa_oaep_sha256_encrypt(ByteView n, ByteView e, ByteView label, ByteView plaintext);

}  // namespace tessal_core::crypto
