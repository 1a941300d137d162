#include "repo/store/paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core_aliases.h"
#include "testing/repo_test_util.h"

namespace txq::repo {
namespace {
using testing::error_text;
using testing::init_store;
using testing::ScopedCwd;
using testing::ScratchDir;

TEST(PathToStoreString, FoldsAndRefuses) {
  struct Case {
    std::string in;
    std::string out;  // empty: an error
    std::string message;
    ErrorCode code = ErrorCode::Error;
  };
  const std::string not_utf8 = std::string("a/b\xff") + "c";
  const Case cases[] = {
      {"./src/main.rs", "src/main.rs", ""},
      {"src//lib/", "src/lib", ""},
      {"src/./lib", "src/lib", ""},
      {"a", "a", ""},
      {"../x", "", "unsupported path component in ../x"},
      {"a/../b", "", "unsupported path component in a/../b"},
      {"/etc/passwd", "", "unsupported path component in /etc/passwd"},
      {".", "", "path must name a file"},
      {"", "", "path must name a file"},
      {not_utf8, "",
       "a/b\xEF\xBF\xBD"
       "c is not valid UTF-8; tessal paths are UTF-8 strings by contract "
       "(docs/file-semantics.html) \xE2\x80\x94 rename the file to record it",
       ErrorCode::Unsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = path_to_store_string(c.in);
    testing::expect_text_outcome(r, c.out, c.message, c.code);
  }
}

TEST(SafeJoin, NeverLeavesTheBase) {
  auto joined = safe_join("/base", "docs/a.md");
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(*joined, fs::path("/base/docs/a.md"));
  EXPECT_EQ(*safe_join("/base", "a\\b"), fs::path("/base/a\\b"));
  for (const char* bad : {"", "/a", "a/", "a//b", "./a", "a/../b", "..", "a/."}) {
    SCOPED_TRACE(bad);
    auto r = safe_join("/base", bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), std::string("unsafe stored path ") + bad);
  }
}

TEST(RecordableStoredPath, OnlyWhatARecordingMakes) {
  const struct {
    std::string path;
    bool recordable;
  } cases[] = {
      {"a.txt", true},
      {"dir/sub/.hidden", true},
      {"..x/y..", true},
      {".txq.tmp", true},
      {"a/.gitignore", true},
      {"", false},
      {"/etc/passwd", false},
      {"a/", false},
      {"a//b", false},
      {"./a", false},
      {"a/../b", false},
      {"..", false},
      {".txq/config.json", false},
      {"a/.txq", false},
      {".git/config", false},
      {"a/.git/x", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_recordable_stored_path(c.path), c.recordable) << c.path;
}

TEST(LexicalNormalize, AppliesDotsWithoutTheFileSystem) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/../c/./d", "/a/c/d"},
      {"/..", "/"},
      {"../x", "x"},
      {"a/..", ""},
      {"a//b/", "a/b"},
      {"/", "/"},
      {"./a", "a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lexical_normalize(in), fs::path(out)) << in;
}

TEST(CanonicalizeBestEffort, ResolvesTheExistingAncestor) {
  ScratchDir dir;
  const fs::path real = fs::path(*canonicalize(dir.path())) / "real";
  ASSERT_TRUE(platform::create_dir(real).ok());
  ASSERT_EQ(::symlink(real.c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(canonicalize_best_effort(dir / "link" / "new" / "file.txt"), real / "new" / "file.txt");
  EXPECT_EQ(canonicalize_best_effort(dir / "link"), real);
  EXPECT_EQ(canonicalize_best_effort("no-such-dir-here/deeper/x"),
            fs::path("no-such-dir-here/deeper/x"));
  EXPECT_EQ(canonicalize_best_effort(""), fs::path(""));
}

TEST(PathRegistryString, RefusesNonUtf8) {
  EXPECT_EQ(*path_registry_string("/w/t"), "/w/t");
  auto r = path_registry_string("/w/\xfe");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "/w/\xEF\xBF\xBD is not valid UTF-8");
  EXPECT_EQ(error_code(r.error()), ErrorCode::Unsupported);
}

TEST(ExecutableBits, SetClearAndLeaveAlone) {
  ScratchDir dir;
  const fs::path file = dir / "tool";
  ASSERT_TRUE(platform::write_atomic(file, "#!/bin/sh\n").ok());
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  auto mode = [&] {
    struct stat st;
    ::stat(file.c_str(), &st);
    return st.st_mode & 07777;
  };
  EXPECT_FALSE(is_executable(file));
  ASSERT_TRUE(set_executable(file, true).ok());
  EXPECT_EQ(mode(), 0755u);
  EXPECT_TRUE(is_executable(file));
  ASSERT_TRUE(set_executable(file, true).ok());
  EXPECT_EQ(mode(), 0755u);
  ASSERT_TRUE(set_executable(file, false).ok());
  EXPECT_EQ(mode(), 0644u);
  EXPECT_FALSE(is_executable(dir / "missing"));
  auto missing = set_executable(dir / "missing", true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "failed to stat " + (dir / "missing").string());
}

TEST(RemoveEmptyParentDirs, StopsAtContentAndAtTheRoot) {
  ScratchDir dir;
  const fs::path root = dir / "root";
  ASSERT_TRUE(platform::create_dir_all(root / "a" / "b").ok());
  ASSERT_TRUE(platform::create_dir_all(root / "x" / "y").ok());
  ASSERT_TRUE(platform::write_atomic(root / "x" / "keep", "k").ok());
  remove_empty_parent_dirs(root, root / "a" / "b");
  EXPECT_FALSE(fs::exists(root / "a"));
  remove_empty_parent_dirs(root, root / "x" / "y");
  EXPECT_FALSE(fs::exists(root / "x" / "y"));
  EXPECT_TRUE(fs::exists(root / "x" / "keep"));
  remove_empty_parent_dirs(root, root);
  remove_empty_parent_dirs(root, std::nullopt);
  remove_empty_parent_dirs(root / "x", dir.path());  // not below the root
  EXPECT_TRUE(fs::exists(root));
}

TEST(RelativeWorkspacePath, ExistingMissingOutsideAndStore) {
  ScratchDir dir;
  Repository repo = init_store(dir / "work");
  const fs::path root = repo.root();
  ASSERT_TRUE(platform::create_dir(root / "src").ok());
  ASSERT_TRUE(platform::write_atomic(root / "src" / "a.txt", "a").ok());
  ASSERT_TRUE(platform::write_atomic(root / "odd\nname", "x").ok());
  ScopedCwd cwd(root / "src");

  struct Case {
    fs::path in;
    std::string out;  // empty: an error
    std::string message;
    ErrorCode code = ErrorCode::Error;
  };
  const Case cases[] = {
      {"a.txt", "src/a.txt", ""},
      {root / "src" / "a.txt", "src/a.txt", ""},
      {"new/file.txt", "src/new/file.txt", ""},
      {"../odd\nname", "odd\nname", ""},  // exists: a line break in a real name is fine
      {"../top.txt", "top.txt", ""},
      {"a.txt\nb.txt", "",
       "path argument contains a line break and no such file exists; this usually means several "
       "paths were joined into a single argument (for example an unquoted shell variable) "
       "\xE2\x80\x94 pass each path as its own argument: \"a.txt\\nb.txt\"",
       ErrorCode::Usage},
      {"../../outside", "",
       (root.parent_path() / "outside").string() + " is outside " + root.string()},
      {"../.txq/config.json", "", "cannot record files inside .txq"},
      {root, "", "path must name a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.string());
    auto r = repo.relative_workspace_path_allow_missing(c.in);
    testing::expect_text_outcome(r, c.out, c.message, c.code);
  }
}

}  // namespace
}  // namespace txq::repo
