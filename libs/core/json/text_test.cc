#include "core/json/text.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json/json.h"
#include "core/json/plain.h"

namespace tessal_core::json {
namespace {

TEST(Utf8, AcceptsWellFormedAndRefusesIllFormed) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x80\x94", true},      // em dash
      {"\xf0\x9f\x98\x80", true},  // U+1F600
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {std::string("nul\0inside", 10), true},
      {"0123456789abcdef\xc3\xa9", true},  // after a run of ASCII of a whole block
      {"\xff", false},
      {"\xc3", false},              // truncated
      {"\xc0\xaf", false},          // overlong '/'
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // lone continuation
      {"ok\xe2\x80", false},        // truncated at the end
      {"0123456789abcdef\xff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

// The plain bytes are exactly those the writer copies and the reader reads back as themselves
// (DEL among them), and no byte from 0x80 up: one such byte alone is not text.
TEST(JsonText, PlainBytesAreThoseTheWriterCopiesAsThemselves) {
  std::string every_byte;
  for (unsigned c = 0; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
  std::size_t at = 0;
  for (unsigned c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    const std::string one(1, static_cast<char>(b));
    if (c < 0x80) {
      std::string quoted;
      append_quoted(quoted, one);
      EXPECT_EQ(is_plain_string_byte(b), quoted == "\"" + one + "\"") << c;
      Result<Value> back = parse(quoted);
      ASSERT_TRUE(back.ok()) << c;
      EXPECT_EQ(back->as_string(), one) << c;
    } else {
      EXPECT_FALSE(is_plain_string_byte(b)) << c;
    }
    EXPECT_EQ(find_not_plain(one), is_plain_string_byte(b) ? 1u : 0u) << c;
    // The scan over every byte at once stops at each byte that is not plain, in order.
    if (!is_plain_string_byte(b)) {
      EXPECT_EQ(find_not_plain(every_byte, at), c);
      at = c + 1;
    }
  }
  EXPECT_EQ(find_not_plain(every_byte, at), every_byte.size());
  EXPECT_TRUE(is_plain_string_byte(0x7f));
}

TEST(Utf8, LossyReplacesEachBadSubpartOnce) {
  EXPECT_EQ(lossy_utf8("a\xff"
                       "b"),
            "a\xef\xbf\xbd"
            "b");
  // A truncated three-byte sequence is one maximal subpart: one replacement character.
  EXPECT_EQ(lossy_utf8("a\xe2\x80"
                       "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(lossy_utf8("a\xe2\x80"), "a\xef\xbf\xbd");
  EXPECT_EQ(lossy_utf8("caf\xc3\xa9 \xef\xbf\xbd"), "caf\xc3\xa9 \xef\xbf\xbd");
}

TEST(DebugQuote, EscapesQuotesBackslashesControlsAndInvisibles) {
  EXPECT_EQ(debug_quote("cloud"), "\"cloud\"");
  EXPECT_EQ(debug_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(debug_quote("t\tr\rn\n"), "\"t\\tr\\rn\\n\"");
  EXPECT_EQ(debug_quote(std::string("\0\x1b\x7f", 3)), "\"\\0\\u{1b}\\u{7f}\"");
  EXPECT_EQ(debug_quote("\xc2\x85"), "\"\\u{85}\"");  // C1 control
  EXPECT_EQ(debug_quote("caf\xc3\xa9 'x'"), "\"caf\xc3\xa9 'x'\"");
  EXPECT_EQ(debug_quote("bad\xff"), "\"bad\xef\xbf\xbd\"");
}

TEST(EscapeControls, LeavesOnlyTextThatCannotSteerATerminal) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain caf\xc3\xa9 a\\b \"q\"", "plain caf\xc3\xa9 a\\b \"q\""},
      {"a\tb\r\nc", "a\\tb\\r\\nc"},
      {std::string("\0\x07\x1b]52;c;eA==\x07", 14), "\\0\\u{7}\\u{1b}]52;c;eA==\\u{7}"},
      {"\x7f\xc2\x9b"
       "2J",
       "\\u{7f}\\u{9b}2J"},                                  // DEL, then CSI as a C1 control
      {"abc\xe2\x80\xaetxt.exe", "abc\\u{202e}txt.exe"},     // right-to-left override
      {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u{2066}x\\u{2069}"},  // isolates
      {"bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.want) << debug_quote(c.in);
}

TEST(WhiteSpace, TrimAndSplitUseTheUnicodeProperty) {
  // Tab, no-break space, ideographic space, line separator and NEL count; a zero-width space and
  // ill-formed bytes do not.
  EXPECT_EQ(trim_white_space(" \t\xc2\xa0x y\xe3\x80\x80\xe2\x80\xa8\xc2\x85"), "x y");
  EXPECT_EQ(trim_white_space("\xe2\x80\x8bx\xff"), "\xe2\x80\x8bx\xff");
  EXPECT_EQ(trim_white_space(" \r\n "), "");
  EXPECT_EQ(trim_white_space(""), "");

  using Words = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space("  diff   -u\t--color\xe2\x80\x83x "),
            (Words{"diff", "-u", "--color", "x"}));
  EXPECT_EQ(split_white_space("a"), Words{"a"});
  EXPECT_EQ(split_white_space(" \xc2\xa0 "), Words{});
  EXPECT_EQ(split_white_space("'a b'"), (Words{"'a", "b'"}));  // no quoting
}

}  // namespace
}  // namespace tessal_core::json
