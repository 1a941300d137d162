/*
 * Checks the path functions against tables of inputs with their expected text or error, and
 * against real files and links in scratch directories where the result depends on the file system.
 * In the tables with a message column, an empty expected output means the call must fail with that
 * message and code. The last test needs a store and a changed current directory, because relative
 * input is read from there.
 */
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
  // The literal is split before the c because a hex escape takes in all the hex digits that follow
  // it, and c is one.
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
  // Mixes both refusals: malformed paths such as "a//b" and reserved ones such as ".git/config"
  // give the same message, as safe_join passes on the error of check_stored_path.
  for (const char* bad : {"", "/a", "a/", "a//b", "./a", "a/../b", "..", "a/.", ".git/config",
                          "x/.TXQ/keychain.json", ".Txq-View.json"}) {
    SCOPED_TRACE(bad);
    auto r = safe_join("/base", bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), std::string("unsafe stored path ") + bad);
  }
  // A NUL would cut the joined path short where the system reads it.
  EXPECT_FALSE(safe_join("/base", std::string("a\0/../../etc", 12)).ok());
}

// The one rule every reader and writer of stored paths asks: what may name a file of a tree.
TEST(StoredPathKind, ReservedInAnyAsciiCaseAndMalformed) {
  using K = StoredPathKind;
  const struct {
    std::string path;
    K kind;
  } cases[] = {
      {"a.txt", K::kOrdinary},
      {"dir/sub/.hidden", K::kOrdinary},
      {"..x/y..", K::kOrdinary},
      {".txq.tmp", K::kOrdinary},
      {".txqx/y", K::kOrdinary},
      {"a/x.txq/y", K::kOrdinary},
      {".gitignore", K::kOrdinary},
      {"a/.gitkeep", K::kOrdinary},
      {".txqignore", K::kOrdinary},
      {"a/.txq-view.json", K::kOrdinary},  // the marker is only ever written at the root
      {".txq-view.json/x", K::kOrdinary},
      {"a\\..", K::kOrdinary},  // a backslash is an ordinary character
      {".txq", K::kReserved},
      {".txq/config.json", K::kReserved},
      {".TXQ/keychain.json", K::kReserved},
      {"a/b/.Txq/keychain.json", K::kReserved},
      {".git", K::kReserved},
      {".git/HEAD", K::kReserved},
      {"x/.Git/hooks/post-checkout", K::kReserved},
      {".GIT/hooks/pre-commit", K::kReserved},
      {".txq-view.json", K::kReserved},
      {".TXQ-VIEW.JSON", K::kReserved},
      {"", K::kMalformed},
      {"/etc/passwd", K::kMalformed},
      {"a/", K::kMalformed},
      {"a//b", K::kMalformed},
      {"./a", K::kMalformed},
      {"a/./b", K::kMalformed},
      {"a/../b", K::kMalformed},
      {"..", K::kMalformed},
      {"../.git/x", K::kMalformed},
      {std::string("a\0b", 3), K::kMalformed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stored_path_kind(c.path), c.kind) << c.path;
    // Conflict is not the default code of check_stored_path, so the assertion on the code shows
    // that the argument reaches the error.
    const Status checked = check_stored_path(c.path, ErrorCode::Conflict);
    EXPECT_EQ(checked.ok(), c.kind == K::kOrdinary) << c.path;
    if (!checked.ok()) {
      EXPECT_EQ(checked.error().message(), "unsafe stored path " + c.path);
      EXPECT_EQ(error_code(checked.error()), ErrorCode::Conflict);
    }
  }
}

TEST(LexicalNormalize, AppliesDotsWithoutTheFileSystem) {
  // "../x" becoming "x" and "/.." becoming "/" show that a ".." with nothing to remove is dropped;
  // "a/.." ends as the empty path, not as ".".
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
  // The scratch directory may itself be reached through a link, so the expected paths start from
  // its resolved form.
  const fs::path real = fs::path(*canonicalize(dir.path())) / "real";
  ASSERT_TRUE(platform::create_dir(real).ok());
  ASSERT_EQ(::symlink(real.c_str(), (dir / "link").c_str()), 0);
  // new and file.txt do not exist: both are set aside, link resolves to real, and they are
  // appended again in their first order.
  EXPECT_EQ(canonicalize_best_effort(dir / "link" / "new" / "file.txt"), real / "new" / "file.txt");
  EXPECT_EQ(canonicalize_best_effort(dir / "link"), real);
  // Here nothing resolves. The three names are set aside one by one until the path is empty,
  // realpath fails on that too, and the input comes back still relative.
  EXPECT_EQ(canonicalize_best_effort("no-such-dir-here/deeper/x"),
            fs::path("no-such-dir-here/deeper/x"));
  EXPECT_EQ(canonicalize_best_effort(""), fs::path(""));
}

TEST(PathRegistryString, RefusesNonUtf8) {
  EXPECT_EQ(*path_registry_string("/w/t"), "/w/t");
  // The message shows U+FFFD for the bad byte, while the good path above comes back unchanged.
  auto r = path_registry_string("/w/\xfe");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "/w/\xEF\xBF\xBD is not valid UTF-8");
  EXPECT_EQ(error_code(r.error()), ErrorCode::Unsupported);
}

TEST(ExecutableBits, OwnerExecuteBitFollowingLinks) {
  ScratchDir dir;
  const fs::path file = dir / "tool";
  ASSERT_TRUE(platform::write_atomic(file, "#!/bin/sh\n").ok());
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_FALSE(is_executable(file));
  // Going from 0644 to 0744 changes the owner's execute bit alone; group and others stay without
  // it.
  ASSERT_EQ(::chmod(file.c_str(), 0744), 0);
  EXPECT_TRUE(is_executable(file));
  ASSERT_EQ(::symlink(file.c_str(), (dir / "link").c_str()), 0);
  EXPECT_TRUE(is_executable(dir / "link"));
  EXPECT_FALSE(is_executable(dir / "missing"));
}

TEST(RelativeWorkspacePath, ExistingMissingOutsideAndStore) {
  ScratchDir dir;
  Repository repo = init_store(dir / "work");
  // Expected messages are built from the root the repository reports, which need not be spelled
  // like dir / "work".
  const fs::path root = repo.root();
  ASSERT_TRUE(platform::create_dir(root / "src").ok());
  ASSERT_TRUE(platform::write_atomic(root / "src" / "a.txt", "a").ok());
  ASSERT_TRUE(platform::write_atomic(root / "odd\nname", "x").ok());
  // Relative cases start from root/src, so "a.txt" must come out as "src/a.txt" and "../top.txt"
  // as "top.txt". The guard is a named local so that it lasts until the test ends.
  ScopedCwd cwd(root / "src");

  struct Case {
    fs::path in;
    std::string out;  // empty: an error
    std::string message;
    ErrorCode code = ErrorCode::Error;
  };
  // The joined argument "a.txt\nb.txt" fails with Usage because no such file exists.
  // "../../outside" climbs from root/src past the root to its parent. The root itself leaves no
  // component once the prefix is taken off, hence "path must name a file".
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
