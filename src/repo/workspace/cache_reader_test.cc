// The quick readers of the snapshot and stat caches against the general JSON reader: on the
// writer's form they read the same; on any other form they give up or still read the same, and
// they never accept what the general reader refuses.
#include "repo/store/cache_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json.h"
#include "repo/workspace/scan.h"
#include "repo/workspace/snapshots.h"

namespace txq::repo {
namespace {

// The values sit where a reader could slip: a 19-digit nanosecond time, a stamp wider than 64
// bits, a path that is not plain ASCII, and a claim without realms. The edits in the test below
// search for this sample's literal text, so changing a name or number here can leave them with
// nothing to replace.
ViewSnapshotCache sample_snapshot_cache() {
  ViewSnapshotCache cache;
  cache.segment = {1234, 1797069108324679792};
  // 2^100 + 7 needs both halves of a 128-bit integer, so a reader that kept only the low 64 bits
  // would return 7 and fail the comparison.
  cache.keychain = platform::FileStamp{503, (static_cast<unsigned __int128>(1) << 100) + 7};
  cache.realms = {"realm-a", "realm-b"};
  cache.snapshot["a.txt"] = SnapshotFile{"realm-a", "txq-1", "h1", false};
  cache.snapshot["b/\xC3\xA4\x7F.bin"] = SnapshotFile{"realm-b", "txq-2", "h2", true};
  cache.snapshot["z"] = SnapshotFile{"realm-a", "txq-3", "h3", false};
  cache.claims["a.txt"] = {"realm-a", "realm-b"};
  // An empty claim list, for a path the snapshot does not hold, makes the reader take `[]` as a
  // value.
  cache.claims["gone"] = {};
  cache.claims["z"] = {"realm-a"};
  return cache;
}

// Replaces the first `from` in text.
std::string edited(std::string text, const std::string& from, const std::string& to) {
  // Only the first match changes. A missing `from` is reported with EXPECT, since gtest's ASSERT
  // cannot be used in a function that returns a value; the text then comes back unedited.
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A cache text, and whether the quick reader reads it (else it leaves it to the general one).
struct Case {
  std::string name;
  std::string text;
  bool quick;
};

// The check runs one way: what the quick reader accepts, the general reader must accept with the
// same content. Comparing both results as compact JSON takes in every field that is serialised.
template <typename Cache, typename Quick>
void expect_agreement(const std::vector<Case>& cases, Quick quick_reader) {
  for (const Case& c : cases) {
    std::optional<Cache> quick = quick_reader(c.text);
    auto general = tessal_core::json::from_str<Cache>(c.text);
    EXPECT_EQ(quick.has_value(), c.quick) << c.name;
    // Giving up is allowed whether the text is valid (an escaped path) or not (one cut short), so
    // the general result is not looked at here.
    if (!quick) continue;
    ASSERT_TRUE(general.ok()) << c.name << ": the quick reader accepts what the general refuses";
    EXPECT_EQ(tessal_core::json::to_compact(*quick).value(),
              tessal_core::json::to_compact(*general).value())
        << c.name;
  }
}

TEST(CanonicalCacheReaders, ViewSnapshotCache) {
  const std::string pretty = tessal_core::json::to_pretty(sample_snapshot_cache()).value();
  const std::string compact = tessal_core::json::to_compact(sample_snapshot_cache()).value();
  // The sample has a keychain stamp and no view stamp; this one swaps them, so each optional field
  // is read both present and absent.
  ViewSnapshotCache named = sample_snapshot_cache();
  named.keychain.reset();
  named.view = platform::FileStamp{1, 2};
  ViewSnapshotCache empty;
  // Each edit departs from the writer's form in one respect. Renaming the first path to "zz" puts
  // it ahead of "b/..." and breaks the ascending order. The 39 nines land directly before the
  // stamp's own digits and already exceed 2^128, which is about 3.4e38.
  const std::vector<Case> cases = {
      {"pretty", pretty, true},
      {"compact", compact, true},
      {"named view", tessal_core::json::to_pretty(named).value(), true},
      {"empty", tessal_core::json::to_pretty(empty).value(), true},
      {"escaped path", edited(pretty, "\"z\"", "\"\\u007a\""), false},
      {"keys in another order",
       edited(pretty, "\"realm_id\": \"realm-a\",\n      \"content_id\": \"txq-1\"",
              "\"content_id\": \"txq-1\",\n      \"realm_id\": \"realm-a\""),
       false},
      {"unknown key", edited(pretty, "\"version\": 5,", "\"version\": 5, \"extra\": 1,"), false},
      {"paths out of order", edited(pretty, "\"a.txt\": {", "\"zz\": {"), false},
      {"leading zero", edited(pretty, "\"len\": 1234", "\"len\": 01234"), false},
      {"exponent", edited(pretty, "\"len\": 1234", "\"len\": 1234e0"), false},
      {"stamp beyond 128 bits",
       edited(pretty, "\"len\": 503,\n    \"modified_ns\": ",
              "\"len\": 503,\n    \"modified_ns\": 999999999999999999999999999999999999999"),
       false},
      {"not UTF-8", edited(pretty, "\"z\"", "\"\xC3\""), false},
      {"trailing text", pretty + " x", false},
      {"cut short", pretty.substr(0, pretty.size() / 2), false},
      {"duplicate claim", edited(pretty, "\"realm-a\"\n    ]", "\"realm-a\", \"realm-a\"\n    ]"),
       false},
  };
  expect_agreement<ViewSnapshotCache>(cases, read_canonical_view_snapshot_cache);
}

// The length case uses 2^64, one more than a 64-bit integer holds. The duplicate case renames the
// second path to "a.txt", so the same key comes twice in a row.
TEST(CanonicalCacheReaders, WorktreeCache) {
  WorktreeCache cache;
  cache.files["a.txt"] = WorktreeCacheEntry{{5, 1797069108324679792}, "h1"};
  cache.files["d/\xE2\x82\xAC"] = WorktreeCacheEntry{{0, 0}, "h2"};
  const std::string pretty = tessal_core::json::to_pretty(cache).value();
  const std::vector<Case> cases = {
      {"pretty", pretty, true},
      {"compact", tessal_core::json::to_compact(cache).value(), true},
      {"no files", "{\"files\": {}}", true},
      {"escaped hash", edited(pretty, "\"h1\"", "\"h\\u0031\""), false},
      {"negative length", edited(pretty, "\"len\": 5", "\"len\": -5"), false},
      {"length beyond 64 bits", edited(pretty, "\"len\": 5", "\"len\": 18446744073709551616"),
       false},
      {"array form", "[{}]", false},
      {"duplicate path", edited(pretty, "\"d/\xE2\x82\xAC\"", "\"a.txt\""), false},
  };
  expect_agreement<WorktreeCache>(cases, read_canonical_worktree_cache);
}

TEST(CanonicalCacheReader, Primitives) {
  CanonicalCacheReader r("  \"k\" : 18446744073709551615 , true\n\t\r\"a\xC3\xA4\"  ");
  std::uint64_t n = 0;
  bool b = false;
  std::string_view s;
  // The chain stops at the first call that fails, so the values checked below mean something only
  // if this expectation holds.
  EXPECT_TRUE(r.key("k") && r.uint64(n) && r.take(',') && r.boolean(b) && r.string(s) &&
              r.at_end());
  EXPECT_EQ(n, UINT64_MAX);
  EXPECT_TRUE(b);
  EXPECT_EQ(s, "a\xC3\xA4");
  // After a failure everything fails.
  CanonicalCacheReader bad("x 1");
  EXPECT_FALSE(bad.punct('{'));
  EXPECT_FALSE(bad.uint64(n));
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace txq::repo
