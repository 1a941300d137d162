#include "repo/workspace/snapshots.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "core/crypto/blake3.h"
#include "core/json/schema.h"
#include "core/model/change.h"
#include "core/model/documents.h"
#include "core/model/records.h"
#include "core_aliases.h"
#include "repo/realms/realms.h"
#include "repo/store/cache_files.h"
#include "repo/store/record_log.h"
#include "repo/workspace/views.h"
#include "testing/workspace_test_util.h"

namespace txq::repo {
namespace {

using ::testing::ElementsAre;
using testing::error_text;
using ::testing::Pair;
using testing::put;
using testing::remove;
using testing::slurp;
using testing::Workspace;

ChangeOp put_op(const std::string& path, const std::string& content_id) {
  return PutFile{path, content_id, "h-" + content_id, 1, false, std::nullopt};
}
ChangeOp delete_op(const std::string& path) { return DeleteFile{path}; }

// Interleaved operations of realms "A" and "B" from (realm, position, ops) triples given in any
// order; they are merged the way interleaved_ops merges them.
struct Step {
  std::string realm;
  std::uint64_t position;
  std::vector<ChangeOp> ops;
};

ViewSnapshot fold(const std::vector<Step>& steps) {
  InterleavedOps ops;
  ops.realms = {"A", "B"};
  std::vector<std::vector<CachedChangeOps>> per_realm(2);
  for (const Step& s : steps) {
    per_realm[s.realm == "A" ? 0 : 1].push_back(
        CachedChangeOps{"c" + std::to_string(s.position), s.position, std::nullopt, 0, s.ops});
  }
  for (auto& list : per_realm) {
    ops.lists.push_back(std::make_shared<const std::vector<CachedChangeOps>>(std::move(list)));
  }
  for (std::size_t r = 0; r < 2; ++r) {
    for (const CachedChangeOps& c : *ops.lists[r]) ops.changes.push_back({r, &c});
  }
  std::stable_sort(ops.changes.begin(), ops.changes.end(), [](const auto& a, const auto& b) {
    return a.change->position < b.change->position;
  });
  return fold_view_snapshot(ops);
}

TEST(FoldViewSnapshot, LatestPutWinsAndClaimsFollowEachRealm) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> files;   // path=realm:content
    std::vector<std::string> claims;  // path=realms
  };
  auto files_of = [](const ViewSnapshot& s) {
    std::vector<std::string> out;
    for (const auto& [p, f] : s.files) out.push_back(p + "=" + f.realm_id + ":" + f.content_id);
    return out;
  };
  auto claims_of = [](const ViewSnapshot& s) {
    std::vector<std::string> out;
    for (const auto& [p, realms] : s.claims) {
      std::string line = p + "=";
      for (const auto& r : realms) line += r;
      out.push_back(line);
    }
    return out;
  };
  const Case cases[] = {
      {"put in A, delete in B",
       {{"A", 10, {put_op("p", "x")}}, {"B", 20, {delete_op("p")}}},
       {},
       {"p=A"}},
      {"put in A then B",
       {{"A", 10, {put_op("p", "x")}}, {"B", 20, {put_op("p", "y")}}},
       {"p=B:y"},
       {"p=AB"}},
      {"then a delete in A removes the file",
       {{"A", 10, {put_op("p", "x")}}, {"B", 20, {put_op("p", "y")}}, {"A", 30, {delete_op("p")}}},
       {},
       {"p=B"}},
      {"put and delete in one realm",
       {{"A", 10, {put_op("p", "x")}}, {"A", 20, {delete_op("p")}}},
       {},
       {}},
      {"log order, not realm order",
       {{"B", 5, {put_op("p", "b")}}, {"A", 7, {put_op("p", "a")}}, {"B", 9, {put_op("q", "q")}}},
       {"p=A:a", "q=B:q"},
       {"p=AB", "q=B"}},
      {"ops of one change apply in order",
       {{"A", 1, {put_op("p", "x"), delete_op("p"), put_op("p", "z")}}},
       {"p=A:z"},
       {"p=A"}},
  };
  for (const Case& c : cases) {
    ViewSnapshot s = fold(c.steps);
    EXPECT_EQ(files_of(s), c.files) << c.name;
    EXPECT_EQ(claims_of(s), c.claims) << c.name;
    EXPECT_THAT(s.realms, ElementsAre("A", "B")) << c.name;
  }
}

