// The kept attribution answers exactly as the store's own, whatever happens to the files between
// two calls: saves, hand edits in place that keep the size and the time, garbage, removals,
// foreign files, a key moving between accounts, the directory itself going away.
#include "server/accounts/attribution.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "platform/testing/test_util.h"

namespace tessal_server::accounts {
namespace {

// Both timestamps are fixed, so accounts built here differ only in the id, name and keys a step
// passes in.
Account named(std::string id, std::string name, std::vector<std::string> keys) {
  Account a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.created_at = 1700000000;
  for (std::string& k : keys) a.linked_keys.push_back(LinkedKey{std::move(k), 1700000000, {}});
  return a;
}

// Truncates and rewrites the file under its own name instead of replacing it by a rename. The
// temporary stream closes at the end of the statement, so the bytes are written before the caller
// goes on to set times.
void put(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(AttributionCache, AnswersAsTheStoreAfterEveryChange) {
  txq::platform::testing::ScratchDir scratch;
  AccountStore store(scratch.path() / "accounts");
  AttributionCache cache(store.dir());
  auto path = [&](const char* id) { return store.path_of(id); };
  // The steps run in order on one directory and build on each other: the rename needs the saved
  // account-a, and the in-place edit needs the name Annie from that rename.
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"no directory", [] {}},
      {"two accounts",
       [&] {
         ASSERT_TRUE(store.save(named("account-b", "Bea", {"k1", "k2"})).ok());
         ASSERT_TRUE(store.save(named("account-a", "Ann", {"k3"})).ok());
       }},
      {"a key linked twice names the later id",
       [&] { ASSERT_TRUE(store.save(named("account-c", "Cal", {"k1"})).ok()); }},
      {"a save renames an account",
       [&] {
         ASSERT_TRUE(store.save(named("account-a", "Annie", {"k3", "k4"})).ok());
       }},
      {"an edit in place keeping size and times",
       [&] {
         struct stat before {};
         ASSERT_EQ(::stat(path("account-a").c_str(), &before), 0);
         std::string text = txq::platform::testing::slurp(path("account-a"));
         // Both names are five letters, so the size stays the same. With the old times put back
         // below, neither size nor modification time gives the edit away.
         text.replace(text.find("Annie"), 5, "Ennie");
         put(path("account-a"), text);
         timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, path("account-a").c_str(), times, 0), 0);
       }},
      {"garbage", [&] { put(path("account-b"), "{\"id\": \"account-b\", \"name\""); }},
      {"foreign and temporary files",
       [&] {
         put(store.dir() / "notes.txt", "{}");
         put(store.dir() / "account-x.json.tmp-1", "{}");
       }},
      {"an id that is not its file name",
       [&] {
         // At this point k1 is also linked by account-c. That file sorts before zzz.json, but its
         // id sorts after account-0, so ordering by file name and ordering by id would pick
         // different names.
         put(store.dir() / "zzz.json",
             *tessal_core::json::to_pretty(named("account-0", "Zero", {"k1", "k5"})));
       }},
      {"a removed account", [&] { fs::remove(path("account-c")); }},
      {"the directory gone", [&] { fs::remove_all(store.dir()); }},
      {"back again", [&] { ASSERT_TRUE(store.save(named("account-d", "Dee", {"k6"})).ok()); }},
  };
  for (const auto& [what, step] : steps) {
    // A failed ASSERT inside a step returns from that lambda only; the loop still goes on to
    // compare the answers.
    step();
    auto expected = store.attribution();
    auto kept = cache.names();
    ASSERT_TRUE(expected.ok() && kept.ok()) << what;
    // The first star opens the Result, the second the map that the cache hands out by reference.
    EXPECT_EQ(**kept, *expected) << what;
    EXPECT_EQ(**cache.names(), *expected) << what << ", asked twice";
  }
#ifdef __linux__
  // Watched and unchanged, the directory is not listed again.
  const std::uint64_t scans = cache.scans();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cache.names().ok());
  EXPECT_EQ(cache.scans(), scans);
#endif
  // Only account-d was saved after the directory was removed, so a leftover k1 to k5 would show
  // here.
  EXPECT_EQ(**cache.names(), (std::map<std::string, std::string>{{"k6", "Dee"}}));
}

TEST(AttributionCache, AnUnreadableFileFailsLikeTheStoreAndRecovers) {
  // A directory where an account file should be fails the read, for root too.
  txq::platform::testing::ScratchDir scratch;
  AccountStore store(scratch.path() / "accounts");
  AttributionCache cache(store.dir());
  ASSERT_TRUE(store.save(named("account-a", "Ann", {"k1"})).ok());
  ASSERT_TRUE(cache.names().ok());
  fs::create_directories(store.dir() / "account-b.json");
  EXPECT_FALSE(store.attribution().ok());
  EXPECT_FALSE(cache.names().ok());
  // Saving a good account beside the unreadable entry must not turn the failure into a partial
  // answer.
  ASSERT_TRUE(store.save(named("account-a", "Annie", {"k1"})).ok());
  EXPECT_FALSE(cache.names().ok());
  fs::remove(store.dir() / "account-b.json");
  ASSERT_TRUE(cache.names().ok());
  EXPECT_EQ(**cache.names(), *store.attribution());
  // Checked against a literal as well: the rename was saved while calls were failing and must not
  // be lost.
  EXPECT_EQ((*cache.names())->at("k1"), "Annie");
}

}  // namespace
}  // namespace tessal_server::accounts
