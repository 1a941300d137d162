/*
 * Checks on real files how a view is written to a separate directory and how it is restored into
 * the working tree. Each test records operations, which do not touch the tree, then runs the code
 * and reads the disk back with slurp, mode_of and file system queries. The materialize tests
 * mostly write to out(), a directory beside the repository, so a second run meets whatever the
 * first run or the test left there. The restore tests work in the tree itself, where user edits
 * are at stake. Both groups end with a race against a directory that is swapped for a symbolic
 * link.
 */
#include "repo/workspace/materialize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/model/documents.h"
#include "core_aliases.h"
#include "repo/realms/keychain.h"
#include "repo/realms/realms.h"
#include "repo/store/paths.h"
#include "repo/workspace/restore.h"
#include "repo/workspace/views.h"
#include "testing/link_flipper.h"
#include "testing/workspace_test_util.h"

namespace txq::repo {
namespace {

using ::testing::ElementsAre;
using testing::error_text;
using ::testing::HasSubstr;
using testing::put;
using testing::remove;
using testing::slurp;
using testing::Workspace;

// Creates missing parents first, so tests can name nested paths directly. The fatal assertion
// returns only from this helper; the calling test goes on after a failed write.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(platform::write_atomic(path, text).ok()) << path;
}

// Yields f0 to f7 under one parent, so every write of a race run has to pass through the directory
// being swapped.
std::vector<PendingOp> eight_files_under(const std::string& dir) {
  std::vector<PendingOp> files;
  for (int i = 0; i < 8; ++i) files.push_back(put(dir + "/f" + std::to_string(i), "payload"));
  return files;
}

// Uses lstat, so a symbolic link reports its own mode. With stat, a link to a regular file would
// pass the S_ISREG check below.
mode_t mode_of(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

class MaterializeTest : public Workspace {
 protected:
  // The empty case is separate because appending an empty path would add a trailing separator to
  // the directory name.
  fs::path out(const std::string& rel = "") const {
    return rel.empty() ? dir_ / "out" : dir_ / "out" / rel;
  }

  Result<std::size_t> materialize(std::string_view view = "public") {
    return materialize_view(repo_, view, out());
  }
};

TEST_F(MaterializeTest, WritesFilesModesAndMarkerAndRemovesDeletedPaths) {
  record({put("a.txt", "alpha\n"), put("bin/run", "#!/bin/sh\n", true), put("d/e/f", "deep")});
  auto written = materialize();
  ASSERT_TRUE(written.ok()) << error_text(written.error());
  // The count covers the files of the view only: three puts give 3, although the marker is written
  // as well.
  EXPECT_EQ(*written, 3u);
  EXPECT_EQ(slurp(out("a.txt")), "alpha\n");
  EXPECT_EQ(slurp(out("d/e/f")), "deep");
  // The mask 0111 takes the execute bits of owner, group and others together: an executable file
  // must have all three, a plain one none.
  EXPECT_EQ(mode_of(out("bin/run")) & 0111, 0111u);
  EXPECT_EQ(mode_of(out("a.txt")) & 0111, 0u);
  const std::string marker = slurp(out(".txq-view.json"));
  EXPECT_THAT(marker, HasSubstr("\"view\": \"public\""));
  EXPECT_THAT(marker, HasSubstr(public_.id));

  // A later deletion removes the file and the directories it leaves empty; a file the view never
  // held stays.
  write_file(out("d/mine.txt"), "mine");
  // f was the only entry of d/e, so that directory goes too, while d still holds mine.txt and has
  // to stay.
  record({remove("d/e/f"), remove("a.txt")});
  ASSERT_TRUE(materialize().ok());
  EXPECT_FALSE(fs::exists(out("a.txt")));
  EXPECT_FALSE(fs::exists(out("d/e")));
  EXPECT_TRUE(fs::exists(out("d/mine.txt")));
  EXPECT_TRUE(fs::exists(out("bin/run")));
}

TEST_F(MaterializeTest, ExecutableBitClearedOnRewrite) {
  record({put("tool", "x", true)});
  ASSERT_TRUE(materialize().ok());
  // The path stays the same while content and mode both change, so the mode must come from the new
  // record and not from the file already on disk.
  record({put("tool", "y", false)});
  ASSERT_TRUE(materialize().ok());
  EXPECT_EQ(mode_of(out("tool")) & 0111, 0u);
  EXPECT_EQ(slurp(out("tool")), "y");
}

TEST_F(MaterializeTest, RefusesTargetsInsideTheWorkingTree) {
  record({put("a.txt", "a")});
  // Relative targets are resolved against the current directory, so from here "repo" names the
  // root of the repository.
  testing::ScopedCwd cwd(dir_.path());
  // The last target starts in out and reaches the repository only once the dot-dot is resolved;
  // comparing the text as typed would let it through.
  for (const char* target : {"repo", "repo/sub", "out/../repo/x"}) {
    auto r = materialize_view(repo_, "public", target);
    ASSERT_FALSE(r.ok()) << target;
    EXPECT_EQ(tessal_core::errors::error_code(r.error()), ErrorCode::Usage);
    EXPECT_THAT(r.error().message(), HasSubstr("refusing to materialize into the repository"));
  }
  // This name shares its first four characters with repo but is a sibling, so containment has to
  // be judged by whole path components, not by string prefix.
  auto beside = materialize_view(repo_, "public", "repo-copy");
  ASSERT_TRUE(beside.ok()) << error_text(beside.error());
  EXPECT_TRUE(fs::exists(dir_ / "repo-copy/a.txt"));
}

// Both failures must surface before the target directory is created, which is why the absence of
// out() is checked after each.
TEST_F(MaterializeTest, UnknownViewAndMissingKeyCreateNothing) {
  auto r = materialize("nope");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(tessal_core::errors::error_code(r.error()), ErrorCode::NotFound);
  EXPECT_FALSE(fs::exists(out()));

  auto secret = create_realm_with_kind(repo_, "secret", RealmKind::Private);
  ASSERT_TRUE(secret.ok());
  const std::vector<std::string> realms = {"secret"};
  ASSERT_TRUE(create_view(repo_, "private", realms).ok());
  {
    auto lock = repo_.lock_store();
    auto keys = txq::repo::keychain(repo_);
    ASSERT_TRUE(keys.ok());
    // Only the key goes; the realm and the view that selects it remain. The view therefore still
    // resolves, and the failure comes from the content that cannot be opened.
    keys->realms.erase(secret->id);
    ASSERT_TRUE(write_keychain(repo_, testing::take_lock(repo_), *keys).ok());
  }
  // This is another name for the same object, not a reopened repository, so the call has to notice
  // the keychain that was rewritten a moment ago.
  const Repository& fresh = repo_;
  r = materialize_view(fresh, "private", out());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "missing key for realm " + secret->id);
  EXPECT_EQ(tessal_core::errors::error_code(r.error()), ErrorCode::Locked);
  EXPECT_FALSE(fs::exists(out()));
}

// Stored paths come from other clones and bundles: none may plant a hook, overwrite a store file
// or the marker, whatever its case. The view leaves them out with a warning; the rest is written.
TEST_F(MaterializeTest, LeavesReservedStoredPathsOutWithAWarning) {
  // The three paths cover a reserved directory at the top, one below an ordinary directory, and
  // the marker's own file name.
  for (const char* crafted :
       {".GIT/hooks/post-checkout", "sub/.Txq/keychain.json", ".TXQ-VIEW.JSON"}) {
    SCOPED_TRACE(crafted);
    // Each round starts without a target, so the listing below shows what this round alone has
    // written.
    fs::remove_all(out());
    record({put("a.txt", "a"), put(crafted, "#!/bin/sh\nrm -rf ~\n", true)});
    auto r = materialize();
    ASSERT_TRUE(r.ok()) << error_text(r.error());
    EXPECT_EQ(*r, 1u);
    EXPECT_EQ(slurp(out("a.txt")), "a");
    // Comparing the whole top level also proves that no empty sub or .GIT directory was left
    // behind for the path that was skipped.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(out())) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{".txq-view.json", "a.txt"}));
    std::string warnings;
    for (const std::string& w : repo_.take_warnings()) warnings += w;
    EXPECT_THAT(warnings, HasSubstr(std::string("holds the path ") + crafted));
    // Takes the path out of the view again; otherwise the next round would warn about it too.
    record({remove(crafted)});
  }
}

// The file victim stands behind both the symbolic and the hard link, so its unchanged text shows
// that neither was written through.
TEST_F(MaterializeTest, NeverWritesThroughSymbolicLinks) {
  record({put("a.txt", "new a"), put("sub/file", "payload")});
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  write_file(outside / "victim", "keep me");
  fs::create_directories(out());

  // A link at the final component is replaced by a regular file.
  fs::create_symlink(outside / "victim", out("a.txt"));
  // A hard link is replaced, not written through.
  fs::create_hard_link(outside / "victim", out("hard"));
  record({put("hard", "new hard")});
  // A FIFO is replaced too, without waiting for a reader.
  ASSERT_EQ(::mkfifo(out("pipe").c_str(), 0644), 0);
  record({put("pipe", "not a pipe")});
  // A linked parent directory is refused.
  fs::create_symlink(outside, out("sub"));
  // The run fails because of sub/file, yet the checks below expect a.txt, hard and pipe to be in
  // place: a refusal does not undo the files already written.
  auto r = materialize();
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("through the symbolic link"));
  EXPECT_THAT(r.error().message(), HasSubstr("sub"));
  // This is where sub/file would have landed had the linked parent been followed.
  EXPECT_FALSE(fs::exists(outside / "file"));
  EXPECT_EQ(slurp(outside / "victim"), "keep me");
  EXPECT_FALSE(fs::is_symlink(out("a.txt")));
  EXPECT_EQ(slurp(out("a.txt")), "new a");
  EXPECT_EQ(slurp(out("hard")), "new hard");
  EXPECT_TRUE(S_ISREG(mode_of(out("pipe"))));
  EXPECT_EQ(slurp(out("pipe")), "not a pipe");

