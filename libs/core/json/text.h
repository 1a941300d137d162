// Text helpers of the JSON engine: UTF-8 validation, string escaping for the writers, the quoted
// debug form of texts used inside messages, and the float text of messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessal_core::json {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD (one per maximal bad subpart), so that
// bytes that are not text (paths, environment values) can be shown in a message.
std::string lossy_utf8(std::string_view s);

// Appends `s` as a JSON string (with quotes) to `out`: `"` and `\` escaped, the control characters
// \b \t \n \f \r by their short escapes and the others as \u00xx; everything else as its bytes.
// The caller has validated `s` as UTF-8.
void append_quoted(std::string& out, std::string_view s);

// The quoted debug form of a text as error messages show it: double quotes around it; `"` and `\`
// escaped with a backslash; NUL, tab, CR and LF as \0 \t \r \n; characters that are not printable
// and grapheme extenders as \u{hex}; every other character as itself. Ill-formed UTF-8 is shown
// lossily.
std::string debug_quote(std::string_view s);

// `s` made safe to show on a terminal inside a line of other text, unquoted: the C0 and C1
// control characters (tab, CR and LF included), DEL and the bidirectional formatting characters
// are shown as \0 \t \r \n or \u{hex}, so that text from a record can neither end a line, move
// the cursor, send a terminal command nor reorder what follows it. Every other character, the
// backslash included, is itself; ill-formed UTF-8 is shown lossily.
std::string escape_controls(std::string_view s);

// The items joined by `separator` ("" for no items).
std::string join(std::span<const std::string> items, std::string_view separator);

// The text of a float in messages: the shortest digits that read back to the same value, laid out
// as a decimal ("1.5", "100.0", "0.001") when the decimal point falls within 16 digits and more
// than five places left of the first digit, else in exponent form ("1e-7", "2.5e+20").
std::string format_float(double d);

// Appends the UTF-8 encoding of a code point (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, std::uint32_t cp);

// Decodes one UTF-8 sequence at `s[i]` and advances i past it. An ill-formed sequence gives
// U+FFFD and advances past its maximal bad subpart (at least one byte).
std::uint32_t next_code_point(std::string_view s, std::size_t& i);

// Whether a code point has the Unicode White_Space property (tab to carriage return, space,
// U+0085, no-break space and the other spaces, line and paragraph separators).
bool is_white_space(std::uint32_t cp);

// `s` without white space at either end.
std::string_view trim_white_space(std::string_view s);

// The words of `s`: its non-empty runs between runs of white space, in order.
std::vector<std::string_view> split_white_space(std::string_view s);

}  // namespace tessal_core::json
