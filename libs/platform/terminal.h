// Low-level terminal services: terminal detection, the hidden passphrase prompt and the yes/no
// question.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/bytes.h"
#include "platform/os_error.h"

namespace txq::platform {

// Whether fd refers to a terminal.
bool is_terminal(int fd);

// Asks for a secret on the controlling terminal (/dev/tty), whatever the standard streams are
// redirected to: writes prompt there, reads one line with echo off and returns it without its
// line end. The terminal's settings are restored on every way out. Fails when there is no
// controlling terminal, when reading fails, or at end of input before anything was typed.
Result<tessal_core::crypto::SecretString> prompt_hidden(std::string_view prompt);

// prompt_hidden on an already open terminal descriptor (the prompt is written to it too).
Result<tessal_core::crypto::SecretString> prompt_hidden_on(int tty_fd, std::string_view prompt);

// Reads one line from fd byte by byte, so that nothing after the line is consumed. Returns the
// line without its "\n" (a "\r" before it is kept), the text before end of input when the input
// ends without one, or none at end of input with nothing read.
Result<std::optional<std::string>> read_line(int fd);

// Whether an answer means yes: "y" or "yes" in any letter case, white space around ignored.
bool is_yes_answer(std::string_view answer);

// Asks "{question} [y/N] " on out_fd and reads one line from in_fd. Yes only for a yes answer
// (is_yes_answer); anything else, an empty line and end of input included, is no.
Result<bool> confirm(std::string_view question, int in_fd = STDIN_FILENO,
                     int out_fd = STDERR_FILENO);

}  // namespace txq::platform