  // Removes the link itself and not the directory it points to. With the obstacle gone, the same
  // view can be written in full.
  fs::remove(out("sub"));
  ASSERT_TRUE(materialize().ok());
  EXPECT_EQ(slurp(out("sub/file")), "payload");
  EXPECT_EQ(slurp(outside / "victim"), "keep me");
}

TEST_F(MaterializeTest, DeletionNeverFollowsALinkedParent) {
  // Recording a put and then a delete makes sub/gone a path that materializing would clear from
  // the target. Through the link, that name leads to outside/gone.
  record({put("sub/gone", "x")});
  record({remove("sub/gone")});
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  write_file(outside / "gone", "keep me");
  fs::create_directories(out());
  fs::create_symlink(outside, out("sub"));
  // Unlike a write below a linked parent, a deletion there is no error: the run succeeds and
  // leaves the file alone.
  ASSERT_TRUE(materialize().ok());
  EXPECT_EQ(slurp(outside / "gone"), "keep me");
}

TEST_F(MaterializeTest, ContentHashMismatchStopsAtThatFile) {
  record({put("a.txt", "a")});
  Snapshot snapshot;
  auto real = view_snapshot(repo_, "public");
  ASSERT_TRUE(real.ok());
  snapshot = *real;
  // The stored content stays intact and only the expected hash in this copy of the snapshot
  // changes, so the failure must come from comparing the two.
  snapshot["a.txt"].plaintext_blake3 = std::string(64, '0');
  const std::vector<std::string> paths = {"a.txt"};
  int calls = 0;
  Status s = for_each_view_file(
      repo_, snapshot, paths,
      [&](const std::string&, const SnapshotFile&, std::span<const std::uint8_t>) -> Status {
        ++calls;
        return {};
      });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "content hash mismatch for a.txt");
  // The hash is checked before the callback runs, so a caller never receives bytes that failed the
  // comparison.
  EXPECT_EQ(calls, 0);
  // The hash in the entry is still the wrong one, so this message also shows that the record is
  // looked up before any hash is compared.
  snapshot["a.txt"].content_id = "txq-missing";
  s = for_each_view_file(repo_, snapshot, paths,
                         [&](const std::string&, const SnapshotFile&,
                             std::span<const std::uint8_t>) -> Status { return {}; });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "missing content record txq-missing");
}

