// Where the keychain unlock gets the passphrase of a protected SSH identity file: the environment,
// a passphrase remembered in the secret store, or a hidden prompt naming the file when standard
// input is a terminal. At most three requests are answered per identity file.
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
  // A remembered passphrase that no longer opens the key is stale: on a terminal the prompt
  // follows, elsewhere the unlock fails naming `keychain forget`. Any other wrong passphrase
  // ends the unlock.
  std::optional<tessal_core::Error> rejected(tessal_core::Error why) override;

  // The factory the decryptions take: one fresh source per identity file.
  static PassphraseSourceFactory factory();

 private:
  enum class From { kNone, kEnvironment, kRemembered, kTerminal };

  std::string identity_path_;
  std::shared_ptr<std::atomic<std::uint32_t>> count_;
  From last_ = From::kNone;
  bool remembered_is_stale_ = false;
};

// "SSH key passphrase for {path}: ", saying so when the remembered one was just refused.
std::string ssh_passphrase_prompt(std::string_view identity_path, bool remembered_is_stale);

}  // namespace txq::crypto
