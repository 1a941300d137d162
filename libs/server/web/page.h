// The small helpers every page is made with: the HTML builder, the page frame and the date format.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/accounts/reply.h"

namespace tessal_server::web {

// Markup this program writes: a string literal, never text from a record, the root or a request.
// Each "{}" in it is a hole for one value.
class Markup {
 public:
  // NOLINTNEXTLINE(google-explicit-constructor): a literal is all a Markup may be made of
  consteval Markup(const char* text) : text_(text) {
    for (std::size_t at = text_.find("{}"); at != std::string_view::npos;
         at = text_.find("{}", at + 2)) {
      ++holes_;
    }
  }
  std::string_view text() const { return text_; }
  std::size_t holes() const { return holes_; }

 private:
  std::string_view text_;
  std::size_t holes_ = 0;
};

// A value that is markup already (a fragment an Html built, a page script), to go in as it is.
struct Raw {
  std::string_view markup;
};
inline Raw raw(std::string_view markup) { return Raw{markup}; }

// HTML made piece by piece: markup goes in as written, every value into its hole escaped (a number
// as its decimal digits), unless the value is wrapped in raw().
class Html {
 public:
  template <typename... Values>
  Html& add(Markup markup, const Values&... values) {
    // A hole without a value or a value without a hole is this program's own mistake.
    if (markup.holes() != sizeof...(Values)) std::abort();
    std::string_view rest = markup.text();
    (fill_next_hole(rest, values), ...);
    out_ += rest;
    return *this;
  }
  std::string take() { return std::move(out_); }
  const std::string& str() const { return out_; }
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

 private:
  template <typename Value>
  void fill_next_hole(std::string_view& rest, const Value& value) {
    const std::size_t at = rest.find("{}");
    out_ += rest.substr(0, at);
    rest.remove_prefix(at + 2);
    put(value);
  }
  void put(std::string_view text);
  void put(Raw raw) { out_ += raw.markup; }
  template <std::integral Number>
  void put(Number number) {
    out_ += std::to_string(number);
  }

  std::string out_;
};

// The one stylesheet of every page.
extern const std::string_view kStylesheet;

// The whole HTML document: the escaped title, the stylesheet, the body fragment as given (callers
// escape what they put into it) and the closing line.
std::string layout(std::string_view title, std::string_view body);
// 200 HTML: `layout` of the title and the body fragment.
Reply html_page(std::string_view title, std::string_view body);

// `&`, `<`, `>`, `"` and `'` as entities: how Html puts a value into its hole.
std::string escape(std::string_view text);

// The UTC calendar date of Unix seconds as YYYY-MM-DD (the year zero-padded to four characters,
// a minus sign counting as one); "?" outside the years -9999 to 9999.
std::string date(std::int64_t unix_seconds);

// A module script element of the code, which goes in after a line break; its import of the
// browser module's glue names the glue's hashed file.
std::string module_script(std::string_view code);

// What a script element ("<script ...>TEXT</script>") holds between its tags: the text a
// Content-Security-Policy hash covers.
std::string_view script_text(std::string_view element);

}  // namespace tessal_server::web
