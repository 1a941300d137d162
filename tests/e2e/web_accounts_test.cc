// Accounts on the real txq-web over a server root filled by the real txq push: passkeys made by the
// independent WebAuthn writer (tests/peers/webauthn_peer.py), key links proved by `txq account
// prove` in a real clone, read gating by linked keys, broken account files, and floods.
#include <gtest/gtest.h>

#include <map>

#include "core/crypto/base64.h"
#include "core/json/json.h"
#include "web_e2e.h"

namespace txq::e2e {
namespace {

namespace json = tessal_core::json;

// A POST with the session `token` (none when empty) and the headers given as they are: the
// account page's own calls add its origin and the JSON body type.
HttpReply http_post(std::uint16_t port, const std::string& target, const std::string& body,
                    const std::string& token, const std::string& headers) {
  std::string cookie = token.empty() ? "" : "Cookie: theme=dark; txq_session=" + token + "\r\n";
  return http_raw(port, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie + headers +
                            "Content-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body);
}

json::Value parsed(const HttpReply& r) {
  auto v = json::parse(r.body);
  EXPECT_TRUE(v.ok()) << r.raw_head << "\n" << r.body;
  return v.ok() ? std::move(*v) : json::Value();
}

std::string error_of(const HttpReply& r) {
  json::Value v = parsed(r);
  const json::Value* e = v.find("error");
  return e != nullptr && e->is_string() ? e->as_string() : "(no error) " + r.body;
}

class WebAccountsE2e : public WebHistoryTest {
 protected:
  void SetUp() override {
    const WebHistory& h = history();
    server_ = scratch_.path() / "server";
    fs::copy(h.server, server_, fs::copy_options::recursive);
    // Bob is the person behind the clone "second"; the private realm may be read by his key only.
    bob_key_ = key_of(h.work / "second");
    write_file(server_ / "authz.json",
               R"({"open": true, "read": {")" + h.team_realm + R"(": [")" + bob_key_ + R"("]}})");
    port_ = free_port();
    origin_ = "http://localhost:" + std::to_string(port_);
    write_file(server_ / "accounts.json", R"({"enabled": true, "origin": ")" + origin_ + "\"}");
    web_.emplace(server_, port_);
    ASSERT_TRUE(web_->running()) << web_->first_line();
  }

  static std::string key_of(const fs::path& clone) {
    std::smatch m;
    std::string identity = read_file(clone / ".txq/identity.json");
    EXPECT_TRUE(std::regex_search(identity, m, std::regex("\"verify_key\": *\"([^\"]+)\"")));
    return m[1];
  }

  // The headers every call of the account page carries.
  std::string page_headers() const {
    return "Origin: " + origin_ + "\r\nContent-Type: application/json\r\n";
  }
  HttpReply post(const std::string& target, const std::string& body,
                 const std::string& token = "") {
    return http_post(port_, target, body, token, page_headers() + page_key_header(token));
  }
  // The page key of a session, as the page that signed in to it keeps it and sends it along.
  std::string page_key_header(const std::string& token) const {
    auto kept = page_keys_.find(token);
    return kept == page_keys_.end() ? "" : "Txq-Page-Key: " + kept->second + "\r\n";
  }

  // One reply of the WebAuthn writer.
  json::Value peer(const std::string& request) {
    Result r = run(TXQ_SOURCE_DIR, {"/usr/bin/python3", "tests/peers/webauthn_peer.py"}, {},
                   request + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    auto v = json::parse(r.out);
    EXPECT_TRUE(v.ok() && v->find("error") == nullptr) << r.out << r.err;
    return v.ok() ? std::move(*v) : json::Value();
  }

  struct Session {
    std::string account_id;
    std::string token;
  };
  // Registers an account with a passkey made by the writer; the session its cookie names.
  Session register_account(const std::string& name, const std::string& cred_id) {
    json::Value options = parsed(post("/account/register/options", R"({"name": ")" + name + "\"}"));
    const std::string challenge = options.find("challenge")->as_string();
    json::Value request = json::Object{{"op", "register"},
                                       {"alg", -8},
                                       {"challenge", challenge},
                                       {"origin", origin_},
                                       {"rp_id", "localhost"},
                                       {"cred_id", cred_id},
                                       {"counter", 0}};
    json::Value response = peer(*json::to_compact(request));
    json::Value body =
        json::Object{{"challenge", challenge}, {"credential", *response.find("response")}};
    HttpReply finish = post("/account/register/finish", *json::to_compact(body));
    EXPECT_EQ(finish.status, 200) << finish.body;
    const json::Value signed_in = parsed(finish);
    const json::Value* page_key = signed_in.find("page_key");
    const std::string cookie = finish.header("Set-Cookie");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(
        cookie, m,
        std::regex("txq_session=([A-Za-z0-9+/]{43}); Path=/; HttpOnly; SameSite=Strict; "
                   "Max-Age=1209600")))
        << cookie;
    auto id = tessal_core::crypto::decode_url_safe(options.find("user")->find("id")->as_string());
    EXPECT_TRUE(id.ok());
    if (page_key != nullptr && page_key->is_string())
      page_keys_[m[1].str()] = page_key->as_string();
    return {std::string(id->begin(), id->end()), m[1].str()};
  }

