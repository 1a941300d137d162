// Views written out as trees: materialising a view into a directory, restoring the working tree,
// linked worktrees over one store, promotion of a private file under review, and the warning for
// paths that differ only by case.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e.h"

namespace txq::e2e {
namespace {

// Runs the txq command against a small repository and compares its output, exit status and the
// files it leaves on disk. The fixture fills "repo" inside a temporary directory with two public
// files and one file in the private realm "team", so that a view over both realms holds three
// files and the public view two. Tests write trees to siblings of the repository, such as "../out"
// and "../wt", which go away with the same temporary directory. Exact output is compared in many
// places, so a change of wording in the command breaks these tests.
constexpr auto npos = std::string::npos;

// Every entry below root (files and links, not directories) with its permission bits.
std::map<std::string, unsigned> tree_of(const fs::path& root) {
  std::map<std::string, unsigned> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // is_directory() follows links, so the second check is what keeps a link to a directory in the
    // result.
    if (it->is_directory() && !it->is_symlink()) continue;
    struct stat st;
    ::lstat(it->path().c_str(), &st);
    // lstat reads the entry itself, so a link reports its own mode and not its target's. Keys are
    // relative to root with forward slashes, which lets them be compared with literals.
    out[it->path().lexically_relative(root).generic_string()] = st.st_mode & 0777;
  }
  return out;
}

class ViewsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(txq(dir_.path(), {"init", "repo"}).status, 0);
    ok({"realm", "create", "team", "--private"});
    write_file(root() / "a.txt", "alpha\n");
    write_file(root() / "bin/run.sh", "#!/bin/sh\necho hi\n");
    ::chmod((root() / "bin/run.sh").c_str(), 0755);
    write_file(root() / "secret/plan.txt", "the plan\n");
    Result r = ok({"record", "-m", "public files", "a.txt", "bin/run.sh"});
    // Skips the fixed words and takes 68 characters as the change id, the same length
    // PromoteNeedsAnApprovedReview cuts for a proposal id from its "txq-" on. Another wording of
    // the reply would shift the cut.
    public_change_ = r.out.substr(std::string("recorded change ").size(), 68);
    ok({"record", "-m", "team files", "--realm", "team", "secret/plan.txt"});
  }

  fs::path root() const { return dir_ / "repo"; }

  Result in(const fs::path& cwd, const std::vector<std::string>& args) { return txq(cwd, args); }

  // Runs a command that must succeed, in the repository unless cwd is given. It returns a value,
  // so it has to use EXPECT, as ASSERT works in void functions alone; a failed command is reported
  // and the test goes on.
  Result ok(const std::vector<std::string>& args, const fs::path& cwd = {}) {
    Result r = txq(cwd.empty() ? root() : cwd, args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }

  TempDir dir_;
  std::string public_change_;
};

