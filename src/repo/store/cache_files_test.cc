#include "repo/store/cache_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

#include "core_aliases.h"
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

// A checked cache reads back as the text written; any flipped bit, a cut or a file without its
// check line (one written before checks existed) is refused, never read.
TEST(CacheFiles, ACheckedCacheReadsBackOnlyAsWritten) {
  platform::testing::ScratchDir tmp;
  const fs::path path = tmp.path() / "view.json";
  const std::string text = R"({"files":{"a.txt":{"blake3":"00"}}})";
  const std::string_view pieces[] = {R"({"files":{"a.txt")", R"(:{"blake3":"00"}}})"};
  ASSERT_TRUE(write_checked_cache(path, std::span(pieces)).ok());
  std::string written;
  {
    std::ifstream in(path, std::ios::binary);
    written.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_EQ(written.size(), text.size() + kCacheCheckSize);
  for (bool mapped : {false, true}) {
    auto read = mapped ? map_checked_cache_file(path, 1) : read_checked_cache_file(path);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->bytes(), text);
  }
  auto put = [&](const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  };
  for (std::size_t at = 0; at < written.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string flipped = written;
      flipped[at] = static_cast<char>(flipped[at] ^ (1 << bit));
      put(flipped);
      auto read = read_checked_cache_file(path);
      ASSERT_FALSE(read.ok()) << "byte " << at << " bit " << bit;
      EXPECT_EQ(error_code(read.error()), ErrorCode::Corrupt);
    }
  }
  for (const std::string& bytes : {text, written.substr(0, written.size() - 1), std::string()}) {
    put(bytes);
    EXPECT_FALSE(read_checked_cache_file(path).ok()) << bytes;
  }
}

}  // namespace
}  // namespace txq::repo
