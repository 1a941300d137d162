/*
 * Exercises a TreeWriter on scratch directories: writing files, removing them, telling what lies
 * at a path, and keeping writes inside the root it was opened on. The parameterised tests run once
 * per Write mode through a fixture that opens the writer on `root`, beside an `outside` directory
 * whose `victim` file must keep its text. The remove, look and race tests build their own tree and
 * open their own writer. Except in the race, error messages are compared as whole strings, so
 * rewording one in the writer breaks a test here.
 */
#include "repo/workspace/tree_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <span>
#include <string>

#include "platform/files.h"
#include "testing/link_flipper.h"
#include "testing/repo_test_util.h"

namespace txq::repo {
namespace {

using testing::error_text;
using ::testing::HasSubstr;
using testing::ScratchDir;
using testing::slurp;
using Kind = TreeEntry::Kind;
using Write = TreeWriter::Write;

// The span borrows the text's storage, so the text must outlive the call that reads it. The length
// comes from the view, not from a terminating NUL.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Uses lstat, so a symbolic link reports its own type and bits rather than its target's; the check
// that `pipe` became a regular file relies on this.
mode_t mode_of(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

class TreeWriterTest : public ::testing::TestWithParam<Write> {
 protected:
  void SetUp() override {
    fs::create_directories(root());
    fs::create_directories(outside());
    ASSERT_TRUE(platform::write_atomic(outside() / "victim", "keep me").ok());
    auto opened = TreeWriter::open(root());
    // A fatal failure in SetUp makes gtest skip the test body, so no test dereferences an empty
    // writer_.
    ASSERT_TRUE(opened.ok()) << error_text(opened.error());
    writer_.emplace(std::move(opened).value());
  }

  fs::path root() const { return dir_ / "root"; }
  fs::path outside() const { return dir_ / "outside"; }

  // Paths are given relative to root() and written in the mode of the current parameter, so one
  // test body covers both modes.
  Status write(std::string_view stored, std::string_view text, bool executable = false) {
    return writer_->write_file(stored, bytes_of(text), executable, GetParam());
  }

  // Members are destroyed in reverse order, so the writer goes before the ScratchDir that holds
  // its tree.
  ScratchDir dir_;
  std::optional<TreeWriter> writer_;
};

INSTANTIATE_TEST_SUITE_P(Modes, TreeWriterTest, ::testing::Values(Write::kInPlace, Write::kReplace),
                         [](const ::testing::TestParamInfo<Write>& info) {
                           // The returned text becomes the suffix of the test name; gtest accepts
                           // only letters, digits and underscores there, and the names must
                           // differ.
                           return info.param == Write::kInPlace ? "InPlace" : "Replace";
                         });

TEST_P(TreeWriterTest, WritesFilesWithTheirDirectoriesAndExecuteBits) {
  ASSERT_TRUE(write("a.txt", "alpha").ok());
  ASSERT_TRUE(write("d/e/f", "deep", true).ok());
  EXPECT_EQ(slurp(root() / "a.txt"), "alpha");
  EXPECT_EQ(slurp(root() / "d/e/f"), "deep");
  // Comparing with 0111 demands all three execute bits; a bare non-zero test would pass with the
  // owner's bit alone.
  EXPECT_EQ(mode_of(root() / "d/e/f") & 0111, 0111u);
  EXPECT_EQ(mode_of(root() / "a.txt") & 0111, 0u);

  // Rewriting sets or clears all three execute bits; in place the other bits stay, a replacement
  // is a new file with the usual bits.
  ASSERT_EQ(::chmod((root() / "a.txt").c_str(), 0600), 0);
  ASSERT_TRUE(write("a.txt", "shorter", true).ok());
  EXPECT_EQ(slurp(root() / "a.txt"), "shorter");
  // The umask can only be read by setting it, so it is set to 0 for a moment and put back at once.
  const mode_t umask = ::umask(0);
  ::umask(umask);
  // With a umask of 022 this is 0644 | 0111 = 0755. In place, the 0600 set above gains the execute
  // bits and gives 0711, so the two modes can be told apart.
  const mode_t fresh = (0666 & ~umask) | 0111;
  EXPECT_EQ(mode_of(root() / "a.txt") & 0777, GetParam() == Write::kInPlace ? 0711u : fresh);
  ASSERT_TRUE(write("a.txt", "again", false).ok());
  EXPECT_EQ(mode_of(root() / "a.txt") & 0111, 0u);
  // Nothing is left beside the file.
  EXPECT_EQ(dir_.entries(), (std::set<std::string>{"outside", "root"}));
  // The iterator does not descend, so d/e/f shows only as `d`; a temporary left beside a.txt would
  // be an extra name.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(root())) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "d"}));
}

TEST_P(TreeWriterTest, RefusesEveryPathThatIsNotOrdinary) {
  // The list mixes names refused in unusual letter case, at the top and below a directory, with a
  // climb through `..`, an absolute path, an empty component and the empty path.
  for (const char* stored : {".GIT/hooks/post-checkout", "sub/.Txq/keychain.json", ".TXQ-VIEW.JSON",
                             "../outside/victim", "/etc/passwd", "a//b", ""}) {
    SCOPED_TRACE(stored);
    // Writing, removing and looking must refuse with the same message, which quotes the path as
    // given; for the empty path it ends in a blank.
    const std::string message = std::string("unsafe stored path ") + stored;
    auto w = write(stored, "x");
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message(), message);
    auto r = writer_->remove_file(stored);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), message);
    auto l = writer_->look(stored);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().message(), message);
  }
  // A refused write must not create parents either: `sub` would show here if directories were made
  // before the whole path was checked.
  EXPECT_TRUE(fs::is_empty(root()));
}

