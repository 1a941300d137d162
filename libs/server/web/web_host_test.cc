#include "server/web/web_host.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/test_util.h"
#include "server/web/testing/realm_writer.h"

namespace tessal_server::web {
namespace {

using testing::Person;
using testing::RealmWriter;
namespace model = tessal_core::model;
namespace kinds = tessal_core::model::review_kind;

constexpr const char* kRepo = "repo-a";
constexpr const char* kPub = "realm-pub0000000000000";
constexpr const char* kPriv = "realm-priv000000000000";

std::string html(std::string_view title, std::string_view body) { return layout(title, body); }

// A root with a public realm (two changes, a merge of both, review records) and a private realm.
class WebHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write("authz.json", R"({"open":true})");
    write("quota.json", R"({"unlimited":true})");
    pub_.emplace(root(), kRepo, kPub, model::RealmKind::Public, "docs <&>", ada_);
    priv_.emplace(root(), kRepo, kPriv, model::RealmKind::Private, "secret name", ada_);
    c1_ = pub_->content(v1_);
    first_ = pub_->change(ada_, "First <b>'x'</b>",
                          {{"README", v1_, c1_}, {"a/b<i>.sh", v1_, c1_, true}}, {}, std::nullopt,
                          1700000000);
    c2_ = pub_->content(v2_);
    side_ = pub_->change(ada_, "side", {{"README", v2_, c2_}}, {}, std::vector<std::string>{first_},
                         1700086400);
    merge_ = pub_->change(ada_, "merge", {}, {"a/b<i>.sh"}, std::vector<std::string>{first_, side_},
                          1700172800);
    pub_->review(ada_, kinds::Approval{merge_, std::nullopt}, 1700200000);
    pub_->review(bob_, kinds::Approval{merge_, std::nullopt}, 1700200001);
    pub_->push_log(ada_, 7, 1700000000);
    pub_->push_log(bob_, 2, 1700100000);
    priv_->raw(R"({"record_type":"future","id":"txq-1","realm_id":"x"})");
    priv_->raw(R"({"record_type":"future","id":"txq-1","realm_id":"x"})");
    priv_->raw(R"({"record_type":"future","id":"txq-2","realm_id":"x"})");
    priv_->push_log(ada_, 3, 1700000000);
  }
  fs::path root() const { return scratch_.path(); }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(root() / name, std::ios::binary | std::ios::trunc) << text;
  }
  Page get(const std::string& url) { return host_.handle_request("GET", url, {}, ""); }
  std::string base() const { return std::string("/repo/") + kRepo + "/realm/" + kPub; }

  txq::platform::testing::ScratchDir scratch_;
  Person ada_{tessal_core::crypto::new_signing_key(), "Ada <a>", "ada@example.org"};
  Person bob_{tessal_core::crypto::new_signing_key(), "Bob", "bob@example.org"};
  std::optional<RealmWriter> pub_;
  std::optional<RealmWriter> priv_;
  std::string v1_ = "hello\n";
  std::string v2_ = "hello\nworld\n";
  std::string c1_, c2_, first_, side_, merge_;
  WebHost host_{ServerRoot(scratch_.path())};
};

TEST_F(WebHostTest, IndexAndRepositoryPages) {
  Page index = get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(index.body, html("Tessal",
                             "<h1>Repositories</h1><table><tr><th>Repository</th><th>Realms</th>"
                             "</tr><tr><td><a href=\"/repo/repo-a\"><code>repo-a</code></a></td>"
                             "<td>2</td></tr></table>"));
  std::string repo_body =
      "<h1><code>repo-a</code></h1><table><tr><th>Realm</th><th>Kind</th><th>Records</th><th></th>"
      "</tr><tr><td><a href=\"/repo/repo-a/realm/realm-priv000000000000\"><code>realm-priv000000"
      "</code></a></td><td><span class=\"kind\">private</span></td><td>2</td><td><a "
      "href=\"/repo/repo-a/realm/realm-priv000000000000/log\">transparency "
      "log</a></td></tr><tr><td>"
      "<a href=\"/repo/repo-a/realm/realm-pub0000000000000\">docs &lt;&amp;&gt;</a></td><td><span "
      "class=\"kind\">public</span></td><td>7</td><td><a "
      "href=\"/repo/repo-a/realm/realm-pub0000000000000/log\">transparency log</a></td></tr>"
      "</table>";
  for (const char* url : {"/repo/repo-a", "/repo//repo-a/", "/repo/repo-a?x=1"}) {
    EXPECT_EQ(get(url).body, html("repo-a", repo_body)) << url;
  }
}