TEST(ViewSnapshotCacheFileName, ReplacesAllButLettersDigitsAndDashes) {
  EXPECT_EQ(view_snapshot_cache_file_name("reach"), "view-reach.json");
  EXPECT_EQ(view_snapshot_cache_file_name("my view.2"), "view-my_view_2.json");
  EXPECT_EQ(view_snapshot_cache_file_name("caf\xc3\xa9-x"), "view-caf_-x.json");
}

// The text of a checked cache file without its check line; empty (and a failure) when it fails
// its check.
std::string view_cache_text(const std::filesystem::path& path) {
  auto read = read_checked_cache_file(path);
  EXPECT_TRUE(read.ok()) << path;
  return read.ok() ? std::string(read->bytes()) : std::string();
}

// The cache's text with `path`'s file member as a general writer could put it, not as the cache's
// own writer does (no space after its colon); the text unchanged when it holds no such member.
std::string in_another_form(std::string text, const std::string& path) {
  const std::string member = "\n    \"" + path + "\": {";
  const std::size_t at = text.find(member);
  if (at != std::string::npos) text.replace(at, member.size(), "\n    \"" + path + "\":{");
  return text;
}

class Snapshots : public Workspace {
 protected:
  void SetUp() override {
    Workspace::SetUp();
    auto local = resolve_realm(repo_, "local");
    ASSERT_TRUE(local.ok());
    local_ = *local;
  }

  ViewSnapshot with_realms(std::string_view view) {
    auto s = view_snapshot_with_realms(repo_, view);
    EXPECT_TRUE(s.ok()) << error_text(s.error());
    return s.ok() ? *s : ViewSnapshot{};
  }

  bool cache_valid(std::string_view view) {
    auto cached = read_view_snapshot_cache(repo_, view);
    EXPECT_TRUE(cached.ok()) << error_text(cached.error());
    return cached.ok() && cached->has_value();
  }

  void create_view(const std::string& name, std::vector<std::string> realms) {
    auto v = repo::create_view(repo_, name, realms);
    ASSERT_TRUE(v.ok()) << error_text(v.error());
  }

  RealmManifest local_;
};

TEST_F(Snapshots, FoldsTheViewsRealmsInLogOrder) {
  record({put("shared.txt", "public v1"), put("pub.txt", "p")});
  record({put("shared.txt", "local v1", true)}, &local_);
  record({remove("pub.txt")});

  ViewSnapshot reach = with_realms("reach");
  EXPECT_THAT(reach.files, ElementsAre(Pair("shared.txt", ::testing::_)));
  const SnapshotFile& shared = reach.files.at("shared.txt");
  EXPECT_EQ(shared.realm_id, local_.id);
  EXPECT_EQ(shared.plaintext_blake3, blake3_hex("local v1"));
  EXPECT_TRUE(shared.executable);
  EXPECT_EQ(reach.claims.at("shared.txt"), (std::set<std::string>{local_.id, public_.id}));
  EXPECT_EQ(reach.realms.size(), 2u);

  // The view "public" that init creates sees its own realm only.
  ViewSnapshot pub = with_realms("public");
  EXPECT_EQ(pub.files.at("shared.txt").plaintext_blake3, blake3_hex("public v1"));
  EXPECT_THAT(pub.realms, ElementsAre(public_.id));

  // The cache holds exactly what the fold gives.
  auto built = build_view_snapshot(repo_, "reach");
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(*built, reach);
  auto cached = read_view_snapshot_cache(repo_, "reach");
  ASSERT_TRUE(cached.ok() && cached->has_value());
  EXPECT_EQ(**cached, reach);
}

