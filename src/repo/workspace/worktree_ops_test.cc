/*
 * Tests the worktree commands against a real store in a temporary workspace, checking the files on
 * disk and the registry text as well as the returned rows. The fixture records two files, and its
 * helpers add a worktree or list them all while reporting a failed call as a test failure. The
 * tests cover a full add, refused adds, removal of dirty and missing trees, pruning, and a
 * registry of another format. Rows are checked by index, which relies on the primary coming first
 * and the others following in the order they were added.
 */
#include "repo/workspace/worktree_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/model/documents.h"
#include "core/model/history_reports.h"
#include "core_aliases.h"
#include "repo/realms/keychain.h"
#include "repo/realms/realms.h"
#include "repo/store/worktrees.h"
#include "repo/workspace/views.h"
#include "testing/workspace_test_util.h"

namespace txq::repo {
namespace {

using testing::error_text;
using ::testing::HasSubstr;
using testing::put;
using testing::slurp;
using ::testing::StartsWith;
using testing::Workspace;

// ASSERT_TRUE returns from this helper alone, so after a failed write the test is marked failed
// but goes on.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(platform::write_atomic(path, text).ok()) << path;
}

// Each test starts with two recorded files, `a.txt` and `dir/b.txt`, so a worktree filled from
// them holds two files.
class WorktreeTest : public Workspace {
 protected:
  void SetUp() override {
    Workspace::SetUp();
    record({put("a.txt", "alpha"), put("dir/b.txt", "beta")});
  }

  // A failed add marks the test failed and returns an empty record, so the caller needs no check
  // of its own.
  WorktreeAdded add(const fs::path& target, std::optional<std::string> view = std::nullopt,
                    bool ephemeral = false) {
    auto added = worktree_add(repo_, target, view, ephemeral);
    EXPECT_TRUE(added.ok()) << error_text(added.error());
    return added.ok() ? *added : WorktreeAdded{};
  }

  // The rows of worktree_list as "id-or-path view state".
  std::vector<WorktreeStatus> list() {
    auto rows = worktree_list(repo_);
    EXPECT_TRUE(rows.ok()) << error_text(rows.error());
    return rows.ok() ? *rows : std::vector<WorktreeStatus>{};
  }

  // Returns void because ASSERT macros need it. The text is matched as a part of the message, so
  // the paths around it need not be spelled out.
  void expect_failure(const Result<WorktreeAdded>& r, ErrorCode code, const std::string& text) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(tessal_core::errors::error_code(r.error()), code) << r.error().message();
    EXPECT_THAT(r.error().message(), HasSubstr(text));
  }
};

TEST_F(WorktreeTest, ListWithoutRegistryShowsThePrimaryAndWritesNothing) {
  // Without the file, the row for the primary has to be made up on reading; the last check shows
  // that listing does not save it.
  fs::remove(repo_.store() / "worktrees.json");
  const std::vector<WorktreeStatus> rows = list();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "primary");
  EXPECT_EQ(rows[0].path, repo_.root().string());
  EXPECT_TRUE(rows[0].primary);
  EXPECT_TRUE(rows[0].present);
  EXPECT_FALSE(fs::exists(repo_.store() / "worktrees.json"));
}

TEST_F(WorktreeTest, AddFillsRegistersAndIsCleanThroughItsPointer) {
  const fs::path target = dir_ / "wt";
  const WorktreeAdded added = add(target, "public");
  EXPECT_EQ(added.files, 2u);
  EXPECT_THAT(added.status.id, StartsWith("wt-"));
  EXPECT_EQ(added.status.view, std::optional<std::string>("public"));
  EXPECT_EQ(added.status.dirty, std::optional<bool>(false));
  EXPECT_EQ(slurp(target / "dir/b.txt"), "beta");
  EXPECT_TRUE(fs::exists(target / ".txq-view.json"));

  auto registry = read_worktree_registry(repo_);
  ASSERT_TRUE(registry.ok());
  ASSERT_EQ(registry->worktrees.size(), 2u);
  EXPECT_TRUE(registry->worktrees[0].primary);
  EXPECT_EQ(registry->worktrees[1].id, added.status.id);

  // Opened through its pointer, the new tree is bound to its view and clean.
  testing::ScopedCwd cwd(target / "dir");
  // Opened with no path from a subdirectory, so the root has to be found above it, through the
  // pointer file.
  auto opened = Repository::open(std::nullopt);
  ASSERT_TRUE(opened.ok()) << error_text(opened.error());
  EXPECT_EQ(opened->root(), target);
  EXPECT_EQ(opened->bound_view(), std::optional<std::string>("public"));
  auto report = repo::status(*opened, std::nullopt, false);
  ASSERT_TRUE(report.ok()) << error_text(report.error());
  EXPECT_TRUE(report->entries.empty());

  // An unbound worktree leaves the view key out of its entry.
  const WorktreeAdded unbound = add(dir_ / "wt2");
  EXPECT_FALSE(unbound.status.view);
  // The raw text is searched, so that a reach stored by name would show up.
  EXPECT_EQ(slurp(repo_.store() / "worktrees.json").find("\"view\": \"reach\""), std::string::npos);
}