// A directory of the target flipped between a real directory and a link to the outside while the
// view is materialised again and again: nothing lands outside.
TEST_F(MaterializeTest, ASwappedDirectoryNeverLetsAFileOut) {
  record(eight_files_under("d"));
  testing::race_against_link_swaps(out("d"), dir_ / "outside", 150, [&](int) {
    auto r = materialize();
    // Either outcome of the race is acceptable, but a failed run must have failed for the link and
    // for no other reason.
    if (!r.ok()) {
      EXPECT_THAT(r.error().message(), HasSubstr("through the symbolic link"));
    }
  });
}

class RestoreTest : public Workspace {};

TEST_F(RestoreTest, WholeViewKeepsEditsUnlessForcedAndCleans) {
  record({put("a.txt", "a"), put("b.txt", "b")});
  // The files were recorded without being in the tree: merely missing, so a plain restore
  // writes them.
  fs::remove(file(".txqignore"));
  auto missing = restore_view(repo_, "public", false, false);
  ASSERT_TRUE(missing.ok()) << error_text(missing.error());
  EXPECT_EQ(missing->written, 2u);
  EXPECT_EQ(slurp(file("a.txt")), "a");

  write("a.txt", "edited");
  write("new.txt", "untracked");
  write("ignored.tmp", "ignored");
  write_file(file(".txqignore"), "*.tmp\n");
  fs::create_symlink("a.txt", file("link"));
  // Nothing came in: the edit and the new file stay as they are.
  auto kept = restore_view(repo_, "public", false, false);
  ASSERT_TRUE(kept.ok()) << error_text(kept.error());
  EXPECT_EQ(kept->written, 0u);
  EXPECT_EQ(slurp(file("a.txt")), "edited");

  // Forced, the edit is overwritten and a copy of it kept in the store.
  auto forced = restore_view(repo_, "public", false, true);
  ASSERT_TRUE(forced.ok()) << error_text(forced.error());
  EXPECT_EQ(slurp(file("a.txt")), "a");
  // Only a.txt is listed: b.txt still matched the view, so there was nothing to save.
  EXPECT_THAT(forced->kept, ElementsAre("a.txt"));
  EXPECT_TRUE(path_starts_with(forced->kept_in, repo_.store()));
  EXPECT_EQ(slurp(forced->kept_in / "a.txt"), "edited");
  EXPECT_TRUE(fs::exists(file("new.txt")));

  // Without force, cleaning refuses to remove the untracked file.
  auto refused = restore_view(repo_, "public", true, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(tessal_core::errors::error_code(refused.error()), ErrorCode::Conflict);
  EXPECT_TRUE(fs::exists(file("new.txt")));

  auto cleaned = restore_view(repo_, "public", true, true);
  ASSERT_TRUE(cleaned.ok()) << error_text(cleaned.error());
  // Both files count as written although the forced run before had already brought them in line
  // with the view.
  EXPECT_EQ(cleaned->written, 2u);
  // Files that cleaning removes are listed as kept, just like the overwritten edit, so a forced
  // clean does not lose them.
  EXPECT_THAT(cleaned->kept, ElementsAre(".txqignore", "new.txt"));
  EXPECT_FALSE(fs::exists(file("new.txt")));
  EXPECT_FALSE(fs::exists(file(".txqignore")));  // not in the view, not ignored
  EXPECT_TRUE(fs::exists(file("ignored.tmp")));
  // The link is not in the view either, but cleaning neither removes it nor lists it as kept.
  EXPECT_TRUE(fs::is_symlink(file("link")));
  EXPECT_TRUE(fs::exists(repo_.store() / "keychain.json"));
}

TEST_F(RestoreTest, PathsRefusalsAndRewrite) {
  record({put("a.txt", "a"), put("dir/b.txt", "b", true)});
  fs::create_directories(file("dir"));
  // Paths are typed as if from inside dir: b.txt means dir/b.txt, and ../a.txt means a.txt at the
  // root.
  testing::ScopedCwd cwd(file("dir"));
  struct Case {
    std::vector<fs::path> paths;
    std::string message;
    ErrorCode code;
  };
  // The second case names one file in relative and absolute form, so duplicates must be found
  // after both are resolved to dir/b.txt. Messages use the resolved path, not the typed one.
  const Case cases[] = {
      {{}, "restore --path needs at least one path", ErrorCode::Usage},
      {{"b.txt", file("dir/b.txt")}, "dir/b.txt was passed more than once", ErrorCode::Error},
      {{"../nope.txt"}, "nope.txt is not present in view public", ErrorCode::NotFound},
  };
  for (const Case& c : cases) {
    auto r = restore_paths(repo_, "public", c.paths);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(tessal_core::errors::error_code(r.error()), c.code) << c.message;
  }
  write("a.txt", "edited a");
  write("other.txt", "untouched");
  const std::vector<fs::path> paths = {"b.txt", "../a.txt"};
  // There is no force argument here: naming a path is enough to replace its edit, while other.txt,
  // which is not named, is left alone.
  auto r = restore_paths(repo_, "public", paths);
  ASSERT_TRUE(r.ok()) << error_text(r.error());
  // The result follows the order of the arguments; sorted, a.txt would come first.
  EXPECT_THAT(*r, ElementsAre("dir/b.txt", "a.txt"));
  EXPECT_EQ(slurp(file("a.txt")), "a");
  EXPECT_EQ(slurp(file("dir/b.txt")), "b");
  EXPECT_EQ(mode_of(file("dir/b.txt")) & 0111, 0111u);
  EXPECT_EQ(slurp(file("other.txt")), "untouched");
}

// The same race against restoring the working tree, whole and by path.
TEST_F(RestoreTest, ASwappedDirectoryNeverLetsAFileOut) {
  record(eight_files_under("d"));
  const std::vector<fs::path> one = {file("d/f3")};
  // Either call may fail while the link is in place, so both results are dropped; what matters is
  // where files land.
  testing::race_against_link_swaps(file("d"), dir_ / "outside", 150, [&](int) {
    (void)restore_view(repo_, "public", false, /*force=*/true);
    (void)restore_paths(repo_, "public", one);
  });
}

}  // namespace
}  // namespace txq::repo
