#include "server/web/public_realm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/read/content_chain.h"
#include "platform/testing/test_util.h"
#include "server/web/kept_realm.h"
#include "server/web/testing/realm_writer.h"
#include "server/web/web_host.h"

namespace tessal_server::web {
namespace {

using testing::Person;
using testing::RealmWriter;
namespace model = tessal_core::model;
namespace kinds = tessal_core::model::review_kind;

constexpr const char* kRepo = "repo-a";
constexpr const char* kRealm = "realm-pub";

class PublicRealmTest : public ::testing::Test {
 protected:
  fs::path root() const { return scratch_.path() / "root"; }
  RealmWriter& realm() {
    if (!writer_) {
      writer_.emplace(root(), kRepo, kRealm, model::RealmKind::Public, "docs", creator_);
    }
    return *writer_;
  }
  Result<std::shared_ptr<const PublicRealm>> open() {
    return cache_.open(ServerRoot(root()), kRepo, kRealm);
  }
  std::string error_of(const Result<std::shared_ptr<const PublicRealm>>& r) {
    EXPECT_FALSE(r.ok());
    if (r.ok()) return "";
    std::string text = r.error().message();
    for (const auto& c : r.error().causes()) text += ": " + c;
    return text;
  }
  std::string file_bytes(const PublicRealm& r, const std::string& path) {
    auto it = r.files.find(path);
    EXPECT_NE(it, r.files.end()) << path;
    if (it == r.files.end()) return "";
    auto record = r.content_record(it->second.content_id);
    EXPECT_TRUE(record.ok() && record->has_value());
    auto bytes = r.content_bytes(**record, kInlinePreviewLimit);
    EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.error().message());
    return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : "";
  }

