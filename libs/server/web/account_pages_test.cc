// The pages of a host with an account layer: the signed-in reader's linked keys open the realms
// the read policy gives them, signers carry their account's badge, the account routes answer
// through the host, and one broken account file harms only that account.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/test_util.h"
#include "server/web/serve.h"
#include "server/web/testing/realm_writer.h"
#include "server/web/web_host.h"

namespace tessal_server::web {
namespace {

using testing::Person;
using testing::RealmWriter;
namespace model = tessal_core::model;

constexpr const char* kRepo = "repo-a";
constexpr const char* kPub = "realm-pub0000000000000";
constexpr const char* kPriv = "realm-priv000000000000";

class AccountPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The private realm may be read by Bob's key only.
    write("authz.json", std::string(R"({"open":true,"read":{")") + kPriv + R"(":[")" +
                            bob_.verify_key() + R"("]}})");
    write("quota.json", R"({"unlimited":true})");
    write("accounts.json", R"({"enabled":true,"origin":"http://localhost:8180"})");
    pub_.emplace(root(), kRepo, kPub, model::RealmKind::Public, "docs", ada_);
    priv_.emplace(root(), kRepo, kPriv, model::RealmKind::Private, "secret", ada_);
    const std::string c = pub_->content("hello\n");
    change_ = pub_->change(ada_, "first", {{"README", "hello\n", c}}, {}, std::nullopt, 1700000000);
    pub_->push_log(ada_, 1, 1700000000);
    pub_->push_log(bob_, 1, 1700000001);
    priv_->push_log(bob_, 0, 1700000000);

    host_.emplace(ServerRoot(root()), accounts::WebAccounts::open(root()));
    ASSERT_NE(host_->accounts(), nullptr);
    bob_account_ = save_account("account-bob", "Bob's <laptop>", {bob_.verify_key()});
    carol_account_ = save_account("account-carol", "Carol", {carol_.verify_key()});
  }

  fs::path root() const { return scratch_.path(); }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(root() / name, std::ios::binary | std::ios::trunc) << text;
  }
  std::string save_account(const std::string& id, const std::string& name,
                           const std::vector<std::string>& keys) {
    accounts::Account a;
    a.id = id;
    a.name = name;
    a.created_at = 1700000000;
    for (const std::string& k : keys) a.linked_keys.push_back({k, 1700000000, {}});
    EXPECT_TRUE(host_->accounts()->store().save(a).ok());
    return id;
  }
  std::optional<std::string> cookie_of(const std::string& account_id) {
    return "other=1; txq_session=" + host_->accounts()->open_session(account_id);
  }
  // The page key of the session the cookie names, as the page that signed in keeps it.
  std::optional<accounts::SessionKeys> keys_of(const std::optional<std::string>& cookie) {
    std::optional<std::string> token = host_->session_token(cookie);
    return token ? host_->accounts()->session_keys(*token) : std::nullopt;
  }
  std::optional<std::string> page_key_of(const std::optional<std::string>& cookie) {
    std::optional<accounts::SessionKeys> keys = keys_of(cookie);
    return keys ? std::optional(keys->page_key) : std::nullopt;
  }
  // A call as the account page makes it: JSON, from the configured origin, with the page key.
  Reply post(const std::string& url, const std::optional<std::string>& cookie,
             std::string_view body) {
    return host_->handle_request(
        "POST", url, cookie, body,
        {"application/json", "http://localhost:8180", "same-origin", page_key_of(cookie)});
  }
  Reply get(const std::string& url, const std::optional<std::string>& cookie = std::nullopt) {
    return host_->handle_request("GET", url, cookie, "",
                                 {std::nullopt, std::nullopt, std::nullopt, page_key_of(cookie)});
  }
  std::string realm_url(const char* realm) const {
    return std::string("/repo/") + kRepo + "/realm/" + realm;
  }

  txq::platform::testing::ScratchDir scratch_;
  Person ada_{tessal_core::crypto::new_signing_key(), "Ada", "ada@example.org"};
  Person bob_{tessal_core::crypto::new_signing_key(), "Bob", "bob@example.org"};
  Person carol_{tessal_core::crypto::new_signing_key(), "Carol", "carol@example.org"};
  std::optional<RealmWriter> pub_, priv_;
  std::optional<WebHost> host_;
  std::string change_, bob_account_, carol_account_;
};

