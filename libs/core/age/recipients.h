// The recipient and identity types of age v1 that need no SSH key: X25519 ("age1..." /
// "AGE-SECRET-KEY-1...") and scrypt passphrases, with the X25519 wrapping that the ssh-ed25519
// type shares.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/age/age.h"
#include "core/crypto/bytes.h"
#include "core/errors.h"

namespace tessal_core::age {

// X25519 -------------------------------------------------------------------------------------

class X25519Recipient : public AgeRecipient {
 public:
  // "age1..." (lower-case Bech32 of the 32-byte public key).
  static Result<X25519Recipient> parse(std::string_view text);
  explicit X25519Recipient(const std::array<std::uint8_t, 32>& public_key) : public_(public_key) {}

  std::string text() const;
  const std::array<std::uint8_t, 32>& public_key() const { return public_; }
  Result<std::vector<AgeStanza>> wrap(const AgeFileKey& file_key) const override;

 private:
  std::array<std::uint8_t, 32> public_;
};

class X25519Identity : public AgeIdentity {
 public:
  static X25519Identity generate();
  // "AGE-SECRET-KEY-1..." (upper-case Bech32 of the 32-byte secret).
  static Result<X25519Identity> parse(std::string_view text);
  explicit X25519Identity(const crypto::SecretArray<32>& secret);

  // The secret's text.
  crypto::SecretString text() const;
  X25519Recipient recipient() const { return X25519Recipient(public_); }
  Result<std::optional<AgeFileKey>> unwrap(const AgeStanza& stanza) override;

 private:
  crypto::SecretArray<32> secret_;
  std::array<std::uint8_t, 32> public_;
};

// The X25519 wrapping of a file key, shared with the ssh-ed25519 type: an ephemeral share, the
// shared secret (optionally tweaked by a second X25519 multiplication), HKDF under `label` with
// the share and the recipient's key as salt, and ChaCha20-Poly1305 under a zero nonce.
struct X25519Wrapped {
  std::array<std::uint8_t, 32> share;
  crypto::Bytes body;
};
Result<X25519Wrapped> x25519_wrap(const std::array<std::uint8_t, 32>& recipient,
                                  const std::optional<crypto::SecretBytes>& tweak,
                                  std::string_view label, const AgeFileKey& file_key);
// The file key of a stanza body, none when it does not authenticate (an error instead when
// `mismatch_is_error`); a malformed body or share is an error of the stanza `type`.
Result<std::optional<AgeFileKey>> x25519_unwrap(const crypto::SecretArray<32>& secret,
                                                const std::array<std::uint8_t, 32>& own_public,
                                                const std::optional<crypto::SecretBytes>& tweak,
                                                std::string_view label, std::string_view type,
                                                const std::array<std::uint8_t, 32>& share,
                                                const crypto::Bytes& body, bool mismatch_is_error);
// A 32-byte stanza argument in canonical unpadded base64.
Result<std::array<std::uint8_t, 32>> stanza_share(std::string_view arg, std::string_view type);
// "invalid {type} stanza: {what}".
Error stanza_error(std::string_view type, std::string_view what);

// scrypt ---------------------------------------------------------------------------------------

inline constexpr int kScryptDefaultWorkFactor = 18;
inline constexpr int kScryptMaxWorkFactor = 22;

// The work factor new passphrase files get: kScryptDefaultWorkFactor unless a test lowered it.
int scrypt_work_factor();

// Lowers the work factor of new passphrase files while it lives, so that tests run fast.
class ScopedScryptWorkFactorForTesting {
 public:
  explicit ScopedScryptWorkFactorForTesting(int work_factor);
  ~ScopedScryptWorkFactorForTesting();
  ScopedScryptWorkFactorForTesting(const ScopedScryptWorkFactorForTesting&) = delete;
  ScopedScryptWorkFactorForTesting& operator=(const ScopedScryptWorkFactorForTesting&) = delete;

 private:
  int previous_;
};

class ScryptRecipient : public AgeRecipient {
 public:
  explicit ScryptRecipient(crypto::ByteView passphrase, int work_factor = scrypt_work_factor())
      : passphrase_(passphrase), work_factor_(work_factor) {}
  Result<std::vector<AgeStanza>> wrap(const AgeFileKey& file_key) const override;
  bool must_be_alone() const override { return true; }

 private:
  crypto::SecretBytes passphrase_;
  int work_factor_;
};

class ScryptIdentity : public AgeIdentity {
 public:
  explicit ScryptIdentity(crypto::ByteView passphrase, int max_work_factor = kScryptMaxWorkFactor)
      : passphrase_(passphrase), max_work_factor_(max_work_factor) {}
  Result<std::optional<AgeFileKey>> unwrap(const AgeStanza& stanza) override;

 private:
  crypto::SecretBytes passphrase_;
  int max_work_factor_;
};

}  // namespace tessal_core::age
