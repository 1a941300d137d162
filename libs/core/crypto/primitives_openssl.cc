// The primitives of primitives.h for the programs. The hashes, HMAC, HKDF, X25519, Ed25519 and
// the ChaCha20-Poly1305 of the texts a process meets first are the vendored libsodium's
// (sodium_shared.cc); OpenSSL 3 libcrypto does the rest: the cipher's long texts and streams,
// scrypt, and the primitives of OpenSSH key files (AES, RSA).
//
// libcrypto is opened when one of those is first used, not linked. Linked in, its method and
// parameter tables (about 390 KB of pointers) are relocated by the loader at every start of every
// command, whether the command uses them or not: about a third of what `cat` of one old change
// costs, the process's largest cost after the kernel's own. The commands that need it pay the
// opening (about 1.5 ms) once, beside work that costs far more.
#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "core/crypto/fatal.h"
#include "core/crypto/open_stream.h"
#include "core/crypto/primitives.h"
#include "core/crypto/sodium_shared.h"

namespace tessal_core::crypto {

namespace {

// Every libcrypto function this file calls, each through the table below.
// clang-format off
#define TXQ_LIBCRYPTO_FUNCTIONS(X) \
  X(OPENSSL_init_crypto) X(ERR_clear_error) X(CRYPTO_memdup) X(CRYPTO_free) X(EVP_CIPHER_fetch) \
  X(EVP_chacha20_poly1305) X(EVP_CIPHER_CTX_set_padding) X(BN_new) X(BIO_new_mem_buf) \
  X(EVP_aes_256_ctr) X(EVP_aes_256_cbc) X(EVP_aes_256_gcm) X(EVP_sha256) X(EVP_CIPHER_CTX_new) \
  X(EVP_CIPHER_CTX_free) X(EVP_CIPHER_CTX_ctrl) X(EVP_EncryptInit_ex) X(EVP_EncryptUpdate) \
  X(EVP_EncryptFinal_ex) X(EVP_DecryptInit_ex) X(EVP_DecryptUpdate) X(EVP_DecryptFinal_ex) \
  X(EVP_CipherInit_ex) X(EVP_CipherUpdate) X(EVP_CipherFinal_ex) X(EVP_PBE_scrypt) \
  X(BN_clear_free) X(BN_CTX_new) X(BN_CTX_free) X(BN_bin2bn) X(BN_bn2bin) X(BN_num_bits) \
  X(BN_set_word) X(BN_is_zero) X(BN_sub) X(BN_div) X(BN_mod_inverse) X(OSSL_PARAM_BLD_new) \
  X(OSSL_PARAM_BLD_free) X(OSSL_PARAM_BLD_push_BN) X(OSSL_PARAM_BLD_to_param) X(OSSL_PARAM_free) \
  X(EVP_PKEY_free) X(EVP_PKEY_CTX_new) X(EVP_PKEY_CTX_new_from_name) X(EVP_PKEY_CTX_free) \
  X(EVP_PKEY_fromdata_init) X(EVP_PKEY_fromdata) X(EVP_PKEY_decrypt_init) X(EVP_PKEY_decrypt) \
  X(EVP_PKEY_encrypt_init) X(EVP_PKEY_encrypt) X(EVP_PKEY_CTX_set_rsa_padding) \
  X(EVP_PKEY_CTX_set_rsa_oaep_md) X(EVP_PKEY_CTX_set_rsa_mgf1_md) \
  X(EVP_PKEY_CTX_set0_rsa_oaep_label) X(EVP_PKEY_is_a) X(EVP_PKEY_get_bn_param) X(BIO_free) \
  X(PEM_read_bio_PrivateKey)
// clang-format on

// The functions, typed by the library's own declarations.
struct Libcrypto {
#define TXQ_LIBCRYPTO_MEMBER(name) decltype(&::name) name = nullptr;
  TXQ_LIBCRYPTO_FUNCTIONS(TXQ_LIBCRYPTO_MEMBER)
#undef TXQ_LIBCRYPTO_MEMBER
};

// The library the headers above declare (OpenSSL 3's stable name).
constexpr const char* kLibcrypto = "libcrypto.so.3";

struct OpenedLibcrypto {
  Libcrypto functions;
  std::string error;  // empty once every function was found
};

// Opened once, on first use, and never closed: what it hands out (the fetched cipher) lives as
// long as the process.
const OpenedLibcrypto& opened_libcrypto() {
  static const OpenedLibcrypto opened = [] {
    OpenedLibcrypto o;
    // Local: its symbols must stand in for no other library's.
    void* handle = ::dlopen(kLibcrypto, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      o.error = why != nullptr ? why : std::string("cannot open ") + kLibcrypto;
      return o;
    }
#define TXQ_LIBCRYPTO_RESOLVE(name)                                               \
  o.functions.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
  if (o.functions.name == nullptr) {                                              \
    o.error = std::string(kLibcrypto) + " has no function " #name;                \
    return o;                                                                     \
  }
    TXQ_LIBCRYPTO_FUNCTIONS(TXQ_LIBCRYPTO_RESOLVE)
#undef TXQ_LIBCRYPTO_RESOLVE
    // By default it reads the system's configuration file at its first use and frees its tables
    // when the process exits: the file could only change which algorithms OpenSSL offers (the
    // formats fix them), and the two took about a sixth of the instructions of a command that
    // reads one change.
    if (o.functions.OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT,
                                        nullptr) != 1) {
      o.error = std::string(kLibcrypto) + " failed to start";
    }
    return o;
  }();
  return opened;
}

// Before any call through lib(): whether the library is at hand, and if not what to do.
Status open_libcrypto() {
  const OpenedLibcrypto& opened = opened_libcrypto();
  if (opened.error.empty()) return {};
  return Error("the OpenSSL crypto library could not be loaded (" + opened.error +
               "): install the package libssl3");
}

// The functions of the library open_libcrypto found.
const Libcrypto& lib() { return opened_libcrypto().functions; }

#undef TXQ_LIBCRYPTO_FUNCTIONS

// Owners of OpenSSL objects, freed by the matching function.
template <auto kFree>
struct Freer {
  template <typename T>
  void operator()(T* p) const {
    (lib().*kFree)(p);
  }
};
using Pkey = std::unique_ptr<EVP_PKEY, Freer<&Libcrypto::EVP_PKEY_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Freer<&Libcrypto::EVP_CIPHER_CTX_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Freer<&Libcrypto::EVP_PKEY_CTX_free>>;
using Bn = std::unique_ptr<BIGNUM, Freer<&Libcrypto::BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Freer<&Libcrypto::BN_CTX_free>>;
using Bio = std::unique_ptr<BIO, Freer<&Libcrypto::BIO_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Freer<&Libcrypto::OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Freer<&Libcrypto::OSSL_PARAM_free>>;

// OpenSSL refuses null pointers for empty inputs in places; an empty view may hold one.
const unsigned char* ptr(ByteView v) {
  static const unsigned char kEmpty[1] = {0};
  return v.data() != nullptr ? v.data() : kEmpty;
}

// The cipher calls take int lengths: feed larger inputs in pieces.
constexpr std::size_t kPiece = std::size_t{1} << 30;

bool aead_feed(EVP_CIPHER_CTX* ctx, bool encrypt, std::uint8_t* out, ByteView in) {
  std::size_t done = 0;
  while (done < in.size()) {
    std::size_t n = std::min(kPiece, in.size() - done);
    int outl = 0;
    int ok = encrypt ? lib().EVP_EncryptUpdate(ctx, out ? out + done : nullptr, &outl,
                                               in.data() + done, static_cast<int>(n))
                     : lib().EVP_DecryptUpdate(ctx, out ? out + done : nullptr, &outl,
                                               in.data() + done, static_cast<int>(n));
    if (ok != 1) return false;
    done += n;
  }
  return true;
}

}  // namespace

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
  TRY(open_libcrypto());
  SecretBytes out(length);
  if (lib().EVP_PBE_scrypt(reinterpret_cast<const char*>(ptr(passphrase)), passphrase.size(),
                           ptr(salt), salt.size(), n, r, p, static_cast<std::uint64_t>(need) + 4096,
                           out.data(), out.size()) != 1) {
    lib().ERR_clear_error();
    return Error("scrypt key derivation failed (parameters out of range or out of memory)");
  }
  return out;
}

