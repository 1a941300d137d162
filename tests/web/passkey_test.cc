// Passkeys from a real browser against the real txq-web on http://localhost (the relying party
// "localhost"): the script in this directory registers and signs in with Chromium's virtual
// authenticator; this side holds what it reports against the account files the host wrote.
#include <gtest/gtest.h>

#include "core/crypto/base64.h"
#include "core/json/json.h"
#include "web_e2e.h"

namespace txq::e2e {
namespace {

namespace json = tessal_core::json;

std::int64_t number(const json::Value& v) {
  return v.type() == json::Value::Type::UInt ? static_cast<std::int64_t>(v.as_uint()) : v.as_int();
}

TEST(WebPasskeys, ABrowserRegistersSignsInAndSignsOutWithEachAlgorithm) {
  ASSERT_TRUE(fs::exists(TXQ_SOURCE_DIR "/tests/web/node_modules/playwright-core"))
      << "playwright-core is missing: run scripts/setup.sh";
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing: run scripts/setup.sh";
  TempDir dir;
  const fs::path server = dir.path() / "server";
  fs::create_directories(server);
  write_file(server / "authz.json", R"({"open": true})");
  write_file(server / "quota.json", R"({"unlimited": true})");
  const std::uint16_t port = free_port();
  const std::string origin = "http://localhost:" + std::to_string(port);
  write_file(server / "accounts.json", R"({"enabled": true, "origin": ")" + origin + "\"}");
  WebProcess web(server, port);
  ASSERT_TRUE(web.running()) << web.first_line();
  fs::path shots = fs::path(TXQ_BINARY_DIR) / "web-screenshots";
  fs::create_directories(shots);

  Result r = run(TXQ_SOURCE_DIR "/tests/web", {"node", "passkey_test.mjs", origin, shots.string()},
                 {{"HOME", dir.path().string()}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto report = json::parse(r.out);
  ASSERT_TRUE(report.ok()) << r.out;
  // Chromium's virtual authenticator makes ES256 keys; EdDSA is checked when it offers it.
  const std::pair<const char*, std::int64_t> algorithms[] = {{"es256", -7}, {"eddsa", -8}};
  for (const auto& [label, alg] : algorithms) {
    const json::Value* seen = report->find(label);
    ASSERT_NE(seen, nullptr) << label;
    if (!seen->find("offered")->as_bool()) {
      ASSERT_STRNE(label, "es256") << r.out;
      std::cout << "the virtual authenticator offers no " << label << ": "
                << seen->find("error")->as_string() << "\n";
      continue;
    }
    // The user handle the browser kept is the account id, base64url.
    auto id = tessal_core::crypto::decode_url_safe(seen->find("account")->as_string());
    ASSERT_TRUE(id.ok());
    const std::string account_id(id->begin(), id->end());
    const fs::path file = server / "accounts" / (account_id + ".json");
    ASSERT_TRUE(fs::exists(file)) << account_id;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(server / "accounts").permissions() & fs::perms::all, fs::perms::owner_all);
    auto account = json::parse(read_file(file));
    ASSERT_TRUE(account.ok());
    const json::Value& credential = account->find("credentials")->as_array().at(0);
    EXPECT_EQ(credential.find("credential_id")->as_string(), seen->find("credential")->as_string());
    EXPECT_EQ(number(*credential.find("algorithm")), alg) << label;
    EXPECT_TRUE(credential.find("prf_supported")->as_bool()) << label;
    // The counter of the accepted sign-in is stored; the lagging clone changed nothing.
    EXPECT_EQ(number(*credential.find("sign_count")), number(*seen->find("counter"))) << label;
  }
}

}  // namespace
}  // namespace txq::e2e
