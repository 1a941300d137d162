/*
 * Drives a WebHost in-process, with no sockets: each test sets up files under a scratch server
 * root, sends a method and URL through handle_request, and compares status, content type and body.
 * The fixture's RealmWriters append real sealed records and push-log entries, while the tests also
 * cut, tear or rewrite the same files directly, because the host must cope with them changing
 * between requests. The host lives through a whole test, so its caches carry over from one request
 * to the next, and several tests read its counters to tell a cached answer from a fresh build.
 * Expected pages are spelled out in full where the markup matters, with change ids taken from the
 * writers.
 */
#include "server/web/web_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/crypto/blake3.h"
#include "platform/fd.h"
#include "platform/file_range.h"
#include "platform/testing/test_util.h"
#include "server/root/realm_store.h"
#include "server/testing/root_fixture.h"
#include "server/web/account_page.h"
#include "server/web/asset_names.h"
#include "server/web/assets.h"
#include "server/web/testing/realm_writer.h"
#include "server/web/viewer.h"

namespace tessal_server::web {
namespace {

using testing::Person;
using testing::RealmWriter;
namespace model = tessal_core::model;
namespace kinds = tessal_core::model::review_kind;

// The private id sorts before the public one ("realm-pr" before "realm-pu"), and the repository
// page's expected rows stand in that order. Renaming either constant can therefore swap rows in
// the expected text.
constexpr const char* kRepo = "repo-a";
constexpr const char* kPub = "realm-pub0000000000000";
constexpr const char* kPriv = "realm-priv000000000000";

// The expected page is framed by the same layout function that the pages use, so these comparisons
// pin the title and the inner body and stay valid when the shared frame changes.
std::string html(std::string_view title, std::string_view body) { return layout(title, body); }

// Whether a reply is the 404 page that says `message` (what a browser is sent for a missing thing).
bool is_missing_page(const Reply& r, std::string_view message) {
  // The message is escaped and the closing ".</p>" is part of the search, so it has to be the
  // whole paragraph: "no such realm" does not match a page that says more after it.
  return r.status == 404 && r.content_type == kHtml &&
         r.body.find("<h1>Not found</h1><p>" + escape(message) + ".</p>") != std::string::npos;
}

// A root with a public realm (two changes, a merge of both, review records) and a private realm.
class WebHostTest : public ::testing::Test {
 protected:
  // The counts fit together on purpose. The public realm gets two content records, three changes
  // and two approvals, 7 in all, and its two pushes certify 5 + 2 = 7. A test that adds a push
  // with a nonzero count and no records behind it would make the log count more than the segment
  // holds, which the log pages report as damage.
  void SetUp() override {
    // Private realms are hidden when authz.json is missing, so the file has to exist and be open
    // before a test can look at the private realm's pages. Tests of the gate overwrite it.
    write("authz.json", R"({"open":true})");
    write("quota.json", R"({"unlimited":true})");
    // The names are chosen for what they show: "docs <&>" must come out escaped wherever it is
    // printed, and "secret name" must not turn up on any page compared in full.
    pub_.emplace(root(), kRepo, kPub, model::RealmKind::Public, "docs <&>", ada_);
    priv_.emplace(root(), kRepo, kPriv, model::RealmKind::Private, "secret name", ada_);
    c1_ = pub_->content(v1_);
    // Both files share one content record, since they hold the same bytes. The message and the
    // second path carry HTML characters, so this change also tests escaping in titles, cells and
    // links.
    first_ = pub_->change(ada_, "First <b>'x'</b>",
                          {{"README", v1_, c1_}, {"a/b<i>.sh", v1_, c1_, true}}, {}, std::nullopt,
                          1700000000);
    c2_ = pub_->content(v2_);
    // The dates step by 86400 seconds, so the three changes fall on 14, 15 and 16 November 2023
    // and the order of the rows can be told from the day alone.
    side_ = pub_->change(ada_, "side", {{"README", v2_, c2_}}, {}, std::vector<std::string>{first_},
                         1700086400);
    // The merge puts nothing and deletes one file. README's last change therefore stays `side_`,
    // and the deleted path is still found at the two earlier changes but not at the heads.
    merge_ = pub_->change(ada_, "merge", {}, {"a/b<i>.sh"}, std::vector<std::string>{first_, side_},
                          1700172800);
    // One approval comes from the realm's creator and one from somebody else, which gives the
    // realm page both kinds of authority to show.
    pub_->review(ada_, kinds::Approval{merge_, std::nullopt}, 1700200000);
    pub_->review(bob_, kinds::Approval{merge_, std::nullopt}, 1700200001);
    pub_->push_log(ada_, 5, 1700000000);
    pub_->push_log(bob_, 2, 1700100000);
    // Two of the three lines carry the same id. Pages that count records say 2, while the record
    // download still returns all three lines.
    priv_->raw(R"({"record_type":"future","id":"txq-1","realm_id":"x"})");
    priv_->raw(R"({"record_type":"future","id":"txq-1","realm_id":"x"})");
    priv_->raw(R"({"record_type":"future","id":"txq-2","realm_id":"x"})");
    priv_->push_log(ada_, 2, 1700000000);
  }
  fs::path root() const { return scratch_.path(); }
  // The file is rewritten in place, and the temporary stream is closed at the end of the
  // statement, so the bytes are on file before the next request looks at them.
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(root() / name, std::ios::binary | std::ios::trunc) << text;
  }
  // The page with a shared body (a file's bytes) or a range of a file read into its own.
  Reply get(const std::string& url) { return read_body(host_.handle_request("GET", url, {}, "")); }
  // A reply holds its bytes in one of three places: its own body, a buffer shared with others, or
  // a range of an open file. This folds the last two into `body`, so tests can compare one field.
  // The range is read when this is called and not when the request was answered, which lets a test
  // change the file in between.
  static Reply read_body(Reply page) {
    if (page.shared_body) page.body = *page.shared_body;
    if (page.file_body) {
      const txq::platform::FileRange& range = *page.file_body;
      // A range that can't be read in full is a test failure, and the body is left empty so that
      // the caller's comparison fails too instead of reading a missing value.
      auto bytes = txq::platform::read_exact_at(range.fd->get(), range.offset, range.len);
      EXPECT_TRUE(bytes.ok()) << "the answer's range is past its file's end";
      page.body = bytes.ok() ? std::move(*bytes) : std::string();
    }
    return page;
  }
  std::string base() const { return std::string("/repo/") + kRepo + "/realm/" + kPub; }

  // Members are built in this order and destroyed in reverse. The directory comes first because
  // `host_` is built from its path, and it outlives the host and the writers that use it.
  txq::platform::testing::ScratchDir scratch_;
  Person ada_{tessal_core::crypto::new_signing_key(), "Ada <a>", "ada@example.org"};
  Person bob_{tessal_core::crypto::new_signing_key(), "Bob", "bob@example.org"};
  // The writers are optional because they are made in SetUp, after the fixture's own construction.
  // Tests reach through them to append more records or to find the files they want to damage.
  std::optional<RealmWriter> pub_;
  std::optional<RealmWriter> priv_;
  std::string v1_ = "hello\n";
  std::string v2_ = "hello\nworld\n";
  std::string c1_, c2_, first_, side_, merge_;
  // The host is constructed before SetUp writes anything, so it starts on a root without
  // authz.json or realms. Every answer in the tests thus depends on the host looking at the root
  // after its construction.
  WebHost host_{ServerRoot(scratch_.path())};
};

// The repository is listed under the public realm's name with its id below, and both realms are
// counted because the gate is open. On the repository page the private realm appears by its id
// alone.
TEST_F(WebHostTest, IndexAndRepositoryPages) {
  Reply index = get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(index.body, html("Tessal",
                             "<h1>Repositories</h1><table><tr><th>Repository</th><th>Realms</th>"
                             "</tr><tr><td><a href=\"/repo/repo-a\">docs &lt;&amp;&gt;</a><br>"
                             "<code class=\"id muted\">repo-a</code></td><td>2</td></tr>"
                             "</table>"));
  std::string repo_body =
      "<h1><code class=\"id\">repo-a</code></h1><p><a href=\"/\">repositories</a></p><table "
      "class=\"realms\"><tr><th>Realm</th><th>Kind</th><th>Records</th><th></th></tr><tr><td><a "
      "href=\"/repo/repo-a/realm/realm-priv000000000000\"><code class=\"id\">"
      "realm-priv000000000000</code></a></td><td><span "
      "class=\"kind\">private</span></td><td>2</td><td><a "
      "href=\"/repo/repo-a/realm/realm-priv000000000000/log\">transparency "
      "log</a></td></tr><tr><td>"
      "<a href=\"/repo/repo-a/realm/realm-pub0000000000000\">docs &lt;&amp;&gt;</a></td><td><span "
      "class=\"kind\">public</span></td><td>7</td><td><a "
      "href=\"/repo/repo-a/realm/realm-pub0000000000000/log\">transparency log</a></td></tr>"
      "</table>";
  // Empty path segments are dropped and an unknown query parameter is ignored, so a doubled slash,
  // a trailing slash and "?x=1" all lead to the same page.
  for (const char* url : {"/repo/repo-a", "/repo//repo-a/", "/repo/repo-a?x=1"}) {
    EXPECT_EQ(get(url).body, html("repo-a", repo_body)) << url;
  }
}

TEST_F(WebHostTest, RealmPageListsChangesNewestFirstAndReviewAuthority) {
  const std::string b = base();
  // `message` is passed already escaped, and the author is fixed because all three changes are
  // Ada's. The link holds the full id while its text shows the first 16 characters.
  auto row = [&](const std::string& id, const std::string& message, const std::string& day) {
    return "<tr><td><a href=\"" + b + "/change/" + id + "\"><code>" + id.substr(0, 16) +
           "</code></a></td><td>" + message + "</td><td>Ada &lt;a&gt;</td><td class=\"muted\">" +
           day + "</td></tr>";
  };
  // Ada's approval is marked as the creator's. Bob's is listed too, but as unverified, since
  // nothing the creator signed gives him that authority: a review is shown without being vouched
  // for.
  std::string body =
      "<h1>docs &lt;&amp;&gt; <span class=\"kind\">public</span></h1><p><a "
      "href=\"/repo/repo-a\">repository</a> \u00b7 <a href=\"" +
      b +
      "/tree\">files</a> \u00b7 "
      "<a href=\"" +
      b +
      "/log\">transparency log</a></p><h2>Changes</h2><table class=\"changes\"><tr>"
      "<th>Change</th><th>Message</th><th>Author</th><th>Date</th></tr>" +
      row(merge_, "merge", "2023-11-16") + row(side_, "side", "2023-11-15") +
      row(first_, "First &lt;b&gt;&#39;x&#39;&lt;/b&gt;", "2023-11-14") +
      "</table><h2>Review records</h2><table><tr><th>Kind</th><th>Author</th><th>Authority</th>"
      "<th>Date</th></tr><tr><td><span class=\"kind\">approval</span></td><td>Ada &lt;a&gt;</td>"
      "<td><span class=\"kind\">creator</span></td><td class=\"muted\">2023-11-17</td></tr><tr><td>"
      "<span class=\"kind\">approval</span></td><td>Bob</td><td><span class=\"muted\" "
      "title=\"creator-signed policy cannot prove this review decision\">unverified here</span>"
      "</td><td class=\"muted\">2023-11-17</td></tr></table>";
  Reply page = get(b);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, html("docs <&>", body));
}

