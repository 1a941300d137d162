// Shared by the sync library's tests: fixed signing keys, the independent Python peer
// (tests/peers/sync_peer.py) and Debian's b3sum.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/crypto/base64.h"
#include "core/crypto/ed25519.h"
#include "core/json/json.h"
#include "core/testing/crypto_test_util.h"

namespace tessal_sync::testing {

namespace json = tessal_core::json;
namespace crypto = tessal_core::crypto;
using crypto::testing::run_command;
using crypto::testing::TempFile;

inline constexpr const char* kPython = "/usr/bin/python3";
inline constexpr const char* kB3sum = "/usr/bin/b3sum";

// A signing key from a seed of 32 equal bytes, so that signatures are the same on every run.
inline crypto::SigningKey fixed_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return crypto::SigningKey::from_seed(seed);
}
inline std::string seed_text(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return crypto::encode(seed);
}
inline std::string key_text(const crypto::SigningKey& key) {
  return crypto::encode(key.verifying_key().bytes());
}

// Why the peer cannot run here, or "" when it can.
inline std::string peer_missing() {
  if (!crypto::testing::program_exists(kPython) ||
      run_command(std::string(kPython) + " -c 'import cryptography' 2>/dev/null").status != 0) {
    return std::string(kPython) +
           " lacks the cryptography package (scripts/setup.sh installs python3-cryptography)";
  }
  return "";
}

// Sends the requests to one run of the peer; its replies in order.
inline std::vector<json::Value> ask_peer(const std::vector<json::Value>& requests) {
  std::string input;
  for (const auto& r : requests) input += *json::to_compact(r) + "\n";
  TempFile file(input);
  auto out = run_command(std::string(kPython) + " " TXQ_SOURCE_DIR "/tests/peers/sync_peer.py < " +
                         file.path());
  EXPECT_EQ(out.status, 0);
  std::vector<json::Value> replies;
  std::size_t start = 0;
  while (start < out.out.size()) {
    std::size_t end = out.out.find('\n', start);
    if (end == std::string::npos) end = out.out.size();
    auto v = json::parse(std::string_view(out.out).substr(start, end - start));
    EXPECT_TRUE(v.ok()) << out.out;
    if (v.ok()) {
      EXPECT_EQ(v->find("error"), nullptr) << out.out.substr(start, end - start);
      replies.push_back(std::move(*v));
    }
    start = end + 1;
  }
  EXPECT_EQ(replies.size(), requests.size());
  replies.resize(requests.size());
  return replies;
}

// The hex BLAKE3 that b3sum gives for the output of a shell command (for example a printf).
inline std::string b3sum_of(const std::string& command) {
  auto out = run_command("{ " + command + "; } | " + kB3sum + " --no-names");
  EXPECT_EQ(out.status, 0) << command;
  while (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
  return out.out;
}

}  // namespace tessal_sync::testing
