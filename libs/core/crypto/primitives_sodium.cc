// The primitives of primitives.h over libsodium, for the browser module, where OpenSSL is not at
// hand: libsodium's portable C code compiles to WebAssembly as it stands. libsodium is built with
// ED25519_COMPAT, so that its verdict on a signature is the plain RFC 8032 equation, like
// OpenSSL's: its default rules also refuse keys and R points of small order, which the record
// library accepts (ed25519.h adds the scalar and point checks that the format requires).
//
// The primitives of OpenSSH keys (AES, RSA, the Ed25519 to X25519 key map) have no place in the
// browser and are refused.
#include <sodium/core.h>
#include <sodium/crypto_aead_chacha20poly1305.h>
#include <sodium/crypto_auth_hmacsha256.h>
#include <sodium/crypto_hash_sha256.h>
#include <sodium/crypto_hash_sha512.h>
#include <sodium/crypto_kdf_hkdf_sha256.h>
#include <sodium/crypto_pwhash_scryptsalsa208sha256.h>
#include <sodium/crypto_scalarmult_curve25519.h>
#include <sodium/crypto_sign_ed25519.h>

#include <algorithm>
#include <cstring>

#include "core/crypto/fatal.h"
#include "core/crypto/primitives.h"

// libsodium calls this when an input is beyond its documented limits. Its own definition sits
// beside sodium_init, which would link every algorithm of the library; the record library never
// passes such input, so meeting it is an internal error.
extern "C" void sodium_misuse(void) {
  tessal_core::crypto::fatal_internal_error("libsodium refused an input beyond its limits");
}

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

Sha256Digest sha256(ByteView data) {
  Sha256Digest out;
  crypto_hash_sha256(out.data(), ptr(data), data.size());
  return out;
}

Sha512Digest sha512(ByteView data) {
  Sha512Digest out;
  crypto_hash_sha512(out.data(), ptr(data), data.size());
  return out;
}

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
  SecretValue<crypto_auth_hmacsha256_state> state;
  Sha256Digest out;
  crypto_auth_hmacsha256_init(state.get(), ptr(key), key.size());
  crypto_auth_hmacsha256_update(state.get(), ptr(data), data.size());
  crypto_auth_hmacsha256_final(state.get(), out.data());
  return out;
}

Result<SecretBytes> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  if (length == 0 || length > 255 * 32) {
    return Error("HKDF-SHA256 output length " + std::to_string(length) +
                 " is outside 1 to 8160 bytes");
  }
  SecretArray<crypto_kdf_hkdf_sha256_KEYBYTES> prk;
  if (crypto_kdf_hkdf_sha256_extract(prk.data(), ptr(salt), salt.size(), ptr(ikm), ikm.size()) !=
      0) {
    fatal_internal_error("HKDF operation failed");
  }
  SecretBytes out(length);
  if (crypto_kdf_hkdf_sha256_expand(out.data(), out.size(),
                                    reinterpret_cast<const char*>(ptr(info)), info.size(),
                                    prk.data()) != 0) {
    fatal_internal_error("HKDF operation failed");
  }
  return out;
}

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
  // The tag goes after the ciphertext; the detached form writes it apart, so that sealing in place
  // works.
  unsigned long long tag_length = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt_detached(
          out, out + plaintext.size(), &tag_length, ptr(plaintext), plaintext.size(), ptr(aad),
          aad.size(), nullptr, nonce.data(), key.data()) != 0 ||
      tag_length != kTagLength) {
    return Error("encryption failed");
  }
  return {};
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

Status chacha20poly1305_open_to(KeySpan key, NonceSpan nonce, ByteView aad, ByteView ciphertext,
                                std::uint8_t* out) {
  if (ciphertext.size() < kTagLength) return Error("decryption failed");
  const std::size_t body = ciphertext.size() - kTagLength;
  std::uint8_t tag[kTagLength];
  std::copy(ciphertext.begin() + body, ciphertext.end(), tag);
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, ptr(ciphertext), body, tag,
                                                         ptr(aad), aad.size(), nonce.data(),
                                                         key.data()) != 0) {
    // Never hand out plaintext whose tag did not match.
    std::fill_n(out, body, std::uint8_t{0});
    return Error("decryption failed");
  }
  return {};
}

std::array<std::uint8_t, 32> ed25519_public_from_seed(KeySpan seed) {
  std::array<std::uint8_t, 32> pk;
  SecretArray<64> sk;
  crypto_sign_ed25519_seed_keypair(pk.data(), sk.data(), seed.data());
  return pk;
}

std::array<std::uint8_t, 64> ed25519_sign_raw(KeySpan seed,
                                              std::span<const std::uint8_t, 32> public_key,
                                              ByteView message) {
  // libsodium's secret key is the seed followed by the public key.
  SecretArray<64> sk;
  std::copy(seed.begin(), seed.end(), sk.data());
  std::copy(public_key.begin(), public_key.end(), sk.data() + 32);
  std::array<std::uint8_t, 64> sig;
  if (crypto_sign_ed25519_detached(sig.data(), nullptr, ptr(message), message.size(), sk.data()) !=
      0) {
    fatal_internal_error("signature operation failed");
  }
  return sig;
}

bool ed25519_verify_raw(std::span<const std::uint8_t, 32> public_key, ByteView message,
                        std::span<const std::uint8_t, 64> signature) {
  return crypto_sign_ed25519_verify_detached(signature.data(), ptr(message), message.size(),
                                             public_key.data()) == 0;
}

std::array<std::uint8_t, 32> x25519_public_from_private(KeySpan private_key) {
  std::array<std::uint8_t, 32> out;
  if (crypto_scalarmult_curve25519_base(out.data(), private_key.data()) != 0) {
    fatal_internal_error("key operation failed");
  }
  return out;
}

Result<SecretArray<32>> x25519(KeySpan private_key, std::span<const std::uint8_t, 32> peer) {
  SecretArray<32> out;
  // libsodium refuses a peer key of small order, whose product would be all zeros.
  if (crypto_scalarmult_curve25519(out.data(), private_key.data(), peer.data()) != 0 ||
      constant_time_equal(out.span(), SecretArray<32>().span())) {
    return Error("X25519 key agreement failed: the peer's public key is of small order");
  }
  return out;
}

Result<std::array<std::uint8_t, 32>> ed25519_public_to_x25519(std::span<const std::uint8_t, 32>) {
  // Only ssh-ed25519 age recipients need it; libsodium's map also refuses keys outside the main
  // subgroup, which the record library's accepts.
  return not_in_this_build("The Ed25519 to X25519 key map");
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