// Follows one history through its pages: the merge's page lists its two parents and its delete,
// the first change's page its puts, the tree what is left at the heads, and the file page the raw
// bytes.
TEST_F(WebHostTest, ChangeTreeAndFilePages) {
  const std::string b = base();
  std::string change_body =
      "<h1>merge</h1><p><a href=\"" + b +
      "\">docs &lt;&amp;&gt;</a></p><p class=\"muted\"><code class=\"id\">" + merge_ +
      "</code><br>Ada &lt;a&gt; &lt;ada@example.org&gt; \u00b7 <span "
      "class=\"date\">2023-11-16</span></p>"
      "<p class=\"muted\">parent <a href=\"" +
      b + "/change/" + first_ + "\"><code>" + first_.substr(0, 16) +
      "</code></a></p><p class=\"muted\">parent <a href=\"" + b + "/change/" + side_ + "\"><code>" +
      side_.substr(0, 16) +
      "</code></a></p><h2>Operations</h2><table><tr><th>Op</th><th>Path</th><th>Bytes</th></tr>"
      "<tr><td><span class=\"kind\">delete</span></td><td>a/b&lt;i&gt;.sh</td><td></td></tr>"
      "</table>";
  EXPECT_EQ(get(b + "/change/" + merge_).body, html("merge", change_body));
  std::string first_page = get(b + "/change/" + first_).body;
  // The path is encoded twice over, for two readers: "<" becomes "%3C" in the link and "&lt;" in
  // the text. The size is 6, the length of "hello\n".
  EXPECT_NE(first_page.find("<tr><td><span class=\"kind\">put</span></td><td><a href=\"" + b +
                            "/change/" + first_ +
                            "/file/a/b%3Ci%3E.sh\">a/b&lt;i&gt;.sh</a></td><td>6</td></tr>"),
            std::string::npos)
      << first_page;
  EXPECT_EQ(first_page.find("parent"), std::string::npos);

  // README shows 12 bytes, the length of "hello\nworld\n", and names `side_` as its last change,
  // because the later merge did not put it. The deleted script has no row.
  std::string tree_body = "<h1>docs &lt;&amp;&gt; \u2014 files</h1><p><a href=\"" + b +
                          "\">realm</a></p><table><tr><th>Path</th><th>Size</th><th>Last change"
                          "</th></tr><tr><td><a href=\"" +
                          b +
                          "/file/README\">README</a></td>"
                          "<td class=\"muted\">12</td><td><a href=\"" +
                          b + "/change/" + side_ + "\"><code>" + side_.substr(0, 16) +
                          "</code></a></td></tr></table>";
  EXPECT_EQ(get(b + "/tree").body, html("docs <&> files", tree_body));

  Reply file = get(b + "/file/README");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(file.body, v2_);
}

// An imported history: the commit's author is who wrote a change, the importer only signed it;
// a subtree merge that puts the main line's files again is not their last change.
TEST_F(WebHostTest, ImportedChangesNameTheirAuthorAndMergesDoNotClaimKeptFiles) {
  // A realm of its own keeps the fixture's history out of the way. The base change and the library
  // change have no parents, so the merge joins two unrelated lines.
  constexpr const char* kImported = "realm-imp0000000000000";
  RealmWriter imp(root(), kRepo, kImported, model::RealmKind::Public, "imported", ada_);
  auto origin = [](std::string commit, std::string author) {
    return model::ChangeOrigin{"git", std::move(commit), std::move(author), "w@example.org", 1, 2};
  };
  const std::string c1 = imp.content(v1_);
  const std::string c2 = imp.content(v2_);
  const std::string base =
      imp.change(ada_, "base", {{"f", v1_, c1}}, {}, std::vector<std::string>{}, 1700000000,
                 origin("aaaa", "Zo\u00eb"));
  const std::string lib = imp.change(ada_, "lib", {{"x", v2_, c2}}, {}, std::vector<std::string>{},
                                     1700000001, origin("bbbb", "Lib"));
  // The merge puts "f" with the very content that the base change gave it, and "vendor/x" under a
  // path neither parent has. The first must not count as a change of the file; the second must.
  const std::string merge =
      imp.change(ada_, "merging lib", {{"f", v1_, c1}, {"vendor/x", v2_, c2}}, {},
                 std::vector<std::string>{base, lib}, 1700000002, origin("cccc", "Max"));
  const std::string b = std::string("/repo/") + kRepo + "/realm/" + kImported;

  // Finds a file's row by the end of its link and reads the change id out of the next "/change/"
  // link, whose 8 characters are skipped. The leading ">" in the names passed in keeps "f" from
  // matching a longer name that ends in "f". A missing row returns the whole page, so the failed
  // comparison shows what was there.
  auto last_change_of = [&](const std::string& dir, const std::string& name) {
    const std::string tree = get(b + "/tree" + dir).body;
    const std::string row = name + "</a></td><td class=\"muted\">";
    const std::size_t at = tree.find(row);
    if (at == std::string::npos) return "(no row in " + tree + ")";
    const std::size_t link = tree.find("/change/", at) + 8;
    return tree.substr(link, tree.find('"', link) - link);
  };
  EXPECT_EQ(last_change_of("", ">f"), base);
  EXPECT_EQ(last_change_of("/vendor", ">x"), merge);

  const std::string realm = get(b).body;
  EXPECT_NE(realm.find("<td>Zo\u00eb</td>"), std::string::npos) << realm;
  // The realm has no review records, so the importer's name has no proper place on the realm page.
  // It does belong on the change page, as the signer.
  EXPECT_EQ(realm.find("Ada"), std::string::npos) << realm;
  const std::string change = get(b + "/change/" + merge).body;
  EXPECT_NE(change.find("<br>Max &lt;w@example.org&gt; \u00b7 "), std::string::npos) << change;
  EXPECT_NE(change.find("<br>imported from git commit <code>cccc</code>, signed by Ada &lt;a&gt; "
                        "&lt;ada@example.org&gt;</p>"),
            std::string::npos)
      << change;
}

// A file at a change is the version that change left, whatever was written later: the first
// change's README is the first version though the heads hold the second; a file a later change
// deleted is still there at the changes before it; the heads' address answers as before.
TEST_F(WebHostTest, AFileAtAChangeIsTheVersionThatChangeLeft) {
  const std::string b = base();
  // `body` has two uses: the file's bytes when the status is 200, and the message of the missing
  // page when it is 404.
  struct Case {
    std::string change;
    std::string path;
    int status;
    std::string body;
  };
  // The merge has README although it did not put it, since a file is inherited from the parents.
  // The script's path is asked for both percent-encoded and raw, and the two reach the same file.
  // An unknown change gets its own message, apart from a missing file at a known change.
  const Case cases[] = {
      {first_, "README", 200, v1_},
      {side_, "README", 200, v2_},
      {merge_, "README", 200, v2_},
      {first_, "a/b%3Ci%3E.sh", 200, v1_},
      {side_, "a/b<i>.sh", 200, v1_},
      {merge_, "a/b<i>.sh", 404, "no such file at that change"},
      {first_, "nothing", 404, "no such file at that change"},
      {"txq-0000", "README", 404, "no such change"},
  };
  for (const Case& c : cases) {
    Reply r = get(b + "/change/" + c.change + "/file/" + c.path);
    EXPECT_EQ(r.status, c.status) << c.change << " " << c.path;
    if (c.status == 404) {
      EXPECT_TRUE(is_missing_page(r, c.body)) << c.change << " " << c.path << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, c.body) << c.change << " " << c.path;
    }
  }
  EXPECT_EQ(get(b + "/file/README").body, v2_);
  // The links of the first change's page lead to the first version.
  const std::string page = get(b + "/change/" + first_).body;
  const std::string link = b + "/change/" + first_ + "/file/README";
  EXPECT_NE(page.find("href=\"" + link + "\""), std::string::npos) << page;
  EXPECT_EQ(get(link).body, v1_);
}