TEST_F(Snapshots, CacheGoesStaleWithTheLogTheViewFileOrTheKeychain) {
  create_view("docs", {"local"});
  EXPECT_FALSE(cache_valid("reach"));
  with_realms("reach");
  with_realms("docs");
  EXPECT_TRUE(cache_valid("reach"));
  EXPECT_TRUE(cache_valid("docs"));

  // A record of a realm outside the view still makes it stale.
  record({put("x", "x")});
  EXPECT_FALSE(cache_valid("docs"));
  EXPECT_FALSE(cache_valid("reach"));
  with_realms("reach");
  with_realms("docs");

  // Rewriting keychain.json concerns the reach only.
  const fs::path keychain_file = repo_.store() / "keychain.json";
  testing::set_mtime_ago(keychain_file, 100);
  EXPECT_FALSE(cache_valid("reach"));
  EXPECT_TRUE(cache_valid("docs"));

  // Rewriting the view file concerns that view.
  with_realms("reach");
  create_view("docs", {"local", "public"});
  EXPECT_FALSE(cache_valid("docs"));
  EXPECT_TRUE(cache_valid("reach"));
  EXPECT_EQ(with_realms("docs").realms.size(), 2u);
}

TEST_F(Snapshots, DamagedOrOldCachesAreRebuiltSilently) {
  record({put("a", "a")});
  for (const char* text : {"{", "[]", ""}) {
    ASSERT_TRUE(platform::create_dir_all(repo_.store() / "cache").ok());
    ASSERT_TRUE(platform::write_atomic(view_snapshot_cache_path(repo_, "reach"), text).ok());
    EXPECT_FALSE(cache_valid("reach")) << text;
    EXPECT_EQ(with_realms("reach").files.size(), 1u) << text;
    EXPECT_TRUE(cache_valid("reach")) << text;
  }
  // Another version with everything else right.
  std::string cache = view_cache_text(view_snapshot_cache_path(repo_, "reach"));
  const std::string key = "\"version\": 5";
  ASSERT_NE(cache.find(key), std::string::npos);
  cache.replace(cache.find(key), key.size(), "\"version\": 4");
  ASSERT_TRUE(write_checked_cache(view_snapshot_cache_path(repo_, "reach"), cache).ok());
  EXPECT_FALSE(cache_valid("reach"));
}

TEST_F(Snapshots, ViewsSharingACacheNameOverwriteEachOther) {
  create_view("a.b", {"public"});
  create_view("a b", {"local"});
  EXPECT_EQ(view_snapshot_cache_path(repo_, "a.b"), view_snapshot_cache_path(repo_, "a b"));
  with_realms("a.b");
  EXPECT_TRUE(cache_valid("a.b"));
  with_realms("a b");
  EXPECT_FALSE(cache_valid("a.b"));
  EXPECT_THAT(with_realms("a.b").realms, ElementsAre(public_.id));

  // Written within one tick of the file system's clock, the two view files (of equal length) have
  // equal stamps; the other view's cache is still a miss.
  record({put("only-public.txt", "p")});
  testing::set_mtime(view_path(repo_, "a b"), testing::mtime_of(view_path(repo_, "a.b")));
  ASSERT_EQ(*view_stamp(repo_, "a b"), *view_stamp(repo_, "a.b"));
  with_realms("a.b");
  EXPECT_FALSE(cache_valid("a b"));
  EXPECT_TRUE(with_realms("a b").files.empty());
  EXPECT_EQ(with_realms("a.b").files.size(), 1u);
}

TEST_F(Snapshots, EmptyViewStillCachesItsStamps) {
  create_view("none", {});
  ViewSnapshot s = with_realms("none");
  EXPECT_TRUE(s.files.empty());
  EXPECT_TRUE(s.claims.empty());
  EXPECT_TRUE(s.realms.empty());
  auto cache = tessal_core::json::from_str<ViewSnapshotCache>(
      view_cache_text(view_snapshot_cache_path(repo_, "none")));
  ASSERT_TRUE(cache.ok());
  EXPECT_TRUE(cache->view.has_value());
  EXPECT_FALSE(cache->keychain.has_value());
  EXPECT_EQ(cache->segment, *repo_.log().segment_stamp());
  const std::string text = view_cache_text(view_snapshot_cache_path(repo_, "none"));
  EXPECT_NE(text.find("\"keychain\": null"), std::string::npos);
  EXPECT_NE(text.find("\"snapshot\": {}"), std::string::npos);
}

