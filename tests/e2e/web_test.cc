// The web host end to end: the real txq-web over a server root that the real txq push filled,
// read through raw HTTP so that every header and byte is seen as sent.
#include <gtest/gtest.h>
#include <time.h>

#include <set>

#include "core/json/json.h"
#include "platform/testing/record_peer.h"
#include "server/web/page.h"
#include "web_e2e.h"

namespace txq::e2e {
namespace {

namespace json = tessal_core::json;
// The pages escape every value the same way; the expectations are written with the same function.
using tessal_server::web::escape;

// Formats seconds since the epoch as a UTC date. `gmtime_r` keeps the machine's time zone out of
// the result: 86399 gives "1970-01-01" and 86400 gives "1970-01-02".
std::string day(std::int64_t t) {
  time_t tt = static_cast<time_t>(t);
  tm parts{};
  gmtime_r(&tt, &parts);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d", &parts);
  return buf;
}

// The body of a page between the stylesheet and the closing line.
std::string fragment(const std::string& page) {
  // The closing line is searched for from the end, so the same text earlier in the page cannot cut
  // the fragment short. The 6 is the length of "<body>". When either marker is missing, the whole
  // page comes back, and a failed comparison then prints it.
  std::size_t start = page.find("<body>");
  std::size_t end = page.rfind("<p class=\"muted\">txq-web");
  if (start == std::string::npos || end == std::string::npos) return page;
  return page.substr(start + 6, end - start - 6);
}

// Returns the title as it stands in the HTML, still escaped, so expectations must be written
// escaped too. The 7 is the length of "<title>"; a page without that tag gives an empty string.
std::string title(const std::string& page) {
  std::size_t a = page.find("<title>");
  std::size_t b = page.find("</title>");
  return a == std::string::npos ? "" : page.substr(a + 7, b - a - 7);
}

// Adds URL and path helpers over the history that the suite builds once. The history is shared by
// the tests and handed out as const: a test that changes files under the server root works on the
// copy from `own_server`.
class WebE2e : public WebHistoryTest {
 protected:
  const WebHistory& h() const { return history(); }
  std::string repo_url() const { return "/repo/" + h().repo_id; }
  std::string realm_url(const std::string& realm) const { return repo_url() + "/realm/" + realm; }
  // Takes the server root as a parameter because the same layout is read in two places: the shared
  // root and a test's own copy.
  fs::path realm_dir(const fs::path& server, const std::string& realm) const {
    return server / "repos" / h().repo_id / "realms" / realm;
  }
  // A copy of the server root that a test may change.
  fs::path own_server() {
    // The copy has a fixed name inside `scratch_`, and `fs::copy` without an overwrite option
    // fails on files that already exist. A test that calls this twice must remove the first copy
    // before the second call.
    fs::path copy = scratch_.path() / "server";
    fs::copy(h().server, copy, fs::copy_options::recursive);
    return copy;
  }

  // The change records of a realm's segment in file order: id and the opened change from Ann's
  // log (which holds every change after the merge).
  struct ShownChange {
    std::string id, message, author, email;
    // Seconds since the epoch, the unit `day` takes.
    std::int64_t recorded_at = 0;
  };
  // Joins two sources: Ann's log supplies the text of each change, and the server's segment
  // supplies the order. The order of the log itself is lost in the map and plays no part in the
  // result.
  std::vector<ShownChange> public_changes() {
    std::map<std::string, ShownChange> by_id;
    auto log = json::parse(must(h().work / "ann", {"--json", "log", "--realm", "public"}));
    EXPECT_TRUE(log.ok());
    for (const json::Value& c : log->find("changes")->as_array()) {
      ShownChange s;
      s.id = c.find("id")->as_string();
      s.message = c.find("message")->as_string();
      s.author = c.find("author")->find("name")->as_string();
      s.email = c.find("author")->find("email")->as_string();
      // The parsed number may be held as unsigned or signed, so its type decides which accessor is
      // called.
      const json::Value& at = *c.find("recorded_at");
      s.recorded_at = at.type() == json::Value::Type::UInt ? static_cast<std::int64_t>(at.as_uint())
                                                           : at.as_int();
      by_id[s.id] = s;
    }
    std::vector<ShownChange> out;
    std::string segment = read_file(realm_dir(h().server, h().public_realm) / "segment.txqs");
    // Matches the record type directly followed by the id, without spaces, so an id that a record
    // merely mentions elsewhere, such as a parent or a review subject, is not taken for a change.
    static const std::regex change_line("\"record_type\":\"change\",\"id\":\"(txq-[0-9a-f]{64})\"");
    for (auto it = std::sregex_iterator(segment.begin(), segment.end(), change_line);
         it != std::sregex_iterator(); ++it) {
      // `at` throws when the segment holds a change that Ann's log lacks, which fails the test
      // instead of giving a row with empty fields.
      out.push_back(by_id.at((*it)[1]));
    }
    return out;
  }

