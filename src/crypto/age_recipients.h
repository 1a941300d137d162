// The recipient and identity types of age v1: X25519 and scrypt passphrases (from the record
// library), and SSH keys (ssh-ed25519 both ways, ssh-rsa for decryption only).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/age/recipients.h"
#include "core/crypto/bytes.h"
#include "core/errors.h"
#include "crypto/age.h"
#include "crypto/ssh_keys.h"

namespace txq::crypto {

// X25519 and scrypt, from the record library.
using tessal_core::age::kScryptDefaultWorkFactor;
using tessal_core::age::kScryptMaxWorkFactor;
using tessal_core::age::ScopedScryptWorkFactorForTesting;
using tessal_core::age::scrypt_work_factor;
using tessal_core::age::ScryptIdentity;
using tessal_core::age::ScryptRecipient;
using tessal_core::age::X25519Identity;
using tessal_core::age::X25519Recipient;

// SSH ------------------------------------------------------------------------------------------

// The stanza tag of an SSH public key: base64 of the first 4 bytes of SHA-256 of its wire form.
std::string ssh_key_tag(const SshPublicKey& key);

class SshEd25519Recipient : public AgeRecipient {
 public:
  // From an OpenSSH public-key line of type ssh-ed25519.
  static tessal_core::Result<SshEd25519Recipient> parse(std::string_view line);
  static tessal_core::Result<SshEd25519Recipient> from_key(const SshPublicKey& key);
  tessal_core::Result<std::vector<AgeStanza>> wrap(const AgeFileKey& file_key) const override;

 private:
  SshPublicKey key_;
  std::array<std::uint8_t, 32> x25519_public_{};
};

// An SSH private key (Ed25519 or RSA) whose secret is at hand.
class SshIdentity : public AgeIdentity {
 public:
  static tessal_core::Result<SshIdentity> from_key(SshPrivateKey key);
  tessal_core::Result<std::optional<AgeFileKey>> unwrap(const AgeStanza& stanza) override;

 private:
  SshPrivateKey key_;
  std::string tag_;
  std::array<std::uint8_t, 32> x25519_public_{};
};

// Where the passphrase of a protected SSH key comes from. A request answers a passphrase, or none
// when this key should be passed over for the stanza at hand.
class PassphraseSource {
 public:
  virtual ~PassphraseSource() = default;
  virtual std::optional<tessal_core::crypto::SecretBytes> request() = 0;
  // The passphrase last answered does not open the key (`why` says so). An error ends the
  // decryption with it; none asks again.
  virtual std::optional<tessal_core::Error> rejected(tessal_core::Error why) { return why; }
};

// Answers its first request with the passphrase it was given and every later one with none. The
// request count is shared by all copies.
class FixedPassphraseCallbacks : public PassphraseSource {
 public:
  explicit FixedPassphraseCallbacks(tessal_core::crypto::ByteView passphrase)
      : passphrase_(std::make_shared<tessal_core::crypto::SecretBytes>(passphrase)),
        count_(std::make_shared<std::atomic<std::uint32_t>>(0)) {}
  std::optional<tessal_core::crypto::SecretBytes> request() override;

 private:
  std::shared_ptr<const tessal_core::crypto::SecretBytes> passphrase_;
  std::shared_ptr<std::atomic<std::uint32_t>> count_;
};

// A passphrase-protected SSH key. It asks its source only for stanzas that name its public key
// (type and tag), so a key that cannot open the file never prompts. A passphrase that does not
// open the key ends the decryption with an error, unless the source asks again. Once opened, the
// key stays open for every later file.
class EncryptedSshIdentity : public AgeIdentity {
 public:
  EncryptedSshIdentity(SshKeyFile file, std::string name, std::shared_ptr<PassphraseSource> source)
      : file_(std::move(file)), name_(std::move(name)), source_(std::move(source)) {}
  tessal_core::Result<std::optional<AgeFileKey>> unwrap(const AgeStanza& stanza) override;

  // Whether a stanza named this key but no passphrase was at hand, since the last forget.
  bool passphrase_missing() const { return passphrase_missing_; }
  void forget_missing_passphrase() { passphrase_missing_ = false; }
  const std::string& name() const { return name_; }

 private:
  SshKeyFile file_;
  std::string name_;
  std::shared_ptr<PassphraseSource> source_;
  std::optional<SshIdentity> opened_;
  bool passphrase_missing_ = false;
};

// The identity of an SSH private-key file's text: an SshIdentity when it is not protected, an
// EncryptedSshIdentity asking `source` otherwise. `name` (the file's path) appears in messages.
tessal_core::Result<std::unique_ptr<AgeIdentity>> ssh_identity_from_text(
    std::string_view text, std::string name, std::shared_ptr<PassphraseSource> source);
// The same from a private-key file already read.
tessal_core::Result<std::unique_ptr<AgeIdentity>> ssh_identity_from_file(
    SshKeyFile file, std::string name, std::shared_ptr<PassphraseSource> source);

}  // namespace txq::crypto