// A read at a few paths holds just those when the cache is current and holds each as a file, and
// the whole snapshot otherwise; the whole is read again when the cache's text at a path is not
// as its writer puts it.
TEST_F(Snapshots, AReadAtSomePathsHoldsThemAloneWhenItCan) {
  record({put("a.txt", "a"), put("b.txt", "b"), put("c \"q\".txt", "q")});
  record({put("b.txt", "b local")}, &local_);
  with_realms("reach");
  const fs::path cache = view_snapshot_cache_path(repo_, "reach");
  const std::string text = view_cache_text(cache);
  const std::string other_form = in_another_form(text, "b.txt");
  ASSERT_NE(other_form, text);
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    std::string cache_text;
    bool partial;
  };
  const Case cases[] = {
      {"tracked paths", {"b.txt", "a.txt", "b.txt"}, text, true},
      {"a path new to the view", {"a.txt", "new.txt"}, text, false},
      {"a key the writer escapes", {"c \"q\".txt"}, text, false},
      {"no paths", {}, text, false},
      {"a member in another form", {"b.txt"}, other_form, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_checked_cache(cache, c.cache_text).ok());
    auto held = stamped_view_snapshot_at(repo_, "reach", c.paths);
    ASSERT_TRUE(held.ok()) << error_text(held.error());
    EXPECT_EQ(held->partial != nullptr, c.partial);
    EXPECT_EQ(held->segment, *repo_.log().segment_stamp());
    const ViewSnapshot whole = with_realms("reach");
    EXPECT_EQ(held->snapshot.realms, whole.realms);
    if (!c.partial) {
      EXPECT_EQ(held->snapshot, whole);
      continue;
    }
    EXPECT_THAT(held->snapshot.files, ElementsAre(Pair("a.txt", whole.files.at("a.txt")),
                                                  Pair("b.txt", whole.files.at("b.txt"))));
    EXPECT_THAT(held->snapshot.claims,
                ElementsAre(Pair("a.txt", whole.claims.at("a.txt")),
                            Pair("b.txt", (std::set<std::string>{local_.id, public_.id}))));
  }

  // Read at the only file of a view, whose removal would leave the snapshot empty: nothing is
  // written, and the log makes the old cache stale.
  create_view("pub", {"public"});
  record({remove("a.txt"), remove("c \"q\".txt")});
  EXPECT_EQ(with_realms("pub").files.size(), 1u);
  const std::vector<std::string> only{"b.txt"};
  auto held = stamped_view_snapshot_at(repo_, "pub", only);
  ASSERT_TRUE(held.ok() && held->partial);
  const ChangeEnvelope change = record({remove("b.txt")});
  apply_change_to_snapshot(held->snapshot, public_.id, change.id,
                           std::vector<ChangeOp>{DeleteFile{"b.txt"}});
  held->segment = *repo_.log().segment_stamp();
  ASSERT_TRUE(write_view_snapshot_cache(repo_, "pub", *held).ok());
  EXPECT_FALSE(cache_valid("pub"));
  EXPECT_TRUE(with_realms("pub").files.empty());
}

