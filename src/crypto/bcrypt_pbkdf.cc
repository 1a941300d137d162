/*
 * Derives key bytes from a passphrase and salt the way OpenSSH does for protected private keys.
 * `bcrypt_pbkdf` checks its arguments, hashes the passphrase once and makes 32-byte blocks until
 * the output is full. Each block XORs `rounds` results of `bcrypt_hash`, which keys a new
 * `Blowfish` state and enciphers a constant text with it. The result has to match OpenSSH bit for
 * bit, so byte orders, loop counts and the order of the steps cannot change.
 */
#include "crypto/bcrypt_pbkdf.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "core/crypto/primitives.h"
#include "crypto/blowfish_pi.h"

namespace txq::crypto {

namespace core = tessal_core;
namespace cc = tessal_core::crypto;

namespace {

// Plain data so that it can live in a wiping SecretValue.
struct Blowfish {
  std::uint32_t p[18];
  std::uint32_t s[4][256];

  Blowfish() {
    // The first 18 words of the table fill p and the next 4 * 256 = 1024 fill s, 1042 in all.
    std::memcpy(p, kBlowfishPi, sizeof p);
    std::memcpy(s, kBlowfishPi + 18, sizeof s);
  }

  std::uint32_t f(std::uint32_t x) const {
    return ((s[0][x >> 24] + s[1][(x >> 16) & 0xff]) ^ s[2][(x >> 8) & 0xff]) + s[3][x & 0xff];
  }

  void encipher(std::uint32_t& xl, std::uint32_t& xr) const {
    std::uint32_t l = xl ^ p[0];
    std::uint32_t r = xr;
    for (int i = 1; i <= 16; i += 2) {
      r ^= f(l) ^ p[i];
      l ^= f(r) ^ p[i + 1];
    }
    xl = r ^ p[17];
    xr = l;
  }

  // The next four bytes of `data` as a big-endian word, wrapping around at its end.
  static std::uint32_t stream_word(cc::ByteView data, std::size_t& at) {
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
      // `at` carries over between calls and wraps just before a read: a 64-byte digest gives 16
      // words, and the 17th starts again at byte 0. `data` must not be empty, since index 0 is
      // read after the wrap.
      if (at >= data.size()) at = 0;
      w = (w << 8) | data[at++];
    }
    return w;
  }

  // The key schedule, salted when `salt` is not empty (Eksblowfish's expand step).
  void expand(cc::ByteView salt, cc::ByteView key) {
    std::size_t j = 0;
    for (auto& sub : p) sub ^= stream_word(key, j);
    j = 0;
    std::uint32_t l = 0, r = 0;
    auto next = [&](std::uint32_t& a, std::uint32_t& b) {
      if (!salt.empty()) {
        l ^= stream_word(salt, j);
        r ^= stream_word(salt, j);
      }
      // l and r are never reset: each pair is enciphered from the one before, under tables already
      // partly replaced, so the entries must be filled in this order. The salt position j likewise
      // runs on from p into s.
      encipher(l, r);
      a = l;
      b = r;
    };
    for (int i = 0; i < 18; i += 2) next(p[i], p[i + 1]);
    for (auto& box : s) {
      for (int k = 0; k < 256; k += 2) next(box[k], box[k + 1]);
    }
  }
};

using Digest = cc::SecretArray<32>;

Digest bcrypt_hash(const cc::Sha512Digest& pass, const cc::Sha512Digest& salt) {
  static const char kMagic[] = "OxychromaticBlowfishSwatDynamite";
  cc::SecretValue<Blowfish> state;
  state->expand(salt, pass);
  for (int i = 0; i < 64; ++i) {
    // With an empty salt, expand skips the mixing, so here the salt digest serves as the key,
    // before the passphrase digest.
    state->expand({}, salt);
    state->expand({}, pass);
  }
  cc::SecretValue<std::array<std::uint32_t, 8>> words;
  std::array<std::uint32_t, 8>& data = *words;
  std::size_t j = 0;
  // Eight words use exactly the 32 characters of kMagic, so j never wraps and the closing null is
  // not read.
  for (auto& w : data) w = Blowfish::stream_word(cc::ByteView(kMagic), j);
  for (int i = 0; i < 64; ++i) {
    for (int b = 0; b < 8; b += 2) state->encipher(data[b], data[b + 1]);
  }
  Digest out;
  for (int i = 0; i < 8; ++i) {  // little-endian words, as the reference produces them
    out.data()[4 * i + 0] = static_cast<std::uint8_t>(data[i]);
    out.data()[4 * i + 1] = static_cast<std::uint8_t>(data[i] >> 8);
    out.data()[4 * i + 2] = static_cast<std::uint8_t>(data[i] >> 16);
    out.data()[4 * i + 3] = static_cast<std::uint8_t>(data[i] >> 24);
  }
  return out;
}

}  // namespace

core::Result<cc::SecretBytes> bcrypt_pbkdf(cc::ByteView passphrase, cc::ByteView salt,
                                           std::uint32_t rounds, std::size_t length) {
  if (rounds < 1) return core::Error("bcrypt_pbkdf needs at least one round");
  if (length < 1 || length > 1024) {
    return core::Error("bcrypt_pbkdf output length " + std::to_string(length) +
                       " is outside 1 to 1024 bytes");
  }
  if (salt.size() > 1 << 20) return core::Error("bcrypt_pbkdf salt is too long");
  // The output is spread over the blocks: byte i of block k lands at i * stride + k.
  const std::size_t stride = (length + 31) / 32;
  // For 48 bytes, stride is 79 / 32 = 2 and amount is 49 / 2 = 24: block 1 fills the even
  // positions and block 2 the odd ones.
  const std::size_t amount = (length + stride - 1) / stride;
  cc::SecretBytes key(length);
  cc::SecretValue<cc::Sha512Digest> pass_hash;
  const cc::Sha512Digest& pass = *pass_hash = cc::sha512(passphrase);
  cc::Bytes count_salt(salt.begin(), salt.end());
  count_salt.resize(salt.size() + 4);
  std::size_t left = length;
  for (std::uint32_t count = 1; left > 0; ++count) {
    count_salt[salt.size() + 0] = static_cast<std::uint8_t>(count >> 24);
    count_salt[salt.size() + 1] = static_cast<std::uint8_t>(count >> 16);
    count_salt[salt.size() + 2] = static_cast<std::uint8_t>(count >> 8);
    count_salt[salt.size() + 3] = static_cast<std::uint8_t>(count);
    cc::Sha512Digest hashed_salt = cc::sha512(count_salt);
    Digest tmp = bcrypt_hash(pass, hashed_salt);
    Digest out = tmp;
    for (std::uint32_t r = 1; r < rounds; ++r) {
      // Later rounds are salted with the previous round's own output, not with the running XOR in
      // `out`.
      hashed_salt = cc::sha512(tmp.span());
      tmp = bcrypt_hash(pass, hashed_salt);
      for (std::size_t i = 0; i < out.size(); ++i) out.data()[i] ^= tmp.data()[i];
    }
    std::size_t i = 0;
    for (; i < std::min(amount, left); ++i) {
      std::size_t dest = i * stride + (count - 1);
      // Uneven lengths end here: for 97 bytes, stride is 4 and amount 25, and block 2 stops at i =
      // 24, where dest is 97. `left` then drops by the 24 bytes really written.
      if (dest >= length) break;
      key.data()[dest] = out.data()[i];
    }
    left -= i;
  }
  return key;
}

}  // namespace txq::crypto