  // The proof `txq account prove` prints in a clone for an account and a challenge.
  std::string prove(const fs::path& clone, const std::string& account_id,
                    const std::string& challenge) {
    return must(clone, {"account", "prove", account_id, challenge});
  }
  // The link options of a session: the account id and the challenge, as its command names them.
  std::pair<std::string, std::string> link_options(const Session& s) {
    json::Value o = parsed(post("/account/link/options", "", s.token));
    const std::string command = o.find("command")->as_string();
    const std::string prefix = "txq account prove " + s.account_id + " ";
    EXPECT_TRUE(command.starts_with(prefix)) << command;
    EXPECT_EQ(command.substr(prefix.size()), o.find("challenge")->as_string());
    return {o.find("account_id")->as_string(), o.find("challenge")->as_string()};
  }
  HttpReply link_finish(const Session& s, const std::string& challenge, const std::string& proof) {
    return post("/account/link/finish",
                R"({"challenge": ")" + challenge + R"(", "proof": )" + proof + "}", s.token);
  }
  HttpReply get(const std::string& target, const std::string& token = "") {
    return http_get(
        port_, target,
        token.empty() ? "" : "Cookie: txq_session=" + token + "\r\n" + page_key_header(token));
  }
  std::string realm_url(const std::string& realm) const {
    return "/repo/" + history().repo_id + "/realm/" + realm;
  }