namespace {

// Texts are sealed and opened with libsodium until the process has passed kSodiumBudget bytes
// through it, and with OpenSSL after that. Opening libcrypto and the first use of its cipher,
// which builds its tables of every cipher it offers, cost more than everything else a command that
// reads one change does, even a large one (about 4 ms); libsodium needs no set-up, and with its
// SSSE3/AVX2 routines (chosen at run time) it opens about 1.1 GiB/s where OpenSSL opens 1.7. So a
// command that reads a few records, however large, never opens libcrypto, and one that reads many
// opens it once, having lost about what the set-up costs before. Both compute the same standard
// cipher, so which one a text takes never changes what it seals or opens to; where libcrypto
// cannot be opened, libsodium takes every text held whole.
constexpr std::uint64_t kSodiumBudget = 16 << 20;

// The cipher, fetched from the default provider once: the static one handed to each init is
// fetched again by name under the library's locks every time, which shows when threads open
// thousands of records side by side. Never freed: it lives as long as the process.
const EVP_CIPHER* chacha20poly1305_cipher() {
  static EVP_CIPHER* const fetched = lib().EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return fetched != nullptr ? fetched : lib().EVP_chacha20_poly1305();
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
  if (by_sodium(plaintext.size()) || !open_libcrypto().ok()) {
    return sodium_chacha20poly1305_seal_to(key, nonce, aad, plaintext, out);
  }
  CipherCtx ctx(lib().EVP_CIPHER_CTX_new());
  int outl = 0;
  if (!ctx ||
      lib().EVP_EncryptInit_ex(ctx.get(), chacha20poly1305_cipher(), nullptr, key.data(),
                               nonce.data()) != 1 ||
      !aead_feed(ctx.get(), true, nullptr, aad) || !aead_feed(ctx.get(), true, out, plaintext) ||
      lib().EVP_EncryptFinal_ex(ctx.get(), out + plaintext.size(), &outl) != 1 ||
      lib().EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLength),
                                out + plaintext.size()) != 1) {
    lib().ERR_clear_error();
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
  if (lib().EVP_EncryptFinal_ex(ctx, piece.data() + n, &outl) != 1 ||
      lib().EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLength),
                                piece.data() + n) != 1) {
    lib().ERR_clear_error();
    return Error("encryption failed");
  }
  return sink(ByteView(piece.data(), n + kTagLength));
}

}  // namespace

