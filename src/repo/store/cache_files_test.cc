#include "repo/store/cache_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/test_util.h"

namespace txq::repo {
namespace {
namespace fs = std::filesystem;

// A cache is read only from the store's own cache directory: a link at the directory or at the
// file (someone else's arrangement) is not followed.
TEST(CacheFiles, ReadsNoCacheThroughALink) {
  platform::testing::ScratchDir tmp;
  const fs::path store = tmp.path() / ".txq";
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directories(store / "cache");
  fs::create_directories(elsewhere);
  for (const fs::path& dir : {store / "cache", elsewhere}) {
    std::ofstream(dir / "index.json") << "{\"entries\":[]}";
  }
  fs::create_directory_symlink(elsewhere, store / "linked");
  fs::create_symlink(elsewhere / "index.json", store / "cache" / "link.json");

  struct Case {
    fs::path path;
    bool reads;
  };
  const Case cases[] = {
      {store / "cache" / "index.json", true},
      {store / "linked" / "index.json", false},
      {store / "cache" / "link.json", false},
      {store / "cache" / "missing.json", false},
  };
  for (const Case& c : cases) {
    auto read = read_cache_file(c.path);
    EXPECT_EQ(read.ok(), c.reads) << c.path;
    if (read.ok()) {
      EXPECT_EQ(read->bytes(), "{\"entries\":[]}");
    }
  }
}

}  // namespace
}  // namespace txq::repo
