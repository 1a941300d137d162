#include "cli/prompts.h"

#include <gtest/gtest.h>

#include <vector>

#include "core_aliases.h"

namespace txq::cli {
namespace {

std::vector<std::string> g_answers;
std::vector<std::string> g_asked;
Result<SecretString> scripted(std::string_view prompt) {
  g_asked.emplace_back(prompt);
  SecretString a = g_answers.front();
  g_answers.erase(g_answers.begin());
  return a;
}

TEST(BackupPassphrase, EnvironmentTerminalAndRefusals) {
  // The environment wins, an empty value included, without asking.
  g_asked.clear();
  EXPECT_EQ(backup_passphrase_from("", true, &scripted, true).value(), "");
  EXPECT_EQ(backup_passphrase_from("pw", false, &scripted, true).value(), "pw");
  EXPECT_TRUE(g_asked.empty());
  // No terminal and no variable: a usage error.
  auto none = backup_passphrase_from(nullptr, false, &scripted, false);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(error_code(none.error()), ErrorCode::Usage);
  EXPECT_EQ(none.error().message(),
            "keychain backup needs a passphrase; run interactively or set TXQ_BACKUP_PASSPHRASE");
  // Asked twice with confirmation; a mismatch writes nothing.
  g_answers = {"a", "b"};
  auto mismatch = backup_passphrase_from(nullptr, true, &scripted, true);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(), "passphrases did not match; nothing written");
  EXPECT_EQ(g_asked,
            (std::vector<std::string>{"Backup passphrase: ", "Confirm backup passphrase: "}));
  g_answers = {"", ""};
  EXPECT_EQ(backup_passphrase_from(nullptr, true, &scripted, true).value(), "");
  g_answers = {"once"};
  EXPECT_EQ(backup_passphrase_from(nullptr, true, &scripted, false).value(), "once");
  // A value that is not text is not taken from the environment.
  g_answers = {"typed"};
  EXPECT_EQ(backup_passphrase_from("\xff", true, &scripted, false).value(), "typed");
}

}  // namespace
}  // namespace txq::cli