Status chacha20poly1305_seal_pieces(KeySpan key, NonceSpan nonce, ByteView aad, ByteView plaintext,
                                    const std::function<Status(ByteView)>& sink) {
  if (by_sodium(plaintext.size()) || !open_libcrypto().ok()) {
    // libsodium has no incremental form of this cipher: the whole ciphertext is made first and
    // handed out in the promised pieces.
    Bytes sealed(plaintext.size() + kTagLength);
    TRY(sodium_chacha20poly1305_seal_to(key, nonce, aad, plaintext, sealed.data()));
    std::size_t done = 0;
    while (sealed.size() - done > kSealPieceLength + kTagLength) {
      TRY(sink(ByteView(sealed.data() + done, kSealPieceLength)));
      done += kSealPieceLength;
    }
    return sink(ByteView(sealed.data() + done, sealed.size() - done));
  }
  CipherCtx ctx(lib().EVP_CIPHER_CTX_new());
  if (!ctx ||
      lib().EVP_EncryptInit_ex(ctx.get(), chacha20poly1305_cipher(), nullptr, key.data(),
                               nonce.data()) != 1 ||
      !aead_feed(ctx.get(), true, nullptr, aad)) {
    lib().ERR_clear_error();
    return Error("encryption failed");
  }
  Bytes piece(std::min(plaintext.size(), kSealPieceLength) + kTagLength);
  std::size_t done = 0;
  for (;;) {
    const std::size_t n = std::min(kSealPieceLength, plaintext.size() - done);
    if (!aead_feed(ctx.get(), true, piece.data(), ByteView(plaintext.data() + done, n))) {
      lib().ERR_clear_error();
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
  TRY(open_libcrypto());
  CipherCtx ctx(lib().EVP_CIPHER_CTX_new());
  if (!ctx ||
      lib().EVP_EncryptInit_ex(ctx.get(), chacha20poly1305_cipher(), nullptr, key.data(),
                               nonce.data()) != 1 ||
      !aead_feed(ctx.get(), true, nullptr, aad)) {
    lib().ERR_clear_error();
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
      lib().ERR_clear_error();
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
  if (by_sodium(ciphertext.size()) || !open_libcrypto().ok()) {
    return sodium_chacha20poly1305_open_to(key, nonce, aad, ciphertext, out);
  }
  const std::size_t body = ciphertext.size() - kTagLength;
  std::uint8_t tag[kTagLength];
  std::copy(ciphertext.begin() + body, ciphertext.end(), tag);
  CipherCtx ctx(lib().EVP_CIPHER_CTX_new());
  // The final call writes nothing for this cipher; give it a spare byte of its own.
  std::uint8_t spare[1];
  int outl = 0;
  bool ok = ctx &&
            lib().EVP_DecryptInit_ex(ctx.get(), chacha20poly1305_cipher(), nullptr, key.data(),
                                     nonce.data()) == 1 &&
            lib().EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG,
                                      static_cast<int>(kTagLength), tag) == 1 &&
            aead_feed(ctx.get(), false, nullptr, aad) &&
            aead_feed(ctx.get(), false, out, ByteView(ciphertext.data(), body)) &&
            lib().EVP_DecryptFinal_ex(ctx.get(), spare, &outl) == 1;
  if (!ok) {
    // Never hand out plaintext whose tag did not match.
    std::fill_n(out, body, std::uint8_t{0});
    lib().ERR_clear_error();
    return Error("decryption failed");
  }
  return {};
}

Status chacha20poly1305_open_stream(KeySpan key, NonceSpan nonce, ByteView aad,
                                    const PlaintextFill& fill,
                                    const std::function<Status(ByteView)>& sink) {
  TRY(open_libcrypto());
  CipherCtx ctx(lib().EVP_CIPHER_CTX_new());
  if (!ctx ||
      lib().EVP_DecryptInit_ex(ctx.get(), chacha20poly1305_cipher(), nullptr, key.data(),
                               nonce.data()) != 1 ||
      !aead_feed(ctx.get(), false, nullptr, aad)) {
    lib().ERR_clear_error();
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
      lib().ERR_clear_error();
      return Error("decryption failed");
    }
    if (body != 0) TRY(sink(ByteView(piece.data(), body)));
    std::copy(piece.begin() + static_cast<std::ptrdiff_t>(body),
              piece.begin() + static_cast<std::ptrdiff_t>(held), piece.begin());
    held = kTagLength;
    if (!ended) continue;
    std::uint8_t spare[1];
    int outl = 0;
    if (lib().EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLength),
                                  piece.data()) != 1 ||
        lib().EVP_DecryptFinal_ex(ctx.get(), spare, &outl) != 1) {
      lib().ERR_clear_error();
      return Error("decryption failed");
    }
    return {};
  }
}

