// The primitives of primitives.h over OpenSSL 3 libcrypto; Ed25519 and the ChaCha20-Poly1305 of
// the texts a process meets first are the vendored libsodium's (sodium_shared.cc).
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>

#include "core/crypto/fatal.h"
#include "core/crypto/open_stream.h"
#include "core/crypto/primitives.h"
#include "core/crypto/sodium_shared.h"

namespace tessal_core::crypto {

namespace {

// Owners of OpenSSL objects, freed by the matching function.
template <auto kFree>
struct Freer {
  template <typename T>
  void operator()(T* p) const {
    kFree(p);
  }
};
using Pkey = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Freer<EVP_CIPHER_CTX_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX_free>>;
using Kdf = std::unique_ptr<EVP_KDF, Freer<EVP_KDF_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, Freer<EVP_KDF_CTX_free>>;
using Bn = std::unique_ptr<BIGNUM, Freer<BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Freer<BN_CTX_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Freer<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Freer<OSSL_PARAM_free>>;

// Settled before anything else touches OpenSSL. By default it reads the system's configuration
// file at its first use and frees its tables when the process exits: the file could only change
// which algorithms OpenSSL offers (the formats fix them), and the two took about a sixth of the
// instructions of a command that reads one change.
[[maybe_unused]] const bool kOpenSslSettled =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// OpenSSL refuses null pointers for empty inputs in places; an empty view may hold one.
const unsigned char* ptr(ByteView v) {
  static const unsigned char kEmpty[1] = {0};
  return v.data() != nullptr ? v.data() : kEmpty;
}

// The cipher and digest calls take int lengths: feed larger inputs in pieces.
constexpr std::size_t kPiece = std::size_t{1} << 30;

Pkey raw_private(int type, KeySpan key) {
  Pkey pkey(EVP_PKEY_new_raw_private_key(type, nullptr, key.data(), key.size()));
  if (!pkey) fatal_internal_error("key operation failed");
  return pkey;
}

std::array<std::uint8_t, 32> raw_public_of(const Pkey& pkey) {
  std::array<std::uint8_t, 32> out;
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &len) != 1 || len != out.size()) {
    fatal_internal_error("key operation failed");
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteView data) {
  std::array<std::uint8_t, N> out;
  unsigned int len = 0;
  if (EVP_Digest(ptr(data), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    fatal_internal_error("hash operation failed");
  }
  return out;
}

bool aead_feed(EVP_CIPHER_CTX* ctx, bool encrypt, std::uint8_t* out, ByteView in) {
  std::size_t done = 0;
  while (done < in.size()) {
    std::size_t n = std::min(kPiece, in.size() - done);
    int outl = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, out ? out + done : nullptr, &outl, in.data() + done,
                                         static_cast<int>(n))
                     : EVP_DecryptUpdate(ctx, out ? out + done : nullptr, &outl, in.data() + done,
                                         static_cast<int>(n));
    if (ok != 1) return false;
    done += n;
  }
  return true;
}

}  // namespace

Sha256Digest sha256(ByteView data) { return digest<32>(EVP_sha256(), data); }
Sha512Digest sha512(ByteView data) { return digest<64>(EVP_sha512(), data); }

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
  Sha256Digest out;
  unsigned int len = 0;
  if (key.size() > INT_MAX ||
      HMAC(EVP_sha256(), ptr(key), static_cast<int>(key.size()), ptr(data), data.size(), out.data(),
           &len) == nullptr ||
      len != out.size()) {
    fatal_internal_error("HMAC operation failed");
  }
  return out;
}

