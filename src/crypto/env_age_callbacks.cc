/*
 * Supplies the passphrase of an SSH identity file from the environment, the secret store or a
 * hidden terminal prompt, in that order. `request` notes in `last_` where its answer came from and
 * `rejected` acts on that note, so a rejection has to be reported before the next request.
 */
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

tessal_core::crypto::SecretBytes take(const tessal_core::crypto::SecretString& text) {
  return tessal_core::crypto::SecretBytes(text.bytes());
}

}  // namespace

std::string ssh_passphrase_prompt(std::string_view identity_path, bool remembered_is_stale) {
  std::string prompt = "SSH key passphrase for " + std::string(identity_path);
  if (remembered_is_stale) prompt += " (the remembered one no longer opens it)";
  return prompt + ": ";
}

EnvAgeCallbacks::EnvAgeCallbacks(std::string identity_path)
    : identity_path_(std::move(identity_path)),
      count_(std::make_shared<std::atomic<std::uint32_t>>(0)) {}

std::optional<tessal_core::crypto::SecretBytes> EnvAgeCallbacks::request() {
  last_ = From::kNone;
  // Counted before any source is tried, so requests that yield nothing use up the allowance too,
  // and the fourth gets none. The counter is held by a shared pointer, so copies share it.
  if (count_->fetch_add(1) >= kMaxRequests) return std::nullopt;
  // A variable that is set but empty still answers, with an empty passphrase; one that is not
  // UTF-8 is passed over.
  if (const char* env = ::getenv("TXQ_KEYCHAIN_PASSPHRASE");
      env != nullptr && tessal_core::json::is_valid_utf8(env)) {
    last_ = From::kEnvironment;
    return tessal_core::crypto::SecretBytes(tessal_core::crypto::ByteView(env));
  }
  if (!remembered_is_stale_) {
    if (std::optional<tessal_core::crypto::SecretString> remembered = passphrase::secret_lookup(
            passphrase::kSshPassphraseService, passphrase::store_key(identity_path_))) {
      last_ = From::kRemembered;
      return take(*remembered);
    }
  }
  if (platform::is_terminal(STDIN_FILENO)) {
    tessal_core::Result<tessal_core::crypto::SecretString> typed =
        platform::prompt_hidden(ssh_passphrase_prompt(identity_path_, remembered_is_stale_));
    if (typed.ok()) {
      last_ = From::kTerminal;
      return take(*typed);
    }
  }
  return std::nullopt;
}

std::optional<tessal_core::Error> EnvAgeCallbacks::rejected(tessal_core::Error why) {
  if (last_ != From::kRemembered) return why;
  remembered_is_stale_ = true;
  // With a terminal there is no error yet: the next request skips the store and can prompt
  // instead.
  if (platform::is_terminal(STDIN_FILENO)) return std::nullopt;
  return std::move(why).context(
      tessal_core::ErrorCode::Locked,
      "the passphrase remembered for " + identity_path_ +
          " no longer opens it; forget it (txq keychain forget --identity " + identity_path_ +
          ") and remember the new one, or set TXQ_KEYCHAIN_PASSPHRASE");
}

PassphraseSourceFactory EnvAgeCallbacks::factory() {
  return [](const std::string& identity_path) -> std::shared_ptr<PassphraseSource> {
    // A new object for each call gives each source its own three requests.
    return std::make_shared<EnvAgeCallbacks>(identity_path);
  };
}

}  // namespace txq::crypto
