// Shared pieces of the keychain tests: ssh-keygen keys, envelopes made by the independent keychain
// peer, and the environment that keeps a test away from the user's own keys and credentials.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/test_util.h"
#include "repo/realms/keychain.h"
#include "repo/store/layout.h"
#include "repo/store/repository.h"
#include "testing/repo_test_util.h"

namespace txq::repo::testing {

// An ssh-keygen key pair in dir; the private key's path.
inline std::filesystem::path make_ssh_key(const std::filesystem::path& dir, const std::string& name,
                                          const std::string& passphrase = "",
                                          const std::string& type = "ed25519") {
  const std::filesystem::path key = dir / name;
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N",
                                   passphrase,   "-C", name, "-f", key.string()};
  if (type == "rsa") {
    argv.push_back("-b");
    argv.push_back("2048");
  }
  auto out = platform::testing::run_captured(argv);
  EXPECT_TRUE(out.status.success()) << out.err;
  return key;
}

// Puts `plaintext` back as the store's keychain.json, then has the independent peer (Debian age
// underneath) turn it into an envelope as `options` say; the handle's keychain memo is dropped.
inline void lock_with_envelope_peer(const Repository& repo, const std::string& plaintext,
                                    const std::vector<std::string>& options) {
  const std::filesystem::path path = repo.store() / kKeychainFileName;
  std::ofstream(path, std::ios::trunc) << plaintext;
  std::vector<std::string> argv = {
      "python3", std::string(TXQ_SOURCE_DIR) + "/tests/peers/keychain_envelope.py", path.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  auto out = platform::testing::run_captured(argv);
  ASSERT_TRUE(out.status.success()) << out.err;
  repo.memos().keychain->value.reset();
}

// The variables a keychain test fixes: a credential file in dir instead of the user's store, the
// SSH identities to try, no passphrase, no automatic device enrolment, no device identity file.
struct KeychainTestEnv {
  KeychainTestEnv(const std::filesystem::path& dir, std::optional<std::string> identities)
      : keyring("TXQ_KEYRING_FILE", (dir / "keyring.json").string()),
        identities("TXQ_KEYCHAIN_IDENTITY", std::move(identities)) {}

  ScopedEnv keyring;
  ScopedEnv identities;
  ScopedEnv passphrase{"TXQ_KEYCHAIN_PASSPHRASE", std::nullopt};
  ScopedEnv autoenroll{"TXQ_DEVICE_AUTOENROLL", "0"};
  ScopedEnv device_file{"TXQ_DEVICE_IDENTITY_FILE", std::nullopt};
};

}  // namespace txq::repo::testing