  txq::platform::testing::ScratchDir scratch_;
  Person creator_{tessal_core::crypto::new_signing_key(), "Creator", "creator@example.org"};
  std::optional<RealmWriter> writer_;
  RealmCache cache_;
};

TEST_F(PublicRealmTest, OpensChangesGraphAndFilesThroughDeltaChains) {
  RealmWriter& w = realm();
  const std::string v1 = "line one\nline two\n";
  const std::string v2 = "line one\nline two, longer\n";
  const std::string v3 = "line zero\nline one\nline two, longer\n";
  std::string c1 = w.content(v1, tessal_core::sealing::ContentKind::ContentDeflate);
  std::string first = w.change(creator_, "first", {{"a.txt", v1, c1}, {"gone", "x", c1}});
  std::string d2 = w.delta(c1, v1, v2, 1);
  std::string second = w.change(creator_, "second", {{"a.txt", v2, d2}}, {"gone"});
  std::string d3 = w.delta(d2, v2, v3, 2);
  w.raw(R"({"record_type":"future_kind","id":"txq-x","realm_id":"realm-pub"})");
  std::string third = w.change(creator_, "third", {{"a.txt", v3, d3, true}});

  auto opened = open();
  ASSERT_TRUE(opened.ok()) << error_of(opened);
  const PublicRealm& r = **opened;
  EXPECT_EQ(r.name, "docs");
  ASSERT_EQ(r.changes.size(), 3u);
  EXPECT_EQ(r.changes[2].plaintext.message, "third");
  EXPECT_EQ(r.heads, std::vector<std::string>{third});
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_TRUE(r.files.at("a.txt").executable);
  EXPECT_EQ(r.files.at("a.txt").change_id, third);
  EXPECT_EQ(file_bytes(r, "a.txt"), v3);
}

TEST_F(PublicRealmTest, DeltaChainRefusals) {
  RealmWriter& w = realm();
  // A delta chain of exactly the limit resolves; one more delta is refused. Every delta copies
  // its base's one byte, so all of them share one deflated op stream.
  const std::string bytes = "0";
  std::string base = w.content(bytes);
  const auto copy_all = tessal_core::encoding::compress_content(std::vector<std::uint8_t>{1, 0, 1});
  std::string id = base;
  std::string first_delta;
  for (std::size_t i = 0; i < tessal_core::read::kDeltaResolutionLimit; ++i) {
    id = w.delta_deflated(id, copy_all, 1, static_cast<std::uint32_t>(i + 1));
    if (first_delta.empty()) first_delta = id;
  }
  std::string at_limit = id;
  std::string over = w.delta_deflated(id, copy_all, 1, 4097);
  std::string missing = w.delta("txq-" + std::string(64, 'f'), "", "x");
  w.change(creator_, "c", {{"limit", bytes, at_limit}});

  auto opened = open();
  ASSERT_TRUE(opened.ok()) << error_of(opened);
  const PublicRealm& r = **opened;
  EXPECT_EQ(file_bytes(r, "limit"), bytes);

  struct Case {
    std::string id;
    std::string error;
  };
  const Case cases[] = {
      {over, "delta chain through " + first_delta + " exceeds the resolution limit"},
      {missing, "delta base txq-" + std::string(64, 'f') + " is missing from the realm"},
  };
  for (const Case& c : cases) {
    auto record = r.content_record(c.id);
    ASSERT_TRUE(record.ok() && record->has_value());
    auto out = r.content_bytes(**record, kInlinePreviewLimit);
    ASSERT_FALSE(out.ok()) << c.id;
    EXPECT_EQ(out.error().message(), c.error);
  }
}

TEST_F(PublicRealmTest, DeltaCycleIsRefused) {
  RealmWriter& w = realm();
  // The host trusts the ids its record file gives: a line stored under another id closes a loop.
  const std::string x = "txq-" + std::string(64, '1');
  std::string a = w.delta(x, "", "x");
  std::string b = w.delta(a, "x", "xy");
  std::ifstream in(w.segment());
  std::string line;
  std::getline(in, line);
  std::getline(in, line);
  line.replace(line.find(b), b.size(), x);
  w.raw(line);
  auto opened = open();
  ASSERT_TRUE(opened.ok()) << error_of(opened);
  auto record = (*opened)->content_record(b);
  ASSERT_TRUE(record.ok() && record->has_value());
  auto out = (*opened)->content_bytes(**record, kInlinePreviewLimit);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "content record " + a + " is part of a delta cycle");
}