Result<SecretBytes> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  if (length == 0 || length > 255 * 32) {
    return Error("HKDF-SHA256 output length " + std::to_string(length) +
                 " is outside 1 to 8160 bytes");
  }
  Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) fatal_internal_error("HKDF is not available");
  KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) fatal_internal_error("HKDF operation failed");
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(ptr(ikm)),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(ptr(salt)),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(ptr(info)),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  SecretBytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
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
  // The memory scrypt needs: p blocks of 128 * r bytes, and the table of n + 2 such blocks.
  unsigned __int128 need =
      static_cast<unsigned __int128>(128) * r * (static_cast<unsigned __int128>(n) + 2) +
      static_cast<unsigned __int128>(128) * r * p;
  if (need > (static_cast<unsigned __int128>(1) << 40)) {
    return Error("scrypt parameters need more memory than can be allocated");
  }
  SecretBytes out(length);
  if (EVP_PBE_scrypt(reinterpret_cast<const char*>(ptr(passphrase)), passphrase.size(), ptr(salt),
                     salt.size(), n, r, p, static_cast<std::uint64_t>(need) + 4096, out.data(),
                     out.size()) != 1) {
    ERR_clear_error();
    return Error("scrypt key derivation failed (parameters out of range or out of memory)");
  }
  return out;
}

namespace {

// Texts are sealed and opened with libsodium until the process has passed kSodiumBudget bytes
// through it, and with OpenSSL after that. The first use of OpenSSL's cipher builds its tables of
// every cipher it offers, which costs more instructions than everything else a command that reads
// one change does, even a large one; libsodium needs no set-up, and with its SSSE3/AVX2 routines
// (chosen at run time) it opens about 1.1 GiB/s where OpenSSL opens 1.7. So a command that reads
// a few records, however large, never builds OpenSSL's tables, and one that reads many builds
// them once, having lost about what the set-up costs before. Both compute the same standard
// cipher, so which one a text takes never changes what it seals or opens to.
constexpr std::uint64_t kSodiumBudget = 8 << 20;

// The cipher, fetched from the default provider once: the static one handed to each init is
// fetched again by name under the library's locks every time, which shows when threads open
// thousands of records side by side. Never freed: it lives as long as the process.
const EVP_CIPHER* chacha20poly1305_cipher() {
  static EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return fetched != nullptr ? fetched : EVP_chacha20_poly1305();
}

bool by_sodium(std::size_t length) {
  static std::atomic<std::uint64_t> spent{0};
  // A text longer than the budget is long enough that OpenSSL's set-up is lost in it.
  if (length > kSodiumBudget || spent.load(std::memory_order_relaxed) >= kSodiumBudget) {
    return false;
  }
  spent.fetch_add(length, std::memory_order_relaxed);
  return true;
}

}  // namespace

Status chacha20poly1305_seal_to(KeySpan key, NonceSpan nonce, ByteView aad, ByteView plaintext,
                                std::uint8_t* out) {
  if (by_sodium(plaintext.size())) {
    return sodium_chacha20poly1305_seal_to(key, nonce, aad, plaintext, out);
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int outl = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), chacha20poly1305_cipher(), nullptr, key.data(), nonce.data()) !=
          1 ||
      !aead_feed(ctx.get(), true, nullptr, aad) || !aead_feed(ctx.get(), true, out, plaintext) ||
      EVP_EncryptFinal_ex(ctx.get(), out + plaintext.size(), &outl) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLength),
                          out + plaintext.size()) != 1) {
    ERR_clear_error();
    return Error("encryption failed");
  }
  return {};
}

namespace {

// The last piece of a sealing in pieces: its n bytes, already sealed in `piece`, and the tag
// after them, handed to the sink at once.
Status seal_last_piece(EVP_CIPHER_CTX* ctx, Bytes& piece, std::size_t n,
                       const std::function<Status(ByteView)>& sink) {
  int outl = 0;
  if (EVP_EncryptFinal_ex(ctx, piece.data() + n, &outl) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLength),
                          piece.data() + n) != 1) {
    ERR_clear_error();
    return Error("encryption failed");
  }
  return sink(ByteView(piece.data(), n + kTagLength));
}

}  // namespace

Status chacha20poly1305_seal_pieces(KeySpan key, NonceSpan nonce, ByteView aad, ByteView plaintext,
                                    const std::function<Status(ByteView)>& sink) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), chacha20poly1305_cipher(), nullptr, key.data(), nonce.data()) !=
          1 ||
      !aead_feed(ctx.get(), true, nullptr, aad)) {
    ERR_clear_error();
    return Error("encryption failed");
  }
  Bytes piece(std::min(plaintext.size(), kSealPieceLength) + kTagLength);
  std::size_t done = 0;
  for (;;) {
    const std::size_t n = std::min(kSealPieceLength, plaintext.size() - done);
    if (!aead_feed(ctx.get(), true, piece.data(), ByteView(plaintext.data() + done, n))) {
      ERR_clear_error();
      return Error("encryption failed");
    }
    done += n;
    if (done < plaintext.size()) {
      TRY(sink(ByteView(piece.data(), n)));
      continue;
    }
    return seal_last_piece(ctx.get(), piece, n, sink);
  }
}

