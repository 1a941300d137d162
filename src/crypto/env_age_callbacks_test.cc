#include "crypto/env_age_callbacks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/secret_store.h"
#include "testing/repo_test_util.h"

namespace txq::crypto {
namespace {

using repo::testing::ScopedEnv;
using repo::testing::ScratchDir;

std::string text_of(const std::optional<tessal_core::crypto::SecretBytes>& answer) {
  return answer ? std::string(answer->begin(), answer->end()) : "(none)";
}

TEST(EnvAgeCallbacks, AnswersFromTheEnvironmentThenTheStoreAtMostThreeTimes) {
  ScratchDir dir;
  ScopedEnv keyring("TXQ_KEYRING_FILE", (dir / "keyring.json").string());
  const std::string key = (dir / "id_ed25519").string();
  ASSERT_TRUE(passphrase::secret_store(passphrase::kSshPassphraseService,
                                       passphrase::store_key(key), "remembered")
                  .ok());
  struct Case {
    std::string name;
    std::optional<std::string> env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the environment first", "from env", "from env"},
      {"an empty value counts", "", ""},
      {"else the remembered one", std::nullopt, "remembered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("TXQ_KEYCHAIN_PASSPHRASE", c.env);
    auto source = EnvAgeCallbacks::factory()(key);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(text_of(source->request()), c.want) << "request " << i;
    EXPECT_EQ(text_of(source->request()), "(none)") << "the fourth request gets nothing";
  }
}

TEST(EnvAgeCallbacks, WithoutATerminalNothingIsAsked) {
  if (::isatty(STDIN_FILENO)) GTEST_SKIP() << "standard input is a terminal here";
  ScratchDir dir;
  ScopedEnv keyring("TXQ_KEYRING_FILE", (dir / "keyring.json").string());
  ScopedEnv env("TXQ_KEYCHAIN_PASSPHRASE", std::nullopt);
  EnvAgeCallbacks source((dir / "id").string());
  EXPECT_EQ(text_of(source.request()), "(none)");
}

}  // namespace
}  // namespace txq::crypto