TEST_F(WebHostTest, BinaryAndOversizedFiles) {
  // The length is given because the bytes include a zero, at which a plain C string would end
  // after one byte.
  std::string binary("\xff\x00\x01", 3);
  std::string c = pub_->content(binary);
  pub_->change(ada_, "more", {{"bin", binary, c}});
  Reply bin = get(base() + "/file/bin");
  EXPECT_EQ(bin.content_type, "application/octet-stream");
  EXPECT_EQ(bin.body, binary);

  // The recorded length decides the preview limit; the bytes behind it are never read.
  model::ChangePlaintext plaintext;
  // The change is built and sealed by hand so that its recorded length can differ from the content
  // it names. That content is the 6 bytes of `c1_` and the recorded hash is "00", so any attempt
  // to read and check the file would end in an error instead of the note expected below.
  plaintext.message = "huge";
  model::PutFile put;
  put.path = "huge.iso";
  put.content_id = c1_;
  put.plaintext_blake3 = "00";
  // The limit is 67108864 bytes, which is 64 * 1024 * 1024; 70000000 is over it. The answer is a
  // 200 with a note, because the file exists and a clone can still fetch it.
  put.byte_len = 70000000;
  plaintext.ops.push_back(put);
  auto envelope = tessal_core::sealing::seal_change(
      plaintext, tessal_core::sealing::SealingKey{kPub, 0, pub_->key().span()}, ada_.signer(), 1);
  ASSERT_TRUE(envelope.ok());
  pub_->raw(*tessal_core::json::to_compact(model::StoreRecord(*envelope)));
  Reply huge = get(base() + "/file/huge.iso");
  EXPECT_EQ(huge.status, 200);
  EXPECT_EQ(
      huge.body,
      "file is 70000000 bytes, over this host's 67108864-byte inline-preview limit; clone the "
      "realm to read it");
}

// The signed change describes the 5 bytes "other", with a length and hash that agree with each
// other, but points at content that holds "hello\n". The page must fail and show neither version,
// so a swapped content record can't pass for what the author signed.
TEST_F(WebHostTest, ContentThatIsNotWhatTheSignedChangeSaysIsRefused) {
  model::ChangePlaintext plaintext;
  plaintext.message = "lie";
  model::PutFile put;
  put.path = "claimed";
  put.content_id = c1_;  // holds "hello\n"
  put.plaintext_blake3 = tessal_core::crypto::blake3_hex(tessal_core::crypto::ByteView("other"));
  put.byte_len = 5;
  plaintext.ops.push_back(put);
  auto envelope = tessal_core::sealing::seal_change(
      plaintext, tessal_core::sealing::SealingKey{kPub, 0, pub_->key().span()}, ada_.signer(), 1);
  pub_->raw(*tessal_core::json::to_compact(model::StoreRecord(*envelope)));
  Reply page = get(base() + "/file/claimed");
  EXPECT_EQ(page.status, 500);
  EXPECT_EQ(page.body, "error: content hash mismatch for claimed");
}

// Takes the log through four states on disk: whole, with a broken link, repaired, and repaired
// over a segment that lost records. After each rewrite the next request has to notice the change,
// since the same host answers them all.
TEST_F(WebHostTest, LogPagesAndRecords) {
  const std::string b = base();
  // The expected rows take their hashes and keys from the entries as the server reads them,
  // because those differ from run to run.
  std::vector<tessal_sync::LogEntry> entries = *log_entries(host_.root(), kRepo, kPub);
  ASSERT_EQ(entries.size(), 2u);
  auto row = [](const tessal_sync::LogEntry& e, const std::string& day) {
    return "<tr><td>" + std::to_string(e.index) + "</td><td class=\"muted\">" + day + "</td><td>" +
           std::to_string(e.cert.records_added) + "</td><td><code>" +
           e.cert.pusher_verify_key.substr(0, 16) + "</code></td><td><code>" +
           e.entry_blake3.substr(0, 16) + "</code></td></tr>";
  };
  // The rows are made anew from `entries` at each call. Changing an entry's prev_blake3 leaves
  // them as they were, since no column shows that field, so the same text serves for the whole log
  // and the broken one with just the verdict exchanged.
  auto log_body = [&](const char* verdict) {
    return "<h1>Transparency log of docs &lt;&amp;&gt;</h1><p><a href=\"/repo/repo-a\">"
           "repository</a> \u00b7 <a href=\"" +
           b + "\">realm</a> \u00b7 <a href=\"" + b +
           "/log.json\">json</a></p><p>Chain "
           "verification: <strong>" +
           std::string(verdict) +
           "</strong>. Compare the latest entry "
           "hash with the signed head your <code>txq push</code> stored \u2014 a mismatch means "
           "this host equivocates.</p><table "
           "class=\"pushes\"><tr><th>#</th><th>Pushed</th><th>Records</th><th>"
           "Pusher key</th><th>Entry hash</th></tr>" +
           row(entries[1], "2023-11-16") + row(entries[0], "2023-11-14") + "</table>";
  };
  EXPECT_EQ(get(b + "/log").body, html("transparency log of docs <&>", log_body("ok")));
  Reply json = get(b + "/log.json");
  EXPECT_EQ(json.content_type, "application/json");
  // Only the start of the JSON is compared: the ids, the verdict and the count come before the
  // entries, whose contents vary between runs.
  EXPECT_TRUE(json.body.starts_with(
      "{\n  \"repo_id\": \"repo-a\",\n  \"realm_id\": \"" + std::string(kPub) +
      "\",\n  \"chain_ok\": true,\n  \"count\": 2,\n  \"entries\": ["))
      << json.body;

  // A second entry that does not link to the first: still listed, the chain reported broken.
  entries[1].prev_blake3 = std::string(64, '0');
  std::ofstream log(pub_->dir() / "log.jsonl", std::ios::trunc);
  for (const auto& e : entries) log << *tessal_core::json::to_compact(e) << "\n";
  // The stream must be closed before the next request, or part of the log could still sit in its
  // buffer and the host would read an unfinished file.
  log.close();
  const std::string broken =
      "<p><strong>the push log does not verify: log entry 1 does not link to its "
      "predecessor</strong></p>";
  EXPECT_EQ(get(b + "/log").body,
            html("transparency log of docs <&>", log_body("FAILED") + broken));
  EXPECT_NE(get(b + "/log.json").body.find("\"chain_ok\": false"), std::string::npos);

  std::ifstream seg(pub_->segment(), std::ios::binary);
  std::string stored((std::istreambuf_iterator<char>(seg)), {});
  seg.close();
  Reply records = get(b + "/records");
  EXPECT_EQ(records.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(records.body, stored);

  // A chain that verifies over a segment cut back at a record boundary: the certificates count 7
  // records, the segment holds 5.
  entries[1].prev_blake3 = entries[0].entry_blake3;
  log.open(pub_->dir() / "log.jsonl", std::ios::trunc);
  for (const auto& e : entries) log << *tessal_core::json::to_compact(e) << "\n";
  log.close();
  // The repaired log has to verify first. The failure that follows can then only come from the
  // shortened segment and not from a link left broken.
  ASSERT_EQ(get(b + "/log").body, html("transparency log of docs <&>", log_body("ok")));
  std::string cut = stored;
  // Each round drops the last line. The search starts at size - 2 to step over the final newline,
  // finds the one before it, and erases from just after that. Two rounds bring 7 records down to 5
  // and leave the file ending in a newline, so it has no torn tail.
  for (int i = 0; i < 2; ++i) cut.erase(cut.rfind('\n', cut.size() - 2) + 1);
  std::ofstream(pub_->segment(), std::ios::binary | std::ios::trunc) << cut;
  const std::string short_realm =
      std::string("realm ") + kPub +
      " is damaged on the server: its segment.txqs holds 5 record(s), fewer than the 7 its "
      "signed push log counts";
  // Every link in the log is good here, yet `chain_ok` is false: the verdict also covers whether
  // the segment still holds as many records as the pushes certified.
  Reply short_json = get(b + "/log.json");
  EXPECT_NE(short_json.body.find("\"chain_ok\": false,\n  \"problem\": \"" + short_realm),
            std::string::npos)
      << short_json.body;
  EXPECT_NE(get(b + "/log").body.find("<strong>FAILED</strong>"), std::string::npos);
}

// The push log a page at a time, newest first; log.json from an entry on; the chain checked once
// and extended by the entries a push appends, and read whole again when the log was rewritten.
TEST_F(WebHostTest, PushLogIsPagedAndExtendedAsPushesLand) {
  const std::string b = base();
  // Pushes that certify no records of their own: the realm holds what the first two counted.
  for (int i = 2; i < 250; ++i) pub_->push_log(ada_, 0, 1700200000 + i);
  // Reads the number that starts each body row; "<tr><td>" is 8 characters long and stoull stops
  // at the next tag. The header row uses "<th>" and so is not matched.
  auto rows_of = [](const std::string& body) {
    std::vector<std::uint64_t> shown;
    for (std::size_t at = body.find("<tr><td>"); at != std::string::npos;
         at = body.find("<tr><td>", at + 1)) {
      shown.push_back(std::stoull(body.substr(at + 8)));
    }
    return shown;
  };
  auto span = [](std::uint64_t newest, std::uint64_t count) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t k = 0; k < count; ++k) out.push_back(newest - k);
    return out;
  };
  struct Case {
    std::string query;
    int status;
    std::vector<std::uint64_t> rows;
    bool newer, older;
  };
  // With 100 rows to a page, 250 entries make pages 249 to 150, 149 to 50 and 49 to 0. Page 4
  // would be a valid number with nothing behind it, hence 404, while page 0 is not a page number
  // at all, hence 400.
  const Case cases[] = {
      {"", 200, span(249, 100), false, true},      {"?page=2", 200, span(149, 100), true, true},
      {"?page=3", 200, span(49, 50), true, false}, {"?page=4", 404, {}, false, false},
      {"?page=0", 400, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Reply page = get(b + "/log" + c.query);
    ASSERT_EQ(page.status, c.status);
    if (c.status != 200) continue;
    EXPECT_EQ(rows_of(page.body), c.rows);
    EXPECT_EQ(page.body.find(">newer pushes</a>") != std::string::npos, c.newer);
    EXPECT_EQ(page.body.find(">older pushes</a>") != std::string::npos, c.older);
  }
  // Five requests went before this line, and the log was read and checked from its start for just
  // one of them.
  EXPECT_EQ(host_.push_log_counters().builds, 1u);

  auto json_of = [&](const std::string& query) {
    auto value = tessal_core::json::parse(get(b + "/log.json" + query).body);
    EXPECT_TRUE(value.ok());
    return value.ok() ? std::move(*value) : tessal_core::json::Value();
  };
  // Returns -1 for an empty list, a value no entry's index can have.
  auto first_index = [](tessal_core::json::Value& v) {
    auto& list = *v.find("entries");
    return list.as_array().empty() ? -1
                                   : static_cast<int>(list.as_array()[0].find("index")->as_uint());
  };
  {
    // "from" selects entries by index: 248 leaves the last two of 250, while "count" still tells
    // the length of the whole log. A start past the end is an empty list and not an error, unlike
    // a page past the end.
    auto from = json_of("?from=248");
    EXPECT_EQ(from.find("count")->as_uint(), 250u);
    EXPECT_EQ(from.find("entries")->as_array().size(), 2u);
    EXPECT_EQ(first_index(from), 248);
    auto past = json_of("?from=900");
    EXPECT_TRUE(past.find("entries")->as_array().empty());
    EXPECT_TRUE(past.find("chain_ok")->as_bool());
  }

  // A push lands: only its entry is read, and the chain still holds.
  pub_->push_log(bob_, 0, 1700300000);
  // The page request takes up the new entry, number 250, and the JSON request after it finds
  // nothing more to read. The extension counter therefore stands at 1 after both, and the build
  // counter has not moved.
  EXPECT_EQ(rows_of(get(b + "/log").body).front(), 250u);
  auto grown = json_of("?from=250");
  EXPECT_EQ(first_index(grown), 250);
  EXPECT_TRUE(grown.find("chain_ok")->as_bool());
  EXPECT_EQ(host_.push_log_counters().extensions, 1u);
  EXPECT_EQ(host_.push_log_counters().builds, 1u);

  // An appended entry that does not link: the extension finds the break.
  tessal_sync::LogEntry last = *last_log_entry(host_.root(), kRepo, kPub).value();
  last.index += 1;
  last.prev_blake3 = std::string(64, '0');
  std::ofstream(pub_->dir() / "log.jsonl", std::ios::app)
      << *tessal_core::json::to_compact(last) << "\n";
  EXPECT_FALSE(json_of("").find("chain_ok")->as_bool());
  EXPECT_NE(get(b + "/log").body.find("<strong>FAILED</strong>"), std::string::npos);

  // The log rewritten whole, without the bad entry: read again from its start, the chain whole.
  std::vector<tessal_sync::LogEntry> kept = *log_entries(host_.root(), kRepo, kPub);
  // The bad entry is the last one in the file, so dropping it leaves the 251 good entries 0 to
  // 250. The inner block closes the stream before the host reads the log.
  kept.pop_back();
  {
    std::ofstream log(pub_->dir() / "log.jsonl", std::ios::trunc);
    for (const auto& e : kept) log << *tessal_core::json::to_compact(e) << "\n";
  }
  EXPECT_TRUE(json_of("").find("chain_ok")->as_bool());
  // The second build comes from the rewrite. Neither the good entry nor the unlinked one that were
  // appended before it caused a build.
  EXPECT_EQ(host_.push_log_counters().builds, 2u);
  // An unfinished last entry is left out until it is whole.
  std::ofstream(pub_->dir() / "log.jsonl", std::ios::app) << "{\"index\": 251, \"prev";
  // The count stays at the 251 whole entries, and the fragment neither fails the request nor adds
  // to the count.
  EXPECT_EQ(json_of("").find("count")->as_uint(), 251u);
}

