#include "core/crypto/ed25519.h"

#include <cstring>
#include <unordered_set>

#include "core/crypto/cache_lock.h"
#include "core/crypto/primitives.h"

namespace tessal_core::crypto {

namespace {

// Arithmetic modulo p = 2^255 - 19 in five 51-bit limbs. Only public data passes through it (verify
// keys), so nothing here needs to run in constant time.
struct Fe {
  std::uint64_t v[5];
};

constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;

// d = -121665 / 121666 mod p.
constexpr Fe kD = {
    {0x34dca135978a3, 0x1a8283b156ebd, 0x5e7a26001c029, 0x739c663a03cbb, 0x52036cee2b6ff}};
constexpr Fe kOne = {{1, 0, 0, 0, 0}};

Fe fe_from_bytes(std::span<const std::uint8_t, 32> s) {
  auto load = [&](int i) {
    std::uint64_t x = 0;
    for (int k = 7; k >= 0; --k) x = (x << 8) | (i + k < 32 ? s[i + k] : 0);
    return x;
  };
  // Bit 255 (the sign of x) is not part of y.
  Fe f;
  f.v[0] = load(0) & kMask51;
  f.v[1] = (load(6) >> 3) & kMask51;
  f.v[2] = (load(12) >> 6) & kMask51;
  f.v[3] = (load(19) >> 1) & kMask51;
  f.v[4] = (load(24) >> 12) & kMask51;
  return f;
}

Fe fe_carry(Fe f) {
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      f.v[i + 1] += f.v[i] >> 51;
      f.v[i] &= kMask51;
    }
    f.v[0] += 19 * (f.v[4] >> 51);
    f.v[4] &= kMask51;
  }
  return f;
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return fe_carry(r);
}

Fe fe_sub(const Fe& a, const Fe& b) {
  // Add 4p first so that no limb goes below zero.
  constexpr std::uint64_t k4p0 = 4 * ((std::uint64_t{1} << 51) - 19);
  constexpr std::uint64_t k4pi = 4 * ((std::uint64_t{1} << 51) - 1);
  Fe r;
  r.v[0] = a.v[0] + k4p0 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + k4pi - b.v[i];
  return fe_carry(r);
}

Fe fe_mul(const Fe& a, const Fe& b) {
  using u128 = unsigned __int128;
  const std::uint64_t* x = a.v;
  const std::uint64_t* y = b.v;
  std::uint64_t y19[5];
  for (int i = 0; i < 5; ++i) y19[i] = 19 * y[i];
  u128 t0 = (u128)x[0] * y[0] + (u128)x[1] * y19[4] + (u128)x[2] * y19[3] + (u128)x[3] * y19[2] +
            (u128)x[4] * y19[1];
  u128 t1 = (u128)x[0] * y[1] + (u128)x[1] * y[0] + (u128)x[2] * y19[4] + (u128)x[3] * y19[3] +
            (u128)x[4] * y19[2];
  u128 t2 = (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0] + (u128)x[3] * y19[4] +
            (u128)x[4] * y19[3];
  u128 t3 = (u128)x[0] * y[3] + (u128)x[1] * y[2] + (u128)x[2] * y[1] + (u128)x[3] * y[0] +
            (u128)x[4] * y19[4];
  u128 t4 = (u128)x[0] * y[4] + (u128)x[1] * y[3] + (u128)x[2] * y[2] + (u128)x[3] * y[1] +
            (u128)x[4] * y[0];
  t1 += static_cast<std::uint64_t>(t0 >> 51);
  t2 += static_cast<std::uint64_t>(t1 >> 51);
  t3 += static_cast<std::uint64_t>(t2 >> 51);
  t4 += static_cast<std::uint64_t>(t3 >> 51);
  Fe r;
  r.v[0] = static_cast<std::uint64_t>(t0) & kMask51;
  r.v[1] = static_cast<std::uint64_t>(t1) & kMask51;
  r.v[2] = static_cast<std::uint64_t>(t2) & kMask51;
  r.v[3] = static_cast<std::uint64_t>(t3) & kMask51;
  r.v[4] = static_cast<std::uint64_t>(t4) & kMask51;
  // The carry out of the top limb wraps around times 19; one more step keeps every limb near
  // 51 bits for the next multiplication.
  r.v[0] += 19 * static_cast<std::uint64_t>(t4 >> 51);
  r.v[1] += r.v[0] >> 51;
  r.v[0] &= kMask51;
  return r;
}

