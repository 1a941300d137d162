// The answer to one HTTP request, and the small helpers every page is made with: the page frame,
// HTML escaping, the date format and the decoding of one path segment.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/schema.h"

namespace tessal_server::web {

inline constexpr std::string_view kHtml = "text/html; charset=utf-8";
inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
inline constexpr std::string_view kJson = "application/json";
inline constexpr std::string_view kOctetStream = "application/octet-stream";
inline constexpr std::string_view kJavaScript = "text/javascript; charset=utf-8";
inline constexpr std::string_view kWasm = "application/wasm";

// The one stylesheet of every page.
extern const std::string_view kStylesheet;

struct Page {
  std::uint16_t status = 200;
  std::string_view content_type = kHtml;  // always one of the static texts above
  std::string body;
  std::optional<std::string> set_cookie;
  bool no_store = false;  // Cache-Control: no-store (account answers)
  // A body shared with other answers (a file's bytes), sent in place of `body` when set: every
  // pending answer of the same file holds the one copy.
  std::shared_ptr<const std::string> shared_body = nullptr;

  // 200 with `value` as pretty-printed JSON; an empty body when it cannot be written.
  template <typename T>
  static Page json(const T& value) {
    Page page{200, kJson, {}, {}};
    if (auto text = tessal_core::json::to_pretty(value); text.ok()) page.body = std::move(*text);
    return page;
  }
  // The given status with {"error": message}.
  static Page json_error(std::uint16_t status, std::string_view message);
  // 404 with the message as plain text.
  static Page not_found(std::string_view message);
  // 200 HTML: `layout` of the title and the body fragment.
  static Page html(std::string_view title, std::string_view body);
  // The page with the session cookie set to `token` (Secure when asked), or cleared.
  static Page with_session(Page page, std::string_view token, bool secure);
  static Page with_cleared_session(Page page);
};

// The whole HTML document: the escaped title, the stylesheet, the body fragment as given (callers
// escape what they put into it) and the closing line.
std::string layout(std::string_view title, std::string_view body);

// `&`, `<`, `>`, `"` and `'` as entities; everything from a record, the root or a request passes
// through here before it goes into HTML.
std::string escape(std::string_view text);

// The UTC calendar date of Unix seconds as YYYY-MM-DD (the year zero-padded to four characters,
// a minus sign counting as one); "?" outside the years -9999 to 9999.
std::string date(std::int64_t unix_seconds);

// One path segment with every "%" and two hex digits turned into that byte, read as UTF-8 with
// invalid sequences replaced by U+FFFD. A "%" without two hex digits and "+" stay as they are.
std::string percent_decode(std::string_view segment);

// What a script element ("<script ...>TEXT</script>") holds between its tags: the text a
// Content-Security-Policy hash covers.
std::string_view script_text(std::string_view element);

// One path segment as it goes into a link: every byte but an ASCII letter, digit, "-", ".", "_"
// or "~" as "%" and two upper-case hex digits, so that percent_decode gives back the segment.
std::string encode_path_component(std::string_view segment);
// A path of segments joined by "/", each encoded on its own.
std::string encode_path(std::string_view path);

}  // namespace tessal_server::web
