#include "crypto/env_age_callbacks.h"

#include <stdlib.h>
#include <unistd.h>

#include "core/json/text.h"
#include "platform/fd.h"
#include "platform/secret_store.h"
#include "platform/terminal.h"

namespace txq::crypto {

namespace {

constexpr std::uint32_t kMaxRequests = 3;

tessal_core::crypto::SecretBytes take(std::string& text) {
  tessal_core::crypto::SecretBytes secret{tessal_core::crypto::ByteView(text)};
  platform::wipe(text);
  return secret;
}

}  // namespace

EnvAgeCallbacks::EnvAgeCallbacks(std::string identity_path)
    : identity_path_(std::move(identity_path)),
      count_(std::make_shared<std::atomic<std::uint32_t>>(0)) {}

std::optional<tessal_core::crypto::SecretBytes> EnvAgeCallbacks::request() {
  if (count_->fetch_add(1) >= kMaxRequests) return std::nullopt;
  if (const char* env = ::getenv("TXQ_KEYCHAIN_PASSPHRASE");
      env != nullptr && tessal_core::json::is_valid_utf8(env)) {
    std::string text(env);
    return take(text);
  }
  if (std::optional<std::string> remembered = passphrase::secret_lookup(
          passphrase::kSshPassphraseService, passphrase::store_key(identity_path_))) {
    return take(*remembered);
  }
  if (platform::is_terminal(STDIN_FILENO)) {
    tessal_core::Result<std::string> typed = platform::prompt_hidden(kSshPassphrasePrompt);
    if (typed.ok()) return take(*typed);
  }
  return std::nullopt;
}

PassphraseSourceFactory EnvAgeCallbacks::factory() {
  return [](const std::string& identity_path) -> std::shared_ptr<PassphraseSource> {
    return std::make_shared<EnvAgeCallbacks>(identity_path);
  };
}

}  // namespace txq::crypto