TEST_F(WebHostTest, RealmPageListsChangesNewestFirstAndReviewAuthority) {
  const std::string b = base();
  auto row = [&](const std::string& id, const std::string& message, const std::string& day) {
    return "<tr><td><a href=\"" + b + "/change/" + id + "\"><code>" + id.substr(0, 16) +
           "</code></a></td><td>" + message + "</td><td>Ada &lt;a&gt;</td><td class=\"muted\">" +
           day + "</td></tr>";
  };
  std::string body =
      "<h1>docs &lt;&amp;&gt; <span class=\"kind\">public</span></h1><p><a "
      "href=\"/repo/repo-a\">repository</a> \u00b7 <a href=\"" +
      b +
      "/tree\">files</a> \u00b7 "
      "<a href=\"" +
      b +
      "/log\">transparency log</a></p><h2>Changes</h2><table><tr><th>Change</th>"
      "<th>Message</th><th>Author</th><th>Date</th></tr>" +
      row(merge_, "merge", "2023-11-16") + row(side_, "side", "2023-11-15") +
      row(first_, "First &lt;b&gt;&#39;x&#39;&lt;/b&gt;", "2023-11-14") +
      "</table><h2>Review records</h2><table><tr><th>Kind</th><th>Author</th><th>Authority</th>"
      "<th>Date</th></tr><tr><td><span class=\"kind\">approval</span></td><td>Ada &lt;a&gt;</td>"
      "<td><span class=\"kind\">creator</span></td><td class=\"muted\">2023-11-17</td></tr><tr><td>"
      "<span class=\"kind\">approval</span></td><td>Bob</td><td><span class=\"muted\" "
      "title=\"creator-signed policy cannot prove this review decision\">unverified here</span>"
      "</td><td class=\"muted\">2023-11-17</td></tr></table>";
  Page page = get(b);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, html("docs <&>", body));
}

TEST_F(WebHostTest, ChangeTreeAndFilePages) {
  const std::string b = base();
  std::string change_body =
      "<h1>merge</h1><p><a href=\"" + b + "\">docs &lt;&amp;&gt;</a></p><p class=\"muted\"><code>" +
      merge_ +
      "</code><br>Ada &lt;a&gt; &lt;ada@example.org&gt; \u00b7 2023-11-16</p>"
      "<p class=\"muted\">parent <a href=\"" +
      b + "/change/" + first_ + "\"><code>" + first_.substr(0, 16) +
      "</code></a></p><p class=\"muted\">parent <a href=\"" + b + "/change/" + side_ + "\"><code>" +
      side_.substr(0, 16) +
      "</code></a></p><h2>Operations</h2><table><tr><th>Op</th><th>Path</th><th>Bytes</th></tr>"
      "<tr><td><span class=\"kind\">delete</span></td><td>a/b&lt;i&gt;.sh</td><td></td></tr>"
      "</table>";
  EXPECT_EQ(get(b + "/change/" + merge_).body, html("merge", change_body));
  std::string first_page = get(b + "/change/" + first_).body;
  EXPECT_NE(first_page.find("<tr><td><span class=\"kind\">put</span></td><td><a href=\"" + b +
                            "/file/a/b&lt;i&gt;.sh\">a/b&lt;i&gt;.sh</a></td><td>6</td></tr>"),
            std::string::npos)
      << first_page;
  EXPECT_EQ(first_page.find("parent"), std::string::npos);

  std::string tree_body = "<h1>docs &lt;&amp;&gt; \u2014 files</h1><p><a href=\"" + b +
                          "\">realm</a></p><table><tr><th>Path</th><th>Size</th><th>Last change"
                          "</th></tr><tr><td><a href=\"" +
                          b +
                          "/file/README\">README</a></td>"
                          "<td class=\"muted\">12</td><td><a href=\"" +
                          b + "/change/" + side_ + "\"><code>" + side_.substr(0, 16) +
                          "</code></a></td></tr></table>";
  EXPECT_EQ(get(b + "/tree").body, html("docs <&> files", tree_body));

  Page file = get(b + "/file/README");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(file.body, v2_);
}

TEST_F(WebHostTest, BinaryAndOversizedFiles) {
  std::string binary("\xff\x00\x01", 3);
  std::string c = pub_->content(binary);
  pub_->change(ada_, "more", {{"bin", binary, c}});
  Page bin = get(base() + "/file/bin");
  EXPECT_EQ(bin.content_type, "application/octet-stream");
  EXPECT_EQ(bin.body, binary);

  // The recorded length decides the preview limit; the bytes behind it are never read.
  model::ChangePlaintext plaintext;
  plaintext.message = "huge";
  model::PutFile put;
  put.path = "huge.iso";
  put.content_id = c1_;
  put.plaintext_blake3 = "00";
  put.byte_len = 70000000;
  plaintext.ops.push_back(put);
  auto envelope = tessal_core::crypto::seal_change(
      plaintext, tessal_core::crypto::SealingKey{kPub, 0, pub_->key().span()}, ada_.signer(), 1);
  ASSERT_TRUE(envelope.ok());
  pub_->raw(*tessal_core::json::to_compact(model::StoreRecord(*envelope)));
  Page huge = get(base() + "/file/huge.iso");
  EXPECT_EQ(huge.status, 200);
  EXPECT_EQ(
      huge.body,
      "file is 70000000 bytes, over this host's 67108864-byte inline-preview limit; clone the "
      "realm to read it");
}