namespace {

Bn new_bn() {
  Bn bn(lib().BN_new());
  if (!bn) fatal_internal_error("big-number operation failed");
  return bn;
}

Bn bn_from(ByteView big_endian) {
  Bn bn(lib().BN_bin2bn(ptr(big_endian), static_cast<int>(big_endian.size()), nullptr));
  if (!bn) fatal_internal_error("big-number operation failed");
  return bn;
}

template <typename Out>
Out bn_bytes(const BIGNUM* bn) {
  Out out(static_cast<std::size_t>((lib().BN_num_bits(bn) + 7) / 8));
  lib().BN_bn2bin(bn, out.data());
  return out;
}

// One pass of an unauthenticated AES mode over whole input.
Result<SecretBytes> aes_pass(const EVP_CIPHER* cipher, bool encrypt, KeySpan key, AesIvSpan iv,
                             ByteView data) {
  TRY(open_libcrypto());
  if (data.size() > INT_MAX) return Error("AES input is too large");
  CipherCtx ctx(lib().EVP_CIPHER_CTX_new());
  SecretBytes out(data.size() + 16);
  int outl = 0;
  int finl = 0;
  bool ok = ctx &&
            lib().EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(),
                                    encrypt ? 1 : 0) == 1 &&
            lib().EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            lib().EVP_CipherUpdate(ctx.get(), out.data(), &outl, ptr(data),
                                   static_cast<int>(data.size())) == 1 &&
            lib().EVP_CipherFinal_ex(ctx.get(), out.data() + outl, &finl) == 1;
  if (!ok) {
    lib().ERR_clear_error();
    return Error("AES operation failed (the input is not a whole number of blocks)");
  }
  return SecretBytes(ByteView(out.data(), static_cast<std::size_t>(outl + finl)));
}