Fe fe_sq(const Fe& a) { return fe_mul(a, a); }

Fe fe_sq_n(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = fe_sq(a);
  return a;
}

// z^((p-5)/8) = z^(2^252 - 3).
Fe fe_pow22523(const Fe& z) {
  Fe t0 = fe_sq(z);                   // z^2
  Fe t1 = fe_mul(z, fe_sq_n(t0, 2));  // z^9
  t0 = fe_mul(t0, t1);                // z^11
  t0 = fe_mul(t1, fe_sq(t0));         // z^31 = z^(2^5 - 1)
  t0 = fe_mul(fe_sq_n(t0, 5), t0);    // 2^10 - 1
  t1 = fe_mul(fe_sq_n(t0, 10), t0);   // 2^20 - 1
  t1 = fe_mul(fe_sq_n(t1, 20), t1);   // 2^40 - 1
  t0 = fe_mul(fe_sq_n(t1, 10), t0);   // 2^50 - 1
  t1 = fe_mul(fe_sq_n(t0, 50), t0);   // 2^100 - 1
  t1 = fe_mul(fe_sq_n(t1, 100), t1);  // 2^200 - 1
  t0 = fe_mul(fe_sq_n(t1, 50), t0);   // 2^250 - 1
  return fe_mul(fe_sq_n(t0, 2), z);   // 2^252 - 3
}

// The canonical value as four little-endian 64-bit words, fully reduced below p.
std::array<std::uint64_t, 4> fe_words(const Fe& a) {
  using u128 = unsigned __int128;
  const Fe f = fe_carry(a);  // every limb now below 2^52, so the value is below 2^256
  std::array<std::uint64_t, 4> w{};
  u128 acc = 0;
  int bits = 0;
  int word = 0;
  for (int i = 0; i < 5; ++i) {
    acc |= static_cast<u128>(f.v[i]) << bits;
    bits += 51;
    while (bits >= 64 && word < 4) {
      w[word++] = static_cast<std::uint64_t>(acc);
      acc >>= 64;
      bits -= 64;
    }
  }
  if (word < 4) w[word] = static_cast<std::uint64_t>(acc);
  // Subtract p while the value is at least p; below 2^256 that happens at most twice.
  constexpr std::array<std::uint64_t, 4> kP = {0xffffffffffffffed, 0xffffffffffffffff,
                                               0xffffffffffffffff, 0x7fffffffffffffff};
  for (;;) {
    bool ge = true;
    for (int i = 3; i >= 0; --i) {
      if (w[i] != kP[i]) {
        ge = w[i] > kP[i];
        break;
      }
    }
    if (!ge) return w;
    std::uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
      u128 d = static_cast<u128>(w[i]) - kP[i] - borrow;
      w[i] = static_cast<std::uint64_t>(d);
      borrow = static_cast<std::uint64_t>(d >> 64) != 0 ? 1 : 0;
    }
  }
}

bool fe_equal(const Fe& a, const Fe& b) { return fe_words(a) == fe_words(b); }

bool fe_is_zero(const Fe& a) { return fe_equal(a, Fe{{0, 0, 0, 0, 0}}); }

// The little-endian L.
constexpr std::uint8_t kOrder[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

}  // namespace

bool ed25519_scalar_is_canonical(std::span<const std::uint8_t, 32> scalar) {
  for (int i = 31; i >= 0; --i) {
    if (scalar[i] != kOrder[i]) return scalar[i] < kOrder[i];
  }
  return false;  // equal to L
}

