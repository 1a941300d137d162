// Small readers of the command line: the keychain backup passphrase and review thread status
// words.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/bytes.h"
#include "core/errors.h"

namespace txq::cli {

using tessal_core::crypto::SecretString;

// The backup passphrase: TXQ_BACKUP_PASSPHRASE when set to valid text; else, on a terminal, a
// hidden prompt (asked twice when `confirm` is set); else a usage error.
tessal_core::Result<SecretString> backup_passphrase(bool confirm);

// The same rule over given facts (for tests): the environment value, whether standard input is
// a terminal, and the prompt to ask with.
using HiddenPrompt = tessal_core::Result<SecretString> (*)(std::string_view prompt);
tessal_core::Result<SecretString> backup_passphrase_from(const char* env_value, bool stdin_terminal,
                                                         HiddenPrompt prompt, bool confirm);

// The passphrase `keychain remember` stores: TXQ_KEYCHAIN_PASSPHRASE when set to valid text (an
// empty value included); else, on a terminal, a hidden prompt; else a usage error.
tessal_core::Result<SecretString> remember_passphrase();
tessal_core::Result<SecretString> remember_passphrase_from(const char* env_value,
                                                           bool stdin_terminal,
                                                           HiddenPrompt prompt);

}  // namespace txq::cli

namespace txq::cli {

// Asks "{question} [y/N] " on standard error and reads one line from standard input: yes only for
// "y" or "yes" in any letter case, blanks around them ignored; anything else, end of input
// included, is no.
tessal_core::Result<bool> confirm(std::string_view question);

}  // namespace txq::cli
