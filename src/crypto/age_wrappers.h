// The encryption wrappers the keychain, grants, backups and device identities use: recipient texts
// and their ids, SSH recipient files, and age files carried as unpadded base64 text.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/bytes.h"
#include "core/errors.h"
#include "crypto/age_recipients.h"

namespace txq::crypto {

// "RSA SSH keys are not accepted (...)": RSA keys are refused as recipients.
extern const std::string_view kRsaRefusal;

// "ssh-" / "device-" followed by the first 16 hex digits of BLAKE3 of the key text.
std::string ssh_recipient_id(std::string_view key_text);
std::string device_recipient_id(std::string_view public_key_text);

// The first key line of an SSH public-key file (comments and blank lines skipped).
tessal_core::Result<std::string> read_ssh_recipient(const std::string& path);

// An age file for the recipients ("age1..." X25519 texts and ssh-ed25519 key lines), as base64.
tessal_core::Result<std::string> age_encrypt_to_recipients(
    const std::vector<std::string>& recipients, tessal_core::crypto::ByteView plaintext);
tessal_core::Result<std::string> age_encrypt_to_recipients(std::string_view recipient,
                                                           tessal_core::crypto::ByteView plaintext);

// What identifies a recipient: the type and bytes of its key ("x25519" and the 32-byte public key
// of an "age1..." text; the SSH key type and its wire form for a key line), whatever comment or
// spacing the text carries. Two texts of one key name one recipient.
struct RecipientKey {
  std::string type;
  tessal_core::crypto::Bytes bytes;

  friend bool operator==(const RecipientKey&, const RecipientKey&) = default;
  friend auto operator<=>(const RecipientKey&, const RecipientKey&) = default;
};
// The key of a recipient text (trimmed first); none when it names no key.
std::optional<RecipientKey> recipient_key(std::string_view text);
RecipientKey recipient_key(const SshPublicKey& key);
// Whether two recipient texts name one key. Texts that name no key match only byte for byte.
bool same_recipient_key(std::string_view a, std::string_view b);

// Makes the passphrase source of one SSH identity file.
using PassphraseSourceFactory =
    std::function<std::shared_ptr<PassphraseSource>(const std::string& identity_path)>;

// Decryption with the device identity and SSH identity files, each file read (and, when
// protected, opened with its passphrase) at most once while the cache lives: one command tries
// the keychain envelope and every realm grant asking a passphrase once. Safe to share between
// threads; one decryption runs at a time.
class IdentityCache {
 public:
  explicit IdentityCache(PassphraseSourceFactory sources);
  ~IdentityCache();
  IdentityCache(const IdentityCache&) = delete;
  IdentityCache& operator=(const IdentityCache&) = delete;

  struct Opened {
    tessal_core::crypto::SecretBytes plaintext;
    // The identity file whose key opened it; none when the device identity did.
    std::optional<std::string> ssh_path;
  };
  // The messages are those of age_decrypt_with_identities.
  tessal_core::Result<Opened> decrypt(std::string_view ciphertext,
                                      const std::vector<std::string>& identity_paths,
                                      const X25519Identity* device_identity);

  // The public key of an SSH identity file, read without its passphrase; none when the file
  // cannot be read or keeps its public key encrypted.
  std::optional<RecipientKey> public_key(const std::string& identity_path);

 private:
  struct Loaded;
  Loaded* load(const std::string& path, std::string* problem);

  PassphraseSourceFactory sources_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Loaded>> loaded_;
};

// Decrypts with the device identity (when given) and then the SSH identity files in order.
// Unreadable files are passed over (and named only when nothing usable remains); a passphrase
// that does not open a key ends the attempt.
tessal_core::Result<tessal_core::crypto::SecretBytes> age_decrypt_with_identities(
    std::string_view ciphertext, const std::vector<std::string>& identity_paths,
    const X25519Identity* device_identity, const PassphraseSourceFactory& passphrase_sources);

// Decrypts with one SSH identity file and one passphrase (answered to its first request only).
tessal_core::Result<tessal_core::crypto::SecretBytes> age_decrypt_with_identity_passphrase(
    std::string_view ciphertext, const std::string& identity_path,
    tessal_core::crypto::ByteView passphrase);

// A passphrase-encrypted (scrypt) age file, and its decryption.
tessal_core::Result<std::string> age_encrypt_with_passphrase(
    tessal_core::crypto::ByteView passphrase, tessal_core::crypto::ByteView plaintext);
tessal_core::Result<tessal_core::crypto::SecretBytes> age_decrypt_with_passphrase(
    tessal_core::crypto::ByteView passphrase, std::string_view ciphertext);

}  // namespace txq::crypto