// The page says 2 records because one id occurs twice in the three lines. Comparing the whole body
// also shows that the realm's name is not given away.
TEST_F(WebHostTest, PrivateRealmShowsOnlyCounts) {
  const std::string p = std::string("/repo/repo-a/realm/") + kPriv;
  std::string body =
      "<h1><code class=\"id\">realm-priv000000000000</code> <span class=\"kind\">private</span>"
      "</h1><p><a href=\"/repo/repo-a\">repository</a></p><p id=\"private-note\">This realm is "
      "private. The host stores 2 "
      "encrypted records it cannot read, and 1 push certificate in the <a href=\"" +
      p +
      "/log\">transparency log</a>. Names, paths, messages, and content exist only for realm key "
      "holders \u2014 that is the boundary working.</p>";
  EXPECT_EQ(get(p).body, html("private realm", body));
  // The download is the stored file as it is: three lines of equal length, the repeated one
  // included, and a newline after each.
  EXPECT_EQ(get(p + "/records").body.size(),
            3 * std::string(R"({"record_type":"future","id":"txq-1","realm_id":"x"})").size() + 3);
}

// With an account layer the private realm page carries the browser viewer: its block with the
// realm's ids and sealed manifest escaped, then the module script that imports the served glue.
TEST_F(WebHostTest, PrivateRealmPageCarriesTheViewerWithAnAccountLayer) {
  tessal_sync::RealmIntro intro;
  intro.realm_id = kPriv;
  intro.kind = model::RealmKind::Private;
  // The value holds each of the five characters that HTML escapes, quotes included, since it is
  // placed inside an attribute, where a bare quote would end the value early.
  intro.sealed_manifest = "sealed\"<&>'";
  intro.created_at = 1700000000;
  intro.created_by = ada_.verify_key();
  priv_->write_intro(intro);
  const std::string p = std::string("/repo/repo-a/realm/") + kPriv;
  // The fixture's host has no account layer and must leave the viewer out. It reads the same root
  // and the same intro as the host built below, so the account layer is the one difference between
  // the two pages.
  EXPECT_EQ(get(p).body.find("id=\"viewer\""), std::string::npos);

  WebHost with_accounts{ServerRoot(scratch_.path()),
                        std::make_unique<accounts::WebAccounts>(
                            accounts::AccountStore::for_root(scratch_.path()),
                            accounts::AccountsConfig{true, "https://example.org"})};
  const std::string body = with_accounts.handle_request("GET", p, {}, "").body;
  // The expected text starts with the end of the private note, which fixes the viewer's place
  // directly after it and shows that the note stays on the page.
  const std::string block =
      "holders \u2014 that is the boundary working.</p><hr><div id=\"viewer\" "
      "data-realm=\"realm-priv000000000000\" data-manifest=\"sealed&quot;&lt;&amp;&gt;&#39;\" "
      "data-records=\"/repo/repo-a/realm/realm-priv000000000000/records\" "
      "data-other-logs=\"\"><h2>Open in this "
      "browser</h2>";
  EXPECT_NE(body.find(block), std::string::npos) << body;
  // The script has to come after the elements it works on and before the footer. Both positions
  // are checked around this one.
  const std::size_t script = body.find("<script type=\"module\">");
  ASSERT_NE(script, std::string::npos);
  EXPECT_LT(body.find("<div id=\"pv-reviews\"></div></div></div>"), script);
  EXPECT_NE(body.find("new Worker('" + hashed_viewer_worker_path() + "'", script),
            std::string::npos);
  EXPECT_NE(body.find("</script><p class=\"muted\">txq-web", script), std::string::npos);
}

// The browser module's two files are served as built, with their content types.
TEST_F(WebHostTest, AssetRoutesServeTheBuiltModule) {
  const fs::path wasm_dir = fs::path(TXQ_BINARY_DIR) / "wasm";
  for (const auto& [name, type] :
       {std::pair{"tessal_wasm.js", kJavaScript}, std::pair{"tessal_wasm_bg.wasm", kWasm}}) {
    std::ifstream in(wasm_dir / name, std::ios::binary);
    const std::string built{std::istreambuf_iterator<char>(in), {}};
    // A file that is missing from the build reads as an empty string, so this stops the test
    // instead of letting it compare against nothing.
    ASSERT_FALSE(built.empty()) << name;
    const Reply page = get(std::string("/assets/") + name);
    EXPECT_EQ(page.status, 200) << name;
    EXPECT_EQ(page.content_type, type) << name;
    // Comparing inside EXPECT_TRUE keeps a failure from printing the whole module, which EXPECT_EQ
    // would do.
    EXPECT_TRUE(page.body == built) << name;
    EXPECT_EQ(get(std::string("/assets/") + name + "?v=1").body.size(), built.size()) << name;
  }
  // A WebAssembly module starts with a zero byte and "asm". The length is given on the expected
  // string because the zero would otherwise end it at once.
  EXPECT_EQ(get("/assets/tessal_wasm_bg.wasm").body.substr(0, 4), std::string("\0asm", 4));
  for (const char* miss : {"/assets", "/assets/other.js", "/assets/tessal_wasm.js/x"}) {
    EXPECT_EQ(get(miss).status, 404) << miss;
  }
  EXPECT_EQ(host_.handle_request("POST", "/assets/tessal_wasm.js", {}, "").status, 404);
}

