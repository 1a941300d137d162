// The caches under .txq/cache are only ever a shortcut: deleted or damaged between any two
// commands, every command prints the same as with them in place, and recording goes on on top of
// the same head.
#include <gtest/gtest.h>

#include <functional>

#include "e2e.h"

namespace txq::e2e {
namespace {

class RealmCacheE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    Result r = txq(dir_.path(), {"init", "repo", "--author-name", "Ann Example", "--author-email",
                                 "ann@example.org"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  fs::path root() const { return dir_ / "repo"; }
  fs::path cache() const { return root() / ".txq" / "cache"; }

  std::string helper_record(const std::string& path, const std::string& bytes, int at) {
    write_file(root() / path, bytes);
    Result r = run(root(), {TXQ_HISTORY_HELPER, "record", root().string(), "--at",
                            std::to_string(at), "put:" + path});
    EXPECT_EQ(r.status, 0) << r.err;
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }

  std::string record(const std::string& path, const std::string& bytes) {
    write_file(root() / path, bytes);
    Result r = txq(root(), {"record", "-m", "edit", path});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(std::string("recorded change ").size(), 68);
  }

  // What the reading commands print, each with its status.
  std::string outputs(const std::string& first, const std::string& last) {
    const std::vector<std::vector<std::string>> commands = {
        {"log"},
        {"log", "--since", "1060"},
        {"log", "--path", "a.txt"},
        {"show", last},
        {"show", first.substr(0, 12)},
        {"cat", "--change", first, "a.txt"},
        {"cat", "--change", last, "a.txt"},
        {"cat", "a.txt"},
        {"status"},
        {"merge", "public", "--preview"},
    };
    std::string all;
    for (const auto& args : commands) {
      Result r = txq(root(), args);
      all += std::to_string(r.status) + "\n" + r.out + r.err;
    }
    return all;
  }

  TempDir dir_;
};

// One kind of damage done to every cache file in turn: each kind is a test of its own, since every
// file damaged costs a run of every reading command.
struct CacheDamage {
  const char* name;
  void (*damage)(const fs::path& file);
};

class RealmCacheDamageE2e : public RealmCacheE2e,
                            public ::testing::WithParamInterface<CacheDamage> {};

TEST_P(RealmCacheDamageE2e, DeletedOrDamagedCachesChangeNoOutput) {
  // Enough changes that the operations table is cached too.
  const std::string first = helper_record("a.txt", "a0\n", 1000);
  std::string last;
  for (int i = 1; i < 70; ++i) {
    last = helper_record(i % 3 == 0 ? "a.txt" : "b" + std::to_string(i % 5) + ".txt",
                         "v" + std::to_string(i) + "\n", 1000 + i);
  }
  ASSERT_EQ(txq(root(), {"log"}).status, 0);
  const std::string expected = outputs(first, last);
  ASSERT_FALSE(fs::is_empty(cache()));

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(cache())) files.push_back(entry.path());
  for (const fs::path& file : files) {
    SCOPED_TRACE(std::string(GetParam().name) + " " + file.filename().string());
    GetParam().damage(file);
    EXPECT_EQ(outputs(first, last), expected);
  }
  fs::remove_all(cache());
  EXPECT_EQ(outputs(first, last), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RealmCacheDamageE2e,
    ::testing::Values(
        CacheDamage{"deleted", [](const fs::path& file) { fs::remove(file); }},
        CacheDamage{"cut_in_half",
                    [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); }},
        CacheDamage{"garbage", [](const fs::path& file) { write_file(file, "not a cache\n"); }}),
    [](const ::testing::TestParamInfo<CacheDamage>& info) { return std::string(info.param.name); });

// A record made with the caches lost goes on top of the same single head as one made with them.
TEST_F(RealmCacheE2e, RecordingAfterLostCachesKeepsOneHead) {
  record("a.txt", "1\n");
  for (int i = 2; i < 6; ++i) {
    if (i % 2 == 0) fs::remove_all(cache());
    record("a.txt", std::to_string(i) + "\n");
    Result preview = txq(root(), {"merge", "public", "--preview"});
    Result fresh_preview = [&] {
      fs::remove_all(cache());
      return txq(root(), {"merge", "public", "--preview"});
    }();
    EXPECT_EQ(preview.out, fresh_preview.out);
    EXPECT_EQ(preview.status, fresh_preview.status);
  }
  Result log = txq(root(), {"log"});
  EXPECT_EQ(log.status, 0) << log.err;
  EXPECT_EQ(read_file(root() / "a.txt"), "5\n");
  EXPECT_EQ(txq(root(), {"cat", "a.txt"}).out, "5\n");
}

}  // namespace
}  // namespace txq::e2e