  // GoogleTest makes a new fixture object for each test, so this directory starts empty every
  // time, while the history lives as long as the suite.
  TempDir scratch_;
};

// The order counts, since `expect_security_headers` compares this list with the received names as
// a whole.
const std::vector<std::string> kOurHeaders = {"Content-Type", "X-Content-Type-Options",
                                              "X-Frame-Options", "Referrer-Policy",
                                              "Content-Security-Policy"};

// Headers a cacheable answer may add after ours: its validator and what it varies by.
const std::set<std::string> kCacheHeaders = {"ETag", "Vary", "Cache-Control"};

// Our headers appear in their order, with their values, and nothing else of ours besides them
// but the cache headers, which follow them.
void expect_security_headers(const HttpReply& r, const std::string& content_type) {
  std::vector<std::string> ours;
  std::vector<std::string> cache;
  for (const auto& name : r.header_names()) {
    // These three describe the transfer and not the page, so they may stand anywhere among the
    // headers. Any other name lands in `ours` or `cache`, and an unknown one therefore breaks the
    // comparison with `kOurHeaders`.
    if (name == "Date" || name == "Content-Length" || name == "Connection") continue;
    if (kCacheHeaders.contains(name)) {
      cache.push_back(name);
    } else {
      // Once a cache header has been seen, a further header of ours is out of place. For example,
      // ETag followed by Referrer-Policy is reported here by name.
      EXPECT_TRUE(cache.empty()) << name << " follows a cache header\n" << r.raw_head;
      ours.push_back(name);
    }
  }
  EXPECT_EQ(ours, kOurHeaders) << r.raw_head;
  // An ETag is optional, but one that is sent must be a plain quoted string; the weak form, which
  // begins with W/, does not pass.
  if (!r.header("ETag").empty()) {
    EXPECT_TRUE(r.header("ETag").starts_with("\"") && r.header("ETag").ends_with("\""))
        << r.raw_head;
  }
  EXPECT_EQ(r.header("Content-Type"), content_type);
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
  // Compares just the start of the policy, so directives after `script-src 'self'` can change
  // without touching this check.
  EXPECT_TRUE(
      r.header("Content-Security-Policy").starts_with("default-src 'none'; script-src 'self'"))
      << r.raw_head;
}

// Walks from the index down to single files with one host. The expected HTML is put together from
// the server's own files and from Ann's log, so ids and dates that differ between runs need no
// fixed values here. It sends nothing but GET requests, so the shared root can be served directly.
TEST_F(WebE2e, EveryRouteAnswersWithItsTemplate) {
  WebProcess web(h().server, free_port());
  ASSERT_TRUE(web.running()) << web.first_line();
  EXPECT_EQ(web.first_line(), "txq-web serving " + h().server.string() +
                                  " on http://127.0.0.1:" + std::to_string(web.port()) + "\n");
  const std::string html = "text/html; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  const std::string repo = repo_url();
  const std::string pub = realm_url(h().public_realm);
  const std::string team = realm_url(h().team_realm);

  HttpReply index = http_get(web.port(), "/");
  EXPECT_EQ(index.status, 200);
  expect_security_headers(index, html);
  EXPECT_EQ(title(index.body), "Tessal");
  // The history's authz.json is open, so both realms are counted and the cell says 2. The gating
  // test below sees 1 for the same repository.
  EXPECT_EQ(fragment(index.body),
            "<h1>Repositories</h1><table><tr><th>Repository</th><th>Realms</th></tr><tr><td><a "
            "href=\"" +
                repo + "\">public</a><br><code class=\"id muted\">" + h().repo_id +
                "</code></td><td>2</td></tr></table>");

  // The repository page: realms in id order; record counts are the distinct ids of each segment.
  auto count = [&](const std::string& realm) {
    // A set, because the page counts distinct ids: an id stored on two lines of the segment counts
    // once.
    std::set<std::string> ids;
    std::string seg = read_file(realm_dir(h().server, realm) / "segment.txqs");
    // Anchored to the start of the line, so the record's own id is taken and not one that it
    // refers to.
    static const std::regex id("^\\{\"record_type\":\"[a-z_]+\",\"id\":\"(txq-[0-9a-f]{64})\"");
    // Steps through the segment line by line. The next line is found from the newline that ends
    // the current one, so the segment must end with a newline.
    for (std::size_t at = 0; at < seg.size();) {
      std::size_t e = seg.find('\n', at);
      std::string line = seg.substr(at, e - at);
      std::smatch m;
      if (std::regex_search(line, m, id)) ids.insert(m[1]);
      at = e + 1;
    }
    return std::to_string(ids.size());
  };
  // The public realm is shown by its name, the private one by its id, because the host cannot read
  // a private realm's name.
  auto realm_row = [&](const std::string& realm) {
    bool is_public = realm == h().public_realm;
    return "<tr><td><a href=\"" + realm_url(realm) + "\">" +
           (is_public ? std::string("public") : "<code class=\"id\">" + realm + "</code>") +
           "</a></td><td><span class=\"kind\">" + (is_public ? "public" : "private") +
           "</span></td><td>" + count(realm) + "</td><td><a href=\"" + realm_url(realm) +
           "/log\">transparency log</a></td></tr>";
  };
  // `std::minmax` returns references to its arguments. Both are fields of the suite's history,
  // which outlives this test, so the references stay valid. Which of the two realms comes first
  // depends on their ids.
  const auto& [first, second] = std::minmax(h().public_realm, h().team_realm);
  HttpReply repo_page = http_get(web.port(), repo);
  expect_security_headers(repo_page, html);
  EXPECT_EQ(fragment(repo_page.body), "<h1><code class=\"id\">" + h().repo_id +
                                          "</code></h1><p><a href=\"/\">repositories</a></p>"
                                          "<table class=\"realms\"><tr><th>Realm</th><th>Kind</th>"
                                          "<th>Records</th><th></th></tr>" +
                                          realm_row(first) + realm_row(second) + "</table>");

  // The realm page: changes newest first in the order the server stored them, then the review
  // records with their authority as the realm's creator signed it.
  std::string rows;
  std::vector<ShownChange> changes = public_changes();
  // The six are "start", "two", "three", "from_bea", "from_ann" and "merge". The change with
  // secret.env went to the team realm and must not show up here.
  ASSERT_EQ(changes.size(), 6u);
  // `public_changes` gives the stored order, oldest first, so the rows are built backwards to
  // match the page.
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    // The visible id is cut to 16 characters, "txq-" and the first 12 hex digits, while the link
    // carries the full id.
    rows += "<tr><td><a href=\"" + pub + "/change/" + it->id + "\"><code>" + it->id.substr(0, 16) +
            "</code></a></td><td>" + escape(it->message) + "</td><td>" + escape(it->author) +
            "</td><td class=\"muted\">" + day(it->recorded_at) + "</td></tr>";
  }
  HttpReply realm = http_get(web.port(), pub);
  expect_security_headers(realm, html);
  EXPECT_EQ(title(realm.body), "public");
  const std::string head =
      "<h1>public <span class=\"kind\">public</span></h1><p><a href=\"" + repo +
      "\">repository</a> \u00b7 <a href=\"" + pub + "/tree\">files</a> \u00b7 <a href=\"" + pub +
      "/log\">transparency log</a></p><h2>Changes</h2><table class=\"changes\"><tr>"
      "<th>Change</th><th>Message</th><th>Author</th><th>Date</th></tr>" +
      rows + "</table>";
  std::string page = fragment(realm.body);
  // Has to stop the test on failure, because the next step cuts off `head.size()` characters and
  // takes the rest for the review table.
  ASSERT_TRUE(page.starts_with(head)) << page;
  // Grant (creator), Bea's approval (signed grant), Cal's (unverified), the revocation, Bea's
  // approval after it (revoked).
  std::string reviews = page.substr(head.size());
  // Captures the kind, the second cell and the authority cell. The second cell may hold an escaped
  // "&lt;" but no tag, and the date is matched without being captured because it changes from run
  // to run. The iterator skips text that does not match, so a row of another shape goes missing
  // from `seen` and the comparison below fails.
  static const std::regex review_row(
      "<tr><td><span class=\"kind\">([a-z_]+)</span></td><td>([^<]*(?:&lt;[^<]*)*)</td><td>(.*?)"
      "</td><td class=\"muted\">[0-9-]+</td></tr>");
  std::vector<std::string> seen;
  for (auto it = std::sregex_iterator(reviews.begin(), reviews.end(), review_row);
       it != std::sregex_iterator(); ++it) {
    seen.push_back((*it)[1].str() + " | " + (*it)[3].str());
  }
  // The reviews stand in the order they were recorded, oldest first, unlike the changes above
  // them. Bea's two approvals show that the revocation works by time: the one made before it keeps
  // its signed grant, the one made after it does not.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "authority_grant | <span class=\"muted\">\u2014</span>",
                      "approval | <span class=\"kind\">signed grant</span>",
                      "approval | <span class=\"muted\" title=\"creator-signed policy cannot prove "
                      "this review decision\">unverified here</span>",
                      "authority_revocation | <span class=\"muted\">\u2014</span>",
                      "approval | <span class=\"muted\" title=\"record author was revoked by a "
                      "signed revocation before this review decision\">revoked before this "
                      "decision</span>"}))
      << reviews;

  // The merge names both parents; the tree lists the files at the heads; files come as stored.
  HttpReply merge = http_get(web.port(), pub + "/change/" + h().change.at("merge"));
  expect_security_headers(merge, html);
  std::string merge_page = fragment(merge.body);
  // The parents are looked for one at a time, so the test does not depend on the order in which
  // the page lists them.
  for (const char* parent : {"from_bea", "from_ann"}) {
    const std::string& id = h().change.at(parent);
    EXPECT_NE(merge_page.find("<p class=\"muted\">parent <a href=\"" + pub + "/change/" + id +
                              "\"><code>" + id.substr(0, 16) + "</code></a></p>"),
              std::string::npos)
        << parent << merge_page;
  }
  HttpReply tree = http_get(web.port(), pub + "/tree");
  expect_security_headers(tree, html);
  EXPECT_EQ(title(tree.body), "public files");
  // Each path segment of a link is percent-encoded on its own, and the link serves that file.
  const std::pair<std::string, std::string> links[] = {
      {"ANN", "ANN"},
      {"BEA", "BEA"},
      {"README", "README"},
      {h().hostile_path, "we%3Ci%3Erd/it%27s%20%22q%22.txt"}};
  // A file in a directory is listed by its name on the directory's own page.
  HttpReply sub = http_get(web.port(), pub + "/tree/we%3Ci%3Erd");
  EXPECT_EQ(sub.status, 200);
  EXPECT_EQ(title(sub.body), "public files: we&lt;i&gt;rd");
  // One directory name appears in two encodings in the same link: percent-encoded in the address
  // and HTML-escaped in the text, with a slash added after it.
  EXPECT_NE(tree.body.find("<a href=\"" + pub + "/tree/we%3Ci%3Erd\">we&lt;i&gt;rd/</a>"),
            std::string::npos)
      << tree.body;
  for (const auto& [path, link] : links) {
    // Chooses the page and the text to expect. A path with a slash is looked for on the
    // directory's page under the part after its last slash, a path without one on the top page
    // under its full name.
    const bool nested = path.find('/') != std::string::npos;
    const std::string name = nested ? path.substr(path.rfind('/') + 1) : path;
    EXPECT_NE((nested ? sub : tree)
                  .body.find("<a href=\"" + pub + "/file/" + link + "\">" + escape(name) + "</a>"),
              std::string::npos)
        << path;
    EXPECT_EQ(http_get(web.port(), pub + "/file/" + link).status, 200) << link;
  }
  HttpReply readme = http_get(web.port(), pub + "/file/README");
  expect_security_headers(readme, text);
  // README's newest version is stored as a delta, so equality with Ann's working file shows that
  // the host rebuilt the full text: 1 first line and 400 added ones.
  EXPECT_EQ(readme.body, read_file(h().work / "ann" / "README"));
  // The same file asked for with another spelling: the slash is encoded as %2F and the apostrophe
  // is left bare. The host decodes both to the stored path.
  HttpReply odd = http_get(web.port(), pub + "/file/we%3Ci%3Erd%2Fit's%20%22q%22.txt");
  EXPECT_EQ(odd.status, 200);
  EXPECT_EQ(odd.body, "x\n");

  // The transparency log, its JSON, and the raw records of both realms.
  HttpReply log = http_get(web.port(), pub + "/log");
  expect_security_headers(log, html);
  EXPECT_NE(log.body.find("Chain verification: <strong>ok</strong>"), std::string::npos);
  std::string log_lines = read_file(realm_dir(h().server, h().public_realm) / "log.jsonl");
  std::size_t log_rows = 0;
  // Counts rows by their opening "<tr><td>"; a heading row made of "<th>" cells does not match.
  // The count must equal the number of lines in log.jsonl.
  for (std::size_t at = log.body.find("<tr><td>"); at != std::string::npos;
       at = log.body.find("<tr><td>", at + 1)) {
    ++log_rows;
  }
  EXPECT_EQ(log_rows,
            static_cast<std::size_t>(std::count(log_lines.begin(), log_lines.end(), '\n')));
  HttpReply log_json = http_get(web.port(), pub + "/log.json");
  expect_security_headers(log_json, "application/json");
  // Only the head of the JSON is compared, up to the start of the entries; the count in it is tied
  // to the rows of the HTML page.
  EXPECT_TRUE(log_json.body.starts_with(
      "{\n  \"repo_id\": \"" + h().repo_id + "\",\n  \"realm_id\": \"" + h().public_realm +
      "\",\n  \"chain_ok\": true,\n  \"count\": " + std::to_string(log_rows) +
      ",\n  \"entries\": [\n"))
      << log_json.body;
  for (const std::string& realm : {h().public_realm, h().team_realm}) {
    HttpReply records = http_get(web.port(), realm_url(realm) + "/records");
    expect_security_headers(records, text);
    // Both realms come back byte for byte as stored, the private one included, whose records are
    // encrypted.
    EXPECT_EQ(records.body, read_file(realm_dir(h().server, realm) / "segment.txqs"));
  }

  HttpReply priv = http_get(web.port(), team);
  expect_security_headers(priv, html);
  EXPECT_EQ(title(priv.body), "private realm");
  const std::string team_log = read_file(realm_dir(h().server, h().team_realm) / "log.jsonl");
  // The log holds one line per push certificate. The text below picks singular or plural from this
  // number and from the record count, so the test still fits if the history gains a push.
  std::string pushes = std::to_string(std::count(team_log.begin(), team_log.end(), '\n'));
  EXPECT_EQ(fragment(priv.body),
            "<h1><code class=\"id\">" + h().team_realm +
                "</code> <span class=\"kind\">private</span></h1><p><a href=\"" + repo +
                "\">repository</a></p><p id=\"private-note\">This realm is private. The host "
                "stores " +
                count(h().team_realm) +
                (count(h().team_realm) == "1" ? " encrypted record" : " encrypted records") +
                " it cannot read, and " + pushes +
                (pushes == "1" ? " push certificate" : " push certificates") +
                " in the <a href=\"" + team +
                "/log\">transparency log</a>. Names, paths, messages, and content exist only for "
                "realm key holders \u2014 that is the boundary working.</p>");

  HttpReply key = http_get(web.port(), "/.well-known/tessal-remote-key");
  expect_security_headers(key, "application/json");
  std::smatch m;
  std::string identity = read_file(h().server / "identity.json");
  ASSERT_TRUE(std::regex_search(identity, m, std::regex("\"verify_key\": \"([^\"]+)\"")));
  // Comparing the whole body, and not just searching for the key, proves that nothing else from
  // identity.json is sent along.
  EXPECT_EQ(key.body, "{\n  \"remote_key\": \"" + m[1].str() + "\"\n}");
}

