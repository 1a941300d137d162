#include "repo/workspace/unicode_lower.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/json/text.h"
#include "platform/testing/test_util.h"

namespace txq::repo {
namespace {

TEST(UnicodeLowercase, Examples) {
  struct Case {
    std::string text;
    std::string lower;
  };
  const Case cases[] = {
      {"src/Main.RS", "src/main.rs"},
      {"\xC3\x84pfel", "\xC3\xA4pfel"},                  // Ä
      {"\xE2\x84\xAA", "k"},                             // the Kelvin sign
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},           // capital I with dot above: two chars
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},          // ΟΣ: final sigma
      {"\xCE\xA3", "\xCF\x83"},                          // Σ alone
      {"\xCE\x9F\xCE\xA3.txt", "\xCE\xBF\xCF\x83.txt"},  // "." is case-ignorable: not final
      {"\xCE\x9F\xCE\xA3 x", "\xCE\xBF\xCF\x82 x"},      // a blank ends the word
      {"a\xFF"
       "B",
       "a\xFF"
       "b"},  // bytes that are not UTF-8 stay
  };
  for (const Case& c : cases) EXPECT_EQ(unicode_lowercase(c.text), c.lower) << c.text;
}

// Every code point alone against Python's str.lower, an independent implementation of the same
// mapping.
TEST(UnicodeLowercase, AgreesWithPythonOnEveryCodePoint) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_FAIL() << "needs python3";
  auto out = platform::testing::run_captured(
      {"/usr/bin/python3", "-c",
       "import sys\n"
       "for cp in range(0x110000):\n"
       "  if 0xD800 <= cp < 0xE000: continue\n"
       "  l = chr(cp).lower()\n"
       "  if l != chr(cp): sys.stdout.write('%X %s\\n' % (cp, ' '.join('%X' % ord(c) for c in "
       "l)))\n"});
  ASSERT_EQ(out.status.code, 0) << out.err;
  std::string mine;
  for (std::uint32_t cp = 0; cp < 0x110000; ++cp) {
    if (cp >= 0xD800 && cp < 0xE000) continue;
    std::string text;
    tessal_core::json::append_utf8(text, cp);
    const std::string lower = unicode_lowercase(text);
    if (lower == text) continue;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X", cp);
    mine += buf;
    for (std::size_t i = 0; i < lower.size();) {
      std::snprintf(buf, sizeof buf, " %X", tessal_core::json::next_code_point(lower, i));
      mine += buf;
    }
    mine += "\n";
  }
  EXPECT_EQ(mine, out.out);
}

}  // namespace
}  // namespace txq::repo