Result<Pkey> rsa_pkey(const RsaPrivateKey& key) {
  BnCtx bctx(lib().BN_CTX_new());
  if (!bctx) fatal_internal_error("big-number operation failed");
  Bn n = bn_from(key.n), e = bn_from(key.e), d = bn_from(key.d.view()), p = bn_from(key.p.view()),
     q = bn_from(key.q.view());
  Bn one = new_bn(), pm1 = new_bn(), qm1 = new_bn(), dp = new_bn(), dq = new_bn(), qinv = new_bn();
  lib().BN_set_word(one.get(), 1);
  bool ok = !lib().BN_is_zero(p.get()) && !lib().BN_is_zero(q.get()) &&
            !lib().BN_is_zero(n.get()) && lib().BN_sub(pm1.get(), p.get(), one.get()) == 1 &&
            lib().BN_sub(qm1.get(), q.get(), one.get()) == 1 &&
            lib().BN_div(nullptr, dp.get(), d.get(), pm1.get(), bctx.get()) == 1 &&
            lib().BN_div(nullptr, dq.get(), d.get(), qm1.get(), bctx.get()) == 1 &&
            lib().BN_mod_inverse(qinv.get(), q.get(), p.get(), bctx.get()) != nullptr;
  if (!ok) {
    lib().ERR_clear_error();
    return Error("the RSA private key is not consistent");
  }
  ParamBld bld(lib().OSSL_PARAM_BLD_new());
  if (!bld || lib().OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      lib().OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1 ||
      lib().OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) != 1 ||
      lib().OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) != 1 ||
      lib().OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) != 1 ||
      lib().OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) != 1 ||
      lib().OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) != 1 ||
      lib().OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()) != 1) {
    fatal_internal_error("key operation failed");
  }
  Params params(lib().OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(lib().EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || lib().EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      lib().EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    lib().ERR_clear_error();
    return Error("the RSA private key could not be loaded");
  }
  return Pkey(raw);
}

bool set_oaep(EVP_PKEY_CTX* ctx, ByteView label) {
  if (lib().EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) != 1 ||
      lib().EVP_PKEY_CTX_set_rsa_oaep_md(ctx, lib().EVP_sha256()) != 1 ||
      lib().EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, lib().EVP_sha256()) != 1) {
    return false;
  }
  if (label.empty()) return true;
  void* copy = lib().CRYPTO_memdup(label.data(), label.size(), __FILE__, __LINE__);
  if (copy == nullptr) return false;
  if (lib().EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, copy, static_cast<int>(label.size())) != 1) {
    lib().CRYPTO_free(copy, __FILE__, __LINE__);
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

Result<SecretBytes> aes256_ctr(KeySpan key, AesIvSpan iv, ByteView data) {
  return aes_pass(lib().EVP_aes_256_ctr(), true, key, iv, data);
}

Result<SecretBytes> aes256_cbc_decrypt(KeySpan key, AesIvSpan iv, ByteView data) {
  return aes_pass(lib().EVP_aes_256_cbc(), false, key, iv, data);
}

Result<SecretBytes> aes256_gcm_open(KeySpan key, NonceSpan iv, ByteView aad,
                                    ByteView ciphertext_and_tag) {
  TRY(open_libcrypto());
  if (ciphertext_and_tag.size() < kTagLength) return Error("decryption failed");
  const std::size_t body = ciphertext_and_tag.size() - kTagLength;
  std::uint8_t tag[kTagLength];
  std::copy(ciphertext_and_tag.begin() + body, ciphertext_and_tag.end(), tag);
  CipherCtx ctx(lib().EVP_CIPHER_CTX_new());
  SecretBytes out(body + 1);
  int outl = 0;
  bool ok = ctx &&
            lib().EVP_DecryptInit_ex(ctx.get(), lib().EVP_aes_256_gcm(), nullptr, nullptr,
                                     nullptr) == 1 &&
            lib().EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN,
                                      static_cast<int>(iv.size()), nullptr) == 1 &&
            lib().EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) == 1 &&
            lib().EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLength),
                                      tag) == 1 &&
            aead_feed(ctx.get(), false, nullptr, aad) &&
            aead_feed(ctx.get(), false, out.data(), ByteView(ciphertext_and_tag.data(), body)) &&
            lib().EVP_DecryptFinal_ex(ctx.get(), out.data() + body, &outl) == 1;
  if (!ok) {
    lib().ERR_clear_error();
    return Error("decryption failed");
  }
  return SecretBytes(ByteView(out.data(), body));
}

