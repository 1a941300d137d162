#include "repo/workspace/scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/crypto/blake3.h"
#include "core/json/schema.h"
#include "core_aliases.h"
#include "repo/store/cache_files.h"
#include "repo/store/worktrees.h"
#include "testing/workspace_test_util.h"

namespace txq::repo {
namespace {

using ::testing::ElementsAre;
using testing::error_text;
using testing::init_store;
using ::testing::Pair;
using testing::put;
using testing::set_mtime_ago;
using testing::slurp;
using testing::Workspace;

// The text of a checked cache file without its check line; empty (and a failure) when it fails
// its check.
std::string stat_cache_text(const std::filesystem::path& path) {
  auto read = read_checked_cache_file(path);
  EXPECT_TRUE(read.ok()) << path;
  return read.ok() ? std::string(read->bytes()) : std::string();
}

std::vector<std::string> paths_of(const WorkspaceScan& scan) {
  std::vector<std::string> out;
  for (const auto& [path, file] : scan.files) out.push_back(path);
  return out;
}

class Scan : public Workspace {
 protected:
  WorktreeCache read_cache() const {
    auto cache =
        tessal_core::json::from_str<WorktreeCache>(stat_cache_text(worktree_cache_path(repo_)));
    EXPECT_TRUE(cache.ok());
    return cache.ok() ? *cache : WorktreeCache{};
  }
};

TEST_F(Scan, ReportsFilesWithHashAndOwnerExecuteBit) {
  write("a.txt", "alpha");
  write("bin/run", "#!/bin/sh\n", true);
  write("bin/group-exec", "x");
  ::chmod(file("bin/group-exec").c_str(), 0654);
  WorkspaceScan result = scan();
  EXPECT_THAT(paths_of(result), ElementsAre(".txqignore", "a.txt", "bin/group-exec", "bin/run"));
  EXPECT_EQ(result.files.at("a.txt"), (ScannedFile{blake3_hex("alpha"), false}));
  EXPECT_TRUE(result.files.at("bin/run").executable);
  EXPECT_FALSE(result.files.at("bin/group-exec").executable);
  EXPECT_EQ(result.ignored_count, 0u);
}

TEST_F(Scan, LeavesOutLinksPipesInternalPathsAndOtherWorktrees) {
  write(".txqignore", "");
  write("a.txt", "alpha");
  ASSERT_EQ(::symlink("a.txt", file("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(file("pipe").c_str(), 0644), 0);
  write(".git/HEAD", "ref");
  write(".txq-view.json", "{}");
  // In any letter case: a case-insensitive file system opens these as the names above.
  write(".GIT/config", "ref");
  write("sub/.Txq/keychain.json", "keys");
  write(".TXQ-VIEW.JSON", "{}");
  write("sub/.txq-view.json", "nested marker");
  write("wt/.txq", "pointer");
  write("wt/inner.txt", "theirs");
  write("wt2/kept.txt", "ours");
  WorktreeRegistry registry = *read_worktree_registry(repo_);
  registry.worktrees.push_back(
      WorktreeEntry{"wt-1", file("wt").string(), std::nullopt, "key", 0, false, false});
  registry.worktrees.push_back(
      WorktreeEntry{"wt-2", (dir_ / "elsewhere").string(), std::nullopt, "key", 0, false, false});
  ASSERT_TRUE(write_worktree_registry(repo_.store(), testing::take_lock(repo_), registry).ok());

  WorkspaceScan result = scan();
  EXPECT_THAT(paths_of(result),
              ElementsAre(".txqignore", "a.txt", "sub/.txq-view.json", "wt2/kept.txt"));
  EXPECT_EQ(result.ignored_count, 0u);
}

TEST_F(Scan, IgnoreRulesApplyToUntrackedPathsOnly) {
  write(".txqignore", "*.log\nbuild/\n");
  write("keep.log", "tracked");
  write("drop.log", "untracked");
  write("build/keep.txt", "tracked below an ignored directory");
  write("build/other.txt", "untracked");
  write("build/x.log", "untracked");
  write("out/build/deep.txt", "inside a second build directory");
  write("builder/kept.txt", "not a directory named build");

  std::set<std::string> tracked_set{"keep.log", "build/keep.txt"};
  WorkspaceScan result = scan(TrackedPaths::of(tracked_set));
  // Inside build, each untracked file is tested: build/other.txt lies below a directory named
  // build.
  EXPECT_THAT(paths_of(result),
              ElementsAre(".txqignore", "build/keep.txt", "builder/kept.txt", "keep.log"));
  // drop.log, build/other.txt, build/x.log and the directory out/build.
  EXPECT_EQ(result.ignored_count, 4u);

  // Without the tracked path below it, build counts once and nothing inside it is looked at.
  result = scan(TrackedPaths::of(std::set<std::string>{"keep.log"}));
  EXPECT_THAT(paths_of(result), ElementsAre(".txqignore", "builder/kept.txt", "keep.log"));
  EXPECT_EQ(result.ignored_count, 3u);

  result = scan({}, /*include_ignored=*/true);
  EXPECT_EQ(result.files.size(), 8u);
  EXPECT_EQ(result.ignored_count, 0u);
}

TEST_F(Scan, SecondScanOfAnAgedTreeReadsAndWritesNothing) {
  write("a.txt", "alpha");
  write("b/c.txt", "gamma");
  age_files();
  ScanStats stats;
  scan({}, false, &stats);
  EXPECT_EQ(stats.hashed, 3u);
  WorktreeCache cache = read_cache();
  EXPECT_EQ(cache.files.size(), 3u);
  EXPECT_EQ(cache.files.at("a.txt").blake3, blake3_hex("alpha"));
  set_mtime_ago(worktree_cache_path(repo_), 60);
  const struct timespec written = testing::mtime_of(worktree_cache_path(repo_));

  WorkspaceScan again = scan({}, false, &stats);
  EXPECT_EQ(stats.hashed, 0u);
  EXPECT_EQ(stats.reused, 3u);
  EXPECT_EQ(again.files.at("b/c.txt").blake3, blake3_hex("gamma"));
  EXPECT_EQ(testing::mtime_of(worktree_cache_path(repo_)).tv_sec, written.tv_sec);

  // A new file is hashed, and the cache written again.
  write("d.txt", "delta");
  scan({}, false, &stats);
  EXPECT_EQ(stats.hashed, 1u);
  EXPECT_GT(testing::mtime_of(worktree_cache_path(repo_)).tv_sec, written.tv_sec);
  EXPECT_EQ(read_cache().files.size(), 4u);
}

// The walk meets files in byte order of their stored paths and takes the cache along in that order:
// names that sort differently alone than inside paths ("a" is a directory here) must all be found.
TEST_F(Scan, EveryCachedFileIsFoundWhateverItsNameSortsLike) {
  write(".txqignore", "");
  for (const char* name : {"a.b", "a/x", "a/y/z", "a-c", "ab", "a0", "a/.hidden", "b", "A"}) {
    write(name, name);
  }
  age_files();
  scan();
  ScanStats stats;
  WorkspaceScan result = scan({}, false, &stats);
  EXPECT_EQ(stats.hashed, 0u);
  EXPECT_EQ(stats.reused, 10u);
  EXPECT_THAT(paths_of(result), ElementsAre(".txqignore", "A", "a-c", "a.b", "a/.hidden", "a/x",
                                            "a/y/z", "a0", "ab", "b"));
  EXPECT_EQ(result.files.at("a/y/z").blake3, blake3_hex("a/y/z"));
}

TEST_F(Scan, TouchedFileIsHashedAgainWithTheSameHash) {
  write("a.txt", "alpha");
  age_files();
  scan();
  set_mtime_ago(file("a.txt"), 1800);
  ScanStats stats;
  WorkspaceScan result = scan({}, false, &stats);
  EXPECT_EQ(stats.hashed, 1u);
  EXPECT_EQ(result.files.at("a.txt").blake3, blake3_hex("alpha"));
}

// A same-length edit within the file system's timestamp granularity leaves the stamp as it was.
// Such a file, stamped close to (or after) the cache's own write, must be hashed again: a stamp
// equal to the cached one proves nothing then.
TEST_F(Scan, RacilyCleanEntriesAreHashedAgain) {
  write("a.txt", "alpha");
  scan();
  const struct timespec stamp = testing::mtime_of(file("a.txt"));
  write("a.txt", "ALPHA");
  testing::set_mtime(file("a.txt"), stamp);

  ScanStats stats;
  WorkspaceScan result = scan({}, false, &stats);
  EXPECT_EQ(result.files.at("a.txt").blake3, blake3_hex("ALPHA"));
  EXPECT_GE(stats.hashed, 1u);

  // Only entries well before the cache's write are trusted.
  const FileStamp now{5, 10'000'000'000};
  EXPECT_TRUE(cached_hash_usable(now, now, 12'000'000'001));
  EXPECT_FALSE(cached_hash_usable(now, now, 12'000'000'000));
  EXPECT_FALSE(cached_hash_usable(now, now, 9'000'000'000));
  EXPECT_FALSE(cached_hash_usable(now, FileStamp{6, 10'000'000'000}, 99'000'000'000));
}

TEST_F(Scan, DamagedCacheStartsEmptyAndKeepsVanishedEntries) {
  write("a.txt", "alpha");
  ASSERT_TRUE(platform::create_dir_all(repo_.store() / "cache").ok());
  ASSERT_TRUE(platform::write_atomic(worktree_cache_path(repo_), "{").ok());
  ScanStats stats;
  scan({}, false, &stats);
  EXPECT_EQ(stats.hashed, 2u);
  std::filesystem::remove(file("a.txt"));
  WorkspaceScan result = scan();
  EXPECT_FALSE(result.files.contains("a.txt"));
  EXPECT_TRUE(read_cache().files.contains("a.txt"));
}

TEST_F(Scan, NonUtf8NamesAreLeftOutWithAWarningUnlessIgnored) {
  write(".txqignore", "*.bin\n");
  write(std::string("bad\xff.bin"), "x");
  write(std::string("caf\xe9 \"q\"\n.txt"), "x");
  write("ok.txt", "x");
  std::vector<std::string> files;
  auto ignored = scan_workspace_files(
      repo_, {}, false,
      [&](std::string_view path, std::string_view, bool) { files.emplace_back(path); }, nullptr,
      nullptr, /*warn_unreadable=*/true);
  ASSERT_TRUE(ignored.ok()) << ignored.error().message();
  EXPECT_EQ(*ignored, 1u);
  EXPECT_EQ(files, (std::vector<std::string>{".txqignore", "ok.txt"}));
  EXPECT_EQ(repo_.take_warnings(),
            (std::vector<std::string>{
                "warning: skipping \"caf\\xe9 \\\"q\\\"\\x0a.txt\": its name is not "
                "valid UTF-8, so it cannot be tracked \u2014 rename it to record it\n"}));
}

TEST_F(Scan, HubRefusesUnlessTheHandleIsALinkedWorktree) {
  InitOptions hub;
  hub.hub = true;
  Repository store = init_store(dir_ / "hub", hub);
  auto refused = workspace_scan(store, {}, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(error_code(refused.error()), ErrorCode::Usage);
  EXPECT_EQ(refused.error().message(),
            "this store is a hub with no primary working tree; run the command from a worktree, "
            "or create one with `txq worktree add`");

  std::filesystem::create_directories(dir_ / "linked");
  ASSERT_TRUE(platform::write_atomic(dir_ / "linked" / "f.txt", "in the worktree").ok());
  Repository linked = store.worktree_handle(dir_ / "linked", "wt-1", std::nullopt);
  auto scanned = workspace_scan(linked, {}, false);
  ASSERT_TRUE(scanned.ok()) << error_text(scanned.error());
  EXPECT_THAT(paths_of(*scanned), ElementsAre("f.txt"));
  EXPECT_EQ(worktree_cache_path(linked).filename(), "worktree-wt-1.json");
}

TEST(WorktreeCacheFileName, ReplacesAllButLettersDigitsAndDashes) {
  EXPECT_EQ(worktree_cache_file_name(std::nullopt), "worktree.json");
  EXPECT_EQ(worktree_cache_file_name("wt-0b1e1a8e-5a43-4cf1-9f65-8ad1b0b7a7a3"),
            "worktree-wt-0b1e1a8e-5a43-4cf1-9f65-8ad1b0b7a7a3.json");
  EXPECT_EQ(worktree_cache_file_name("a.b/\xc3\xa9"), "worktree-a_b__.json");
}

TEST(TrackedPathsTest, ContainsAndBelow) {
  const std::set<std::string> paths{"a/b.txt", "ab", "build/keep.txt"};
  TrackedPaths tracked = TrackedPaths::of(paths);
  EXPECT_TRUE(tracked.contains("ab"));
  EXPECT_FALSE(tracked.contains("a"));
  EXPECT_TRUE(tracked.has_below("a"));
  EXPECT_TRUE(tracked.has_below("build"));
  EXPECT_FALSE(tracked.has_below("ab"));
  EXPECT_FALSE(tracked.has_below("b"));
  EXPECT_FALSE(TrackedPaths().has_below("a"));
}

TEST_F(Scan, SeedingTrustsTheViewForFilesOnDisk) {
  write("a.txt", "alpha");
  write("b.txt", "beta");
  record({put("a.txt", "alpha"), put("b.txt", "beta"), put("gone.txt", "never written")});
  age_files();
  ASSERT_TRUE(seed_worktree_cache_from_view(repo_, "reach").ok());
  WorktreeCache cache = read_cache();
  EXPECT_THAT(cache.files, ElementsAre(Pair("a.txt", ::testing::_), Pair("b.txt", ::testing::_)));
  EXPECT_EQ(cache.files.at("b.txt").blake3, blake3_hex("beta"));

  ScanStats stats;
  scan({}, false, &stats);
  EXPECT_EQ(stats.reused, 2u);
  EXPECT_EQ(stats.hashed, 1u);  // .txqignore was not in the view
}

ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

// A file hashed again only because its entry is racy (one a record just took) and found as the
// cache holds it leaves the cache's entries as they are: the file is marked written instead of
// being written again, which moves the moment the racy test measures from just as a write would.
// A racy file found changed, or a new file, still rewrites it.
TEST_F(Scan, ARacyFileFoundAsCachedMarksTheCacheInsteadOfRewritingIt) {
  write("a.txt", "alpha");
  write("b.txt", "beta");
  age_files();
  write("a.txt", "alpha2");  // stamped now: racy against any cache written in the next seconds
  ScanStats stats;
  scan({}, false, &stats);
  EXPECT_EQ(stats.hashed, 3u);
  const std::filesystem::path cache = worktree_cache_path(repo_);
  const std::string text = stat_cache_text(cache);
  const ino_t inode = inode_of(cache);
  set_mtime_ago(cache, 60);
  const struct timespec before = testing::mtime_of(cache);

  WorkspaceScan result = scan({}, false, &stats);
  EXPECT_EQ(stats.hashed, 1u);
  EXPECT_EQ(result.files.at("a.txt").blake3, blake3_hex("alpha2"));
  EXPECT_EQ(inode_of(cache), inode);
  EXPECT_EQ(stat_cache_text(cache), text);
  EXPECT_GT(testing::mtime_of(cache).tv_sec, before.tv_sec);

  // The same length and stamp, other bytes: hashed, found changed, and written.
  const struct timespec stamp = testing::mtime_of(file("a.txt"));
  write("a.txt", "ALPHA2");
  testing::set_mtime(file("a.txt"), stamp);
  result = scan({}, false, &stats);
  EXPECT_EQ(result.files.at("a.txt").blake3, blake3_hex("ALPHA2"));
  EXPECT_NE(inode_of(cache), inode);
  EXPECT_EQ(read_cache().files.at("a.txt").blake3, blake3_hex("ALPHA2"));
}

// The cache is written without building the general writer's map, byte for byte as that writer
// writes it, whatever the paths and stamps hold.
TEST_F(Scan, TheCacheIsWrittenInTheGeneralWritersExactForm) {
  WorktreeCache cache;
  const unsigned __int128 wide = (static_cast<unsigned __int128>(1) << 70) + 12345;
  cache.files["a \"quoted\" \\ path"] = {FileStamp{0, 0}, blake3_hex("a")};
  cache.files["ctl\x01\t\n"] = {FileStamp{UINT64_MAX, wide}, blake3_hex("b")};
  cache.files["d/\u00e9t\u00e9/\u65e5\u672c.txt"] = {FileStamp{7, 1'700'000'000'123'456'789},
                                                     blake3_hex("c")};
  // Longer than the pieces the cache is written in.
  WorktreeCache large = cache;
  for (int i = 0; i < 10000; ++i) {
    large.files["src/file" + std::to_string(i)] = {FileStamp{static_cast<std::uint64_t>(i), 5},
                                                   blake3_hex(std::to_string(i))};
  }
  for (const WorktreeCache& each : {WorktreeCache{}, large, cache}) {
    ASSERT_TRUE(write_worktree_cache(repo_, each).ok());
    EXPECT_EQ(stat_cache_text(worktree_cache_path(repo_)), *tessal_core::json::to_pretty(each));
    EXPECT_EQ(read_cache(), each);
  }
  WorktreeCache bad;
  bad.files[std::string("bad\xff")] = {FileStamp{1, 1}, blake3_hex("x")};
  EXPECT_FALSE(write_worktree_cache(repo_, bad).ok());
  EXPECT_EQ(read_cache(), cache);
}

PackedStatEntries packed(const std::vector<std::pair<std::string, WorktreeCacheEntry>>& entries) {
  PackedStatEntries out;
  for (const auto& [path, entry] : entries) out.add(path, entry.stamp, entry.blake3);
  return out;
}

// Packed entries give back what was put in across their blocks, stamps as wide as they come,
// and sorting keeps the entry of a path added last.
TEST(PackedStatEntriesTest, HoldWhatWasAddedAndSortWithTheLastOfAPath) {
  const unsigned __int128 wide = (static_cast<unsigned __int128>(3) << 64) + 9;
  PackedStatEntries entries;
  const int count = 10000;  // more than one block
  for (int i = count - 1; i >= 0; --i) {
    entries.add("p" + std::to_string(i), FileStamp{static_cast<std::uint64_t>(i), wide + i},
                blake3_hex(std::to_string(i)));
  }
  entries.add("p7", FileStamp{1, 2}, "again");
  ASSERT_EQ(entries.size(), count + 1u);
  for (int i : {0, 4095, 4096, count - 1}) {
    const StatEntryView entry = entries[count - 1 - i];
    EXPECT_EQ(entry.path, "p" + std::to_string(i));
    EXPECT_EQ(entry.stamp, (FileStamp{static_cast<std::uint64_t>(i), wide + i}));
    EXPECT_EQ(entry.blake3, blake3_hex(std::to_string(i)));
  }
  const PackedStatEntries sorted = entries.sorted_unique();
  ASSERT_EQ(sorted.size(), static_cast<std::size_t>(count));
  for (std::size_t i = 1; i < sorted.size(); ++i) EXPECT_LT(sorted[i - 1].path, sorted[i].path);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (sorted[i].path == "p7") {
      EXPECT_EQ(sorted[i].blake3, "again");
    }
  }
}

// Entries refreshed after a record replace theirs and keep the rest; none are written without a
// cache, or when the cache already holds them.
TEST_F(Scan, RefreshingPutsEntriesInPlaceAndWritesOnlyWhatChanges) {
  const std::vector<std::pair<std::string, WorktreeCacheEntry>> fresh = {
      {"b.txt", {FileStamp{4, 99}, blake3_hex("beta")}},
      {"z.txt", {FileStamp{1, 98}, blake3_hex("z")}}};
  ASSERT_TRUE(refresh_worktree_cache(repo_, packed(fresh)).ok());
  EXPECT_FALSE(std::filesystem::exists(worktree_cache_path(repo_)));

  WorktreeCache cache;
  cache.files["a.txt"] = {FileStamp{5, 1}, blake3_hex("alpha")};
  cache.files["b.txt"] = {FileStamp{3, 2}, blake3_hex("bet")};
  cache.files["c.txt"] = {FileStamp{5, 3}, blake3_hex("gamma")};
  ASSERT_TRUE(write_worktree_cache(repo_, cache).ok());
  ASSERT_TRUE(refresh_worktree_cache(repo_, packed(fresh)).ok());
  WorktreeCache want = cache;
  for (const auto& [path, entry] : fresh) want.files[path] = entry;
  EXPECT_EQ(read_cache(), want);

  const ino_t inode = inode_of(worktree_cache_path(repo_));
  ASSERT_TRUE(refresh_worktree_cache(repo_, packed(fresh)).ok());
  EXPECT_EQ(inode_of(worktree_cache_path(repo_)), inode);

  // Paths the cache holds are put in place in its text, which stays as its writer writes it,
  // whatever the paths are named (here like the keys inside an entry).
  want.files["stamp"] = {FileStamp{1, 1}, blake3_hex("s")};
  want.files["blake3"] = {FileStamp{1, 1}, blake3_hex("b")};
  ASSERT_TRUE(write_worktree_cache(repo_, want).ok());
  const std::vector<std::pair<std::string, WorktreeCacheEntry>> again = {
      {"a.txt", {FileStamp{6, 7}, blake3_hex("alpha2")}},
      {"blake3", {FileStamp{UINT64_MAX, 1}, blake3_hex("b2")}},
      {"stamp", {FileStamp{3, 3}, blake3_hex("s2")}},
      {"z.txt", {FileStamp{2, 97}, blake3_hex("z2")}}};
  ASSERT_TRUE(refresh_worktree_cache(repo_, packed(again)).ok());
  for (const auto& [path, entry] : again) want.files[path] = entry;
  EXPECT_EQ(stat_cache_text(worktree_cache_path(repo_)), *tessal_core::json::to_pretty(want));

  // A cache in another form is read and written whole.
  ASSERT_TRUE(
      write_checked_cache(worktree_cache_path(repo_), *tessal_core::json::to_compact(want)).ok());
  ASSERT_TRUE(refresh_worktree_cache(repo_, packed(fresh)).ok());
  for (const auto& [path, entry] : fresh) want.files[path] = entry;
  EXPECT_EQ(stat_cache_text(worktree_cache_path(repo_)), *tessal_core::json::to_pretty(want));
}

// The cache is matched against entries held elsewhere: it holds them when it has each of their
// paths with its stamp and hash, whatever other paths it has, across the pieces it is read in; not
// when one differs or is missing (before, between or past its paths), nor when there is no cache
// or it fails its check.
TEST_F(Scan, MatchingTellsWhetherTheCacheHoldsEveryEntry) {
  using Entries = std::vector<std::pair<std::string, WorktreeCacheEntry>>;
  const auto holds = [&](const Entries& given) {
    const StatEntriesToMatch match{
        given.size(), [&](std::size_t i) { return std::string_view(given[i].first); },
        [&](std::size_t i, const FileStamp& stamp, std::string_view hash) {
          return given[i].second.stamp == stamp && given[i].second.blake3 == hash;
        }};
    return worktree_cache_holds(repo_, match);
  };
  const WorktreeCacheEntry a{FileStamp{5, 1}, blake3_hex("alpha")};
  const WorktreeCacheEntry c{FileStamp{6, 2}, blake3_hex("gamma")};
  const WorktreeCacheEntry e{FileStamp{7, 3}, blake3_hex("epsilon")};
  EXPECT_FALSE(holds({{"a.txt", a}}));
  // Enough entries besides for a text of several pieces.
  WorktreeCache cache;
  for (int i = 0; i < 60000; ++i) {
    cache.files["m/" + std::to_string(i)] = {FileStamp{static_cast<std::uint64_t>(i), 9},
                                             blake3_hex(std::to_string(i))};
  }
  cache.files["a.txt"] = a;
  cache.files["c.txt"] = c;
  cache.files["z.txt"] = e;
  ASSERT_TRUE(write_worktree_cache(repo_, cache).ok());
  ASSERT_GT(std::filesystem::file_size(worktree_cache_path(repo_)), std::size_t{8} << 20);
  Entries every(cache.files.begin(), cache.files.end());
  struct Case {
    const char* name;
    Entries given;
    bool holds;
  };
  const Case cases[] = {
      {"none", {}, true},
      {"some", {{"a.txt", a}, {"z.txt", e}}, true},
      {"every one", every, true},
      {"another stamp", {{"a.txt", a}, {"c.txt", {FileStamp{6, 4}, c.blake3}}}, false},
      {"another hash", {{"z.txt", {e.stamp, blake3_hex("other")}}}, false},
      {"missing first", {{"0.txt", a}, {"a.txt", a}}, false},
      {"missing between", {{"a.txt", a}, {"b.txt", a}, {"c.txt", c}}, false},
      {"missing past", {{"z.txt", e}, {"zz.txt", e}}, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(holds(test.given), test.holds);
  }
  every.back().second.stamp.modified_ns += 1;
  EXPECT_FALSE(holds(every));

  // One byte of a hash changed: the cache fails its check.
  std::string text = slurp(worktree_cache_path(repo_));
  const std::size_t at = text.find(c.blake3);
  ASSERT_NE(at, std::string::npos);
  text[at] = text[at] == '0' ? '1' : '0';
  std::ofstream(worktree_cache_path(repo_), std::ios::binary | std::ios::trunc) << text;
  EXPECT_FALSE(holds({{"a.txt", a}}));
  // Nor is a cache in another form than the scan's (its paths out of order).
  const std::string entry = R"({"stamp":{"len":5,"modified_ns":1},"blake3":")" + a.blake3 + "\"}";
  ASSERT_TRUE(write_checked_cache(worktree_cache_path(repo_),
                                  R"({"files":{"z.txt":)" + entry + R"(,"a.txt":)" + entry + "}}")
                  .ok());
  EXPECT_FALSE(holds({{"a.txt", a}}));
}

}  // namespace
}  // namespace txq::repo