// The view's state at a few paths, tracked or not, is what the whole snapshot holds there, however
// the cache stands: a path the cache does not hold as its writer puts it is never taken as absent.
TEST_F(Snapshots, TheViewAtSomePathsIsTheWholeSnapshotThere) {
  record({put("a.txt", "a"), put("b.txt", "b"), put("c \"q\".txt", "q"), put("gone.txt", "g")});
  record({put("b.txt", "b local")}, &local_);
  record({remove("gone.txt")});
  with_realms("reach");
  const fs::path cache = view_snapshot_cache_path(repo_, "reach");
  const std::string text = view_cache_text(cache);
  const std::string other_form = in_another_form(text, "b.txt");
  ASSERT_NE(other_form, text);
  struct Case {
    const char* what;
    std::set<std::string> paths;
    std::string cache_text;  // empty: the cache made stale by a recording
  };
  const Case cases[] = {
      {"tracked and absent paths", {"a.txt", "b.txt", "gone.txt", "a.tx", "new/a.txt"}, text},
      {"a key the writer escapes", {"c \"q\".txt", "d \"q\".txt"}, text},
      {"a member in another form", {"b.txt", "a.txt"}, other_form},
      {"a stale cache", {"a.txt", "b.txt", "gone.txt", "later.txt"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.cache_text.empty()) {
      record({put("later.txt", "l")});
    } else {
      ASSERT_TRUE(write_checked_cache(cache, c.cache_text).ok());
    }
    auto at = view_files_at(repo_, "reach", c.paths);
    ASSERT_TRUE(at.ok()) << error_text(at.error());
    const ViewSnapshot whole = with_realms("reach");
    std::map<std::string, std::optional<SnapshotFile>> expected;
    for (const std::string& path : c.paths) {
      auto it = whole.files.find(path);
      expected.emplace(
          path, it == whole.files.end() ? std::nullopt : std::optional<SnapshotFile>(it->second));
    }
    EXPECT_EQ(*at, expected);
  }
}

// The cache is written a piece at a time, and its text is the general writer's of the whole:
// empty maps, either stamp absent, keys the writer escapes, and maps longer than one piece. A key
// that is not UTF-8 fails the write and leaves the old file.
TEST_F(Snapshots, TheCacheIsWrittenInTheGeneralWritersExactForm) {
  const FileStamp segment{123, (static_cast<unsigned __int128>(1) << 70) + 5};
  StampedViewSnapshot small{
      {}, segment, std::nullopt, FileStamp{9, 1'700'000'000'123'456'789}, nullptr};
  small.snapshot.realms = {"realm-a", "realm-b"};
  small.snapshot.files["a \"quoted\" \\ path"] = {"realm-a", "c1", "h1", true};
  small.snapshot.files["ctl\x01\t\n/\u00e9t\u00e9"] = {"realm-b", "c2", "h2", false};
  small.snapshot.claims["a \"quoted\" \\ path"] = {"realm-a", "realm-b"};
  small.snapshot.claims["claimed only"] = {};
  StampedViewSnapshot large{{}, segment, FileStamp{1, 2}, std::nullopt, nullptr};
  large.snapshot.realms = {"realm-a"};
  for (int i = 0; i < 10000; ++i) {
    const std::string path = "src/d" + std::to_string(i % 7) + "/file" + std::to_string(i);
    large.snapshot.files[path] = {"realm-a", "content-" + std::to_string(i), blake3_hex(path),
                                  i % 3 == 0};
    if (i % 2 == 0) large.snapshot.claims[path] = {"realm-a"};
  }
  const StampedViewSnapshot empty{{}, segment, FileStamp{1, 2}, std::nullopt, nullptr};
  const fs::path path = view_snapshot_cache_path(repo_, "reach");
  for (const StampedViewSnapshot* each : {&empty, &std::as_const(small), &std::as_const(large)}) {
    StampedViewSnapshot held = *each;
    ASSERT_TRUE(write_view_snapshot_cache(repo_, "reach", held).ok());
    const ViewSnapshotCache whole{
        kViewSnapshotCacheVersion, held.segment,        held.view,           held.keychain,
        held.snapshot.realms,      held.snapshot.files, held.snapshot.claims};
    EXPECT_EQ(view_cache_text(path), *tessal_core::json::to_pretty(whole));
    EXPECT_EQ(held.snapshot, each->snapshot);
  }
  const std::string before = view_cache_text(path);
  StampedViewSnapshot bad = large;
  bad.snapshot.claims[std::string("zz bad\xff")] = {"realm-a"};
  EXPECT_FALSE(write_view_snapshot_cache(repo_, "reach", bad).ok());
  EXPECT_EQ(view_cache_text(path), before);
}

// Changes applied as the cache is written give the text of the snapshot they fold to, held
// whole: each path a change touches starts from its held file and claims, changes of the same
// path apply in turn, a realm outside the view and a path no recording makes are passed over, and
// the result may span several pieces or leave a map empty, whether or not the changes come in
// path order.
TEST_F(Snapshots, ChangesAppliedAsTheCacheIsWrittenGiveTheSnapshotTheyFold) {
  const auto change = [](std::string realm, std::vector<ChangeOp> ops) {
    return std::pair<std::string, std::vector<ChangeOp>>(std::move(realm), std::move(ops));
  };
  std::vector<ChangeOp> many;
  for (int i = 0; i < 9000; ++i)
    many.push_back(put_op("m/" + std::to_string(i), "c" + std::to_string(i)));
  std::vector<ChangeOp> sorted_many = many;
  std::sort(sorted_many.begin(), sorted_many.end(), [](const ChangeOp& a, const ChangeOp& b) {
    return std::get<PutFile>(a).path < std::get<PutFile>(b).path;
  });
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::vector<ChangeOp>>> changes;
  };
  const std::vector<Case> cases = {
      {"no change", {}},
      {"one change",
       {change("realm-a", {put_op("new", "n1"), put_op("b-only", "n2"), delete_op("both"),
                           delete_op("a-only"), delete_op("never")})}},
      {"the same paths in turn",
       {change("realm-a", {put_op("x", "x1"), put_op("b-only", "b1")}),
        change("realm-b", {delete_op("x"), delete_op("b-only"), put_op("y", "y1")}),
        change("realm-a", {put_op("y", "y2"), delete_op("b-only")})}},
      {"outside the view or no recorded path",
       {change("realm-c", {put_op("c", "c1"), delete_op("both")}),
        change("realm-a", {put_op(".txq/keys", "k1"), put_op("kept", "k2")})}},
      {"every held path deleted",
       {change("realm-a", {delete_op("both"), delete_op("a-only")}),
        change("realm-b", {delete_op("both"), delete_op("b-only")})}},
      {"several pieces", {change("realm-b", many), change("realm-a", {put_op("m/17", "again")})}},
      // Taken from the changes as they are, not sorted: the paths come in order across them.
      {"in path order",
       {change("realm-a", {put_op("a-only", "a1"), delete_op("b-only"), put_op("c", "c1")}),
        change("realm-c", {put_op("b", "b1")}),
        change("realm-b", {put_op("c", "c2"), delete_op("x"), put_op("z", "z1")})}},
      {"several pieces in path order", {change("realm-b", sorted_many)}},
  };
  const fs::path path = view_snapshot_cache_path(repo_, "reach");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StampedViewSnapshot held{{}, FileStamp{7, 8}, std::nullopt, FileStamp{9, 10}, nullptr};
    held.snapshot.realms = {"realm-a", "realm-b"};
    held.snapshot.files["a-only"] = {"realm-a", "c-a", "h-a", false};
    held.snapshot.files["b-only"] = {"realm-b", "c-b", "h-b", true};
    held.snapshot.files["both"] = {"realm-b", "c-ab", "h-ab", false};
    held.snapshot.claims["a-only"] = {"realm-a"};
    held.snapshot.claims["b-only"] = {"realm-b"};
    held.snapshot.claims["both"] = {"realm-a", "realm-b"};
    std::vector<ChangeAfterSnapshot> changes;
    StampedViewSnapshot folded = held;
    for (const auto& [realm, ops] : c.changes) {
      changes.push_back(ChangeAfterSnapshot{realm, "change", ops});
      apply_change_to_snapshot(folded.snapshot, realm, "change", ops);
    }
    ASSERT_TRUE(write_view_snapshot_cache(repo_, "reach", folded).ok());
    const std::string expected = view_cache_text(path);
    ASSERT_TRUE(write_view_snapshot_cache_after(repo_, "reach", held, changes).ok());
    EXPECT_EQ(view_cache_text(path), expected);
  }
}