TEST_F(PublicRealmTest, OpeningFailures) {
  struct Case {
    const char* name;
    std::function<void(RealmWriter&, const fs::path&)> make;
    std::string error;  // with "{segment}" standing for the segment's path
  };
  Person stranger{tessal_core::crypto::new_signing_key(), "Mallory", "m@example.org"};
  const Case cases[] = {
      {"no record file", [](RealmWriter&, const fs::path&) {},
       "failed to stat {segment}: No such file or directory (os error 2)"},
      {"no key",
       [](RealmWriter& w, const fs::path&) {
         tessal_sync::RealmIntro intro;
         intro.realm_id = kRealm;
         intro.kind = model::RealmKind::Public;
         intro.created_by = "k";
         w.write_intro(intro);
         w.raw("");
       },
       "public realm manifest carries no key"},
      {"malformed line", [](RealmWriter& w, const fs::path&) { w.raw("{not json"); }, ""},
      {"forged change",
       [&](RealmWriter& w, const fs::path&) {
         w.change(stranger, "real", {});
         w.change(stranger, "other", {});
         std::ifstream in(w.segment());
         std::string first, second;
         std::getline(in, first);
         std::getline(in, second);
         // The first record carrying the second one's signature.
         auto a = tessal_core::json::parse(first);
         auto b = tessal_core::json::parse(second);
         ASSERT_TRUE(a.ok() && b.ok());
         *a->find("signature") = *b->find("signature");
         std::ofstream(w.segment(), std::ios::trunc) << *tessal_core::json::to_compact(*a) << "\n";
       },
       "change txq-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    writer_.reset();
    c.make(realm(), realm().segment());
    RealmCache cache;
    auto opened = cache.open(ServerRoot(root()), kRepo, kRealm);
    std::string got = error_of(opened);
    std::string want = c.error;
    if (auto at = want.find("{segment}"); at != std::string::npos) {
      want.replace(at, 9, realm().segment().native());
    }
    EXPECT_TRUE(got.starts_with(want)) << got;
    EXPECT_EQ(cache.counters().builds, 0u);
  }
}

// Enough changes that the reading threads share them: they come out in file order, and of two
// forged changes the first in the file is the one named, whichever thread checked it.
TEST_F(PublicRealmTest, ManyChangesOpenSideBySideInFileOrder) {
  constexpr int kChanges = 400;
  std::vector<std::string> ids;
  for (int i = 0; i < kChanges; ++i) {
    ids.push_back(realm().change(creator_, "change " + std::to_string(i),
                                 {{"f.txt", std::to_string(i), "", false}}));
  }
  {
    auto opened = open();
    ASSERT_TRUE(opened.ok()) << error_of(opened);
    ASSERT_EQ((*opened)->changes.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ((*opened)->changes[i].id, ids[i]);
    EXPECT_EQ((*opened)->heads, std::vector<std::string>{ids.back()});
    EXPECT_EQ((*opened)->files.at("f.txt").change_id, ids.back());
  }
  // Lines 301 and 351 take the signatures of their successors.
  std::vector<std::string> lines;
  {
    std::ifstream in(realm().segment());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  for (std::size_t at : {350u, 300u}) {
    auto a = tessal_core::json::parse(lines[at]);
    auto b = tessal_core::json::parse(lines[at + 1]);
    ASSERT_TRUE(a.ok() && b.ok());
    *a->find("signature") = *b->find("signature");
    lines[at] = *tessal_core::json::to_compact(*a);
  }
  {
    std::ofstream out(realm().segment(), std::ios::trunc);
    for (const std::string& line : lines) out << line << "\n";
  }
  EXPECT_TRUE(error_of(open()).starts_with("change " + ids[300] + " does not open"));
  // A line that is no record at all, even after them, is the error: nothing opens until every
  // line has been read.
  realm().raw("{not json");
  auto unparsed = RealmCache().open(ServerRoot(root()), kRepo, kRealm);
  EXPECT_FALSE(error_of(unparsed).starts_with("change "));
}

// Changes spread over more pieces of the record file than are read ahead at once, so that pieces
// are read again into buffers used before and a later piece's lines are worked out while an
// earlier one's are still being added: of two forged changes in different pieces the earlier in
// the file is the one named, and a line that is no record, in the last piece, is the error over
// both.
TEST_F(PublicRealmTest, ForgedChangesOverManyPiecesAreNamedInFileOrder) {
  const std::string blank(999, ' ');  // white space: read, skipped, counted in the offsets
  std::vector<std::string> ids;
  for (int i = 0; i < 70; ++i) {
    for (int k = 0; k < 97; ++k) realm().raw(blank);
    ids.push_back(realm().change(creator_, "change " + std::to_string(i),
                                 {{"f.txt", std::to_string(i), "", false}}));
  }
  std::vector<std::string> lines;
  std::vector<std::size_t> change_lines;
  {
    std::ifstream in(realm().segment());
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.front() == '{') change_lines.push_back(lines.size());
      lines.push_back(line);
    }
  }
  ASSERT_GT(fs::file_size(realm().segment()), std::uintmax_t{6} << 20);
  ASSERT_EQ(change_lines.size(), ids.size());
  {
    auto opened = open();
    ASSERT_TRUE(opened.ok()) << error_of(opened);
    ASSERT_EQ((*opened)->changes.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ((*opened)->changes[i].id, ids[i]);
  }
  // Change 66 (in the last piece) and change 11 (in the second) take their successors'
  // signatures.
  for (std::size_t at : {66u, 11u}) {
    auto a = tessal_core::json::parse(lines[change_lines[at]]);
    auto b = tessal_core::json::parse(lines[change_lines[at + 1]]);
    ASSERT_TRUE(a.ok() && b.ok());
    *a->find("signature") = *b->find("signature");
    lines[change_lines[at]] = *tessal_core::json::to_compact(*a);
  }
  {
    std::ofstream out(realm().segment(), std::ios::trunc);
    for (const std::string& line : lines) out << line << "\n";
  }
  EXPECT_TRUE(error_of(RealmCache().open(ServerRoot(root()), kRepo, kRealm))
                  .starts_with("change " + ids[11] + " does not open"));
  realm().raw("{not json");
  EXPECT_FALSE(
      error_of(RealmCache().open(ServerRoot(root()), kRepo, kRealm)).starts_with("change "));
}

// Over its budget the cache lets the least recently used realm go; a realm let go is built
// again at its next use, and one still held by a request stays whole.
TEST_F(PublicRealmTest, LeastRecentlyUsedRealmsAreLetGoOverTheBudget) {
  std::vector<RealmWriter> realms;
  realms.reserve(3);
  const char* const ids[] = {"realm-a", "realm-b", "realm-c"};
  for (const char* id : ids) {
    realms.emplace_back(root(), kRepo, id, model::RealmKind::Public, id, creator_);
    const std::string content = realms.back().content(id);
    realms.back().change(creator_, id, {{"f", id, content}});  // two records each
  }
  RealmCache cache(5);
  auto open_realm = [&](const char* id) {
    auto r = cache.open(ServerRoot(root()), kRepo, id);
    EXPECT_TRUE(r.ok()) << id;
    return r.ok() ? *r : nullptr;
  };
  auto a = open_realm("realm-a");
  open_realm("realm-b");
  open_realm("realm-a");  // a hit: b is now the least recently used
  EXPECT_EQ(cache.counters().builds, 2u);
  open_realm("realm-c");
  EXPECT_EQ(cache.counters().evictions, 1u);
  EXPECT_EQ(open_realm("realm-a").get(), a.get()) << "a stayed";
  open_realm("realm-b");
  EXPECT_EQ(cache.counters().restored, 1u) << "b was let go and taken up again from its file";
  EXPECT_EQ(a->changes.size(), 1u);
}

TEST_F(PublicRealmTest, PrivateRealmIsNotOpened) {
  RealmWriter priv(root(), kRepo, "realm-priv", model::RealmKind::Private, "ops", creator_);
  priv.raw("{this line would not parse");
  auto opened = cache_.open(ServerRoot(root()), kRepo, "realm-priv");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, nullptr);
  EXPECT_EQ(cache_.counters().builds, 0u);
}

// Renders every page of the realm, so that two hosts can be compared page by page.
std::string all_pages(WebHost& host, const PublicRealm& r) {
  std::string base = std::string("/repo/") + kRepo + "/realm/" + kRealm;
  std::string out;
  for (std::string url : {base, base + "/tree"})
    out += host.handle_request("GET", url, {}, "").body;
  for (const RealmChange& c : r.changes) {
    out += host.handle_request("GET", base + "/change/" + c.id, {}, "").body;
  }
  for (const auto& [path, file] : r.files) {
    Reply page = host.handle_request("GET", base + "/file/" + path, {}, "");
    out += page.shared_body ? *page.shared_body : page.body;
  }
  return out;
}

TEST_F(PublicRealmTest, GrownFileExtendsTheCachedRealmAndRendersLikeAFreshBuild) {
  RealmWriter& w = realm();
  Person reviewer{tessal_core::crypto::new_signing_key(), "Rita", "rita@example.org"};
  std::string v1 = "one\n";
  std::string c1 = w.content(v1);
  std::string first = w.change(creator_, "first", {{"f", v1, c1}});

  WebHost host{ServerRoot(root())};
  auto before = host.open_public_realm(kRepo, kRealm);
  ASSERT_TRUE(before.ok());
  auto again = host.open_public_realm(kRepo, kRealm);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(before->get(), again->get()) << "an unchanged file is served from the cache";
  EXPECT_EQ(host.realm_cache_counters().builds, 1u);

  // A push appends contents, a change, a grant and an approval; a short append (under the bytes
  // kept to recognise the file) follows.
  std::string v2 = "one\ntwo\n";
  std::string d2 = w.delta(c1, v1, v2);
  w.change(creator_, "second", {{"f", v2, d2}, {"g", v1, c1}});
  w.review(creator_, kinds::AuthorityGrant{reviewer.verify_key(), "Rita", std::nullopt, {}},
           1700000100);
  w.review(reviewer, kinds::Approval{first, std::nullopt}, 1700000200);
  auto extended = host.open_public_realm(kRepo, kRealm);
  ASSERT_TRUE(extended.ok());
  w.raw(" ");
  ASSERT_TRUE(host.open_public_realm(kRepo, kRealm).ok());
  EXPECT_EQ(host.realm_cache_counters().builds, 1u);
  EXPECT_EQ(host.realm_cache_counters().extensions, 2u);
  EXPECT_EQ((*before)->changes.size(), 1u) << "a realm handed out is never changed";

  WebHost fresh{ServerRoot(root())};
  auto rebuilt = fresh.open_public_realm(kRepo, kRealm);
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_EQ(all_pages(host, **rebuilt), all_pages(fresh, **rebuilt));
  EXPECT_EQ((*rebuilt)->content_index.size(), (*extended)->content_index.size());
  EXPECT_NE(all_pages(fresh, **rebuilt).find("signed grant"), std::string::npos);
}

// A change whose signature verifies and which the realm's key does not decrypt was sealed so by
// its signer, under a key of his own making (the sync server, holding no key, cannot tell): it is
// left out and counted, the realm's pages show the rest with a note naming the way to stop that
// signer, whether the realm is built, extended, or taken up from what an earlier start kept.
TEST_F(PublicRealmTest, AChangeItsSignerSealedUnderAnotherKeyIsLeftOutAndNamed) {
  RealmWriter& w = realm();
  const std::string v1 = "one\n";
  const std::string c1 = w.content(v1);
  w.change(creator_, "first", {{"f", v1, c1}});
  WebHost host{ServerRoot(root())};
  ASSERT_TRUE(host.open_public_realm(kRepo, kRealm).ok());
  host.settle_kept_realms();
  ASSERT_TRUE(fs::exists(w.dir() / kKeptRealmFile));

  RealmWriter other(scratch_.path() / "other", kRepo, kRealm, model::RealmKind::Public, {},
                    creator_);
  other.change(creator_, "junk", {{"f", "junk\n", c1}});
  std::string junk;
  std::getline(std::ifstream(other.segment()), junk);
  w.raw(junk);
  const std::string v2 = "two\n";
  const std::string c2 = w.content(v2);
  const std::string second = w.change(creator_, "second", {{"g", v2, c2}});

  auto check = [&](WebHost& h, const char* how) {
    SCOPED_TRACE(how);
    auto opened = h.open_public_realm(kRepo, kRealm);
    ASSERT_TRUE(opened.ok()) << error_of(opened);
    const PublicRealm& r = **opened;
    EXPECT_EQ(r.left_out, 1u);
    ASSERT_EQ(r.changes.size(), 2u);
    EXPECT_EQ(r.heads, std::vector<std::string>{second});
    EXPECT_EQ(file_bytes(r, "f"), v1);
    EXPECT_EQ(file_bytes(r, "g"), v2);
    const std::string page =
        h.handle_request("GET", std::string("/repo/") + kRepo + "/realm/" + kRealm, {}, "").body;
    EXPECT_NE(page.find("1 change(s) of this realm claim its key generation but do not open"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("txq attest push --realm docs --push-key KEY"), std::string::npos);
    EXPECT_EQ(page.find("junk"), std::string::npos);
  };
  check(host, "extended");
  host.settle_kept_realms();
  {
    WebHost restarted{ServerRoot(root())};
    check(restarted, "taken up from the state kept before it");
    restarted.settle_kept_realms();
  }
  fs::remove(w.dir() / kKeptRealmFile);
  {
    WebHost fresh{ServerRoot(root())};
    check(fresh, "built");
    fresh.settle_kept_realms();
  }
  EXPECT_FALSE(fs::exists(w.dir() / kKeptRealmFile)) << "kept without the change left out";
  WebHost again{ServerRoot(root())};
  check(again, "built again, trusting the checked prefix");
}

TEST_F(PublicRealmTest, EveryKindOfAppendedChangeRendersLikeAFreshBuild) {
  RealmWriter& w = realm();
  std::string c = w.content("v\n");
  std::string first = w.change(creator_, "first", {{"a", "v\n", c}});
  WebHost host{ServerRoot(root())};
  ASSERT_TRUE(host.open_public_realm(kRepo, kRealm).ok());
  std::string second;
  struct Case {
    const char* name;
    std::function<void()> append;
  };
  const Case cases[] = {
      {"after the head",
       [&] {
         second = w.change(creator_, "second", {{"b", "v\n", c}});
       }},
      // Recorded before the head, it folds before it: the head's "b" stands.
      {"a branch recorded earlier, over a path the head wrote",
       [&] {
         const std::string older = w.content("older\n");
         w.change(creator_, "older branch", {{"b", "older\n", older}}, {},
                  std::vector<std::string>{first}, 1600000000);
       }},
      {"a branch from the first change",
       [&] {
         w.change(creator_, "branch", {{"c", "v\n", c}}, {"a"}, std::vector<std::string>{first});
       }},
      {"a merge of both heads",
       [&] {
         std::string branch = (*host.open_public_realm(kRepo, kRealm))->heads.back();
         w.change(creator_, "merge", {}, {}, std::vector<std::string>{second, branch});
       }},
      {"a parent the realm does not hold",
       [&] {
         w.change(creator_, "orphan", {}, {},
                  std::vector<std::string>{"txq-" + std::string(64, 'e')});
       }},
      {"a change stored twice",
       [&] {
         std::ifstream in(w.segment());
         std::string line, last_change;
         while (std::getline(in, line)) {
           if (line.find("\"record_type\":\"change\"") != std::string::npos) last_change = line;
         }
         w.raw(last_change);
       }},
      {"after that, the head again",
       [&] {
         w.change(creator_, "last", {{"a", "v\n", c}});
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.append();
    auto extended = host.open_public_realm(kRepo, kRealm);
    ASSERT_TRUE(extended.ok());
    // A host that reads every record, not one that takes up what this one kept.
    host.settle_kept_realms();
    fs::remove(w.dir() / kKeptRealmFile);
    WebHost fresh{ServerRoot(root())};
    auto rebuilt = fresh.open_public_realm(kRepo, kRealm);
    ASSERT_TRUE(rebuilt.ok());
    EXPECT_EQ((*extended)->heads, (*rebuilt)->heads);
    EXPECT_EQ((*extended)->files, (*rebuilt)->files);
    EXPECT_EQ(all_pages(host, **rebuilt), all_pages(fresh, **rebuilt));
  }
  EXPECT_EQ(host.realm_cache_counters().builds, 1u);
  EXPECT_EQ(host.realm_cache_counters().extensions, std::size(cases));
}

TEST_F(PublicRealmTest, RewrittenFileIsReadAgainFromTheStart) {
  RealmWriter& w = realm();
  std::string c1 = w.content("a");
  w.change(creator_, "first", {{"f", "a", c1}});
  w.raw(R"({"record_type":"future","id":"txq-aaaa","realm_id":"r"})");
  ASSERT_TRUE(open().ok());
  std::string old_text;
  {
    std::ifstream in(w.segment(), std::ios::binary);
    old_text.assign(std::istreambuf_iterator<char>(in), {});
  }
  struct Case {
    const char* name;
    std::function<void()> rewrite;
  };
  const Case cases[] = {
      // The same length with other bytes, then longer: the old end no longer matches.
      {"rewritten in place and grown",
       [&] {
         std::string text = old_text;
         text[text.rfind("txq-aaaa") + 4] = 'b';
         std::ofstream(w.segment(), std::ios::binary | std::ios::trunc) << text << " \n";
       }},
      // A new file under the old name (a restore, a copy): another inode.
      {"replaced by rename",
       [&] {
         fs::path tmp = w.segment().string() + ".tmp";
         std::ofstream(tmp, std::ios::binary) << old_text << "\n";
         fs::rename(tmp, w.segment());
       }},
      {"cut back", [&] { fs::resize_file(w.segment(), old_text.size() - 1); }},
  };
  std::uint64_t builds = cache_.counters().builds;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.rewrite();
    (void)open();
    EXPECT_EQ(cache_.counters().builds, ++builds);
    std::ofstream(w.segment(), std::ios::binary | std::ios::trunc) << old_text;
    ASSERT_TRUE(open().ok());
    ++builds;
  }
  EXPECT_EQ(cache_.counters().extensions, 0u);
}

TEST_F(PublicRealmTest, ReviewAuthorityFromCreatorSignedRecords) {
  RealmWriter& w = realm();
  Person ann{tessal_core::crypto::new_signing_key(), "Ann", "ann@example.org"};
  Person bob{tessal_core::crypto::new_signing_key(), "Bob", "bob@example.org"};
  std::string c = w.change(creator_, "c", {});
  w.review(creator_, kinds::AuthorityGrant{ann.verify_key(), "Ann", std::nullopt, {}}, 100);
  w.review(ann, kinds::Approval{c, std::nullopt}, 150);                                  // granted
  w.review(bob, kinds::AuthorityGrant{bob.verify_key(), "Bob", std::nullopt, {}}, 160);  // ignored
  w.review(bob, kinds::Rejection{c, "no"}, 170);                                         // unproven
  w.review(creator_, kinds::AuthorityRevocation{ann.verify_key(), "left"}, 200);
  w.review(ann, kinds::Approval{c, std::nullopt}, 200);       // revoked
  w.review(creator_, kinds::Approval{c, std::nullopt}, 210);  // creator
  w.review(ann, kinds::Comment{c, "fine"}, 220);              // not required
  // A record sealed under another key does not open: it is shown, unreadable.
  RealmWriter other(scratch_.path() / "other", kRepo, kRealm, model::RealmKind::Public, {},
                    creator_);
  other.review(ann, kinds::Comment{c, "x"}, 230);
  std::ifstream in(other.segment());
  std::string foreign;
  std::getline(in, foreign);
  w.raw(foreign);

  auto opened = open();
  ASSERT_TRUE(opened.ok()) << error_of(opened);
  std::vector<ReviewRow> rows = (*opened)->review_rows();
  using Source = model::ReviewAuthoritySource;
  struct Want {
    std::string kind;
    std::optional<Source> source;
  };
  const std::vector<Want> want = {
      {"authority_grant", Source::NotRequired},
      {"approval", Source::SignedReviewer},
      {"authority_grant", Source::NotRequired},
      {"rejection", Source::Unproven},
      {"authority_revocation", Source::NotRequired},
      {"approval", Source::Revoked},
      {"approval", Source::RealmCreator},
      {"comment", Source::NotRequired},
      {"unknown", std::nullopt},
  };
  ASSERT_EQ(rows.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].kind, want[i].kind);
    EXPECT_EQ(rows[i].audit.has_value(), want[i].source.has_value());
    if (rows[i].audit && want[i].source) {
      EXPECT_EQ(rows[i].audit->source, *want[i].source);
    }
  }
}

}  // namespace
}  // namespace tessal_server::web