  TempDir scratch_;
  fs::path server_;
  std::string bob_key_, origin_;
  std::uint16_t port_ = 0;
  std::optional<WebProcess> web_;
  std::map<std::string, std::string> page_keys_;  // by session token
};

TEST_F(WebAccountsE2e, AKeyProvedInACloneLinksBadgesAndOpensTheRealmsItMayRead) {
  const WebHistory& h = history();
  const fs::path clone = h.work / "second";
  const std::string team = realm_url(h.team_realm);
  const std::string pub = realm_url(h.public_realm);
  const std::string badge = "<span class=\"kind\">Bob &lt;b&gt;</span>";
  Session bob = register_account("Bob <b>", "bob-passkey");
  Session carol = register_account("Carol", "carol-passkey");

  // Before the link: the private realm is no one's but Bob's key's, and Bob's account has none.
  for (const std::string& token : {std::string(), carol.token, bob.token}) {
    EXPECT_EQ(get(team, token).status, 404) << token;
    EXPECT_EQ(get(team + "/records", token).body, "no such realm") << token;
    EXPECT_NE(get("/", token).body.find("<td>1</td>"), std::string::npos) << token;
  }
  EXPECT_EQ(get(pub).body.find(badge), std::string::npos);

  auto [account, challenge] = link_options(bob);
  EXPECT_EQ(account, bob.account_id);
  const std::string proof = prove(clone, account, challenge);
  auto proof_json = json::parse(proof);
  ASSERT_TRUE(proof_json.ok()) << proof;
  EXPECT_EQ(proof_json->find("verify_key")->as_string(), bob_key_);
  HttpReply linked = link_finish(bob, challenge, proof);
  EXPECT_EQ(linked.status, 200) << linked.body;
  EXPECT_EQ(linked.body, "{\n  \"ok\": true\n}");

  // The realm page names Bob's account beside the change his clone recorded, the log beside his
  // push; the private realm opens for him alone.
  const std::string realm_page = get(pub).body;
  EXPECT_NE(realm_page.find("<td>from bea</td><td>"), std::string::npos);
  std::size_t row = realm_page.find("<td>from bea</td>");
  EXPECT_NE(realm_page.find(badge + "</td>", row), std::string::npos) << realm_page;
  EXPECT_NE(
      get(pub + "/log").body.find("<code>" + bob_key_.substr(0, 16) + "</code>" + " " + badge),
      std::string::npos);
  for (const char* suffix : {"", "/log", "/log.json", "/records"}) {
    EXPECT_EQ(get(team + suffix, bob.token).status, 200) << suffix;
    EXPECT_EQ(get(team + suffix, carol.token).status, 404) << suffix;
    EXPECT_EQ(get(team + suffix).status, 404) << suffix;
  }
  EXPECT_NE(get("/", bob.token).body.find("<td>2</td>"), std::string::npos);
  EXPECT_NE(get("/repo/" + h.repo_id, bob.token).body.find(h.team_realm), std::string::npos);
  EXPECT_EQ(get("/repo/" + h.repo_id, carol.token).body.find(h.team_realm), std::string::npos);

  // Proofs that are not for this challenge and this account are refused with their reason.
  const std::string refused = "web account link signature failed verification";
  auto [carol_account, carol_challenge] = link_options(carol);
  struct Case {
    const char* what;
    const Session& session;
    std::string challenge;
    std::string proof;
    std::string message;
  };
  auto [a2, bob_challenge] = link_options(bob);
  auto [a3, bob_challenge2] = link_options(bob);
  const Case cases[] = {
      {"a proof for the earlier challenge", bob, bob_challenge, proof, refused},
      {"a proof for another account", carol, carol_challenge,
       prove(clone, bob.account_id, carol_challenge), refused},
      {"a spent challenge", bob, challenge, proof,
       "unknown or expired challenge \u2014 start the link again"},
      {"another session's challenge", carol, bob_challenge2, proof,
       "this challenge belongs to a different session"},
      {"pasted text that is no proof", bob, link_options(bob).second, "\"hello\"",
       "malformed proof: paste the exact JSON `txq account prove` printed"},
  };
  for (const Case& c : cases) {
    HttpReply r = link_finish(c.session, c.challenge, c.proof);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_TRUE(error_of(r).starts_with(c.message)) << c.what << ": " << error_of(r);
  }
  // The key's holder proves it for Carol's account (as a member who lost the passkey of Bob's
  // account would link it again): the link moves there, and with it what the key may read; Bob's
  // account page says where it went. A fresh proof for Bob's account moves it back.
  auto [a4, carol_challenge2] = link_options(carol);
  HttpReply moved =
      link_finish(carol, carol_challenge2, prove(clone, carol.account_id, carol_challenge2));
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(get(team, carol.token).status, 200);
  EXPECT_EQ(get(team, bob.token).status, 404);
  const std::string told = get("/account", bob.token).body;
  EXPECT_NE(told.find("<h2>Keys moved to another account</h2>"), std::string::npos) << told;
  EXPECT_NE(told.find("<code class=\"id\">" + carol.account_id + "</code>"), std::string::npos);
  EXPECT_NE(get("/account", carol.token)
                .body.find("moved here from <code class=\"id\">" + bob.account_id + "</code>"),
            std::string::npos);
  auto [a5, bob_back] = link_options(bob);
  EXPECT_EQ(link_finish(bob, bob_back, prove(clone, bob.account_id, bob_back)).status, 200);
  EXPECT_EQ(get(team, bob.token).status, 200);
  EXPECT_EQ(get(team, carol.token).status, 404);
  EXPECT_NE(get("/account", carol.token).body.find("<h2>Keys moved to another account</h2>"),
            std::string::npos);

  // An unlink that does not come from the account page itself, or without a JSON body, is
  // refused before anything is looked at: the key stays linked.
  const std::string unlink = R"({"verify_key": ")" + bob_key_ + "\"}";
  const struct {
    std::string headers;
    int status;
  } foreign[] = {
      {"", 403},
      {"Origin: http://localhost:" + std::to_string(port_ + 1) +
           "\r\nContent-Type: application/json\r\n",
       403},
      {"Sec-Fetch-Site: same-site\r\nContent-Type: application/json\r\n", 403},
      {"Origin: " + origin_ + "\r\nContent-Type: text/plain\r\n", 415},
  };
  for (const auto& f : foreign) {
    HttpReply r = http_post(port_, "/account/unlink", unlink, bob.token, f.headers);
    EXPECT_EQ(r.status, f.status) << f.headers;
    EXPECT_EQ(get(team, bob.token).status, 200) << f.headers;
  }

  // Unlinked, the badge and the private realm are gone again.
  EXPECT_EQ(post("/account/unlink", unlink, bob.token).status, 200);
  EXPECT_EQ(get(pub).body.find(badge), std::string::npos);
  EXPECT_EQ(get(team, bob.token).status, 404);
  HttpReply again = post("/account/unlink", unlink, bob.token);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(error_of(again), "that key is not linked to this account");
  auto stored = json::parse(read_file(server_ / "accounts" / (bob.account_id + ".json")));
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->find("linked_keys")->as_array().empty());
}