// Sets the page against a separate reader of the same records. The ids the page links to must be
// the ids the peer opens with the realm key, from the bytes that the host itself serves under
// /records.
TEST_F(WebE2e, RecordPeerOpensEveryPublicChangeThePageShows) {
  WebProcess web(h().server, free_port());
  ASSERT_TRUE(web.running());
  const std::string pub = realm_url(h().public_realm);
  std::string page = http_get(web.port(), pub).body;
  std::set<std::string> shown;
  static const std::regex link("/change/(txq-[0-9a-f]{64})\"");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), link); it != std::sregex_iterator();
       ++it) {
    shown.insert((*it)[1]);
  }
  EXPECT_EQ(shown.size(), 6u);
  fs::path records = scratch_.path() / "records.txqs";
  write_file(records, http_get(web.port(), pub + "/records").body);
  std::smatch m;
  std::string intro = read_file(realm_dir(h().server, h().public_realm) / "realm.json");
  // The peer needs the realm's key to open records; for the public realm it stands in realm.json
  // on the server.
  ASSERT_TRUE(std::regex_search(intro, m, std::regex("\"realm_key\": \"([^\"]+)\"")));
  auto verdicts =
      txq::platform::testing::verify_log_with_peer(records, {{h().public_realm, m[1].str()}});
  EXPECT_EQ(verdicts.run.status.code, 0) << verdicts.run.err;
  std::set<std::string> opened;
  for (const std::string& line : verdicts.lines) {
    auto v = json::parse(line);
    ASSERT_TRUE(v.ok()) << line;
    // Grants, approvals and other records also get a verdict line, but the page has no change link
    // for them, so they stay out of the comparison.
    if (v->find("record_type") && v->find("record_type")->as_string() == "change") {
      EXPECT_EQ(v->find("verdict")->as_string(), "ok") << line;
      opened.insert(v->find("id")->as_string());
    }
  }
  // Equality works both ways: the page shows no change that the peer cannot open, and it leaves
  // out none that the peer does open.
  EXPECT_EQ(opened, shown);
}