Status chacha20poly1305_seal_stream(KeySpan key, NonceSpan nonce, ByteView aad,
                                    const PlaintextFill& fill,
                                    const std::function<Status(ByteView)>& sink) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), chacha20poly1305_cipher(), nullptr, key.data(), nonce.data()) !=
          1 ||
      !aead_feed(ctx.get(), true, nullptr, aad)) {
    ERR_clear_error();
    return Error("encryption failed");
  }
  Bytes piece(kSealPieceLength + kTagLength);
  for (;;) {
    std::size_t n = 0;
    while (n < kSealPieceLength) {
      const std::size_t got = TRY(fill(std::span(piece.data() + n, kSealPieceLength - n)));
      if (got == 0) break;
      n += got;
    }
    // Sealed in place: the cipher allows its output to be its input.
    if (!aead_feed(ctx.get(), true, piece.data(), ByteView(piece.data(), n))) {
      ERR_clear_error();
      return Error("encryption failed");
    }
    if (n == kSealPieceLength) {
      TRY(sink(ByteView(piece.data(), n)));
      continue;
    }
    return seal_last_piece(ctx.get(), piece, n, sink);
  }
}

Status chacha20poly1305_open_to(KeySpan key, NonceSpan nonce, ByteView aad, ByteView ciphertext,
                                std::uint8_t* out) {
  if (ciphertext.size() < kTagLength) return Error("decryption failed");
  if (by_sodium(ciphertext.size())) {
    return sodium_chacha20poly1305_open_to(key, nonce, aad, ciphertext, out);
  }
  const std::size_t body = ciphertext.size() - kTagLength;
  std::uint8_t tag[kTagLength];
  std::copy(ciphertext.begin() + body, ciphertext.end(), tag);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The final call writes nothing for this cipher; give it a spare byte of its own.
  std::uint8_t spare[1];
  int outl = 0;
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), chacha20poly1305_cipher(), nullptr, key.data(),
                               nonce.data()) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLength),
                                tag) == 1 &&
            aead_feed(ctx.get(), false, nullptr, aad) &&
            aead_feed(ctx.get(), false, out, ByteView(ciphertext.data(), body)) &&
            EVP_DecryptFinal_ex(ctx.get(), spare, &outl) == 1;
  if (!ok) {
    // Never hand out plaintext whose tag did not match.
    std::fill_n(out, body, std::uint8_t{0});
    ERR_clear_error();
    return Error("decryption failed");
  }
  return {};
}

Status chacha20poly1305_open_stream(KeySpan key, NonceSpan nonce, ByteView aad,
                                    const PlaintextFill& fill,
                                    const std::function<Status(ByteView)>& sink) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), chacha20poly1305_cipher(), nullptr, key.data(), nonce.data()) !=
          1 ||
      !aead_feed(ctx.get(), false, nullptr, aad)) {
    ERR_clear_error();
    return Error("decryption failed");
  }
  // The last kTagLength bytes read so far may be the tag: they are opened only once more follow.
  Bytes piece(kSealPieceLength + kTagLength);
  std::size_t held = 0;
  for (;;) {
    bool ended = false;
    while (held < piece.size()) {
      const std::size_t got = TRY(fill(std::span(piece.data() + held, piece.size() - held)));
      if (got == 0) {
        ended = true;
        break;
      }
      held += got;
    }
    if (held < kTagLength) return Error("decryption failed");
    const std::size_t body = held - kTagLength;
    // Opened in place: the cipher allows its output to be its input.
    if (!aead_feed(ctx.get(), false, piece.data(), ByteView(piece.data(), body))) {
      ERR_clear_error();
      return Error("decryption failed");
    }
    if (body != 0) TRY(sink(ByteView(piece.data(), body)));
    std::copy(piece.begin() + static_cast<std::ptrdiff_t>(body),
              piece.begin() + static_cast<std::ptrdiff_t>(held), piece.begin());
    held = kTagLength;
    if (!ended) continue;
    std::uint8_t spare[1];
    int outl = 0;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLength),
                            piece.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), spare, &outl) != 1) {
      ERR_clear_error();
      return Error("decryption failed");
    }
    return {};
  }
}