// The module's files and the viewer's worker under names made from their bytes: the viewer starts
// the worker's, the worker and the account page's script import the glue's, the glue loads the
// module's, all are kept for good; the module's and the glue's old names are still answered, not
// for good.
TEST_F(WebHostTest, AssetsUnderHashedNamesAreKeptForGood) {
  const std::string glue = get(hashed_glue_path()).body;
  const Reply glue_reply = get(hashed_glue_path());
  EXPECT_EQ(glue_reply.status, 200);
  EXPECT_TRUE(glue_reply.immutable);
  EXPECT_EQ(glue_reply.content_type, kJavaScript);
  const Reply module = get(hashed_module_path());
  EXPECT_TRUE(module.immutable);
  EXPECT_TRUE(module.body == viewer_module());
  // The glue names the module without a directory, so the part after the last slash is what to
  // look for. The quotes around it make sure that the full name is matched.
  const std::string module_name = hashed_module_path().substr(hashed_module_path().rfind('/') + 1);
  EXPECT_NE(glue.find("'" + module_name + "'"), std::string::npos);
  EXPECT_EQ(glue.find("'tessal_wasm_bg.wasm'"), std::string::npos);
  const Reply worker = get(hashed_viewer_worker_path());
  EXPECT_EQ(worker.status, 200);
  EXPECT_TRUE(worker.immutable);
  EXPECT_EQ(worker.content_type, kJavaScript);
  EXPECT_NE(worker.body.find("from '" + hashed_glue_path() + "'"), std::string::npos);
  EXPECT_EQ(worker.body.find("'/assets/tessal_wasm.js'"), std::string::npos);
  // Each name carries the digest of what is served under it, so new bytes get a new name.
  for (const auto& [path, bytes] :
       {std::pair{hashed_glue_path(), glue}, std::pair{hashed_module_path(), module.body},
        std::pair{hashed_viewer_worker_path(), worker.body}}) {
    // The name carries the first 20 hex digits of the BLAKE3 digest, between dots. Since the glue
    // holds the module's name and the worker holds the glue's, new module bytes give the glue and
    // then the worker new bytes and new names as well; a name kept for good can't lead to a mixed
    // set.
    const std::string digest =
        tessal_core::crypto::blake3_hex(tessal_core::crypto::ByteView(bytes)).substr(0, 20);
    EXPECT_NE(path.find("." + digest + "."), std::string::npos) << path;
  }
  EXPECT_NE(viewer_script().find("'" + hashed_viewer_worker_path() + "'"), std::string::npos);
  EXPECT_EQ(viewer_script().find("'/assets/viewer_worker.js'"), std::string::npos);
  EXPECT_EQ(viewer_script().find("tessal_wasm"), std::string::npos)
      << "the module runs in the worker, not on the page";
  // At least one of the account page's scripts must import the hashed glue, and none of them may
  // name the old one. The flag gathers the first condition over all the scripts.
  bool device_script = false;
  for (const std::string& s : account_page_scripts()) {
    EXPECT_EQ(s.find("'/assets/tessal_wasm.js'"), std::string::npos);
    device_script = device_script || s.find("'" + hashed_glue_path() + "'") != std::string::npos;
  }
  EXPECT_TRUE(device_script) << "the device script imports the glue by its hashed name";
  EXPECT_FALSE(get("/assets/tessal_wasm.js").immutable);
  // A name of the right form with a digest that fits no current file is not answered. Serving
  // today's bytes under it would let a browser keep them for good under the wrong name.
  EXPECT_EQ(get("/assets/tessal_wasm.0123456789abcdef0123.js").status, 404);
}

// The requests carry no cookie, so the reader holds no keys, and the gate names a reader that is
// not among them. Each address below the private realm has to be covered, since one that answered
// differently would show that the realm exists.
TEST_F(WebHostTest, ReadGatingHidesPrivateRealms) {
  write("authz.json", R"({"read":{"*":["someone"]}})");
  const std::string p = std::string("/repo/repo-a/realm/") + kPriv;
  for (const std::string& url : {p, p + "/log", p + "/log.json", p + "/records", p + "/tree",
                                 p + "/file/x", p + "/change/txq-1"}) {
    // Hidden is answered as absent: the same as for a realm the host never held.
    Reply page = get(url);
    EXPECT_EQ(page.status, 404) << url;
    // The same address is asked for under an id the host does not have, by putting the rest of the
    // URL after "realm-none". The bodies must be equal to the byte.
    const std::string absent = "/repo/repo-a/realm/realm-none" + url.substr(p.size());
    EXPECT_EQ(page.body, get(absent).body) << url;
    EXPECT_NE(page.body.find("no such realm"), std::string::npos) << url;
  }
  EXPECT_NE(get("/").body.find("<td>1</td>"), std::string::npos);
  EXPECT_EQ(get("/repo/repo-a").body.find("realm-priv"), std::string::npos);
  EXPECT_EQ(get(base()).status, 200);
}

// Every state of authz.json in which the sync server refuses to serve hides the private realm
// from everyone; a file that decides opens it as it says. Each change of state is said once.
TEST_F(WebHostTest, AuthzThatDoesNotDecideHidesPrivateRealms) {
  const std::string p = std::string("/repo/repo-a/realm/") + kPriv;
  struct Case {
    const char* name;
    std::function<void()> make;
    bool visible;
  };
  // The returned closure runs later, in the loop, so it keeps its own copy of the text; a
  // reference to the parameter would dangle by then.
  auto text = [&](std::string t) { return [this, t] { write("authz.json", t); }; };
  // The order matters, because the test counts the lines said on each change and every case starts
  // from the state the one before it left. Neighbouring closed cases are closed for different
  // reasons, which is why each of them is expected to say a line of its own.
  const Case cases[] = {
      {"open", text(R"({"open":true})"), true},
      {"truncated", text(R"({"read":{"*":["some)"), false},
      {"empty", text(""), false},
      {"gating off by an empty read map", text(R"({"push":{"*":["k"]},"read":{}})"), true},
      {"missing", [&] { fs::remove(root() / "authz.json"); }, false},
      {"open again", text(R"({"open":true})"), true},
      {"a directory",
       [&] {
         fs::remove(root() / "authz.json");
         fs::create_directory(root() / "authz.json");
       },
       false},
      {"back to a file",
       [&] {
         fs::remove(root() / "authz.json");
         write("authz.json", R"({"open":true})");
       },
       true},
      {"a list where readers go", text(R"({"read":{"*":"someone"}})"), false},
      {"a misspelt member, gating nothing", text(R"({"raed":{"*":["someone"]}})"), false},
      {"open is not a boolean", text(R"({"open":"yes"})"), false},
      {"readers named", text(R"({"read":{"*":["someone"]}})"), false},
  };
  bool was_closed = false;
  for (const Case& c : cases) {
    c.make();
    ::testing::internal::CaptureStderr();
    // The second round asks for the same pages with the file unchanged. It must give the same
    // answers and add no line to what was said.
    for (int twice = 0; twice < 2; ++twice) {
      EXPECT_EQ(get(p).status, c.visible ? 200 : 404) << c.name;
      EXPECT_EQ(get(p + "/records").status, c.visible ? 200 : 404) << c.name;
      EXPECT_NE(get("/").body.find(c.visible ? "<td>2</td>" : "<td>1</td>"), std::string::npos)
          << c.name;
      EXPECT_EQ(get("/repo/repo-a").body.find("realm-priv") != std::string::npos, c.visible)
          << c.name;
      EXPECT_EQ(get(base()).status, 200) << c.name;
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    // "readers named" hides the realm from this reader, but the file is sound and decides, so the
    // gate does not count as closed there.
    const bool closed = !c.visible && std::string_view(c.name) != "readers named";
    // One line when the state changed, none when it stayed.
    const std::size_t lines = std::count(said.begin(), said.end(), '\n');
    // For example, the first case says nothing, "truncated" says one line because the gate closes,
    // and "open again" says one because the gate was closed just before.
    EXPECT_EQ(lines, closed || was_closed ? 1u : 0u) << c.name << ": " << said;
    if (closed) {
      EXPECT_NE(said.find("every private realm is hidden"), std::string::npos) << said;
    }
    was_closed = closed;
  }
}

// The gate reads authz.json through the root's view of its files, as every other read of the root
// does: a file the view cannot examine, or one replaced between the view's looks at it, decides
// nothing, whatever a look of the host's own would find.
TEST_F(WebHostTest, AuthzIsReadThroughTheRootView) {
  const std::string p = std::string("/repo/repo-a/realm/") + kPriv;
  // Declared before the host, whose root view refers to it, so that it outlives the host.
  tessal_server::testing::HookedFiles files;
  WebHost host{RootView(root(), files)};
  struct Case {
    const char* name;
    std::function<Status(std::string_view, const fs::path&)> hook;
    const char* said;  // what the host says of the gate, empty when it decides
  };
  const Case cases[] = {
      {"plain", nullptr, ""},
      {"the view cannot stat it",
       [](std::string_view step, const fs::path&) -> Status {
         return step == "stat" ? Status(Error("stat refused")) : Status();
       },
       "authz.json cannot be examined: stat refused"},
      {"replaced while read",
       [this](std::string_view step, const fs::path& path) -> Status {
         if (step != "read") return {};
         write("authz.json.new", R"({"open":true})");
         fs::rename(root() / "authz.json.new", path);
         return {};
       },
       "authz.json changed while it was read"},
      {"plain again", nullptr, ""},
  };
  for (const Case& c : cases) {
    // Each round installs the hook for its own case, and it acts on authz.json alone; every other
    // file of the root is read undisturbed, so a 404 can only come from the gate. The final plain
    // case shows that one failed look does not keep the gate closed.
    files.before = [&](std::string_view step, const fs::path& path) -> Status {
      return c.hook && path.filename() == "authz.json" ? c.hook(step, path) : Status();
    };
    ::testing::internal::CaptureStderr();
    const int status = read_body(host.handle_request("GET", p, {}, "")).status;
    const std::string said = ::testing::internal::GetCapturedStderr();
    // A non-empty `said` stands for a closed gate. An empty one is found in any text, so the cases
    // that decide rest on the status.
    EXPECT_EQ(status, *c.said ? 404 : 200) << c.name;
    EXPECT_NE(said.find(c.said), std::string::npos) << c.name << ": " << said;
  }
}

// An operator rewriting a gating authz.json in place (truncate, then write) while anonymous
// readers poll: no poll ever sees the private realm, whatever moment it reads the file at.
TEST_F(WebHostTest, AuthzRewrittenInPlaceNeverOpensThePrivateRealm) {
  // Both versions keep the anonymous reader out of this realm, so an answer of 200 could only come
  // from a moment when the file was read empty or in part.
  const std::string gated[] = {R"({"read":{"*":["someone"]}})",
                               R"({"read":{"realm-x":["other"]},"push":{"*":["k"]}})"};
  write("authz.json", gated[0]);
  const std::string p = std::string("/repo/repo-a/realm/") + kPriv;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    const fs::path path = root() / "authz.json";
    for (int i = 0; i < 3000; ++i) {
      const std::string& t = gated[i % 2];
      // Truncating leaves the file empty until the first write, and writing in two halves adds a
      // moment when it holds half of a JSON text. The polls run against all of these states.
      int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
      ASSERT_GE(fd, 0);
      const std::size_t half = t.size() / 2;
      ASSERT_EQ(::write(fd, t.data(), half), static_cast<ssize_t>(half));
      ASSERT_EQ(::write(fd, t.data() + half, t.size() - half),
                static_cast<ssize_t>(t.size() - half));
      ::close(fd);
    }
    done = true;
  });
  ::testing::internal::CaptureStderr();
  int polls = 0;
  int opened = 0;
  while (!done) {
    // Each poll asks for one of the private realm's three addresses in turn and for the index as
    // well, where a count of 2 would give the hidden realm away.
    const char* const urls[] = {"", "/records", "/log.json"};
    opened += get(p + urls[polls % 3]).status == 200;
    opened += get("/").body.find("<td>2</td>") != std::string::npos;
    ++polls;
  }
  writer.join();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(opened, 0) << "of " << polls << " polls";
  // Without a single poll the count of zero openings would prove nothing.
  EXPECT_GT(polls, 0);
}

