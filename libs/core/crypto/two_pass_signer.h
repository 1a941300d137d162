// Ed25519 signing (RFC 8032, pure) of a message too long to hold, given in pieces.
#pragma once

#include <memory>

#include "core/crypto/bytes.h"
#include "core/crypto/ed25519.h"

namespace tessal_core::crypto {

// The signature SigningKey::sign makes, over a message too long to hold: pure Ed25519 hashes the
// message twice, once for the signature's nonce and once for its challenge, so the message is given
// twice, the same bytes each time in pieces of any size: first to nonce_part, then to
// challenge_part, then finish. Parts given out of that order are an internal error.
class TwoPassSigner {
 public:
  explicit TwoPassSigner(const SigningKey& key);
  ~TwoPassSigner();
  TwoPassSigner(const TwoPassSigner&) = delete;
  TwoPassSigner& operator=(const TwoPassSigner&) = delete;

  void nonce_part(ByteView piece);
  void challenge_part(ByteView piece);
  Ed25519Signature finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tessal_core::crypto