TEST_F(ViewsE2e, MaterializeGivesExactlyTheRecordedFilesModesAndMarker) {
  // The realms are named team first, and the list below must show them in that order.
  Result r = ok({"view", "create", "both", "--realm", "team", "--realm", "public"});
  EXPECT_EQ(r.out, "created view both with 2 realm(s)\n");
  r = ok({"view", "list"});
  EXPECT_NE(r.out.find("both\tteam,public\n"), npos) << r.out;

  // The path is relative to the repository, so the tree lands beside it. The count of 3 leaves out
  // the marker file, although the tree then has four entries.
  r = ok({"view", "materialize", "both", "../out"});
  EXPECT_EQ(r.out, "materialized both into ../out (3 file(s) written)\n");
  const std::map<std::string, unsigned> tree = tree_of(dir_ / "out");
  // 0666 & ~0022 is 0644, the mode of a new file under a umask of 022; adding 0111 gives 0755 for
  // the script. Under another umask the expected modes may not match.
  const unsigned file = 0666 & ~0022u;
  const std::map<std::string, unsigned> want = {{".txq-view.json", file},
                                                {"a.txt", file},
                                                {"bin/run.sh", file | 0111},
                                                {"secret/plan.txt", file}};
  // Comparing whole maps also catches an extra file, not just a missing one or a wrong mode.
  EXPECT_EQ(tree, want);
  EXPECT_EQ(read_file(dir_ / "out/secret/plan.txt"), "the plan\n");
  const std::string marker = read_file(dir_ / "out/.txq-view.json");
  EXPECT_NE(marker.find("\"view\": \"both\""), npos) << marker;
  EXPECT_NE(marker.find("\"materialized_at\": "), npos) << marker;

  // The public view alone holds no team file; into the repository itself is refused.
  ok({"view", "materialize", "public", "../pub"});
  EXPECT_FALSE(fs::exists(dir_ / "pub/secret"));
  // "sub" lies inside the repository, unlike the "../" targets above, so it ends as a usage error
  // with status 2.
  r = in(root(), {"view", "materialize", "public", "sub"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("use `txq restore` to update the working tree"), npos) << r.err;
}

TEST_F(ViewsE2e, RestoreKeepsEditsForcesCleansAndRestoresOnePath) {
  ok({"view", "create", "both", "--realm", "team", "--realm", "public"});
  write_file(root() / "a.txt", "edited\n");
  write_file(root() / "scratch.txt", "untracked\n");
  write_file(root() / "build.tmp", "ignored\n");

  // Nothing came in, so nothing is written: the edit stays.
  Result r = ok({"restore", "both"});
  EXPECT_EQ(r.out, "restored\tboth\t0 file(s) written\n");
  EXPECT_EQ(read_file(root() / "a.txt"), "edited\n");

  // With --force all three files of the view are written, but a.txt alone had an edit, so one copy
  // is kept. The check stops at "copies are in " because a location that is not fixed follows.
  r = ok({"restore", "both", "--force"});
  EXPECT_TRUE(
      r.out.starts_with("restored\tboth\t3 file(s) written\nkept\ta.txt\n"
                        "kept\t1 overwritten edit(s); copies are in "))
      << r.out;
  EXPECT_EQ(read_file(root() / "a.txt"), "alpha\n");
  EXPECT_TRUE(fs::exists(root() / "scratch.txt"));

  // --force by itself left the untracked scratch.txt; --clean is what removes it, and it still
  // spares ignored files and the store.
  ok({"restore", "both", "--force", "--clean"});
  EXPECT_FALSE(fs::exists(root() / "scratch.txt"));
  EXPECT_TRUE(fs::exists(root() / "build.tmp"));  // ignored by the default rules
  EXPECT_TRUE(fs::exists(root() / ".txq/keychain.json"));

  // One path, from a subdirectory, with the other edits left alone.
  write_file(root() / "secret/plan.txt", "changed plan\n");
  write_file(root() / "a.txt", "edited again\n");
  // --path is taken relative to the current directory: plan.txt given in secret/ is reported as
  // secret/plan.txt.
  r = ok({"restore", "both", "--path", "plan.txt"}, root() / "secret");
  EXPECT_EQ(r.out, "restored\tsecret/plan.txt\nrestored\t1 path(s) from both\n");
  EXPECT_EQ(read_file(root() / "secret/plan.txt"), "the plan\n");
  EXPECT_EQ(read_file(root() / "a.txt"), "edited again\n");
  r = ok({"--json", "restore", "public", "--path", "a.txt"});
  EXPECT_EQ(r.out, "{\n  \"view\": \"public\",\n  \"restored\": [\n    \"a.txt\"\n  ]\n}\n");

  r = in(root(), {"restore", "both", "--path", "a.txt", "--force", "--clean"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "error[usage]: --clean cannot be combined with --path\n");
  // The plan was recorded in the team realm, so the public view does not have it, although the
  // file exists in the working tree.
  r = in(root(), {"restore", "public", "--path", "secret/plan.txt"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "error[not_found]: secret/plan.txt is not present in view public\n");
}

TEST_F(ViewsE2e, LinkedWorktreeLifecycle) {
  ok({"view", "create", "both", "--realm", "team", "--realm", "public"});
  const fs::path wt = dir_ / "wt";
  Result r = ok({"worktree", "add", "../wt", "--view", "both"});
  // canonical() needs an existing path, so it is called after the add has made the directory.
  EXPECT_EQ(r.out, "added worktree " + fs::canonical(wt).string() +
                       " observing both (3 file(s) written)\n");
  EXPECT_EQ(read_file(wt / "secret/plan.txt"), "the plan\n");
  r = ok({"status"}, wt);
  EXPECT_EQ(r.out, "clean  both\n");

  // A change recorded in the worktree is the store's: the primary's log shows it.
  write_file(wt / "secret/plan.txt", "plan B\n");
  ok({"record", "-m", "from the worktree", "secret/plan.txt"}, wt);
  r = ok({"log"});
  EXPECT_NE(r.out.find("from the worktree"), npos) << r.out;
  EXPECT_EQ(ok({"status"}, wt).out, "clean  both\n");

  r = ok({"worktree", "list"});
  // Taken while the worktree still exists, since the messages about its removal below need the
  // path after it is gone.
  const std::string wt_path = fs::canonical(wt).string();
  // The primary tree holds an unrecorded ignore file and now an outdated plan: dirty.
  EXPECT_EQ(r.out, root().string() + "\treach\tdirty\t[primary]\n" + wt_path + "\tboth\tclean\n");
  r = ok({"--json", "worktree", "list"});
  EXPECT_NE(r.out.find("\"dirty\": false"), npos) << r.out;

  write_file(wt / "a.txt", "dirty\n");
  // One edited file is enough to refuse the removal with status 4; the same command with --force
  // then discards it.
  r = in(root(), {"worktree", "remove", "../wt"});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(r.err, "error[conflict]: worktree " + wt_path +
                       " has unrecorded changes (1 path(s)); record them or pass --force\n");
  r = ok({"worktree", "remove", "../wt", "--force"});
  EXPECT_EQ(r.out, "removed worktree " + wt_path + "\n");
  EXPECT_FALSE(fs::exists(wt));

  // Prune drops a worktree deleted by hand.
  ok({"worktree", "add", "../gone"});
  fs::remove_all(dir_ / "gone");
  // The deleted worktree stays listed as missing until prune drops it, so a second prune finds
  // nothing.
  r = ok({"worktree", "list"});
  EXPECT_NE(r.out.find((dir_ / "gone").string() + "\treach\tmissing\n"), npos) << r.out;
  r = ok({"worktree", "prune"});
  EXPECT_EQ(r.out, "pruned worktree " + (dir_ / "gone").string() + "\n");
  EXPECT_EQ(ok({"worktree", "prune"}).out, "nothing to prune\n");
  EXPECT_EQ(ok({"--json", "worktree", "prune"}).out, "{\n  \"worktrees\": []\n}\n");
}

TEST_F(ViewsE2e, PromoteNeedsAnApprovedReview) {
  ok({"view", "create", "team-view", "--realm", "team"});
  Result r;
  // The proposal names the public change from SetUp, while the file promoted later comes from the
  // team realm.
  r = ok({"review", "propose", "--realm", "public", "--title", "publish the plan", "--change",
          public_change_});
  const std::string proposal = r.out.substr(r.out.find("txq-"), 68);

  r = in(root(), {"promote", "secret/plan.txt", "--from-view", "team-view", "-m", "publish",
                  "--review", proposal});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error[error]: review " + proposal + " must be approved before promotion\n");

  // Approval is the one step between the refused promote and the same command succeeding.
  ok({"review", "approve", "--subject", proposal});
  r = ok({"promote", "secret/plan.txt", "--from-view", "team-view", "-m", "publish", "--review",
          proposal});
  EXPECT_EQ(r.out.rfind("promoted 1 path(s) from team-view into public as txq-", 0), 0u) << r.out;
  r = ok({"cat", "secret/plan.txt"});
  EXPECT_EQ(r.out, "the plan\n");
  r = ok({"review", "threads"});
  EXPECT_NE(r.out.find("\tpromoted\t"), npos) << r.out;

  r = in(root(), {"promote", "--from-view", "team-view", "-m", "x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "error[usage]: promote needs at least one path\n");
}

TEST_F(ViewsE2e, CaseCollisionWarningOnMaterializeAndRestore) {
  // Needs a case-sensitive filesystem; elsewhere the second write would replace the first file.
  write_file(root() / "README", "upper\n");
  write_file(root() / "readme", "lower\n");
  // --force is needed because recording names that differ only by case is refused otherwise.
  ok({"record", "-m", "two readmes", "--force", "README", "readme"});
  Result r = ok({"view", "materialize", "public", "../out"});
  EXPECT_EQ(r.err,
            "warning: paths README, readme differ only by case; on a case-insensitive "
            "filesystem the last one written wins\n");
  // The warning names both paths even though just one of them is restored.
  r = ok({"restore", "public", "--path", "README"});
  EXPECT_NE(r.err.find("warning: paths README, readme differ only by case"), npos) << r.err;
  // Adding a worktree without a view does not warn.
  r = ok({"worktree", "add", "../wt"});
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace txq::e2e