bool ed25519_point_decodes(std::span<const std::uint8_t, 32> encoded) {
  const bool x_sign = (encoded[31] >> 7) != 0;
  // y must be below p: the encodings 2^255 - 19 .. 2^255 - 1 are not reduced.
  bool all_ones = (encoded[31] & 0x7f) == 0x7f && encoded[0] >= 0xed;
  for (int i = 1; i < 31 && all_ones; ++i) all_ones = encoded[i] == 0xff;
  if (all_ones) return false;

  const Fe y = fe_from_bytes(encoded);
  const Fe yy = fe_sq(y);
  const Fe u = fe_sub(yy, kOne);              // y^2 - 1
  const Fe v = fe_add(fe_mul(kD, yy), kOne);  // d y^2 + 1, never zero
  // Candidate root x = u v^3 (u v^7)^((p-5)/8); a root exists when v x^2 is u or -u.
  const Fe v3 = fe_mul(fe_sq(v), v);
  const Fe v7 = fe_mul(fe_sq(v3), v);
  const Fe x = fe_mul(fe_mul(u, v3), fe_pow22523(fe_mul(u, v7)));
  const Fe vxx = fe_mul(v, fe_sq(x));
  if (!fe_equal(vxx, u) && !fe_is_zero(fe_add(vxx, u))) return false;
  // x = 0 exactly when u = 0; then the sign bit must be clear.
  if (x_sign && fe_is_zero(u)) return false;
  return true;
}

Error signature_error(const char* fault) {
  return Error(fault).context(std::string("signature error: ") + fault);
}

namespace {

// The keys already found to decode. Every change record names its author's key, so a history read
// whole would otherwise decode the same few keys once per change; the check costs about a tenth
// of a signature check. Public keys only, kept for the life of the process, at most kMaxKeys.
class DecodedKeys {
 public:
  static constexpr std::size_t kMaxKeys = 4096;

  bool contains(std::span<const std::uint8_t, 32> bytes) {
    CacheReadLock read(mutex_);
    return keys_.contains(raw_of(bytes));
  }
  void add(std::span<const std::uint8_t, 32> bytes) {
    CacheWriteLock write(mutex_);
    if (keys_.size() < kMaxKeys) keys_.insert(raw_of(bytes));
  }

 private:
  using Raw = std::array<std::uint8_t, 32>;
  struct RawHash {
    std::size_t operator()(const Raw& raw) const {
      std::size_t h;  // the bytes of a public key are already uniform
      std::memcpy(&h, raw.data(), sizeof h);
      return h;
    }
  };
  static Raw raw_of(std::span<const std::uint8_t, 32> bytes) {
    Raw raw;
    std::copy(bytes.begin(), bytes.end(), raw.begin());
    return raw;
  }

  CacheMutex mutex_;
  std::unordered_set<Raw, RawHash> keys_;
};

DecodedKeys& decoded_keys() {
  static DecodedKeys* keys = new DecodedKeys();  // never destroyed: other threads may still check
  return *keys;
}

}  // namespace

Result<VerifyingKey> VerifyingKey::from_bytes(std::span<const std::uint8_t, 32> bytes) {
  if (decoded_keys().contains(bytes)) return VerifyingKey(bytes);
  if (!ed25519_point_decodes(bytes)) return signature_error(kFaultPointDecompression);
  decoded_keys().add(bytes);
  return VerifyingKey(bytes);
}

SigningKey SigningKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  auto pub = ed25519_public_from_seed(seed);
  return SigningKey(seed, pub);
}

Ed25519Signature SigningKey::sign(ByteView message) const {
  return ed25519_sign_raw(seed_.span(), public_.bytes(), message);
}

Status ed25519_verify(const VerifyingKey& key, ByteView message,
                      std::span<const std::uint8_t, kSignatureLength> signature) {
  if (!ed25519_scalar_is_canonical(signature.subspan<32, 32>())) {
    return signature_error(kFaultScalarFormat);
  }
  if (!ed25519_verify_raw(key.bytes(), message, signature)) return signature_error(kFaultEquation);
  return Status();
}

}  // namespace tessal_core::crypto
