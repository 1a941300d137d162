// What every build takes from the vendored libsodium (third_party/libsodium), which the browser
// module carries anyway: the Ed25519 primitives of primitives.h (the map of its keys to X25519
// included), SHA-256/512, HMAC-SHA256, HKDF-SHA256 and X25519, and ChaCha20-Poly1305 for the texts
// a program meets first and the module's every text (sodium_shared.h). What the programs still need
// OpenSSL for, it opens only when it is used (primitives_openssl.cc says why).
//
// The programs take Ed25519 from it too, in place of OpenSSL, for two measured reasons. A process
// that checks one signature (`show`, `cat`) spent most of its own instructions on OpenSSL building
// its tables of key and signature methods at the first use, far more than on the check; and a check
// over libsodium's 64-bit field arithmetic takes about half the time of OpenSSL's, which is what a
// cold cache rebuild, `log` and a clone spend their time on. One implementation also means that the
// page and the programs hold a signature to the very same equation.
//
// libsodium is built with ED25519_COMPAT, so that its verdict is the plain RFC 8032 equation: its
// default rules also refuse keys and R points of small order, which the record library accepts
// (ed25519.h adds the scalar and point checks that the format requires).
#include "core/crypto/sodium_shared.h"

#include <sodium/core.h>
#include <sodium/crypto_aead_chacha20poly1305.h>
#include <sodium/crypto_auth_hmacsha256.h>
#include <sodium/crypto_hash_sha256.h>
#include <sodium/crypto_hash_sha512.h>
#include <sodium/crypto_kdf_hkdf_sha256.h>
#include <sodium/crypto_scalarmult_curve25519.h>
#include <sodium/crypto_sign_ed25519.h>
// libsodium's private header has no C++ guard of its own.
extern "C" {
#include <sodium/private/implementations.h>
}
#include <sodium/runtime.h>

#include <algorithm>

#include "core/crypto/fatal.h"
#include "core/crypto/two_pass_signer.h"

// libsodium calls this when an input is beyond its documented limits. Its own definition sits
// beside sodium_init, which would link every algorithm of the library; the record library never
// passes such input, so meeting it is an internal error.
// The signing steps and the key map of ed25519_steps.c.
extern "C" {
void txq_ed25519_base_times(unsigned char out[32], const unsigned char scalar[32]);
void txq_ed25519_reduce(unsigned char s[64]);
void txq_ed25519_muladd(unsigned char s[32], const unsigned char a[32], const unsigned char b[32],
                        const unsigned char c[32]);
int txq_ed25519_public_to_x25519(unsigned char u_out[32], const unsigned char pk[32]);
}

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

// libsodium's own start-up, which is left out (see sodium_misuse), would choose the cipher's
// routines for this processor: the portable ones stay chosen until this runs. Once per process,
// before the first text; later calls only read what it set.
void choose_cipher_routines() {
  [[maybe_unused]] static const bool kChosen = [] {
    _sodium_runtime_get_cpu_features();
    _crypto_stream_chacha20_pick_best_implementation();
    _crypto_onetimeauth_poly1305_pick_best_implementation();
    return true;
  }();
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

Result<std::array<std::uint8_t, 32>> ed25519_public_to_x25519(
    std::span<const std::uint8_t, 32> ed25519_public) {
  std::array<std::uint8_t, 32> out;
  switch (txq_ed25519_public_to_x25519(out.data(), ed25519_public.data())) {
    case 0:
      return out;
    case -2:
      return Error("the Ed25519 public key is the neutral point");
    default:
      return Error("the Ed25519 public key is not a point of the curve");
  }
}

Status sodium_chacha20poly1305_seal_to(KeySpan key, NonceSpan nonce, ByteView aad,
                                       ByteView plaintext, std::uint8_t* out) {
  // The tag goes after the ciphertext; the detached form writes it apart, so that sealing in place
  // works.
  choose_cipher_routines();
  unsigned long long tag_length = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt_detached(
          out, out + plaintext.size(), &tag_length, ptr(plaintext), plaintext.size(), ptr(aad),
          aad.size(), nullptr, nonce.data(), key.data()) != 0 ||
      tag_length != kTagLength) {
    return Error("encryption failed");
  }
  return {};
}

