// Where `keychain remember` takes the passphrase it stores from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/prompts.h"
#include "core_aliases.h"

namespace txq::cli {
namespace {

// The prompts that typed() was given, in order. It outlives a single test, so a test clears it
// before it counts.
std::vector<std::string> g_asked;
// A plain function rather than a capturing lambda, because HiddenPrompt is a function pointer;
// that is why the questions are noted in a global.
Result<SecretString> typed(std::string_view prompt) {
  g_asked.emplace_back(prompt);
  return SecretString("typed");
}

TEST(RememberPassphrase, EnvironmentThenTerminalElseAUsageError) {
  g_asked.clear();
  EXPECT_EQ(remember_passphrase_from("", true, &typed).value(), "") << "an empty value counts";
  EXPECT_EQ(remember_passphrase_from("pw", false, &typed).value(), "pw");
  EXPECT_TRUE(g_asked.empty());

  // The byte 0xFF never occurs in UTF-8, so this call is the first to reach the prompt.
  EXPECT_EQ(remember_passphrase_from("\xff", true, &typed).value(), "typed")
      << "a value that is not text is not taken";
  EXPECT_EQ(g_asked, std::vector<std::string>{"SSH key passphrase to remember: "});

  auto none = remember_passphrase_from(nullptr, false, &typed);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "keychain remember needs a passphrase; run interactively or set "
            "TXQ_KEYCHAIN_PASSPHRASE");
  EXPECT_EQ(error_code(none.error()), ErrorCode::Usage);
}

}  // namespace
}  // namespace txq::cli