// Every file link of the tree and change pages leads, through the router, to that very file: names
// with characters a URL gives a meaning to ("#", "?", "%", space, "+") and non-ASCII ones.
TEST_F(WebHostTest, FileLinksLeadToTheirFiles) {
  // "docs/x%41.txt" and "docs/xA.txt" are a pair: a link that left the "%" as it is would be
  // decoded to the second name and lead to the wrong file. In the same way "a%2Fb" would turn into
  // a path with a directory.
  const std::string names[] = {"docs/a#b.txt", "q?x=1",          "docs/x%41.txt",
                               "docs/xA.txt",  "sp ace/+plus",   "\u00fcml/\u00e9",
                               "a%2Fb",        "semi;colon&amp", "quote\"'<>"};
  std::vector<RealmWriter::Put> puts;
  for (const std::string& name : names) {
    // Each file holds its own name, so the walk below can tell from the bytes which file a link
    // really reached.
    const std::string bytes = "this is " + name + "\n";
    puts.push_back({name, bytes, pub_->content(bytes)});
  }
  const std::string change = pub_->change(ada_, "names", std::move(puts));
  // Steps over the 6 characters of the attribute's start and takes everything up to the closing
  // quote. The text is not unescaped, so an "&" in a link, escaped or not, would still be seen by
  // the check in the walk.
  auto hrefs = [](const std::string& body) {
    std::vector<std::string> out;
    for (std::size_t at = 0; (at = body.find("href=\"", at)) != std::string::npos;) {
      at += 6;
      out.push_back(body.substr(at, body.find('"', at) - at));
    }
    return out;
  };
  // From the tree's root through its directory pages, and from the change page.
  for (const std::string& start : {base() + "/tree", base() + "/change/" + change}) {
    // A walk with a stack: listings still to open are in `pages`, and `seen` keeps a directory
    // from being opened twice, without which the links back up the tree would keep the walk going
    // for ever. `reached` gathers the names found inside the files.
    std::set<std::string> reached;
    std::vector<std::string> pages = {start};
    std::set<std::string> seen = {start};
    while (!pages.empty()) {
      const std::string page = pages.back();
      pages.pop_back();
      Reply listing = get(page);
      EXPECT_EQ(listing.status, 200) << page;
      for (const std::string& href : hrefs(listing.body)) {
        const bool dir = href.find("/tree/") != std::string::npos;
        if (!dir && href.find("/file/") == std::string::npos) continue;
        EXPECT_EQ(href.find_first_of("#?\"' <>&"), std::string::npos) << href;
        if (dir) {
          if (seen.insert(href).second) pages.push_back(href);
          continue;
        }
        Reply file = get(href);
        EXPECT_EQ(file.status, 200) << href;
        // The prefix is 8 characters and the line end 1, so the name is what is left after taking
        // away 9.
        if (file.body.starts_with("this is ")) {  // not one of the fixture's own files
          reached.insert(file.body.substr(8, file.body.size() - 9));
        }
      }
    }
    for (const std::string& name : names) {
      EXPECT_TRUE(reached.contains(name)) << start << " " << name;
    }
  }
  // A component encodes the slash, as it must stay within one segment, while a path keeps its
  // slashes as separators. Non-ASCII text is encoded byte by byte from its UTF-8 form.
  EXPECT_EQ(encode_path_component("a/b c%"), "a%2Fb%20c%25");
  EXPECT_EQ(encode_path("\u00e9/x"), "%C3%A9/x");
}

// A push caught mid-append leaves a last record line (and a last push-log line) without its "\n";
// every page leaves it out until it is whole, and then shows it.
// A host started afresh takes up the realms an earlier one kept before anyone visits them, and
// opens nothing else: the first visit is then answered from the cache.
TEST_F(WebHostTest, AStartTakesUpTheKeptRealmsBeforeTheFirstVisit) {
  WebHost untouched{ServerRoot(root())};
  untouched.take_up_kept_realms();
  EXPECT_EQ(untouched.realm_cache_counters().builds + untouched.realm_cache_counters().restored, 0u)
      << "nothing is kept yet";

  ASSERT_EQ(get(base()).status, 200);  // keeps the realm, once the answer is made
  // The kept form is written after the answer is made, so without this wait the next host might
  // start before the file is there.
  host_.settle_kept_realms();
  // A second host on the same root stands for a restart: it shares the files and starts with
  // caches and counters of its own.
  WebHost restarted{ServerRoot(root())};
  restarted.take_up_kept_realms();
  EXPECT_EQ(restarted.realm_cache_counters().restored, 1u);
  EXPECT_EQ(restarted.realm_cache_counters().builds, 0u);
  const Reply page = read_body(restarted.handle_request("GET", base(), {}, ""));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(merge_.substr(0, 12)), std::string::npos);
  // The visit changes none of the counters: the page came from what was taken up at the start,
  // with no build, no extension and no second restore.
  EXPECT_EQ(restarted.realm_cache_counters().restored, 1u);
  EXPECT_EQ(restarted.realm_cache_counters().builds + restarted.realm_cache_counters().extensions,
            0u);
}

TEST_F(WebHostTest, TornLastLineIsLeftOutUntilWhole) {
  auto read = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string whole = read(pub_->segment());
  // Writing a real change and then cutting the file back yields the exact bytes of a valid line,
  // which can be appended in two halves to play a push caught in the middle.
  pub_->change(ada_, "late", {}, {}, std::nullopt, 1700300000);
  const std::string line = read(pub_->segment()).substr(whole.size(), std::string::npos);
  std::ofstream(pub_->segment(), std::ios::binary | std::ios::trunc) << whole;
  const std::string log_line = R"({"index":2,"cert":{"broken":)";
  auto append = [](const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
  };
  const fs::path pub_log = pub_->dir() / "log.jsonl";
  const fs::path priv_log = priv_->dir() / "log.jsonl";
  const std::string p = std::string("/repo/repo-a/realm/") + kPriv;
  const std::string urls[] = {"/",
                              "/repo/repo-a",
                              base(),
                              base() + "/tree",
                              base() + "/log",
                              base() + "/log.json",
                              base() + "/records",
                              p,
                              p + "/log",
                              p + "/records"};
  const std::string records_before = get(base() + "/records").body;
  EXPECT_EQ(get(base()).status, 200);  // opened before the push, extended after it
  append(pub_->segment(), line.substr(0, line.size() / 2));  // `line` ends with its "\n"
  append(priv_->segment(), "{\"record_type\":\"fut");
  append(pub_log, log_line);
  append(priv_log, log_line);
  // The second round asks again after the first has filled the caches, so a torn tail must not be
  // remembered as an error either.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& url : urls) EXPECT_EQ(get(url).status, 200) << url;
  }
  EXPECT_EQ(get(base() + "/records").body, records_before);
  EXPECT_EQ(get(base()).body.find("late"), std::string::npos);
  EXPECT_NE(get("/repo/repo-a").body.find("<td>7</td>"), std::string::npos);
  // The push finishes: the change shows.
  append(pub_->segment(), line.substr(line.size() / 2));
  EXPECT_NE(get(base()).body.find("late"), std::string::npos);
  EXPECT_NE(get("/repo/repo-a").body.find("<td>8</td>"), std::string::npos);
  EXPECT_EQ(get(base() + "/records").body, records_before + line);
  // A damaged line followed by more is no torn tail: the realm's error stands.
  append(pub_->segment(), "{\"record_type\":\"change\"\n{}");
  EXPECT_EQ(get(base()).status, 500);
}