TEST_P(TreeWriterTest, NeverWritesThroughALink) {
  // A link at the path itself is replaced by a regular file.
  fs::create_symlink(outside() / "victim", root() / "a.txt");
  ASSERT_TRUE(write("a.txt", "new a").ok());
  EXPECT_FALSE(fs::is_symlink(root() / "a.txt"));
  EXPECT_EQ(slurp(root() / "a.txt"), "new a");
  // So are a hard link and a FIFO, without waiting for a reader.
  fs::create_hard_link(outside() / "victim", root() / "hard");
  // A hard link shares its inode with `victim`, so writing into the existing file would change the
  // victim too, even in the in-place mode. The comparison near the end of the test would catch
  // that.
  ASSERT_TRUE(write("hard", "new hard").ok());
  EXPECT_EQ(slurp(root() / "hard"), "new hard");
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0644), 0);
  // Opening a FIFO for writing normally blocks until a reader comes, so a writer that opened it
  // that way would hang here rather than fail.
  ASSERT_TRUE(write("pipe", "not a pipe").ok());
  EXPECT_TRUE(S_ISREG(mode_of(root() / "pipe")));
  // A linked parent directory is refused, also deeper down.
  fs::create_directories(root() / "d");
  fs::create_symlink(outside(), root() / "sub");
  fs::create_symlink(outside(), root() / "d/sub");
  // Each pair holds the path to write and the parent the message must name: the linked component
  // itself, not the last directory, so d/sub/x/file reports d/sub.
  for (const auto& [stored, link] : {std::pair{"sub/file", "sub"}, {"d/sub/x/file", "d/sub"}}) {
    auto w = write(stored, "payload");
    ASSERT_FALSE(w.ok()) << stored;
    EXPECT_EQ(w.error().message(), "refusing to write " + (root() / stored).string() +
                                       " through the symbolic link " + (root() / link).string() +
                                       "; remove the link and run the command again");
  }
  // A file where a directory is needed.
  ASSERT_TRUE(write("plain", "p").ok());
  // `plain` is a regular file, so it cannot serve as the parent of x. The message names that
  // component, not the full path asked for.
  auto blocked = write("plain/x", "x");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "failed to create " + (root() / "plain").string());
  // Checked after all the writes above, so it covers the symbolic link, the hard link and the
  // linked parents together.
  EXPECT_EQ(slurp(outside() / "victim"), "keep me");
  EXPECT_EQ(dir_.entries(), (std::set<std::string>{"outside", "root"}));
  // The refused writes must not have made `file` or `x` on the far side of the links.
  std::set<std::string> outside_names;
  for (const auto& e : fs::directory_iterator(outside())) outside_names.insert(e.path().filename());
  EXPECT_EQ(outside_names, std::set<std::string>{"victim"});
}

TEST_P(TreeWriterTest, ReplacingADirectoryFailsAndLeavesNothingBehind) {
  fs::create_directories(root() / "d/inner");
  auto w = write("d", "x");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(),
            (GetParam() == Write::kInPlace ? "failed to write " : "failed to replace ") +
                (root() / "d").string());
  // Whatever the mode made on its way to the failure must be gone; only the directory that was
  // there before may remain.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(root())) names.insert(e.path().filename());
  EXPECT_EQ(names, std::set<std::string>{"d"});
}

