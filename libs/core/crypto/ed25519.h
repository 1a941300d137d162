// Ed25519 signing keys, verify keys and verification (RFC 8032, pure Ed25519, no context).
//
// Verification is the ordinary, non-strict rule: the scalar S must be below the group order, and
// the point [S]B - [k]A must encode to exactly the signature's first 32 bytes (no cofactor is
// applied). Verify keys of small order are not refused. A verify key must decode to a curve point
// by the decoding of RFC 8032, which refuses a y coordinate that is not reduced and the sign bit
// set on x = 0.
//
// Faults are reported as "signature error: {fault}" with the fault itself as the next cause, the
// fault being one of the k*Fault texts below.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "core/crypto/bytes.h"
#include "core/errors.h"

namespace tessal_core::crypto {

inline constexpr std::size_t kSignatureLength = 64;
using Ed25519Signature = std::array<std::uint8_t, kSignatureLength>;

inline constexpr const char* kFaultPointDecompression = "Cannot decompress Edwards point";
inline constexpr const char* kFaultScalarFormat = "Cannot use scalar with high-bit set";
inline constexpr const char* kFaultEquation = "Verification equation was not satisfied";

// "signature error: {fault}" over the fault.
Error signature_error(const char* fault);

// A public key whose 32 bytes are known to decode to a curve point.
class VerifyingKey {
 public:
  static Result<VerifyingKey> from_bytes(std::span<const std::uint8_t, 32> bytes);

  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
  friend bool operator==(const VerifyingKey&, const VerifyingKey&) = default;

 private:
  explicit VerifyingKey(std::span<const std::uint8_t, 32> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  friend class SigningKey;
  std::array<std::uint8_t, 32> bytes_{};
};

// A private key: the 32-byte seed (wiped when the key is destroyed) and its derived public key.
// Any 32 bytes are a valid seed.
class SigningKey {
 public:
  static SigningKey from_seed(std::span<const std::uint8_t, 32> seed);

  const SecretArray<32>& seed() const { return seed_; }
  const VerifyingKey& verifying_key() const { return public_; }
  Ed25519Signature sign(ByteView message) const;

 private:
  SigningKey(std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t, 32> pub)
      : seed_(seed), public_(pub) {}
  SecretArray<32> seed_;
  VerifyingKey public_;
};

// Checks a signature over `message` by the rule above.
Status ed25519_verify(const VerifyingKey& key, ByteView message,
                      std::span<const std::uint8_t, kSignatureLength> signature);

// The two checks that the verification adds to the library's own, exposed for tests.
// True when the little-endian scalar is below the group order L = 2^252 + 2774...8493.
bool ed25519_scalar_is_canonical(std::span<const std::uint8_t, 32> scalar);
// True when the bytes decode to a curve point by the decoding of RFC 8032.
bool ed25519_point_decodes(std::span<const std::uint8_t, 32> encoded);

}  // namespace tessal_core::crypto