std::array<std::uint8_t, 32> x25519_public_from_private(KeySpan private_key) {
  return raw_public_of(raw_private(EVP_PKEY_X25519, private_key));
}

Result<SecretArray<32>> x25519(KeySpan private_key, std::span<const std::uint8_t, 32> peer) {
  Pkey own = raw_private(EVP_PKEY_X25519, private_key);
  Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!theirs) fatal_internal_error("key operation failed");
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  SecretArray<32> out;
  std::size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) fatal_internal_error("key operation failed");
  // OpenSSL refuses to derive when the result is all zeros, which a peer key of small order gives.
  if (EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size() ||
      constant_time_equal(out.span(), SecretArray<32>().span())) {
    ERR_clear_error();
    return Error("X25519 key agreement failed: the peer's public key is of small order");
  }
  return out;
}

namespace {

Bn new_bn() {
  Bn bn(BN_new());
  if (!bn) fatal_internal_error("big-number operation failed");
  return bn;
}

Bn bn_from(ByteView big_endian) {
  Bn bn(BN_bin2bn(ptr(big_endian), static_cast<int>(big_endian.size()), nullptr));
  if (!bn) fatal_internal_error("big-number operation failed");
  return bn;
}

template <typename Out>
Out bn_bytes(const BIGNUM* bn) {
  Out out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

// One pass of an unauthenticated AES mode over whole input.
Result<SecretBytes> aes_pass(const EVP_CIPHER* cipher, bool encrypt, KeySpan key, AesIvSpan iv,
                             ByteView data) {
  if (data.size() > INT_MAX) return Error("AES input is too large");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  SecretBytes out(data.size() + 16);
  int outl = 0;
  int finl = 0;
  bool ok =
      ctx &&
      EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
      EVP_CipherUpdate(ctx.get(), out.data(), &outl, ptr(data), static_cast<int>(data.size())) ==
          1 &&
      EVP_CipherFinal_ex(ctx.get(), out.data() + outl, &finl) == 1;
  if (!ok) {
    ERR_clear_error();
    return Error("AES operation failed (the input is not a whole number of blocks)");
  }
  return SecretBytes(ByteView(out.data(), static_cast<std::size_t>(outl + finl)));
}

Result<Pkey> rsa_pkey(const RsaPrivateKey& key) {
  BnCtx bctx(BN_CTX_new());
  if (!bctx) fatal_internal_error("big-number operation failed");
  Bn n = bn_from(key.n), e = bn_from(key.e), d = bn_from(key.d.view()), p = bn_from(key.p.view()),
     q = bn_from(key.q.view());
  Bn one = new_bn(), pm1 = new_bn(), qm1 = new_bn(), dp = new_bn(), dq = new_bn(), qinv = new_bn();
  BN_one(one.get());
  bool ok = !BN_is_zero(p.get()) && !BN_is_zero(q.get()) && !BN_is_zero(n.get()) &&
            BN_sub(pm1.get(), p.get(), one.get()) == 1 &&
            BN_sub(qm1.get(), q.get(), one.get()) == 1 &&
            BN_mod(dp.get(), d.get(), pm1.get(), bctx.get()) == 1 &&
            BN_mod(dq.get(), d.get(), qm1.get(), bctx.get()) == 1 &&
            BN_mod_inverse(qinv.get(), q.get(), p.get(), bctx.get()) != nullptr;
  if (!ok) {
    ERR_clear_error();
    return Error("the RSA private key is not consistent");
  }
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()) != 1) {
    fatal_internal_error("key operation failed");
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    ERR_clear_error();
    return Error("the RSA private key could not be loaded");
  }
  return Pkey(raw);
}