TEST(TreeWriterRemove, RemovesEmptiedParentsButNeverTheRootOrThroughALink) {
  ScratchDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "a/b");
  fs::create_directories(root / "x/y");
  fs::create_directories(root / "dir/inner");
  fs::create_directories(dir / "outside");
  for (const char* file : {"a/b/c.txt", "x/keep", "x/y/z", "top", "dir/inner/f"}) {
    ASSERT_TRUE(platform::write_atomic(root / file, "x").ok());
  }
  ASSERT_TRUE(platform::write_atomic(dir / "outside/gone", "keep me").ok());
  fs::create_symlink(dir / "outside", root / "linked");
  fs::create_symlink(dir / "outside/gone", root / "link-to-file");
  TreeWriter writer = TreeWriter::open(root).value();

  // The cases share one tree and run in order: the second a/b/c.txt finds nothing because the
  // first removed it, along with b and a.
  const struct {
    const char* stored;
    bool removed;
  } cases[] = {
      {"a/b/c.txt", true},     // and b, then a, both left empty
      {"x/y/z", true},         // and y, but not x, which still holds keep
      {"top", true},           // a file at the root: the root stays
      {"missing", false},      //
      {"a/b/c.txt", false},    // gone already
      {"dir/inner", false},    // a directory is not removed
      {"linked/gone", false},  // never through a linked parent
      {"top/below", false},    // below something that is not a directory
      {"link-to-file", true},  // the link itself goes, not its target
  };
  for (const auto& c : cases) {
    // Finding nothing to remove is a success that carries false, not an error, so the status and
    // the value are checked separately.
    auto r = writer.remove_file(c.stored);
    ASSERT_TRUE(r.ok()) << c.stored << ": " << error_text(r.error());
    EXPECT_EQ(*r, c.removed) << c.stored;
  }
  EXPECT_FALSE(fs::exists(root / "a"));
  EXPECT_FALSE(fs::exists(root / "x/y"));
  EXPECT_TRUE(fs::exists(root / "x/keep"));
  EXPECT_TRUE(fs::exists(root / "dir/inner/f"));
  EXPECT_TRUE(fs::is_directory(root));
  // One check for two cases: linked/gone must not reach this file through its parent, and removing
  // link-to-file must not remove what it points to.
  EXPECT_EQ(slurp(dir / "outside/gone"), "keep me");
}

TEST(TreeWriterLook, TellsEveryKindApartWithoutFollowingLinks) {
  ScratchDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "d/sub");
  fs::create_directories(dir / "outside");
  ASSERT_TRUE(platform::write_atomic(root / "d/file", "bytes").ok());
  // Sets the execute bits explicitly, so the `executable` check at the end does not depend on the
  // mode write_atomic gave the file.
  ASSERT_EQ(::chmod((root / "d/file").c_str(), 0755), 0);
  ASSERT_TRUE(platform::write_atomic(dir / "outside/secret", "secret").ok());
  fs::create_symlink(dir / "outside/secret", root / "d/link");
  fs::create_symlink(dir / "outside", root / "linked");
  ASSERT_EQ(::mkfifo((root / "d/pipe").c_str(), 0644), 0);
  TreeWriter writer = TreeWriter::open(root).value();

  const struct {
    const char* stored;
    Kind kind;
    // Empty unless a link or a file stands above the path; then it is that component's path from
    // the root. For d/file/x it is d/file, while nope/x, whose parent does not exist, is plainly
    // missing.
    const char* parent;
  } cases[] = {
      {"d/file", Kind::kFile, ""},
      {"d/missing", Kind::kMissing, ""},
      {"nope/x", Kind::kMissing, ""},
      {"d/link", Kind::kLink, ""},
      {"d/sub", Kind::kOther, ""},
      {"d/pipe", Kind::kOther, ""},
      {"linked/secret", Kind::kBelowLink, "linked"},
      {"d/file/x", Kind::kBelowFile, "d/file"},
      {"d/link/x", Kind::kBelowLink, "d/link"},
  };
  for (const auto& c : cases) {
    auto entry = writer.look(c.stored);
    ASSERT_TRUE(entry.ok()) << c.stored << ": " << error_text(entry.error());
    EXPECT_EQ(entry->kind, c.kind) << c.stored;
    EXPECT_EQ(entry->parent, c.parent) << c.stored;
  }
  const TreeEntry file = writer.look("d/file").value();
  EXPECT_EQ(std::string(file.bytes.begin(), file.bytes.end()), "bytes");
  EXPECT_TRUE(file.executable);
}

// The tree writer's own guarantee under a race: a directory flipped between a real directory and
// a link to the outside while files are written into it never lets a byte out.
TEST(TreeWriterRace, ASwappedDirectoryNeverLetsAWriteOut) {
  ScratchDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root);
  testing::race_against_link_swaps(root / "d", dir / "outside", 300, [&](int trial) {
    TreeWriter writer = TreeWriter::open(root).value();
    const std::string name = "d/f" + std::to_string(trial);
    // Alternates the modes, even trials in place and odd ones by replacement, so both meet the
    // swapping directory.
    const Write how = trial % 2 == 0 ? Write::kInPlace : Write::kReplace;
    Status written = writer.write_file(name, bytes_of("payload"), false, how);
    // Either outcome is accepted, since it depends on what `d` was at that moment; but a failure
    // must be the refusal of a link, not some other error.
    if (!written.ok()) {
      EXPECT_THAT(written.error().message(), HasSubstr("through the symbolic link")) << name;
    }
    // No trial writes a name ending in -missing, so this must succeed with nothing to remove,
    // whether `d` is a directory or a link just then.
    EXPECT_TRUE(writer.remove_file(name + "-missing").ok());
  });
}

}  // namespace
}  // namespace txq::repo