TEST_F(Snapshots, MissingViewsAndViewFiles) {
  auto unknown = view_snapshot_with_realms(repo_, "nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(error_code(unknown.error()), ErrorCode::NotFound);
  EXPECT_EQ(unknown.error().message(), "unknown view nope");
  EXPECT_FALSE(fs::exists(view_snapshot_cache_path(repo_, "nope")));

  // A cache whose view file was deleted cannot be checked.
  create_view("gone", {"public"});
  with_realms("gone");
  fs::remove(view_path(repo_, "gone"));
  auto stale = view_snapshot_with_realms(repo_, "gone");
  ASSERT_FALSE(stale.ok());
  EXPECT_THAT(stale.error().message(), ::testing::StartsWith("failed to stat "));
}

TEST_F(Snapshots, InterleavesRealmsInTheOrderTheirChangesWereRecorded) {
  record({put("a", "1")});
  record({put("b", "2")}, &local_);
  record({put("c", "3")});
  auto ops = interleaved_ops(repo_, {public_.id, local_.id});
  ASSERT_TRUE(ops.ok()) << error_text(ops.error());
  ASSERT_EQ(ops->changes.size(), 3u);
  std::vector<std::string> order;
  for (const auto& c : ops->changes) {
    order.push_back(ops->realms[c.realm] + ":" + std::get<PutFile>(c.change->ops.front()).path);
  }
  EXPECT_THAT(order, ElementsAre(public_.id + ":a", local_.id + ":b", public_.id + ":c"));
}

}  // namespace
}  // namespace txq::repo