// A message of several paragraphs: its subject line is the change's title and its realm-page
// cell, the rest shows below the title on the change page only.
TEST_F(WebHostTest, AChangeIsTitledByItsSubjectLine) {
  struct Case {
    std::string message;
    std::string subject;
    std::string body;  // "" when the page has no body block
  };
  // The first case has Windows line ends between subject and body. The blank lines around the body
  // are dropped, while its inner line break and the indent of "  and <two>" stay. A message that
  // begins with a newline has an empty subject, and what follows is its body.
  const Case cases[] = {
      {"fix <x>\r\n\r\nthe why, line one\n  and <two>\n\n", "fix <x>",
       "the why, line one\n  and <two>"},
      {"one line only", "one line only", ""},
      {"subject\n\n\n", "subject", ""},
      {"\nafter an empty subject", "", "after an empty subject"},
  };
  const std::string b = base();
  // Each change gets a later second than the one before, and all are dated after the fixture's own
  // changes.
  std::int64_t at = 1700400000;
  for (const Case& c : cases) {
    const std::string id = pub_->change(ada_, c.message, {}, {}, std::nullopt, at++);
    const std::string page = get(b + "/change/" + id).body;
    EXPECT_NE(page.find("<title>" + escape(c.subject) + "</title>"), std::string::npos) << id;
    EXPECT_NE(page.find("<h1>" + escape(c.subject) + "</h1>"), std::string::npos) << id;
    const std::size_t block = page.find("<pre class=\"message\">");
    if (c.body.empty()) {
      EXPECT_EQ(block, std::string::npos) << page;
    } else {
      EXPECT_NE(page.find("<pre class=\"message\">" + escape(c.body) + "</pre>"), std::string::npos)
          << page;
    }
    const std::string realm = get(b).body;
    EXPECT_NE(realm.find("</code></a></td><td>" + escape(c.subject) + "</td>"), std::string::npos)
        << c.message;
  }
  EXPECT_EQ(get(b).body.find("line one"), std::string::npos);
}

// A long history comes a page at a time, newest first; the pages together hold every change once.
TEST_F(WebHostTest, RealmPagesComeAPageAtATime) {
  std::vector<std::string> ids = {first_, side_, merge_};
  // The total is two full pages and 5 more, counting the fixture's three changes, so there are
  // exactly 3 pages whatever the page size is. The ids are gathered oldest first and then reversed
  // to match the pages.
  for (int i = 0; ids.size() < 2 * kChangesPerPage + 5; ++i) {
    ids.push_back(
        pub_->change(ada_, "c" + std::to_string(i), {}, {}, std::nullopt, 1700300000 + i));
  }
  std::reverse(ids.begin(), ids.end());
  const std::string b = base();
  // Takes the full id from the link of a change row. Rows of the review table begin without a link
  // and are not matched.
  static const std::regex row("<tr><td><a href=\"[^\"]*/change/(txq-[0-9a-f]{64})\">");
  auto ids_on = [](const std::string& body) {
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), row);
         it != std::sregex_iterator(); ++it) {
      out.push_back((*it)[1]);
    }
    return out;
  };
  // The start of any numbered page link; the cases use it for older and oldest links as well as
  // for newer ones.
  const std::string newer = "<a href=\"" + b + "?page=";
  struct Case {
    std::string query;
    std::size_t rows;
    std::string links;
    bool reviews;
  };
  // Beside newer and older, the newest and the oldest page are one link away.
  const std::string newest = "<a href=\"" + b + "\">newest</a> \u00b7 ";
  const std::string oldest = " \u00b7 " + newer + "3\">oldest</a>";
  // The first page has no way to newer ones and the last none to older ones. The review records
  // belong to the first page alone, so they are not repeated on each page.
  const Case pages[] = {
      {"", kChangesPerPage,
       "<p class=\"paging\">page 1 of 3 \u00b7 " + newer + "2\">older changes</a>" + oldest +
           "</p>",
       true},
      {"?page=2", kChangesPerPage,
       "<p class=\"paging\">" + newest + newer +
           "1\">newer changes</a> \u00b7 page 2 of 3 \u00b7 " + newer + "3\">older changes</a>" +
           oldest + "</p>",
       false},
      {"?page=3", 5,
       "<p class=\"paging\">" + newest + newer + "2\">newer changes</a> \u00b7 page 3 of 3</p>",
       false},
  };
  std::vector<std::string> seen;
  for (const Case& c : pages) {
    Reply page = get(b + c.query);
    ASSERT_EQ(page.status, 200) << c.query;
    std::vector<std::string> on_page = ids_on(page.body);
    EXPECT_EQ(on_page.size(), c.rows) << c.query;
    seen.insert(seen.end(), on_page.begin(), on_page.end());
    EXPECT_NE(page.body.find("</table>" + c.links), std::string::npos) << c.query;
    EXPECT_EQ(page.body.find("Review records") != std::string::npos, c.reviews) << c.query;
  }
  // The ids of the three pages, laid end to end, must equal the full list. A gap, a repeat or a
  // change of order at a page boundary would each break this.
  EXPECT_EQ(seen, ids);
  EXPECT_EQ(get(b + "?page=1").body, get(b).body);
  // 18446744073709551615 is the largest unsigned 64-bit number, so it can be read and counts as a
  // page past the end, giving 404. Multiplying it by the page size would wrap round, so the range
  // has to be decided without that. Zero, letters and a minus sign are not page numbers and give
  // 400.
  const std::pair<std::string, int> refused[] = {{"?page=4", 404},
                                                 {"?page=18446744073709551615", 404},
                                                 {"?page=0", 400},
                                                 {"?page=x", 400},
                                                 {"?page=-1", 400}};
  for (const auto& [query, status] : refused) {
    EXPECT_EQ(get(b + query).status, status) << query;
  }
}

// The tree comes a directory at a time, each subdirectory once, a long directory a page at a time.
TEST_F(WebHostTest, TreePagesAreDirectoriesAPageAtATime) {
  std::vector<RealmWriter::Put> puts;
  for (const char* path : {"a.txt", "a/x", "a/y/z", "a/y/w", "a0", "b/c"}) {
    puts.push_back({path, v1_, c1_});
  }
  // The directory has one full page and 3 more. The names are padded to four digits so that their
  // byte order is their number order, which makes f0500 the first name of page 2 with 500 entries
  // to a page.
  for (std::size_t i = 0; i < kTreeEntriesPerPage + 3; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "big/f%04zu", i);
    puts.push_back({name, v1_, c1_});
  }
  const std::string id = pub_->change(ada_, "tree", puts);
  const std::string b = base();
  static const std::regex entry("<tr><td><a href=\"[^\"]*/(?:file|tree)/[^\"]*\">([^<]*)</a>");
  auto entries_on = [](const std::string& body) {
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), entry);
         it != std::sregex_iterator(); ++it) {
      out.push_back((*it)[1]);
    }
    return out;
  };
  struct Case {
    std::string url;
    std::vector<std::string> entries;  // empty: only the count below is checked
    std::size_t count;
    std::string way;    // the links after the realm link, before the table
    std::string pages;  // the paragraph after the table
  };
  const std::string crumb = " \u00b7 <a href=\"" + b + "/tree\">files</a>";
  // The root's order is by bytes with the directory's slash included: "a.txt", "a/" and "a0"
  // follow one another because ".", "/" and "0" are neighbours in ASCII, and the capital R of
  // README comes before them all.
  const Case cases[] = {
      {"/tree", {"README", "a.txt", "a/", "a0", "b/", "big/"}, 6, "", ""},
      {"/tree/a", {"x", "y/"}, 2, crumb + " / a", ""},
      {"/tree/a/y", {"w", "z"}, 2, crumb + " / <a href=\"" + b + "/tree/a\">a</a> / y", ""},
      {"/tree/big",
       {},
       kTreeEntriesPerPage,
       crumb + " / big",
       "<p><a href=\"" + b + "/tree/big?page=2\">more files</a></p>"},
      {"/tree/big?page=2",
       {"f0500", "f0501", "f0502"},
       3,
       crumb + " / big",
       "<p><a href=\"" + b + "/tree/big?page=1\">previous files</a></p>"},
  };
  for (const Case& c : cases) {
    Reply page = get(b + c.url);
    ASSERT_EQ(page.status, 200) << c.url;
    const std::vector<std::string> on_page = entries_on(page.body);
    EXPECT_EQ(on_page.size(), c.count) << c.url;
    if (!c.entries.empty()) {
      EXPECT_EQ(on_page, c.entries) << c.url;
    }
    // The search text runs from the realm link to the start of the table, so an extra or missing
    // step in the path would be noticed.
    EXPECT_NE(page.body.find("\">realm</a>" + c.way + "</p><table>"), std::string::npos)
        << c.url << page.body.substr(0, 600);
    EXPECT_NE(page.body.find("</table>" + c.pages + "<p class=\"muted\">txq-web"),
              std::string::npos)
        << c.url;
  }
  // A file row links its whole path and names its last change; a directory row its tree page.
  const std::string a = get(b + "/tree/a").body;
  EXPECT_NE(
      a.find("<tr><td><a href=\"" + b + "/file/a/x\">x</a></td><td class=\"muted\">" +
             std::to_string(v1_.size()) + "</td><td><a href=\"" + b + "/change/" + id + "\">"),
      std::string::npos)
      << a;
  EXPECT_NE(a.find("<tr><td><a href=\"" + b +
                   "/tree/a/y\">y/</a></td><td class=\"muted\"></td>"
                   "<td></td></tr>"),
            std::string::npos)
      << a;
  // A file's path is not a directory and gives 404, like a name that doesn't exist. As with the
  // other paged lists, a page past the end is 404 and one that is not a positive number is 400.
  const std::pair<std::string, int> refused[] = {{"/tree/nope", 404},       {"/tree/a.txt", 404},
                                                 {"/tree/big?page=3", 404}, {"/tree?page=2", 404},
                                                 {"/tree/big?page=0", 400}, {"/tree?page=x", 400}};
  for (const auto& [url, status] : refused) {
    EXPECT_EQ(get(b + url).status, status) << url;
  }
}