Result<RsaPrivateKey> rsa_private_key_from_pem(std::string_view pem, ByteView passphrase) {
  TRY(open_libcrypto());
  if (pem.size() > INT_MAX) return Error("the PEM text is too large");
  Bio bio(lib().BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) fatal_internal_error("key operation failed");
  PemPassphrase pass{passphrase};
  Pkey pkey(lib().PEM_read_bio_PrivateKey(bio.get(), nullptr, pem_passphrase_cb, &pass));
  if (!pkey) {
    lib().ERR_clear_error();
    return Error("the PEM private key could not be read (damaged, or a wrong passphrase)");
  }
  if (lib().EVP_PKEY_is_a(pkey.get(), "RSA") != 1)
    return Error("the PEM private key is not an RSA key");
  BIGNUM* parts[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  const char* names[5] = {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
                          OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2};
  bool ok = true;
  for (int i = 0; i < 5; ++i)
    ok = ok && lib().EVP_PKEY_get_bn_param(pkey.get(), names[i], &parts[i]) == 1;
  Bn owned[5] = {Bn(parts[0]), Bn(parts[1]), Bn(parts[2]), Bn(parts[3]), Bn(parts[4])};
  if (!ok) {
    lib().ERR_clear_error();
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
  TRY(open_libcrypto());
  Pkey pkey = TRY(rsa_pkey(key));
  PkeyCtx ctx(lib().EVP_PKEY_CTX_new(pkey.get(), nullptr));
  if (!ctx || lib().EVP_PKEY_decrypt_init(ctx.get()) != 1 || !set_oaep(ctx.get(), label)) {
    fatal_internal_error("key operation failed");
  }
  std::size_t len = 0;
  if (lib().EVP_PKEY_decrypt(ctx.get(), nullptr, &len, ptr(ciphertext), ciphertext.size()) != 1) {
    lib().ERR_clear_error();
    return Error("RSA-OAEP decryption failed");
  }
  SecretBytes out(len);
  if (lib().EVP_PKEY_decrypt(ctx.get(), out.data(), &len, ptr(ciphertext), ciphertext.size()) !=
      1) {
    lib().ERR_clear_error();
    return Error("RSA-OAEP decryption failed");
  }
  return SecretBytes(ByteView(out.data(), len));
}

Result<Bytes> rsa_oaep_sha256_encrypt(ByteView n, ByteView e, ByteView label, ByteView plaintext) {
  TRY(open_libcrypto());
  Bn bn_n = bn_from(n), bn_e = bn_from(e);
  ParamBld bld(lib().OSSL_PARAM_BLD_new());
  if (!bld || lib().OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      lib().OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
    fatal_internal_error("key operation failed");
  }
  Params params(lib().OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx import(lib().EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !import || lib().EVP_PKEY_fromdata_init(import.get()) != 1 ||
      lib().EVP_PKEY_fromdata(import.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    lib().ERR_clear_error();
    return Error("the RSA public key could not be loaded");
  }
  Pkey pkey(raw);
  PkeyCtx ctx(lib().EVP_PKEY_CTX_new(pkey.get(), nullptr));
  std::size_t len = 0;
  if (!ctx || lib().EVP_PKEY_encrypt_init(ctx.get()) != 1 || !set_oaep(ctx.get(), label) ||
      lib().EVP_PKEY_encrypt(ctx.get(), nullptr, &len, ptr(plaintext), plaintext.size()) != 1) {
    lib().ERR_clear_error();
    return Error("RSA-OAEP encryption failed");
  }
  Bytes out(len);
  if (lib().EVP_PKEY_encrypt(ctx.get(), out.data(), &len, ptr(plaintext), plaintext.size()) != 1) {
    lib().ERR_clear_error();
    return Error("RSA-OAEP encryption failed");
  }
  out.resize(len);
  return out;
}

}  // namespace tessal_core::crypto
