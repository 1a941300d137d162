// OpenSSH keys: public-key lines, the wire form of public keys, and private-key files (the
// "openssh-key-v1" container of OpenSSH's PROTOCOL.key, unencrypted or protected by a passphrase
// through bcrypt_pbkdf and AES-256 in CTR, CBC or GCM mode, and PEM RSA keys).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/bytes.h"
#include "core/crypto/primitives.h"
#include "core/errors.h"

namespace txq::crypto {

enum class SshKeyType { kEd25519, kRsa };

struct SshPublicKey {
  SshKeyType type = SshKeyType::kEd25519;
  tessal_core::crypto::Bytes wire;         // the key's SSH wire encoding
  std::array<std::uint8_t, 32> ed25519{};  // Ed25519 only
  tessal_core::crypto::Bytes rsa_n;        // RSA only, big-endian without leading zeros
  tessal_core::crypto::Bytes rsa_e;
};

// "ssh-ed25519" or "ssh-rsa".
std::string_view ssh_key_type_name(SshKeyType type);

// The key of an OpenSSH public-key line ("type base64 [comment]", surrounding white space
// allowed). Key types other than ssh-ed25519 and ssh-rsa are refused.
tessal_core::Result<SshPublicKey> parse_ssh_public_key_line(std::string_view line);
// The key of its wire encoding.
tessal_core::Result<SshPublicKey> parse_ssh_public_key_wire(tessal_core::crypto::ByteView wire);

struct SshPrivateKey {
  SshPublicKey public_key;
  tessal_core::crypto::SecretArray<32> ed25519_seed;  // Ed25519 only
  tessal_core::crypto::RsaPrivateKey rsa;             // RSA only
};

// A private-key file read as far as it can be without its passphrase.
class SshKeyFile {
 public:
  // Reads an OpenSSH or PEM private-key file's text. Damaged files, unknown ciphers or key
  // derivations and key types other than Ed25519 and RSA are refused.
  static tessal_core::Result<SshKeyFile> parse(std::string_view text);

  bool encrypted() const { return encrypted_; }
  // The public key, readable without the passphrase except from an encrypted PEM file.
  const std::optional<SshPublicKey>& public_key() const { return public_key_; }
  // The private key; the passphrase is used only when the file is encrypted. A wrong passphrase
  // fails with "incorrect passphrase for the SSH private key".
  tessal_core::Result<SshPrivateKey> open(tessal_core::crypto::ByteView passphrase) const;

 private:
  enum class Kind { kOpenSsh, kPem };
  Kind kind_ = Kind::kOpenSsh;
  bool encrypted_ = false;
  std::optional<SshPublicKey> public_key_;
  tessal_core::crypto::SecretBytes data_;  // the decoded container, or the PEM text
  std::string cipher_;
  tessal_core::crypto::Bytes salt_;
  std::uint32_t rounds_ = 0;
  std::size_t section_at_ = 0, section_size_ = 0;  // the private section within data_
  std::size_t tag_at_ = 0;                         // GCM only: the tag that follows it
};

}  // namespace txq::crypto