TEST_F(WebAccountsE2e, BrokenFilesFloodsAndStrangersLearnNothing) {
  Session bob = register_account("Bob", "bob-passkey");
  Session carol = register_account("Carol", "carol-passkey");

  // A hand-edited account file: that account's requests answer 500 naming the file, the others
  // go on.
  const fs::path bob_file = server_ / "accounts" / (bob.account_id + ".json");
  write_file(bob_file, "{\"id\": \"" + bob.account_id + "\", \"name\": [garbage");
  HttpReply broken = get("/account/device", bob.token);
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(broken.body.starts_with("error: cannot load account " + bob.account_id))
      << broken.body;
  EXPECT_NE(broken.body.find(bob_file.filename().string()), std::string::npos) << broken.body;
  EXPECT_EQ(get("/account/device", carol.token).status, 200);
  EXPECT_EQ(get("/").status, 200);
  EXPECT_EQ(get(realm_url(history().public_realm), bob.token).status, 200);
  EXPECT_NE(get("/account", bob.token).body.find("<button id=\"login\">"), std::string::npos);

  // Routes that need a session answer the same to no cookie, a made-up token and a spent one,
  // before they look at the body.
  const std::string spent = register_account("Dan", "dan-passkey").token;
  EXPECT_EQ(post("/account/logout", "", spent).status, 200);
  const std::vector<std::pair<std::string, std::string>> guarded = {
      {"GET", "/account/device"},       {"POST", "/account/link/options"},
      {"POST", "/account/link/finish"}, {"POST", "/account/unlink"},
      {"POST", "/account/device"},      {"POST", "/account/device/remove"},
      {"POST", "/account/grant"},       {"POST", "/account/grant/remove"}};
  for (const std::string& token : {std::string(), std::string(43, 'A'), spent}) {
    for (const auto& [method, path] : guarded) {
      HttpReply r = method == "GET" ? get(path, token) : post(path, "{nope", token);
      EXPECT_EQ(r.status, 401) << method << path;
      EXPECT_EQ(r.body, "{\n  \"error\": \"log in first\"\n}") << method << path;
    }
  }
  // A passkey no account holds, with a user handle of an account or of none, reads the same.
  for (const json::Value& handle :
       {json::Value(), json::Value(std::string("account-nobody")), json::Value(carol.account_id)}) {
    json::Value o = parsed(post("/account/login/options", ""));
    json::Value request = json::Object{{"op", "assert"},
                                       {"alg", -8},
                                       {"challenge", o.find("challenge")->as_string()},
                                       {"origin", origin_},
                                       {"rp_id", "localhost"},
                                       {"cred_id", "stranger"},
                                       {"counter", 1},
                                       {"user_handle", handle}};
    json::Value response = peer(*json::to_compact(request));
    json::Value body = json::Object{{"challenge", o.find("challenge")->as_string()},
                                    {"credential", *response.find("response")}};
    HttpReply r = post("/account/login/finish", *json::to_compact(body));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), "no account here knows this passkey");
  }

  // Ten thousand option requests: the challenge table is capped, so the host's memory stays put.
  auto rss_kib = [&] {
    std::string status = read_file("/proc/" + std::to_string(web_->pid()) + "/status");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(status, m, std::regex("VmRSS:\\s+(\\d+) kB")));
    return std::stol(m[1]);
  };
  // Requests go 500 to a connection, one after another, so that the flood takes seconds.
  auto flood = [&](int n) {
    for (int sent = 0; sent < n; sent += 500) {
      std::string batch;
      for (int i = 0; i < 500; ++i) {
        const std::string path =
            i % 2 == 0 ? "/account/register/options" : "/account/login/options";
        const std::string body = R"({"name": "flood"})";
        batch += "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + page_headers() +
                 "Content-Length: " + std::to_string(body.size()) +
                 (i == 499 ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
      }
      HttpReply r = http_raw(port_, batch);
      std::string all = r.raw_head + "\r\n\r\n" + r.body;
      std::size_t ok = 0;
      for (std::size_t at = all.find("HTTP/1.1 200 "); at != std::string::npos;
           at = all.find("HTTP/1.1 200 ", at + 1)) {
        ++ok;
      }
      ASSERT_EQ(ok, 500u) << all.substr(0, 400);
    }
  };
  flood(5000);
  const long after_half = rss_kib();
  flood(5000);
  const long after_all = rss_kib();
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory in quarantine, resident, so the bound is held in the
  // plain build only.
  EXPECT_LT(after_all - after_half, 4096) << after_half << " kB, then " << after_all << " kB";
#else
  (void)after_half;
  (void)after_all;
#endif
  // Fresh ceremonies still work after the flood.
  register_account("Eve", "eve-passkey");
}

}  // namespace
}  // namespace txq::e2e
