// Small text helpers of the command line: UTF-8 checks and the quoted display form of values in
// messages.
#pragma once

#include <string>
#include <string_view>

namespace txq::cli {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD, so that it can be shown in a message.
std::string lossy_utf8(std::string_view bytes);

// The text in double quotes with backslash escapes for double quotes, backslashes and control
// characters (\t, \r, \n, \0, others as \u{..}). Ill-formed UTF-8 is shown lossily.
std::string debug_quote(std::string_view text);

}  // namespace txq::cli
