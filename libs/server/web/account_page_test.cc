// The account page as the host draws it: which elements each variant holds, and every stored value
// escaped where it is shown.
#include "server/web/account_page.h"

#include <gtest/gtest.h>

#include "server/web/asset_names.h"

namespace tessal_server::web {
namespace {

bool has(const std::string& body, std::string_view text) {
  return body.find(text) != std::string::npos;
}

TEST(AccountPage, EachVariantHoldsItsOwnElementsOnly) {
  const std::string out = account_page_body(std::nullopt);
  accounts::Account account;
  account.name = "Ann";
  const std::string in = account_page_body(account);
  for (const char* id : {"login", "name", "register"}) {
    const std::string attr = std::string("id=\"") + id + "\"";
    EXPECT_TRUE(has(out, attr)) << id;
    EXPECT_FALSE(has(in, attr)) << id;
  }
  for (const char* id : {"logout", "link-start", "link-finish", "link-command", "link-proof",
                         "device-passphrase", "device-enroll"}) {
    const std::string attr = std::string("id=\"") + id + "\"";
    EXPECT_TRUE(has(in, attr)) << id;
    EXPECT_FALSE(has(out, attr)) << id;
  }
  // The note the calls write into comes right after the heading, above everything it is about.
  for (const std::string& body : {out, in}) {
    EXPECT_TRUE(
        body.starts_with("<h1>Account</h1><p><a href=\"/\">repositories</a></p><p "
                         "id=\"note\" class=\"muted\" role=\"status\"></p><"));
    EXPECT_EQ(body.find("id=\"note\""), body.rfind("id=\"note\""));
  }
  // Signed out there is no module script; signed in the device script imports the glue.
  EXPECT_FALSE(has(out, "type=\"module\""));
  EXPECT_TRUE(has(in, "from '" + hashed_glue_path() + "'"));
  // Without a device: no grant section.
  EXPECT_FALSE(has(in, "id=\"grant-paste\""));
  EXPECT_FALSE(has(in, "Realm grants"));
  EXPECT_TRUE(has(in, "<p class=\"muted\">No keys linked yet.</p>"));
}

TEST(AccountPage, StoredValuesAreEscapedAndShortened) {
  const std::string hostile = "<img src=x onerror=alert(1)>\"'&";
  const std::string shown = "&lt;img src=x onerror=alert(1)&gt;&quot;&#39;&amp;";
  accounts::Account account;
  account.name = hostile;
  account.credentials = {
      {std::string(40, 'c'), "pk", -7, 0, true, "salt", 1700000000},
      {"<short>", "pk", -8, 0, false, "salt", 0},
  };
  account.linked_keys = {{hostile, 1700000000, {}}};
  account.browser_device = accounts::BrowserDevice{
      "age1<key>", "device-1", 1700000000, {{"prf", "c1", "b"}, {"<kind>", {}, "b"}}};
  const std::string in = account_page_body(account);
  EXPECT_FALSE(has(in, "<img"));
  EXPECT_TRUE(has(in, "<p>Signed in as <strong>" + shown + "</strong>"));
  EXPECT_TRUE(has(in, "<tr><td><code>" + std::string(16, 'c') +
                          "</code></td><td>ES256</td><td>yes</td><td class=\"muted\">2023-11-14"
                          "</td></tr>"));
  EXPECT_TRUE(has(in,
                  "<tr><td><code>&lt;short&gt;</code></td><td>Ed25519</td><td>no</td><td "
                  "class=\"muted\">1970-01-01</td></tr>"));
  EXPECT_TRUE(has(in, "<tr><td><code class=\"id\">" + shown +
                          "</code></td><td class=\"muted\">2023-11-14</td>"
                          "<td><button class=\"unlink\" data-key=\"" +
                          shown + "\">unlink</button></td></tr>"));
  EXPECT_TRUE(has(in, "unlock slots: prf, &lt;kind&gt;.</p>"));
  EXPECT_TRUE(has(in, "<code id=\"device-pubkey\" class=\"id\">age1&lt;key&gt;</code>"));
  // A grant is refused from a keychain that is not locked: the hint says so before the command.
  const std::size_t lock = in.find("<code>txq keychain lock --recipient");
  const std::size_t grant = in.find(
      "<code class=\"id\">txq keychain grant --recipient YOUR_KEY.pub --device-pubkey "
      "age1&lt;key&gt; --custody browser-device --realm &lt;name&gt; --export</code> "
      "(naming your SSH key ties the device to you)");
  ASSERT_NE(lock, std::string::npos);
  ASSERT_NE(grant, std::string::npos);
  EXPECT_LT(lock, grant);
  // A device and no grants: the no-grants paragraph, then the paste area.
  const std::size_t none = in.find("No grants pasted yet.");
  ASSERT_NE(none, std::string::npos);
  EXPECT_LT(none, in.find("id=\"grant-paste\""));

  // A grant's realm: by id where the host holds none, linked by id for a private realm, by name
  // (its id below) for a public one.
  account.realm_grants = {
      {"realm-<a>", "blob", 1700000000}, {"realm-b", "blob", 0}, {"realm-c", "blob", 0}};
  const GrantedRealms realms = {{"realm-b", {"/repo/repo-r/realm/realm-b", std::nullopt}},
                                {"realm-c", {"/repo/repo-r/realm/realm-c", "<docs>"}}};
  const std::string with_grants = account_page_body(account, realms);
  EXPECT_FALSE(has(with_grants, "No grants pasted yet."));
  EXPECT_TRUE(
      has(with_grants,
          "<table><tr><th>Realm</th><th>Added</th><th></th></tr><tr><td><code class=\"id\">"
          "realm-&lt;a&gt;</code></td><td class=\"muted\">2023-11-14</td><td><button "
          "class=\"grant-remove\" data-realm=\"realm-&lt;a&gt;\">remove</button></td></tr>"));
  EXPECT_TRUE(has(with_grants,
                  "<td><a href=\"/repo/repo-r/realm/realm-b\"><code class=\"id\">realm-b</code>"
                  "</a></td>"));
  EXPECT_TRUE(has(with_grants,
                  "<td><a href=\"/repo/repo-r/realm/realm-c\">&lt;docs&gt;</a><br><code "
                  "class=\"id muted\">realm-c</code></td>"));
  EXPECT_LT(with_grants.find("data-realm=\"realm-&lt;a&gt;\""),
            with_grants.find("data-realm=\"realm-b\""));

  // A key moved here names the account it came from; keys moved away are told above everything
  // else, until the notice is read.
  EXPECT_FALSE(has(in, "id=\"moved-keys\""));
  EXPECT_FALSE(has(in, "moved here from"));
  account.linked_keys = {{hostile, 1700000000, hostile}};
  account.moved_keys = {{hostile, "account-<b>", 1700000000}};
  const std::string moved = account_page_body(account, realms);
  EXPECT_FALSE(has(moved, "<img"));
  EXPECT_TRUE(has(moved, "<tr><td><code class=\"id\">" + shown +
                             "</code><br><span class=\"muted\">moved here from <code "
                             "class=\"id\">" +
                             shown + "</code></span></td><td class=\"muted\">2023-11-14</td>"));
  EXPECT_TRUE(has(moved, "<tr><td><code class=\"id\">" + shown +
                             "</code></td><td><code class=\"id\">account-&lt;b&gt;</code></td><td "
                             "class=\"muted\">2023-11-14</td></tr>"));
  EXPECT_TRUE(has(moved, "<button id=\"moved-dismiss\">"));
  EXPECT_LT(moved.find("id=\"moved-keys\""), moved.find("<h2>Passkeys</h2>"));
}

}  // namespace
}  // namespace tessal_server::web