TEST_F(WebE2e, ReadGatingHidesThePrivateRealm) {
  fs::path server = own_server();
  // Replaces the open policy with a read rule that names someone else, so a request without
  // credentials may not read the team realm. The public realm still answers, as the last check
  // shows.
  write_file(server / "authz.json", R"({"read": {"*": ["someone-else"]}})");
  WebProcess web(server, free_port());
  ASSERT_TRUE(web.running()) << web.first_line();
  const std::string team = realm_url(h().team_realm);
  // Covers the routes below a realm. "/change/txq-00" is not a full id, yet the answer is still
  // about the realm, so the realm is decided before the change.
  for (std::string suffix :
       {"", "/log", "/log.json", "/records", "/tree", "/file/secret.env", "/change/txq-00"}) {
    // Hidden is answered as absent: a realm the host never held gets the same answer.
    HttpReply r = http_get(web.port(), team + suffix);
    HttpReply absent = http_get(web.port(), repo_url() + "/realm/realm-none" + suffix);
    EXPECT_EQ(r.status, 404) << suffix;
    // The bodies must be equal and not merely similar, because a difference would tell a visitor
    // that the hidden realm exists.
    EXPECT_EQ(r.body, absent.body) << suffix;
    EXPECT_NE(r.body.find("no such realm"), std::string::npos) << suffix;
    // The two routes that serve data report the error as plain text, the others as an HTML page.
    const bool text = suffix == "/log.json" || suffix == "/records";
    expect_security_headers(r, text ? "text/plain; charset=utf-8" : "text/html; charset=utf-8");
  }
  // The repository now counts one realm: a hidden realm must not show in the number either.
  EXPECT_NE(http_get(web.port(), "/").body.find("<td>1</td>"), std::string::npos);
  EXPECT_EQ(http_get(web.port(), repo_url()).body.find(h().team_realm), std::string::npos);
  EXPECT_EQ(http_get(web.port(), realm_url(h().public_realm)).status, 200);
}