TEST_F(AccountPagesTest, ReadGatingFollowsTheSignedInAccountsLinkedKeys) {
  const std::string priv = realm_url(kPriv);
  struct Reader {
    const char* who;
    std::optional<std::string> cookie;
    bool sees;
  };
  const Reader readers[] = {
      {"signed out", std::nullopt, false},
      {"carol", cookie_of(carol_account_), false},
      {"a token no session holds", "txq_session=AAAA", false},
      {"bob", cookie_of(bob_account_), true},
  };
  for (const Reader& r : readers) {
    for (const std::string suffix : {"", "/log", "/log.json", "/records"}) {
      Reply page = get(priv + suffix, r.cookie);
      EXPECT_EQ(page.status, r.sees ? 200 : 404) << r.who << suffix;
      if (!r.sees) {
        // Hidden is answered as absent: the same page (or text) as a realm the host never held.
        Reply absent = get(realm_url("realm-none") + suffix, r.cookie);
        EXPECT_EQ(page.body, absent.body) << r.who << suffix;
        EXPECT_EQ(page.content_type, absent.content_type) << r.who << suffix;
        EXPECT_NE(page.body.find("no such realm"), std::string::npos) << r.who << suffix;
      }
    }
    const std::string count = r.sees ? "<td>2</td>" : "<td>1</td>";
    EXPECT_NE(get("/", r.cookie).body.find(count), std::string::npos) << r.who;
    EXPECT_EQ(get(std::string("/repo/") + kRepo, r.cookie).body.find(kPriv) != std::string::npos,
              r.sees)
        << r.who;
  }
  // Keys are the viewer's only for reading pages: a POST never gets past the router.
  EXPECT_EQ(post(priv, cookie_of(bob_account_), "").body, "no such page");
  // Signed out again, Bob sees nothing.
  std::optional<std::string> bob = cookie_of(bob_account_);
  Reply out = post("/account/logout", bob, "");
  EXPECT_EQ(out.set_cookie, "txq_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  EXPECT_EQ(get(priv, bob).status, 404);
}

TEST_F(AccountPagesTest, SignersCarryTheirAccountsBadge) {
  const std::string bob_badge = " <span class=\"kind\">Bob&#39;s &lt;laptop&gt;</span>";
  Reply log = get(realm_url(kPub) + "/log");
  EXPECT_NE(log.body.find("<code>" + bob_.verify_key().substr(0, 16) + "</code>" + bob_badge),
            std::string::npos)
      << log.body;
  EXPECT_NE(log.body.find("<code>" + ada_.verify_key().substr(0, 16) + "</code></td>"),
            std::string::npos);
  // The realm page names the author, then the badge of the account that linked the key.
  EXPECT_EQ(get(realm_url(kPub)).body.find("<span class=\"kind\">Ada"), std::string::npos);
  save_account("account-ada", "Ada at work", {ada_.verify_key()});
  EXPECT_NE(get(realm_url(kPub)).body.find("<td>Ada <span class=\"kind\">Ada at work</span></td>"),
            std::string::npos);
  // A key linked to two accounts names the last of them.
  save_account("account-zed", "Zed", {bob_.verify_key()});
  EXPECT_NE(get(realm_url(kPub) + "/log").body.find("<span class=\"kind\">Zed</span>"),
            std::string::npos);
  // Badges only with an account layer.
  WebHost plain{ServerRoot(root())};
  EXPECT_EQ(plain.handle_request("GET", realm_url(kPub) + "/log", {}, "").body.find("kind\">Zed"),
            std::string::npos);
}

TEST_F(AccountPagesTest, AGarbageAccountFileHarmsOnlyThatAccount) {
  std::optional<std::string> carol = cookie_of(carol_account_);
  std::optional<std::string> bob = cookie_of(bob_account_);
  write("accounts/account-bob.json", "{\"id\": \"account-bob\", \"name\": ");
  // Bob's requests that load his account answer 500 with what failed...
  Reply device = get("/account/device", bob);
  EXPECT_EQ(device.status, 500);
  EXPECT_EQ(device.content_type, kPlainText);
  EXPECT_TRUE(device.body.starts_with("error: cannot load account account-bob")) << device.body;
  EXPECT_NE(device.body.find("account-bob.json"), std::string::npos) << device.body;
  // ...his reading degrades to signed out, and his badge is gone...
  EXPECT_EQ(get(realm_url(kPriv), bob).status, 404);
  EXPECT_EQ(get(realm_url(kPub) + "/log").body.find("laptop"), std::string::npos);
  // ...while Carol's account and every page go on.
  EXPECT_EQ(get("/account/device", carol).status, 200);
  EXPECT_EQ(get("/").status, 200);
  EXPECT_EQ(get(realm_url(kPub)).status, 200);
  EXPECT_EQ(post("/account/login/options", {}, "").status, 200);
}

TEST_F(AccountPagesTest, TheAccountRoutesAnswerThroughTheHost) {
  Reply index = get("/");
  EXPECT_NE(index.body.find("<p><a href=\"/account\">account</a></p>"), std::string::npos);
  Reply options = post("/account/login/options", {}, "not json");
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.content_type, kJson);
  EXPECT_NE(options.body.find("\"rp_id\": \"localhost\""), std::string::npos) << options.body;
  EXPECT_EQ(post("/account/link/options", {}, "").status, 401);
  EXPECT_EQ(post("//account//link/options", cookie_of(bob_account_), "").status, 200);
  for (const auto& [method, url] : std::vector<std::pair<std::string, std::string>>{
           {"DELETE", "/account"}, {"GET", "/account/login"}}) {
    Reply page = host_->handle_request(method, url, {}, "");
    EXPECT_EQ(page.status, 404) << method << url;
    EXPECT_EQ(page.body, "no such page") << method << url;
  }
  // The account page: signed out without a session, the account's own page with one, and the
  // signed-out page again once the account's file is gone.
  Reply signed_out = get("/account");
  EXPECT_EQ(signed_out.content_type, kHtml);
  EXPECT_TRUE(signed_out.no_store);
  EXPECT_EQ(host_->handle_request("HEAD", "/account", {}, "").body, signed_out.body);
  EXPECT_NE(signed_out.body.find("<title>Account</title>"), std::string::npos);
  EXPECT_NE(signed_out.body.find("<button id=\"login\">"), std::string::npos);
  const std::optional<std::string> bob = cookie_of(bob_account_);
  Reply mine = get("/account", bob);
  EXPECT_EQ(mine.status, 200);
  EXPECT_NE(mine.body.find("Signed in as <strong>Bob&#39;s &lt;laptop&gt;</strong>"),
            std::string::npos);
  EXPECT_NE(mine.body.find(bob_.verify_key()), std::string::npos);
  // The page carries the tag of the session it was drawn for, for its script to check.
  EXPECT_NE(mine.body.find("<div id=\"signed-in\" data-session=\"" + keys_of(bob)->tag + "\">"),
            std::string::npos);
  fs::remove(root() / "accounts" / (bob_account_ + ".json"));
  EXPECT_EQ(get("/account", bob).body, signed_out.body);

  // Without a usable origin every account path says what the operator must set.
  write("accounts.json", R"({"enabled":true})");
  WebHost no_origin{ServerRoot(root()), accounts::WebAccounts::open(root())};
  Reply refused = no_origin.handle_request("GET", "/account", {}, "");
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.body.find("has no valid origin"), std::string::npos);
}

