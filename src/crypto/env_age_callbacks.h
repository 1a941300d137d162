// Where the keychain unlock gets the passphrase of a protected SSH identity file: the environment,
// a passphrase remembered in the secret store, or a hidden prompt when standard input is a
// terminal. At most three requests are answered per identity file and decryption.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "crypto/age_recipients.h"
#include "crypto/age_wrappers.h"

namespace txq::crypto {

class EnvAgeCallbacks : public PassphraseSource {
 public:
  explicit EnvAgeCallbacks(std::string identity_path);
  std::optional<tessal_core::crypto::SecretBytes> request() override;

  // The factory age_decrypt_with_identities takes: one fresh source per identity file.
  static PassphraseSourceFactory factory();

 private:
  std::string identity_path_;
  std::shared_ptr<std::atomic<std::uint32_t>> count_;
};

inline constexpr std::string_view kSshPassphrasePrompt = "SSH key passphrase: ";

}  // namespace txq::crypto