TEST_F(WebE2e, HostileRequestsGetPlainAnswersAndTheHostGoesOn) {
  WebProcess web(h().server, free_port());
  ASSERT_TRUE(web.running());
  const std::string pub = realm_url(h().public_realm);
  // An empty `body` means that the text is not checked, which the two cases answered with 200 use.
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // Encoded slashes and zero bytes stay inside their segment and lead to a plain "not found".
  // Repeated slashes count as one: 10000 of them give the index, and the same run before "tree"
  // gives the tree page.
  const std::vector<Case> cases = {
      {"/repo/../etc/passwd", 404, "no such page"},
      {"/repo/" + h().repo_id + "/realm/..%2F" + h().public_realm, 404, "no such page"},
      {pub + "/file/..%2F..%2Fidentity.json", 404, "no such file at the realm's heads"},
      {pub + "/file/%00", 404, "no such file at the realm's heads"},
      {pub + "/file/README%00", 404, "no such file at the realm's heads"},
      {"/repo/repo-%2F", 404, "no such page"},
      {pub + "/file/" + std::string(6000, 'a'), 404, "no such file at the realm's heads"},
      {pub + "/file/%ff%fe", 404, "no such file at the realm's heads"},
      {pub + "/file/\xff\xfe", 404, "no such file at the realm's heads"},
      {std::string(10000, '/'), 200, ""},
      {pub + std::string(10000, '/') + "tree", 200, ""},
  };
  for (const Case& c : cases) {
    HttpReply r = http_get(web.port(), c.target);
    // The target is cut to 80 characters in the message, since some targets here are thousands
    // long.
    EXPECT_EQ(r.status, c.status) << c.target.substr(0, 80);
    if (!c.body.empty()) {
      // A page a browser is sent, the message in it.
      EXPECT_NE(r.body.find("<p>" + escape(c.body) + ".</p>"), std::string::npos)
          << c.target.substr(0, 80);
    }
  }
  // A body over the limit is read (cut, not refused) and the route still decides.
  HttpReply post = http_raw(web.port(),
                            "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n"
                            "Connection: close\r\n\r\n" +
                                std::string(300000, 'p'));
  // The POST gets the bare message as text, while the GET requests above got the same kind of 404
  // as an HTML page.
  EXPECT_EQ(post.status, 404);
  EXPECT_EQ(post.body, "no such page");
  expect_security_headers(post, "text/plain; charset=utf-8");
  // Two Cookie headers and an unusual method are handed over, not refused.
  EXPECT_EQ(http_get(web.port(), "/", "cookie: a=1\r\nCookie: b=2\r\n").status, 200);
  // HEAD answers as GET does, without the body.
  HttpReply head = http_raw(web.port(), "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  // A client that sends one byte a second holds only its own connection.
  int slow = connect_loopback(web.port());
  ASSERT_GE(slow, 0);
  std::atomic<bool> stop{false};
  // The text has 25 bytes and lacks the empty line that ends a request, so the host cannot answer
  // it and the connection stays open while the other requests run. It would take about 25 seconds,
  // hence the `stop` flag.
  std::thread trickle([&] {
    for (char ch : std::string("GET / HTTP/1.1\r\nHost: x\r\n")) {
      if (stop || !send_all(slow, std::string_view(&ch, 1))) return;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  // Waits until the slow client has begun, about two bytes in, so the requests below really run
  // beside it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(http_get(web.port(), pub).status, 200);
  // The three requests together must take less than 5 seconds. A host that served one connection
  // at a time would be held up by the slow client for much longer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The order matters: the flag and the shutdown make the thread give up, the join waits for it,
  // and the descriptor is closed last, so its number cannot be reused while the thread may still
  // send on it.
  stop = true;
  ::shutdown(slow, SHUT_RDWR);
  trickle.join();
  ::close(slow);
  EXPECT_TRUE(web.running());
}

// One host process runs while the segment under it is replaced three times: with a wrong
// signature, with the original again, and with a looping delta. The errors must stay within the
// damaged realm or file.
TEST_F(WebE2e, ForgedRecordsGiveTheRealmAnErrorPageAndTheHostGoesOn) {
  fs::path server = own_server();
  fs::path segment = realm_dir(server, h().public_realm) / "segment.txqs";
  std::string original = read_file(segment);
  WebProcess web(server, free_port());
  ASSERT_TRUE(web.running());
  const std::string pub = realm_url(h().public_realm);
  // A good first visit shows that the copy works, so the later errors come from the edits. It also
  // means the host has read the realm before the file changes.
  ASSERT_EQ(http_get(web.port(), pub).status, 200);

  // A change whose signature belongs to another change.
  static const std::regex sig("\"signature\":\"([^\"]+)\"");
  std::vector<std::string> sigs;
  for (auto it = std::sregex_iterator(original.begin(), original.end(), sig);
       it != std::sregex_iterator(); ++it) {
    sigs.push_back((*it)[1]);
  }
  // Two signatures are needed: the second one is put in the place of the first.
  ASSERT_GE(sigs.size(), 2u);
  std::string forged = original;
  forged.replace(forged.find(sigs[0]), sigs[0].size(), sigs[1]);
  write_file(segment, forged);
  HttpReply broken = http_get(web.port(), pub);
  EXPECT_EQ(broken.status, 500);
  expect_security_headers(broken, "text/plain; charset=utf-8");
  EXPECT_TRUE(broken.body.starts_with("error: change txq-")) << broken.body;
  EXPECT_NE(broken.body.find("signature"), std::string::npos) << broken.body;
  EXPECT_EQ(http_get(web.port(), "/").status, 200);

  // README at the heads is stored as a delta. Its line stored again under its base's id makes
  // the chain loop: the base now names itself.
  write_file(segment, original);
  // The original is back on disk, and the running host must answer again without a restart.
  ASSERT_EQ(http_get(web.port(), pub).status, 200);
  std::string readme_id;
  auto log = json::parse(must(h().work / "ann", {"--json", "log", "--realm", "public"}));
  ASSERT_TRUE(log.ok());
  for (const json::Value& c : log->find("changes")->as_array()) {
    if (c.find("id")->as_string() != h().change.at("three")) continue;
    // The change "three" recorded README alone, so its first operation carries the content id of
    // the newest README.
    readme_id = c.find("ops")->as_array().at(0).find("content_id")->as_string();
  }
  std::smatch m;
  std::string intro = read_file(realm_dir(server, h().public_realm) / "realm.json");
  ASSERT_TRUE(std::regex_search(intro, m, std::regex("\"realm_key\": \"([^\"]+)\"")));
  auto verdicts = txq::platform::testing::verify_log_with_peer(segment, {{h().public_realm, m[1]}});
  std::string base_id;
  for (const std::string& line : verdicts.lines) {
    auto v = json::parse(line);
    if (v.ok() && v->find("id") && v->find("id")->as_string() == readme_id && v->find("delta")) {
      // The peer's line for the newest README names the content its delta builds on; that id is
      // what the loop is made from.
      base_id = v->find("delta")->find("base")->as_string();
    }
  }
  // The rest of the test needs a base: had README been stored whole, there would be no delta line
  // to turn into a loop.
  ASSERT_FALSE(base_id.empty()) << "README's newest version is a delta";
  std::size_t at = original.find("\"id\":\"" + readme_id + "\"");
  // Finds the start of the line. On the first line there is no newline before it, and `npos + 1`
  // wraps to 0, the start of the file.
  std::size_t start = original.rfind('\n', at) + 1;
  std::string loop = original.substr(start, original.find('\n', at) - start);
  // Changes the line's own id and leaves its base alone. A line with id R and base B becomes one
  // with id B and base B, so following the base leads back to the same record.
  loop.replace(loop.find(readme_id), readme_id.size(), base_id);
  write_file(segment, original + loop + "\n");
  HttpReply cycle = http_get(web.port(), pub + "/file/README");
  EXPECT_EQ(cycle.status, 500) << cycle.body;
  EXPECT_NE(cycle.body.find("is part of a delta cycle"), std::string::npos) << cycle.body;
  // The file list of the same realm still answers, so the loop costs just the file whose content
  // runs through it.
  EXPECT_EQ(http_get(web.port(), pub + "/tree").status, 200);
  EXPECT_TRUE(web.running());
}

// The history carries markup and quotes in Ann's name, in a message and in a path. The test looks
// for their raw forms on the pages that show them.
TEST_F(WebE2e, NothingFromARecordReachesTheHtmlUnescaped) {
  WebProcess web(h().server, free_port());
  ASSERT_TRUE(web.running());
  const std::string pub = realm_url(h().public_realm);
  std::vector<std::string> urls = {"/",
                                   repo_url(),
                                   pub,
                                   pub + "/tree",
                                   pub + "/log",
                                   realm_url(h().team_realm),
                                   realm_url(h().team_realm) + "/log"};
  for (const auto& [name, id] : h().change) urls.push_back(pub + "/change/" + id);
  std::size_t escaped = 0;
  for (const std::string& url : urls) {
    HttpReply r = http_get(web.port(), url);
    EXPECT_EQ(r.status, 200) << url;
    // Searches for the tag without its closing bracket, so a script tag with attributes is found
    // as well. These pages therefore cannot contain a script tag of the host's own.
    EXPECT_EQ(r.body.find("<script"), std::string::npos) << url;
    EXPECT_EQ(r.body.find("\"q\""), std::string::npos) << url;
    EXPECT_EQ(r.body.find("it's"), std::string::npos) << url;
    // Counts pages, not occurrences: a page with several escaped names adds one.
    if (r.body.find("&lt;script&gt;") != std::string::npos) ++escaped;
  }
  // Without this the checks above would also pass on pages that left the names and messages out.
  EXPECT_GE(escaped, 4u) << "the names and messages are there, escaped";
}

TEST_F(WebE2e, APushWhileServingShowsAtTheNextRequest) {
  fs::path server = own_server();
  WebProcess web(server, free_port());
  ASSERT_TRUE(web.running());
  const std::string pub = realm_url(h().public_realm);
  // The host reads the realm before the push, so the later request proves that it does not go on
  // answering from what it read first.
  ASSERT_EQ(http_get(web.port(), pub).status, 200);
  fs::path clone = scratch_.path() / "late";
  // Clones from the copied root and not from the shared one, so the push below leaves the history
  // of the other tests as it was.
  must(scratch_.path(), {"clone", "local://" + server.string() + "/" + h().repo_id, "late"});
  write_file(clone / "LATE", "late\n");
  std::string id = recorded_id(must(clone, {"record", "-m", "late <b>news</b>", "LATE"}));
  must(clone, {"push"});
  std::string page = http_get(web.port(), pub).body;
  // One string ties the new id to its message in the same row, and the message must come out
  // escaped.
  EXPECT_NE(page.find("/change/" + id + "\"><code>" + id.substr(0, 16) +
                      "</code></a></td><td>late &lt;b&gt;news&lt;/b&gt;</td>"),
            std::string::npos);
  EXPECT_EQ(http_get(web.port(), pub + "/file/LATE").body, "late\n");
}

// Stopped by SIGTERM or SIGINT right after a first visit, the host makes the kept realm it was
// writing after the answer before it ends, and ends well: the next start takes the realm up.
TEST_F(WebE2e, AHostStoppedRightAfterAFirstVisitLeavesTheRealmKept) {
  for (const int sig : {SIGTERM, SIGINT}) {
    // Adds the signal number to failure messages, since both turns run the same checks.
    SCOPED_TRACE(sig);
    fs::path server = own_server();
    const fs::path kept = realm_dir(server, h().public_realm) / "web-realm.bin";
    // Removes a file that may have come along with the copy, so its existence at the end proves
    // that this host wrote it.
    fs::remove(kept);
    WebProcess web(server, free_port());
    ASSERT_TRUE(web.running());
    ASSERT_EQ(http_get(web.port(), realm_url(h().public_realm)).status, 200);
    // `stop` waits for the process to end, so the check for the file below does not race with the
    // writing. It also lets go of the child, which leaves the destructor nothing to stop.
    const auto ended = web.stop(sig);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->success()) << ended->describe();
    EXPECT_TRUE(fs::exists(kept));
    // The next turn copies to the same path, which must be free by then.
    fs::remove_all(server);
  }
}

TEST_F(WebE2e, CommandLineAndServingPosture) {
  auto web = [&](const std::vector<std::string>& args, Env env = {}) {
    std::vector<std::string> argv{TXQ_WEB};
    argv.insert(argv.end(), args.begin(), args.end());
    // Keeps a TXQ_SERVE_ROOT from the tester's shell out of the cases that expect no root. A value
    // passed in `env` still counts, as the bind test below relies on.
    env.insert(env.begin(), {"TXQ_SERVE_ROOT", std::nullopt});
    return run(scratch_.path(), argv, env);
  };
  fs::path bare = scratch_.path() / "bare";
  fs::create_directories(bare);
  const std::string port = std::to_string(free_port());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each case fails for one reason before anything is served, so the process ends by itself and
  // `run` returns. The listed text is the start of the message, as the rest can depend on the
  // system.
  const std::vector<Case> cases = {
      {{}, "error: no server root: pass --root or set TXQ_SERVE_ROOT\n"},
      {{"--verbose"}, "error: unexpected argument \"--verbose\"\n"},
      {{"--listen"}, "error: --listen requires an address\n"},
      {{"--root"}, "error: --root requires a directory\n"},
      {{"--root", bare.string()},
       "error: refusing to serve: no authz.json in the server root. Push and read authorization "
       "are undecided. Write authz.json gating who may push/read, or acknowledge an open remote "
       "deliberately with '{\"open\": true}'.\n"},
      {{"--root", h().server.string(), "--listen", "0.0.0.0:" + port},
       "error: refusing to bind 0.0.0.0:" + port +
           ": txq-web has no request deadlines and must run behind a hardened reverse proxy, not "
           "face the public internet directly. Bind a loopback address for the proxy to reach, or "
           "pass --trust-proxy to affirm a proxy fronts this listener.\n"},
      {{"--root", h().server.string(), "--listen", "[::ffff:127.0.0.1]:" + port},
       "error: refusing to bind [::ffff:127.0.0.1]:" + port + ": txq-web has no request deadlines"},
      {{"--root", h().server.string(), "--listen", "127.0.0.1:notaport"},
       "error: failed to bind 127.0.0.1:notaport: "},
      {{"--root", "/nonexistent"},
       "error: server root /nonexistent is not a directory: pass the directory txq-serve writes "
       "with --root or TXQ_SERVE_ROOT\n"},
  };
  for (const Case& c : cases) {
    Result r = web(c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // The environment supplies the root; a port in use is a bind failure.
  WebProcess running(h().server, free_port());
  ASSERT_TRUE(running.running());
  // No --root is given, so getting as far as the bind proves that the root came from the
  // environment. The port is held by `running`, and 98 is Linux's number for an address in use.
  Result busy = web({"--listen", "127.0.0.1:" + std::to_string(running.port())},
                    {{"TXQ_SERVE_ROOT", h().server.string()}});
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(busy.err, "error: failed to bind 127.0.0.1:" + std::to_string(running.port()) +
                          ": Address already in use (os error 98)\n");

  // No root is given here either, so help must be answered before the root is looked for.
  Result help = web({"--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_TRUE(help.out.starts_with("usage: txq-web [--root DIR] [--listen HOST:PORT]")) << help.out;
  EXPECT_EQ(help.err, "");
}

// At start the host names the origin passkeys work on, and what in accounts.json it passes
// over: a misspelt member leaves accounts off, and says so.
TEST_F(WebE2e, StartLinesNameTheOriginAndAccountsProblems) {
  const fs::path server = own_server();
  // One port serves all the cases, because the origin in the accounts text contains it. Each host
  // ends with its turn of the loop and frees the port for the next.
  const std::uint16_t port = free_port();
  const std::string origin = "http://localhost:" + std::to_string(port);
  struct Case {
    std::string accounts;
    std::string said;
  };
  const Case cases[] = {
      {R"({"enabled": true, "origin": ")" + origin + "\"}",
       "txq-web: accounts are on: open " + origin +
           " in a browser (passkeys work only on that origin)\n"},
      {R"({"enabeld": true, "origin": ")" + origin + "\"}",
       "txq-web: accounts.json has the member \"enabeld\", which this host does not know (it "
       "knows \"enabled\", \"origin\" and \"registration\")\ntxq-web: accounts are off\n"},
      {R"({"enabled": true, "origin": 5})", "txq-web: accounts.json does not parse ("},
  };
  for (const Case& c : cases) {
    // Written before the host starts, because the lines under test are those it prints at start.
    write_file(server / "accounts.json", c.accounts);
    WebProcess web(server, port);
    ASSERT_TRUE(web.running()) << web.first_line();
    // What follows the serving line, as the process wrote it at start.
    std::string rest;
    // `read_stderr` waits up to 100 ms when nothing comes, so 50 turns allow about 5 seconds. The
    // loop ends early at the "accounts are" line; without it, the check below decides on what has
    // arrived.
    for (int i = 0; i < 50 && rest.find("accounts are") == std::string::npos; ++i) {
      rest += web.read_stderr();
    }
    // The constructor reads in blocks of up to 512 bytes, so `first_line` may already hold part of
    // what follows. Joining both parts gives the full text wherever the split fell.
    const std::string all = web.first_line() + rest;
    // The newline in front demands that the message starts a line of its own after the serving
    // line.
    EXPECT_NE(all.find("\n" + c.said), std::string::npos) << all;
  }
  // A misspelt member of authz.json gates nothing: said at start.
  write_file(server / "authz.json", R"({"open": true, "reads": {"*": ["key"]}})");
  // Puts the valid accounts text back, so that "accounts are on" is printed and ends the loop
  // below.
  write_file(server / "accounts.json", cases[0].accounts);
  WebProcess web(server, port);
  ASSERT_TRUE(web.running()) << web.first_line();
  std::string all = web.first_line();
  for (int i = 0; i < 50 && all.find("accounts are") == std::string::npos; ++i) {
    all += web.read_stderr();
  }
  EXPECT_NE(all.find("\ntxq-web: authz.json has the member \"reads\", which neither txq-serve "
                     "nor txq-web knows (they know \"push\", \"read\" and \"open\"): it decides "
                     "nothing\n"),
            std::string::npos)
      << all;
}

}  // namespace
}  // namespace txq::e2e
