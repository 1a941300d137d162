// The primitives of primitives.h over OpenSSL 3 libcrypto.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "core/crypto/fatal.h"
#include "core/crypto/primitives.h"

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
using MdCtx = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Freer<EVP_CIPHER_CTX_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Freer<EVP_PKEY_CTX_free>>;
using Kdf = std::unique_ptr<EVP_KDF, Freer<EVP_KDF_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, Freer<EVP_KDF_CTX_free>>;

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

Result<Bytes> chacha20poly1305_seal(KeySpan key, NonceSpan nonce, ByteView aad,
                                    ByteView plaintext) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(plaintext.size() + kTagLength);
  int outl = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) !=
          1 ||
      !aead_feed(ctx.get(), true, nullptr, aad) ||
      !aead_feed(ctx.get(), true, out.data(), plaintext) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &outl) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLength),
                          out.data() + plaintext.size()) != 1) {
    ERR_clear_error();
    return Error("encryption failed");
  }
  return out;
}

Result<Bytes> chacha20poly1305_open(KeySpan key, NonceSpan nonce, ByteView aad,
                                    ByteView ciphertext) {
  if (ciphertext.size() < kTagLength) return Error("decryption failed");
  const std::size_t body = ciphertext.size() - kTagLength;
  std::uint8_t tag[kTagLength];
  std::copy(ciphertext.begin() + body, ciphertext.end(), tag);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // One spare byte: the final call may be given a pointer at the end of the output.
  Bytes out(body + 1);
  int outl = 0;
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(),
                               nonce.data()) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLength),
                                tag) == 1 &&
            aead_feed(ctx.get(), false, nullptr, aad) &&
            aead_feed(ctx.get(), false, out.data(), ByteView(ciphertext.data(), body)) &&
            EVP_DecryptFinal_ex(ctx.get(), out.data() + body, &outl) == 1;
  if (!ok) {
    // Never hand out plaintext whose tag did not match.
    secure_wipe(out.data(), out.size());
    ERR_clear_error();
    return Error("decryption failed");
  }
  out.resize(body);
  return out;
}

std::array<std::uint8_t, 32> ed25519_public_from_seed(KeySpan seed) {
  return raw_public_of(raw_private(EVP_PKEY_ED25519, seed));
}

std::array<std::uint8_t, 64> ed25519_sign_raw(KeySpan seed,
                                              std::span<const std::uint8_t, 32> public_key,
                                              ByteView message) {
  // Importing seed and public key together spares OpenSSL deriving the public key again, which
  // costs as much as the signature itself.
  PkeyCtx import(EVP_PKEY_CTX_new_from_name(nullptr, "ED25519", nullptr));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY,
                                        const_cast<std::uint8_t*>(seed.data()), seed.size()),
      OSSL_PARAM_construct_octet_string(
          OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(public_key.data()), public_key.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* raw = nullptr;
  if (!import || EVP_PKEY_fromdata_init(import.get()) != 1 ||
      EVP_PKEY_fromdata(import.get(), &raw, EVP_PKEY_KEYPAIR, params) != 1) {
    fatal_internal_error("signature operation failed");
  }
  Pkey pkey(raw);
  MdCtx ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, 64> sig;
  std::size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, ptr(message), message.size()) != 1 ||
      len != sig.size()) {
    fatal_internal_error("signature operation failed");
  }
  return sig;
}

bool ed25519_verify_raw(std::span<const std::uint8_t, 32> public_key, ByteView message,
                        std::span<const std::uint8_t, 64> signature) {
  Pkey pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) fatal_internal_error("signature verification could not start");
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    fatal_internal_error("signature verification could not start");
  }
  bool valid = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), ptr(message),
                                message.size()) == 1;
  if (!valid) ERR_clear_error();
  return valid;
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

}  // namespace tessal_core::crypto
