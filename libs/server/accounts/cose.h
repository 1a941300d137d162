// COSE keys of passkeys (RFC 9052, RFC 9053) and the signature checks over them: ES256 (ECDSA over
// P-256 with SHA-256, DER signatures) and EdDSA (strict Ed25519). Other algorithms are refused.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "core/crypto/bytes.h"
#include "core/errors.h"
#include "server/accounts/cbor.h"
#include "server/accounts/store.h"

namespace tessal_server::accounts {

using tessal_core::Status;

inline constexpr std::int64_t kCoseEs256 = -7;
inline constexpr std::int64_t kCoseEdDsa = -8;

// The verifying key of one credential, built from its COSE key at every use and never stored.
class CredentialVerifier {
 public:
  CredentialVerifier(CredentialVerifier&&) noexcept;
  CredentialVerifier& operator=(CredentialVerifier&&) noexcept;
  ~CredentialVerifier();

  std::int64_t algorithm() const { return algorithm_; }

  // Checks `signature` over `message`: an Ed25519 signature of exactly 64 bytes, checked strictly
  // (a scalar that is not reduced, or a small-order R or public key, is refused); or an ECDSA
  // signature in ASN.1 DER over the SHA-256 of the message.
  Status verify(ByteView message, ByteView signature) const;

 private:
  friend Result<CredentialVerifier> parse_cose_key(ByteView bytes);

 public:
  struct Es256Key;  // the OpenSSL key, opaque here

 private:
  CredentialVerifier() = default;

  std::int64_t algorithm_ = 0;
  std::array<std::uint8_t, 32> ed25519_{};
  std::unique_ptr<Es256Key> es256_;
};

// Reads a CBOR COSE_Key and builds its verifier. Only the algorithm entry (label 3) decides the
// kind; the key type and curve entries are not compared with it.
Result<CredentialVerifier> parse_cose_key(ByteView bytes);

// The attested public key written again as a COSE_Key: a definite-length map in the order read,
// with integer labels in their shortest form. What is stored and checked is this encoding, not the
// authenticator's own. A key that is not a map with integer or text labels cannot be written.
Result<Bytes> reencode_cose_key(const cbor_item_t* key);

// Whether 32 bytes encode one of the eight points of small order of Ed25519, in any encoding
// (either sign bit, and y at or above the field prime).
bool ed25519_small_order(ByteView encoded);

}  // namespace tessal_server::accounts