// A page asked with two session cookies (one planted by another site of the host) is drawn for
// neither: the request is refused, the account routes' in JSON.
// What read gating decides for the signed-in reader is never cached for another: the index and
// repository pages (their counts), every answer of a private realm (found or hidden) and the
// account answers carry Cache-Control: private (or no-store) and Vary: Cookie; a public realm's
// pages and the assets, the same for every reader, carry neither.
TEST_F(AccountPagesTest, AnswersComputedForAReaderAreKeptPrivate) {
  const std::string base = std::string("/repo/") + kRepo;
  struct Case {
    std::string url;
    bool signed_in;
    std::optional<std::string> cache_control;
    bool vary;
  };
  const Case cases[] = {
      {"/", true, "private", true},
      {"/", false, "private", true},
      {base, true, "private", true},
      {realm_url(kPriv), true, "private", true},
      {realm_url(kPriv) + "/records", true, "private", true},
      {realm_url(kPriv) + "/log.json", true, "private", true},
      {realm_url(kPriv) + "/log.json", false, "private", true},  // 404 for this reader
      {"/account/device", true, "no-store", true},
      {realm_url(kPub), true, std::nullopt, false},
      {realm_url(kPub) + "/file/README", true, std::nullopt, false},
      {"/assets/tessal_wasm.js", true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> cookie =
        c.signed_in ? cookie_of(bob_account_) : std::optional<std::string>();
    HttpResponse r = response_for(*host_, get(c.url, cookie));
    std::optional<std::string> cache_control;
    bool vary = false;
    for (const auto& [name, value] : r.headers) {
      if (name == "Cache-Control") cache_control = value;
      vary = vary || (name == "Vary" && value == "Cookie");
    }
    EXPECT_EQ(cache_control, c.cache_control) << c.url << " " << r.status;
    EXPECT_EQ(vary, c.vary) << c.url << " " << r.status;
  }
}

TEST_F(AccountPagesTest, TwoSessionCookiesAreRefusedOnEveryPage) {
  write("accounts.json", R"({"enabled":true,"origin":"http://localhost:8180"})");
  WebHost host{ServerRoot(root()), accounts::WebAccounts::open(root())};
  const std::string one = "txq_session=" + host.accounts()->open_session("account-a");
  const std::string two = "txq_session=" + host.accounts()->open_session("account-b") + "; " + one;
  for (const char* url : {"/", "/account", "/account/device", "/repo/repo-x"}) {
    Reply refused = host.handle_request("GET", url, two, "");
    EXPECT_EQ(refused.status, 400) << url;
    EXPECT_NE(refused.body.find(accounts::kTwoSessionCookies), std::string::npos) << url;
    EXPECT_EQ(host.handle_request("GET", url, one, "").body.find(accounts::kTwoSessionCookies),
              std::string::npos)
        << url;
  }
  EXPECT_EQ(host.handle_request("GET", "/account/device", two, "").content_type, kJson);
  EXPECT_EQ(host.handle_request("GET", "/account", two, "").content_type, kPlainText);
}

TEST_F(AccountPagesTest, HstsAndTheSecureCookieFollowAnHttpsOrigin) {
  for (const auto& [origin, secure] : std::vector<std::pair<std::string, bool>>{
           {"http://localhost:8180", false}, {"https://code.example.org", true}}) {
    write("accounts.json", R"({"enabled":true,"origin":")" + origin + "\"}");
    WebHost host{ServerRoot(root()), accounts::WebAccounts::open(root())};
    EXPECT_EQ(host.sends_hsts(), secure) << origin;
    HttpResponse r = response_for(host, host.handle_request("GET", "/nothing", {}, ""));
    bool hsts = false;
    for (const auto& [name, value] : r.headers) hsts = hsts || name == "Strict-Transport-Security";
    EXPECT_EQ(hsts, secure) << origin;
    Reply cookie = Reply::with_session(Reply::not_found(""), "tok", host.accounts()->https());
    EXPECT_EQ(*cookie.set_cookie, std::string(secure ? "__Host-txq_session" : "txq_session") +
                                      "=tok; Path=/; HttpOnly; SameSite=Strict" +
                                      (secure ? "; Secure" : "") + "; Max-Age=1209600");
  }
  write("accounts.json", R"({"enabled":false,"origin":"https://code.example.org"})");
  WebHost off{ServerRoot(root()), accounts::WebAccounts::open(root())};
  EXPECT_EQ(off.accounts(), nullptr);
  EXPECT_FALSE(off.sends_hsts());
}

}  // namespace
}  // namespace tessal_server::web