// A reader that holds the first bytes of the record file asks for the rest: whole lines only, and
// no answer that would splice its lines onto the wrong place.
TEST_F(WebHostTest, RecordsAfterWhatTheReaderHolds) {
  auto read = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string stored = read(pub_->segment());
  const std::size_t second = stored.find('\n') + 1;  // where the second line starts
  const std::string records = base() + "/records";
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // An offset is accepted where a line starts or at the very end, where there is nothing to add
  // yet. One byte to either side of the second line's start is refused with 416, as is anything
  // past the end. The largest 64-bit number can still be read and gets 416, while twenty nines do
  // not fit in 64 bits and get 400, like text that is not a number.
  const Case cases[] = {
      {"", 200, stored},
      {"?from=0", 200, stored},
      {"?from=" + std::to_string(second), 200, stored.substr(second)},
      {"?x=1&from=" + std::to_string(stored.size()), 200, ""},
      {"?from=" + std::to_string(second - 1), 416, ""},
      {"?from=" + std::to_string(second + 1), 416, ""},
      {"?from=" + std::to_string(stored.size() + 1), 416, ""},
      {"?from=18446744073709551615", 416, ""},
      {"?from=-1", 400, ""},
      {"?from=", 400, ""},
      {"?from=99999999999999999999", 400, ""},
      {"?from=1x", 400, ""},
  };
  for (const Case& c : cases) {
    Reply page = get(records + c.query);
    EXPECT_EQ(page.status, c.status) << c.query;
    if (c.status == 200) {
      EXPECT_EQ(page.body, c.body) << c.query;
    } else {
      EXPECT_FALSE(page.body.empty()) << c.query;
    }
  }
  // A push half appended: its line comes once it is whole.
  pub_->change(ada_, "late", {}, {}, std::nullopt, 1700300000);
  const std::string line = read(pub_->segment()).substr(stored.size());
  std::ofstream(pub_->segment(), std::ios::binary | std::ios::trunc)
      << stored << line.substr(0, line.size() / 2);
  // This reader holds everything up to the last whole line. It gets an empty answer while the new
  // line is torn, and exactly that line once it is complete, with its offset unchanged.
  const std::string held = records + "?from=" + std::to_string(stored.size());
  EXPECT_EQ(get(held).body, "");
  EXPECT_EQ(get(records + "?from=0").body, stored);
  std::ofstream(pub_->segment(), std::ios::binary | std::ios::app) << line.substr(line.size() / 2);
  EXPECT_EQ(get(held).body, line);
  // The private realm's lines are as gated as the whole file.
  write("authz.json", R"({"read": {"*": ["someone"]}})");
  // The answer is 404 and not one about the range, so a reader who may not see the realm can't
  // probe its length with offsets.
  EXPECT_EQ(get(std::string("/repo/repo-a/realm/") + kPriv + "/records?from=0").status, 404);
}

// The answer is a range of the record file as it stood when it was opened: its whole lines,
// however long the torn last one is, and none that are appended while the answer is sent.
TEST_F(WebHostTest, RecordsAreTheWholeLinesOfTheFileAsOpened) {
  auto read = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto append = [](const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
  };
  const std::string stored = read(pub_->segment());
  const std::string records = base() + "/records";
  const std::string priv = std::string("/repo/repo-a/realm/") + kPriv + "/records";
  struct Case {
    std::string url;
    int status;
    std::string body;
  };
  // `what` names the state the files are in, since the same addresses are asked for again after
  // each change to them.
  auto check = [&](const std::string& what, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      Reply page = get(c.url);
      EXPECT_EQ(page.status, c.status) << what << ": " << c.url;
      if (c.status == 200) {
        EXPECT_EQ(page.body, c.body) << what << ": " << c.url;
      }
    }
  };
  // A torn line longer than one step of the search back for the last line end.
  append(pub_->segment(), R"({"record_type":"change","id":")" + std::string(200 << 10, 'x'));
  const std::string held = records + "?from=" + std::to_string(stored.size());
  check("long torn line", {{records, 200, stored},
                           {records + "?from=0", 200, stored},
                           {held, 200, ""},
                           {held + "1", 416, ""}});
  // No line is whole yet, or there is no record file at all.
  std::ofstream(priv_->segment(), std::ios::binary | std::ios::trunc) << R"({"record_type":"fu)";
  // With no whole line to send, the plain address answers a single newline, while an offset of 0
  // gets an empty body. A missing record file is answered in the same two ways.
  check("only a torn line", {{priv, 200, "\n"}, {priv + "?from=0", 200, ""}});
  fs::remove(priv_->segment());
  check("no record file",
        {{priv, 200, "\n"}, {priv + "?from=0", 200, ""}, {priv + "?from=1", 416, ""}});
  // A push lands while an answer is still to be sent: the answer keeps to what it was.
  fs::resize_file(pub_->segment(), stored.size());
  Reply pending = host_.handle_request("GET", records + "?from=0", {}, "");
  // A copy of the first line will do as the pushed record. The download passes lines on without
  // looking into them, so a repeated one is served like any other.
  const std::string line = stored.substr(0, stored.find('\n') + 1);
  append(pub_->segment(), line);
  // The reply was made before the append, and its bytes are read here, after it. The range was
  // fixed when the request was answered, so the new line is left out.
  EXPECT_EQ(read_body(std::move(pending)).body, stored);
  check("after the push", {{records, 200, stored + line}, {held, 200, line}});
}

// An address that can't be well formed gets "no such page", and a well-formed one that leads
// nowhere names what is missing. An encoded slash or ".." inside an id counts as malformed, so it
// can't climb out of the repository's directory.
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
      {"/account", "this host has no account layer: the operator has not enabled accounts.json"},
      {"/.well-known/tessal-remote-key", "this host has no sync identity yet"},
      {std::string(10000, '/'), ""},
  };
  for (const auto& [url, text] : cases) {
    Reply page = get(url);
    // Empty text marks the one address that does exist: ten thousand slashes hold no segment at
    // all and come down to the index.
    if (text.empty()) {
      EXPECT_EQ(page.status, 200) << url;  // all slashes: the index
      continue;
    }
    // What a browser reads is a page with the way back; what scripts and clients fetch is text.
    if (url.starts_with("/account") || url.starts_with("/.well-known")) {
      EXPECT_EQ(page.status, 404) << url;
      EXPECT_EQ(page.content_type, "text/plain; charset=utf-8") << url;
      EXPECT_EQ(page.body, text) << url;
    } else {
      EXPECT_TRUE(is_missing_page(page, text)) << url << ": " << page.body;
    }
  }
  // The way back leads to what exists along the path, and never to a realm that was not shown.
  const std::string back = "<p><a href=\"/\">repositories</a>";
  const std::string to_repo = back + " \u00b7 <a href=\"/repo/repo-a\">repository</a>";
  const std::pair<std::string, std::string> ways[] = {
      {"/nothing", back + "</p>"},
      {"/repo/repo-x", back + "</p>"},
      {"/repo/repo-a/realm/realm-none", to_repo + "</p>"},
      {b + "/change/txq-none", to_repo + " \u00b7 <a href=\"" + b + "\">realm</a></p>"},
  };
  for (const auto& [url, links] : ways) {
    EXPECT_NE(get(url).body.find(links), std::string::npos) << url << ": " << get(url).body;
  }
  // Machine answers keep their text.
  EXPECT_EQ(get("/repo/repo-a/realm/realm-none/records").body, "no such realm");
  EXPECT_EQ(get("/repo/repo-a/realm/realm-none/log.json").content_type, kPlainText);
  // HEAD gets the same body as GET at this level; leaving it out of the response is up to the code
  // that speaks HTTP.
  EXPECT_EQ(host_.handle_request("HEAD", b, {}, "").body, get(b).body);
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    EXPECT_EQ(host_.handle_request(method, "/", {}, "x").body, "no such page") << method;
    EXPECT_EQ(host_.handle_request(method, "/account/x", {}, "").status, 404) << method;
  }
  EXPECT_EQ(get(b + "/file/a%2Fb%3Ci%3E.sh").status, 404);
  // "%4D" is the letter M, so the address decodes to README before the file is looked up.
  EXPECT_EQ(get(b + "/file/READ%4DE").body, v2_);
}

// The verify key is passed on just as the file has it, and the exact body shows that the signing
// key beside it stays out of the answer. An identity file that can't be parsed is answered as 404,
// like a host that has none.
TEST_F(WebHostTest, WellKnownKeyPublishesTheStoredKey) {
  write("identity.json", R"({"signing_key":"AAAA","verify_key":"the-stored-key"})");
  Reply page = get("/.well-known/tessal-remote-key");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "application/json");
  EXPECT_EQ(page.body, "{\n  \"remote_key\": \"the-stored-key\"\n}");
  write("identity.json", "{broken");
  EXPECT_EQ(get("/.well-known/tessal-remote-key").status, 404);
  EXPECT_FALSE(fs::exists(root() / "repos" / "identity.json"));
}

// The writer ends the line with a newline, so this is a damaged record and not a torn tail, and
// the realm's page fails. The failure stays with that page: the index, which lists the same realm,
// still answers.
TEST_F(WebHostTest, BrokenRealmIsAnErrorPageAndTheHostGoesOn) {
  pub_->raw("{\"record_type\":\"change\"");
  Reply page = get(base());
  EXPECT_EQ(page.status, 500);
  EXPECT_TRUE(page.body.starts_with("error: ")) << page.body;
  EXPECT_EQ(get("/").status, 200);
}

}  // namespace
}  // namespace tessal_server::web
