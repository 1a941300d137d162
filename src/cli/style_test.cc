/*
 * Checks the colour rule, the escape codes painted around text and which ids are shortened. The
 * facts are passed as arguments, so the results do not depend on the terminal or environment that
 * runs the tests.
 */
#include "cli/style.h"

#include <gtest/gtest.h>

namespace txq {
namespace {

TEST(Style, ColourSwitch) {
  struct Case {
    bool tty;
    const char* no_color;
    const char* term;
    bool want;
  };
  // The near misses matter: NO_COLOR set to 0 still means off, and dumber leaves colour on because
  // TERM is compared whole.
  const Case cases[] = {
      {true, nullptr, nullptr, true},   {true, "", "xterm", true},
      {true, "1", "xterm", false},      {true, "0", "xterm", false},
      {true, nullptr, "dumb", false},   {true, nullptr, "dumber", true},
      {false, nullptr, "xterm", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(style::Style::colour_wanted(c.tty, c.no_color, c.term), c.want)
        << c.tty << " " << (c.no_color ? c.no_color : "(unset)") << " "
        << (c.term ? c.term : "(unset)");
  }
}

TEST(Style, PaintAndRealmColours) {
  style::Style on(true), off(false);
  EXPECT_EQ(on.added("x"), "\x1b[32mx\x1b[0m");
  EXPECT_EQ(on.dim("x"), "\x1b[2mx\x1b[0m");
  // With colour off the text comes back bare, without even the reset code.
  EXPECT_EQ(off.added("x"), "x");
  using RC = style::Style::RealmColour;
  EXPECT_EQ(on.realm("p", RC::kPrivate), "\x1b[35mp\x1b[0m");
  EXPECT_EQ(on.realm("l", RC::kLocal), "\x1b[34ml\x1b[0m");
  EXPECT_EQ(on.realm("u", RC::kPublic), "\x1b[36mu\x1b[0m");
  EXPECT_EQ(on.realm("u", RC::kUnknown), "\x1b[36mu\x1b[0m");
}

TEST(ShortId, OnlyFullIdsAreShortened) {
  std::string full = "txq-" + std::string(64, 'a');
  EXPECT_EQ(cli::short_id(full), "txq-aaaaaaaaaaaa");
  EXPECT_EQ(cli::short_id("txq-" + std::string(63, 'A') + "F"), "txq-AAAAAAAAAAAA");
  // One non-hex character at the very end, like one character too many below, is enough to get the
  // id back whole.
  EXPECT_EQ(cli::short_id("txq-" + std::string(63, 'a') + "g"),
            "txq-" + std::string(63, 'a') + "g");
  EXPECT_EQ(cli::short_id("txq-abc"), "txq-abc");
  EXPECT_EQ(cli::short_id(full + "0"), full + "0");
}

}  // namespace
}  // namespace txq
