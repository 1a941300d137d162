/*
 * Decides where a passphrase comes from: a valid environment value first, then a hidden prompt,
 * and a usage error when there is no terminal to ask on. The `_from` functions hold these rules
 * and take their facts as arguments, while the plain ones supply the real environment, standard
 * input and the platform's prompt. Yes/no questions are passed on to the platform layer.
 */
#include "cli/prompts.h"

#include <unistd.h>

#include <cstdlib>

#include "core/json/text.h"
#include "core_aliases.h"
#include "platform/fd.h"
#include "platform/terminal.h"

namespace txq::cli {

Result<SecretString> backup_passphrase_from(const char* env_value, bool stdin_terminal,
                                            HiddenPrompt prompt, bool confirm) {
  // Only a null pointer counts as unset, so an empty value is taken. Bytes that are not UTF-8 fall
  // through as if the variable were unset.
  if (env_value != nullptr && tessal_core::json::is_valid_utf8(env_value)) {
    return SecretString(env_value);
  }
  if (!stdin_terminal) {
    return Error(ErrorCode::Usage,
                 "keychain backup needs a passphrase; run interactively or set "
                 "TXQ_BACKUP_PASSPHRASE");
  }
  SecretString first = TRY(prompt("Backup passphrase: "));
  if (confirm) {
    const SecretString second = TRY(prompt("Confirm backup passphrase: "));
    // Two empty answers are equal and pass; a mismatch ends the call instead of asking again.
    if (!(first == second)) {
      return Error(ErrorCode::Usage, "passphrases did not match; nothing written");
    }
  }
  return first;
}

Result<SecretString> backup_passphrase(bool confirm) {
  return backup_passphrase_from(std::getenv("TXQ_BACKUP_PASSPHRASE"),
                                txq::platform::is_terminal(STDIN_FILENO),
                                &txq::platform::prompt_hidden, confirm);
}

Result<SecretString> remember_passphrase_from(const char* env_value, bool stdin_terminal,
                                              HiddenPrompt prompt) {
  if (env_value != nullptr && tessal_core::json::is_valid_utf8(env_value)) {
    return SecretString(env_value);
  }
  if (!stdin_terminal) {
    return Error(ErrorCode::Usage,
                 "keychain remember needs a passphrase; run interactively or set "
                 "TXQ_KEYCHAIN_PASSPHRASE");
  }
  // Asked once, without confirmation.
  return prompt("SSH key passphrase to remember: ");
}

Result<SecretString> remember_passphrase() {
  return remember_passphrase_from(std::getenv("TXQ_KEYCHAIN_PASSPHRASE"),
                                  txq::platform::is_terminal(STDIN_FILENO),
                                  &txq::platform::prompt_hidden);
}

}  // namespace txq::cli

namespace txq::cli {

Result<bool> confirm(std::string_view question) {
  return txq::platform::confirm(question, STDIN_FILENO, STDERR_FILENO);
}

}  // namespace txq::cli