TEST_F(WebHostTest, ContentThatIsNotWhatTheSignedChangeSaysIsRefused) {
  model::ChangePlaintext plaintext;
  plaintext.message = "lie";
  model::PutFile put;
  put.path = "claimed";
  put.content_id = c1_;  // holds "hello\n"
  put.plaintext_blake3 = tessal_core::crypto::blake3_hex(tessal_core::crypto::ByteView("other"));
  put.byte_len = 5;
  plaintext.ops.push_back(put);
  auto envelope = tessal_core::crypto::seal_change(
      plaintext, tessal_core::crypto::SealingKey{kPub, 0, pub_->key().span()}, ada_.signer(), 1);
  pub_->raw(*tessal_core::json::to_compact(model::StoreRecord(*envelope)));
  Page page = get(base() + "/file/claimed");
  EXPECT_EQ(page.status, 500);
  EXPECT_EQ(page.body, "error: content hash mismatch for claimed");
}

TEST_F(WebHostTest, LogPagesAndRecords) {
  const std::string b = base();
  std::vector<tessal_sync::LogEntry> entries = *host_.root().log_entries(kRepo, kPub);
  ASSERT_EQ(entries.size(), 2u);
  auto row = [](const tessal_sync::LogEntry& e, const std::string& day) {
    return "<tr><td>" + std::to_string(e.index) + "</td><td class=\"muted\">" + day + "</td><td>" +
           std::to_string(e.cert.records_added) + "</td><td><code>" +
           e.cert.pusher_verify_key.substr(0, 16) + "</code></td><td><code>" +
           e.entry_blake3.substr(0, 16) + "</code></td></tr>";
  };
  auto log_body = [&](const char* verdict) {
    return "<h1>Transparency log <code>realm-pub0000000</code></h1><p><a href=\"/repo/repo-a\">"
           "repository</a> \u00b7 <a href=\"" +
           b +
           "/log.json\">json</a></p><p>Chain "
           "verification: <strong>" +
           std::string(verdict) +
           "</strong>. Compare the latest entry "
           "hash with the signed head your <code>txq push</code> stored \u2014 a mismatch means "
           "this host equivocates.</p><table><tr><th>#</th><th>Pushed</th><th>Records</th><th>"
           "Pusher key</th><th>Entry hash</th></tr>" +
           row(entries[0], "2023-11-14") + row(entries[1], "2023-11-16") + "</table>";
  };
  EXPECT_EQ(get(b + "/log").body, html("transparency log", log_body("ok")));
  Page json = get(b + "/log.json");
  EXPECT_EQ(json.content_type, "application/json");
  EXPECT_TRUE(json.body.starts_with("{\n  \"repo_id\": \"repo-a\",\n  \"realm_id\": \"" +
                                    std::string(kPub) +
                                    "\",\n  \"chain_ok\": true,\n  \"entries\": ["))
      << json.body;

  // A second entry that does not link to the first: still listed, the chain reported broken.
  entries[1].prev_blake3 = std::string(64, '0');
  std::ofstream log(pub_->dir() / "log.jsonl", std::ios::trunc);
  for (const auto& e : entries) log << *tessal_core::json::to_compact(e) << "\n";
  log.close();
  EXPECT_EQ(get(b + "/log").body, html("transparency log", log_body("FAILED")));
  EXPECT_NE(get(b + "/log.json").body.find("\"chain_ok\": false"), std::string::npos);

  std::ifstream seg(pub_->segment(), std::ios::binary);
  std::string stored((std::istreambuf_iterator<char>(seg)), {});
  Page records = get(b + "/records");
  EXPECT_EQ(records.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(records.body, stored);
}

TEST_F(WebHostTest, PrivateRealmShowsOnlyCounts) {
  const std::string p = std::string("/repo/repo-a/realm/") + kPriv;
  std::string body =
      "<h1><code>realm-priv000000</code> <span class=\"kind\">private</span></h1><p><a "
      "href=\"/repo/repo-a\">repository</a></p><p>This realm is private. The host stores 2 "
      "encrypted record(s) it cannot read, and 1 push certificate(s) in the <a href=\"" +
      p +
      "/log\">transparency log</a>. Names, paths, messages, and content exist only for realm key "
      "holders \u2014 that is the boundary working.</p>";
  EXPECT_EQ(get(p).body, html("private realm", body));
  EXPECT_EQ(get(p + "/records").body.size(),
            3 * std::string(R"({"record_type":"future","id":"txq-1","realm_id":"x"})").size() + 3);
}

TEST_F(WebHostTest, ReadGatingHidesPrivateRealms) {
  write("authz.json", R"({"read":{"*":["someone"]}})");
  const std::string p = std::string("/repo/repo-a/realm/") + kPriv;
  for (const std::string& url : {p, p + "/log", p + "/log.json", p + "/records", p + "/tree",
                                 p + "/file/x", p + "/change/txq-1"}) {
    Page page = get(url);
    EXPECT_EQ(page.status, 404) << url;
    EXPECT_EQ(page.body, "no such realm") << url;
  }
  EXPECT_NE(get("/").body.find("<td>1</td>"), std::string::npos);
  EXPECT_EQ(get("/repo/repo-a").body.find("realm-priv"), std::string::npos);
  EXPECT_EQ(get(base()).status, 200);
}

TEST_F(WebHostTest, NotFoundAnswers) {
  const std::string b = base();
  const std::pair<std::string, std::string> cases[] = {
      {"/nothing", "no such page"},
      {"/repo/bad.id", "no such page"},
      {"/repo/Repo-x", "no such page"},
      {"/repo/repo-x", "no such repository"},
      {"/repo/repo-a/realm", "no such page"},
      {"/repo/repo-a/realm/realm-none", "no such realm"},
      {"/repo/repo-a/realm/realm-a%2Fb", "no such page"},
      {"/repo/repo-a/realm/" + std::string(kPub) + "/%2e%2e", "no such page"},
      {"/repo/repo-a/realm/../repo-a", "no such page"},
      {"/repo/..%2Frepo-a", "no such page"},
      {b + "/change/" + first_ + "/extra", "no such page"},
      {b + "/change/txq-none", "no such change"},
      {b + "/file", "no such file at the realm's heads"},
      {b + "/file/a/b<i>.sh", "no such file at the realm's heads"},  // deleted by the merge
      {b + "/file/%00", "no such file at the realm's heads"},
      {b + "/file/" + std::string(5000, 'x'), "no such file at the realm's heads"},
      {"/assets/tessal_wasm.js", "no such page"},
      {"/assets/tessal_wasm_bg.wasm", "no such page"},
      {"/account", "no such page"},
      {"/.well-known/tessal-remote-key", "this host has no sync identity yet"},
      {std::string(10000, '/'), ""},
  };
  for (const auto& [url, text] : cases) {
    Page page = get(url);
    if (text.empty()) {
      EXPECT_EQ(page.status, 200) << url;  // all slashes: the index
      continue;
    }
    EXPECT_EQ(page.status, 404) << url;
    EXPECT_EQ(page.content_type, "text/plain; charset=utf-8") << url;
    EXPECT_EQ(page.body, text) << url;
  }
  for (const char* method : {"POST", "HEAD", "PUT", "DELETE"}) {
    EXPECT_EQ(host_.handle_request(method, "/", {}, "x").body, "no such page") << method;
    EXPECT_EQ(host_.handle_request(method, "/account/x", {}, "").status, 404) << method;
  }
  EXPECT_EQ(get(b + "/file/a%2Fb%3Ci%3E.sh").status, 404);
  EXPECT_EQ(get(b + "/file/READ%4DE").body, v2_);
}

TEST_F(WebHostTest, WellKnownKeyPublishesTheStoredKey) {
  write("identity.json", R"({"signing_key":"AAAA","verify_key":"the-stored-key"})");
  Page page = get("/.well-known/tessal-remote-key");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "application/json");
  EXPECT_EQ(page.body, "{\n  \"remote_key\": \"the-stored-key\"\n}");
  write("identity.json", "{broken");
  EXPECT_EQ(get("/.well-known/tessal-remote-key").status, 404);
  EXPECT_FALSE(fs::exists(root() / "repos" / "identity.json"));
}

TEST_F(WebHostTest, BrokenRealmIsAnErrorPageAndTheHostGoesOn) {
  pub_->raw("{\"record_type\":\"change\"");
  Page page = get(base());
  EXPECT_EQ(page.status, 500);
  EXPECT_TRUE(page.body.starts_with("error: ")) << page.body;
  EXPECT_EQ(get("/").status, 200);
}

}  // namespace
}  // namespace tessal_server::web