TEST_F(WorktreeTest, AddRefusalsLeaveTheDiskAlone) {
  add(dir_ / "linked");
  // A worktree whose directory, and its parent, were deleted by hand still holds its place.
  add(dir_ / "outer/inner");
  // Leaves the entry for `outer/inner` without a directory, so the `outer` case below can only be
  // refused by the registry.
  fs::remove_all(dir_ / "outer");
  fs::create_directories(dir_ / "full");
  // A hidden file alone must make the directory count as not empty.
  write_file(dir_ / "full/.hidden", "x");
  write_file(dir_ / "plain-file", "x");
  struct Case {
    fs::path target;
    std::optional<std::string> view;
    ErrorCode code;
    std::string text;
  };
  // The two cases on `new` have a target that would be accepted, so only their view can cause the
  // refusal.
  const Case cases[] = {
      {repo_.store() / "inside", std::nullopt, ErrorCode::Usage, "is inside the store"},
      {repo_.store(), std::nullopt, ErrorCode::Usage, "is inside the store"},
      {repo_.root(), std::nullopt, ErrorCode::Usage, "is the store's own root"},
      {dir_ / "full", std::nullopt, ErrorCode::Conflict, "is not empty"},
      {dir_ / "plain-file", std::nullopt, ErrorCode::Usage, "exists and is not a directory"},
      {dir_ / "linked/deeper", std::nullopt, ErrorCode::Usage, "worktrees never nest"},
      {dir_ / "outer", std::nullopt, ErrorCode::Usage, "overlaps the worktree registered at"},
      {dir_ / "new", "reach", ErrorCode::Usage, "the reach is already the default"},
      {dir_ / "new", "nope", ErrorCode::NotFound, "unknown view nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.string());
    expect_failure(worktree_add(repo_, c.target, c.view, false), c.code, c.text);
  }
  EXPECT_FALSE(fs::exists(dir_ / "new"));
  EXPECT_FALSE(fs::exists(dir_ / "outer"));
  // The three are the primary, `linked` and the deleted `outer/inner`, so no refused add left an
  // entry behind.
  EXPECT_EQ(list().size(), 3u);
  // Inside the primary working tree is fine: the primary's scans leave it out.
  add(repo_.root() / "nested");
  for (const StatusEntry& entry : status().entries) {
    EXPECT_FALSE(entry.path.starts_with("nested")) << entry.path;
  }
}

TEST_F(WorktreeTest, BoundViewWithAMissingKeyIsLockedAndCreatesNothing) {
  auto secret = create_realm_with_kind(repo_, "secret", RealmKind::Private);
  ASSERT_TRUE(secret.ok()) << error_text(secret.error());
  const std::vector<std::string> realms = {"secret"};
  ASSERT_TRUE(create_view(repo_, "sv", realms).ok());
  {
    auto keys = txq::repo::keychain(repo_);
    ASSERT_TRUE(keys.ok());
    // The key is taken away after the view was made, so the view itself still loads and only the
    // key check can fail.
    keys->realms.erase(secret->id);
    // The lock is a temporary that ends with this statement, before worktree_add takes the store
    // lock itself.
    ASSERT_TRUE(write_keychain(repo_, testing::take_lock(repo_), *keys).ok());
  }
  auto r = worktree_add(repo_, dir_ / "locked", "sv", false);
  expect_failure(r, ErrorCode::Locked, "missing key for realm " + secret->id);
  EXPECT_FALSE(fs::exists(dir_ / "locked"));
  EXPECT_EQ(list().size(), 1u);
}

TEST_F(WorktreeTest, RemoveRefusesDirtyTreesAndJudgesSameTickEditsDirty) {
  const fs::path target = dir_ / "wt";
  add(target);
  // An edit within the clock tick of the stat cache: same length, same modification time.
  const struct timespec when = testing::mtime_of(target / "a.txt");
  write_file(target / "a.txt", "ALPHA");
  testing::set_mtime(target / "a.txt", when);
  auto r = worktree_remove(repo_, target, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(tessal_core::errors::error_code(r.error()), ErrorCode::Conflict);
  EXPECT_EQ(r.error().message(), "worktree " + target.string() +
                                     " has unrecorded changes (1 path(s)); record them or pass "
                                     "--force");
  EXPECT_TRUE(fs::exists(target / "a.txt"));

  // Forced removal deletes the tree but never what a link inside it points at.
  const fs::path outside = dir_ / "outside";
  write_file(outside / "keep", "keep");
  fs::create_directory_symlink(outside, target / "link");
  auto removed = worktree_remove(repo_, target, true);
  ASSERT_TRUE(removed.ok()) << error_text(removed.error());
  EXPECT_FALSE(removed->present);
  // Tests that the optional is empty, not that it holds false: a removed tree has no known state.
  EXPECT_FALSE(removed->dirty);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(slurp(outside / "keep"), "keep");
  EXPECT_EQ(list().size(), 1u);
}

TEST_F(WorktreeTest, RemoveByPathOnly) {
  const fs::path target = dir_ / "wt";
  add(target);
  // `force` is set to show that it does not lift the refusal for the primary.
  auto primary = worktree_remove(repo_, repo_.root(), true);
  ASSERT_FALSE(primary.ok());
  EXPECT_EQ(primary.error().message(),
            "the primary working tree is worktree #0 and cannot be removed");
  auto unknown = worktree_remove(repo_, dir_ / "elsewhere", true);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(tessal_core::errors::error_code(unknown.error()), ErrorCode::NotFound);
  EXPECT_EQ(unknown.error().message(),
            (dir_ / "elsewhere").string() + " is not a registered worktree");
  // A tree deleted by hand is dropped without force.
  fs::remove_all(target);
  // No `force` is needed, because with no directory there is nothing to scan for changes.
  auto gone = worktree_remove(repo_, target, false);
  ASSERT_TRUE(gone.ok()) << error_text(gone.error());
  EXPECT_EQ(list().size(), 1u);
}

TEST_F(WorktreeTest, PruneDropsGoneAndCleanEphemeralTrees) {
  // One tree for each outcome: gone is dropped, clean ephemeral is deleted, dirty ephemeral stays,
  // and a clean ordinary one stays.
  add(dir_ / "gone");
  add(dir_ / "clean-ephemeral", std::nullopt, true);
  add(dir_ / "dirty-ephemeral", std::nullopt, true);
  add(dir_ / "kept");
  fs::remove_all(dir_ / "gone");
  write_file(dir_ / "dirty-ephemeral/new.txt", "new");
  auto pruned = worktree_prune(repo_);
  ASSERT_TRUE(pruned.ok()) << error_text(pruned.error());
  ASSERT_EQ(pruned->size(), 2u);
  EXPECT_EQ((*pruned)[0].path, (dir_ / "gone").string());
  EXPECT_EQ((*pruned)[1].path, (dir_ / "clean-ephemeral").string());
  for (const WorktreeStatus& row : *pruned) {
    EXPECT_FALSE(row.present);
    EXPECT_FALSE(row.dirty);
  }
  EXPECT_FALSE(fs::exists(dir_ / "clean-ephemeral"));
  EXPECT_TRUE(fs::exists(dir_ / "dirty-ephemeral/new.txt"));
  const std::vector<WorktreeStatus> rows = list();
  ASSERT_EQ(rows.size(), 3u);
  // Row 0 is the primary, so rows 1 and 2 are `dirty-ephemeral` and `kept`.
  EXPECT_EQ(rows[1].dirty, std::optional<bool>(true));
  EXPECT_EQ(rows[2].dirty, std::optional<bool>(false));
  // A second run finds nothing more to drop, since the dirty tree still differs and the ordinary
  // one is not ephemeral.
  auto again = worktree_prune(repo_);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
}

TEST_F(WorktreeTest, ListShowsUnknownWhenStatusFailsAndRegistryFormatGates) {
  const std::vector<std::string> realms = {"public"};
  ASSERT_TRUE(create_view(repo_, "short-lived", realms).ok());
  add(dir_ / "wt", "short-lived");
  // With the view's file gone, status fails while the directory is still there, so the row is
  // present with an empty `dirty`.
  fs::remove(view_path(repo_, "short-lived"));
  std::vector<WorktreeStatus> rows = list();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[1].present);
  EXPECT_FALSE(rows[1].dirty);

  std::string text = slurp(repo_.store() / "worktrees.json");
  // 11 is the length of the text `"format": 1`, quotes and space included, so the number is
  // swapped and the rest is left as it was.
  text.replace(text.find("\"format\": 1"), 11, "\"format\": 2");
  write_file(repo_.store() / "worktrees.json", text);
  auto listed = worktree_list(repo_);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(tessal_core::errors::error_code(listed.error()), ErrorCode::Unsupported);
  // Prune must stop at the reading step, or it would write back a registry whose format it does
  // not know.
  auto pruned = worktree_prune(repo_);
  ASSERT_FALSE(pruned.ok());
  EXPECT_EQ(tessal_core::errors::error_code(pruned.error()), ErrorCode::Unsupported);
}

}  // namespace
}  // namespace txq::repo