bool set_oaep(EVP_PKEY_CTX* ctx, ByteView label) {
  if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) != 1) {
    return false;
  }
  if (label.empty()) return true;
  void* copy = OPENSSL_memdup(label.data(), label.size());
  if (copy == nullptr) return false;
  if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, copy, static_cast<int>(label.size())) != 1) {
    OPENSSL_free(copy);
    return false;
  }
  return true;
}

struct PemPassphrase {
  ByteView passphrase;
};

int pem_passphrase_cb(char* buf, int size, int /*rwflag*/, void* user) {
  const auto* pass = static_cast<const PemPassphrase*>(user);
  if (pass->passphrase.empty() || pass->passphrase.size() > static_cast<std::size_t>(size)) {
    return 0;
  }
  std::copy(pass->passphrase.begin(), pass->passphrase.end(), buf);
  return static_cast<int>(pass->passphrase.size());
}

}  // namespace

Result<std::array<std::uint8_t, 32>> ed25519_public_to_x25519(
    std::span<const std::uint8_t, 32> ed25519_public) {
  BnCtx ctx(BN_CTX_new());
  if (!ctx) fatal_internal_error("big-number operation failed");
  Bn p = new_bn(), y = new_bn(), d = new_bn(), t = new_bn(), u = new_bn(), v = new_bn(),
     w = new_bn(), e = new_bn(), one = new_bn();
  std::array<std::uint8_t, 32> yb;
  std::copy(ed25519_public.begin(), ed25519_public.end(), yb.begin());
  yb[31] &= 0x7f;  // the top bit is the sign of x
  bool ok = BN_one(one.get()) == 1 && BN_set_bit(p.get(), 255) == 1 &&
            BN_sub_word(p.get(), 19) == 1 && BN_lebin2bn(yb.data(), 32, y.get()) != nullptr &&
            BN_mod(y.get(), y.get(), p.get(), ctx.get()) == 1 &&
            // d = -121665 / 121666
            BN_set_word(t.get(), 121666) == 1 &&
            BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get()) != nullptr &&
            BN_set_word(d.get(), 121665) == 1 &&
            BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()) == 1 &&
            BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get()) == 1 &&
            // x^2 = (y^2 - 1) / (d y^2 + 1) must be a square for (x, y) to lie on the curve.
            BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get()) == 1 &&
            BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get()) == 1 &&
            BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get()) == 1 &&
            BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get()) == 1 &&
            BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) != nullptr &&
            BN_mod_mul(w.get(), u.get(), v.get(), p.get(), ctx.get()) == 1 &&
            BN_rshift1(e.get(), p.get()) == 1 &&  // (p - 1) / 2
            BN_mod_exp(t.get(), w.get(), e.get(), p.get(), ctx.get()) == 1;
  if (!ok) fatal_internal_error("big-number operation failed");
  if (!BN_is_zero(w.get()) && !BN_is_one(t.get())) {
    return Error("the Ed25519 public key is not a point of the curve");
  }
  // u = (1 + y) / (1 - y); y = 1 is the neutral point, which has no Montgomery form.
  if (BN_is_one(y.get())) return Error("the Ed25519 public key is the neutral point");
  ok = BN_mod_add(u.get(), one.get(), y.get(), p.get(), ctx.get()) == 1 &&
       BN_mod_sub(v.get(), one.get(), y.get(), p.get(), ctx.get()) == 1 &&
       BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) != nullptr &&
       BN_mod_mul(u.get(), u.get(), v.get(), p.get(), ctx.get()) == 1;
  std::array<std::uint8_t, 32> out;
  if (!ok || BN_bn2lebinpad(u.get(), out.data(), 32) != 32) {
    fatal_internal_error("big-number operation failed");
  }
  return out;
}

Result<SecretBytes> aes256_ctr(KeySpan key, AesIvSpan iv, ByteView data) {
  return aes_pass(EVP_aes_256_ctr(), true, key, iv, data);
}

Result<SecretBytes> aes256_cbc_decrypt(KeySpan key, AesIvSpan iv, ByteView data) {
  return aes_pass(EVP_aes_256_cbc(), false, key, iv, data);
}