Status sodium_chacha20poly1305_open_to(KeySpan key, NonceSpan nonce, ByteView aad,
                                       ByteView ciphertext, std::uint8_t* out) {
  if (ciphertext.size() < kTagLength) return Error("decryption failed");
  const std::size_t body = ciphertext.size() - kTagLength;
  std::uint8_t tag[kTagLength];
  std::copy(ciphertext.begin() + body, ciphertext.end(), tag);
  choose_cipher_routines();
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

// The steps of libsodium's own signing (crypto_sign_ed25519_detached), with the message fed in
// pieces: r = SHA-512(prefix || M), R = [r]B, k = SHA-512(R || A || M), S = k * a + r.
struct TwoPassSigner::State {
  crypto_hash_sha512_state hash;
  SecretArray<64> az;     // SHA-512 of the seed: the scalar a (once clamped) and the prefix
  SecretArray<64> nonce;  // r, reduced into its first 32 bytes
  std::array<std::uint8_t, 32> public_key;
  std::array<std::uint8_t, 32> r_point;
  int stage = 0;  // 0: nonce parts, 1: challenge parts, 2: finished
};

TwoPassSigner::TwoPassSigner(const SigningKey& key) : state_(std::make_unique<State>()) {
  const auto seed = key.seed().span();
  crypto_hash_sha512(state_->az.data(), seed.data(), seed.size());
  const auto& pub = key.verifying_key().bytes();
  std::copy(pub.begin(), pub.end(), state_->public_key.begin());
  crypto_hash_sha512_init(&state_->hash);
  crypto_hash_sha512_update(&state_->hash, state_->az.data() + 32, 32);
}

TwoPassSigner::~TwoPassSigner() { secure_wipe(&state_->hash, sizeof state_->hash); }

void TwoPassSigner::nonce_part(ByteView piece) {
  if (state_->stage != 0) fatal_internal_error("a signature's nonce part came after its challenge");
  crypto_hash_sha512_update(&state_->hash, ptr(piece), piece.size());
}

void TwoPassSigner::challenge_part(ByteView piece) {
  State& s = *state_;
  if (s.stage == 0) {
    crypto_hash_sha512_final(&s.hash, s.nonce.data());
    txq_ed25519_reduce(s.nonce.data());
    txq_ed25519_base_times(s.r_point.data(), s.nonce.data());
    crypto_hash_sha512_init(&s.hash);
    crypto_hash_sha512_update(&s.hash, s.r_point.data(), s.r_point.size());
    crypto_hash_sha512_update(&s.hash, s.public_key.data(), s.public_key.size());
    s.stage = 1;
  }
  if (s.stage != 1) fatal_internal_error("a signature's challenge part came after its end");
  crypto_hash_sha512_update(&s.hash, ptr(piece), piece.size());
}

Ed25519Signature TwoPassSigner::finish() {
  challenge_part({});
  State& s = *state_;
  s.stage = 2;
  std::uint8_t challenge[64];
  crypto_hash_sha512_final(&s.hash, challenge);
  txq_ed25519_reduce(challenge);
  s.az.data()[0] &= 248;
  s.az.data()[31] &= 127;
  s.az.data()[31] |= 64;
  Ed25519Signature sig;
  std::copy(s.r_point.begin(), s.r_point.end(), sig.begin());
  txq_ed25519_muladd(sig.data() + 32, challenge, s.az.data(), s.nonce.data());
  return sig;
}

bool ed25519_verify_raw(std::span<const std::uint8_t, 32> public_key, ByteView message,
                        std::span<const std::uint8_t, 64> signature) {
  return crypto_sign_ed25519_verify_detached(signature.data(), ptr(message), message.size(),
                                             public_key.data()) == 0;
}

}  // namespace tessal_core::crypto