Result<SecretBytes> aes256_gcm_open(KeySpan key, NonceSpan iv, ByteView aad,
                                    ByteView ciphertext_and_tag) {
  if (ciphertext_and_tag.size() < kTagLength) return Error("decryption failed");
  const std::size_t body = ciphertext_and_tag.size() - kTagLength;
  std::uint8_t tag[kTagLength];
  std::copy(ciphertext_and_tag.begin() + body, ciphertext_and_tag.end(), tag);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  SecretBytes out(body + 1);
  int outl = 0;
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()),
                          nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLength), tag) ==
          1 &&
      aead_feed(ctx.get(), false, nullptr, aad) &&
      aead_feed(ctx.get(), false, out.data(), ByteView(ciphertext_and_tag.data(), body)) &&
      EVP_DecryptFinal_ex(ctx.get(), out.data() + body, &outl) == 1;
  if (!ok) {
    ERR_clear_error();
    return Error("decryption failed");
  }
  return SecretBytes(ByteView(out.data(), body));
}

Result<RsaPrivateKey> rsa_private_key_from_pem(std::string_view pem, ByteView passphrase) {
  if (pem.size() > INT_MAX) return Error("the PEM text is too large");
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) fatal_internal_error("key operation failed");
  PemPassphrase pass{passphrase};
  Pkey pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, pem_passphrase_cb, &pass));
  if (!pkey) {
    ERR_clear_error();
    return Error("the PEM private key could not be read (damaged, or a wrong passphrase)");
  }
  if (EVP_PKEY_is_a(pkey.get(), "RSA") != 1) return Error("the PEM private key is not an RSA key");
  BIGNUM* parts[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  const char* names[5] = {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
                          OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2};
  bool ok = true;
  for (int i = 0; i < 5; ++i)
    ok = ok && EVP_PKEY_get_bn_param(pkey.get(), names[i], &parts[i]) == 1;
  Bn owned[5] = {Bn(parts[0]), Bn(parts[1]), Bn(parts[2]), Bn(parts[3]), Bn(parts[4])};
  if (!ok) {
    ERR_clear_error();
    return Error("the PEM RSA key lacks its private factors");
  }
  RsaPrivateKey key;
  key.n = bn_bytes<Bytes>(owned[0].get());
  key.e = bn_bytes<Bytes>(owned[1].get());
  key.d = bn_bytes<SecretBytes>(owned[2].get());
  key.p = bn_bytes<SecretBytes>(owned[3].get());
  key.q = bn_bytes<SecretBytes>(owned[4].get());
  return key;
}

Result<SecretBytes> rsa_oaep_sha256_decrypt(const RsaPrivateKey& key, ByteView label,
                                            ByteView ciphertext) {
  Pkey pkey = TRY(rsa_pkey(key));
  PkeyCtx ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || !set_oaep(ctx.get(), label)) {
    fatal_internal_error("key operation failed");
  }
  std::size_t len = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, ptr(ciphertext), ciphertext.size()) != 1) {
    ERR_clear_error();
    return Error("RSA-OAEP decryption failed");
  }
  SecretBytes out(len);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, ptr(ciphertext), ciphertext.size()) != 1) {
    ERR_clear_error();
    return Error("RSA-OAEP decryption failed");
  }
  return SecretBytes(ByteView(out.data(), len));
}

Result<Bytes> rsa_oaep_sha256_encrypt(ByteView n, ByteView e, ByteView label, ByteView plaintext) {
  Bn bn_n = bn_from(n), bn_e = bn_from(e);
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
    fatal_internal_error("key operation failed");
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx import(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !import || EVP_PKEY_fromdata_init(import.get()) != 1 ||
      EVP_PKEY_fromdata(import.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    ERR_clear_error();
    return Error("the RSA public key could not be loaded");
  }
  Pkey pkey(raw);
  PkeyCtx ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || !set_oaep(ctx.get(), label) ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, ptr(plaintext), plaintext.size()) != 1) {
    ERR_clear_error();
    return Error("RSA-OAEP encryption failed");
  }
  Bytes out(len);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, ptr(plaintext), plaintext.size()) != 1) {
    ERR_clear_error();
    return Error("RSA-OAEP encryption failed");
  }
  out.resize(len);
  return out;
}

}  // namespace tessal_core::crypto
