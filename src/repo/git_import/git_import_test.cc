/*
 * Runs the importer against real git repositories: shell scripts build a history in a scratch
 * directory, a store is set up in that same directory, and the report and the revealed changes are
 * compared with what git itself prints. The fixture supplies fixed identities and a stepping
 * clock, which is why times and messages can be asserted as literals. The ignore-file test needs
 * no store: it calls the writer directly on small repositories and checks the loaded rules against
 * git's own verdict for a list of paths.
 */
#include "repo/git_import/git_import.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/model/change.h"
#include "core/model/documents.h"
#include "core/model/history_reports.h"
#include "core_aliases.h"
#include "platform/testing/test_util.h"
#include "repo/history/history_log.h"
#include "repo/realms/realms.h"
#include "repo/store/ignore.h"
#include "testing/repo_test_util.h"

namespace txq::repo {
namespace {

using tessal_core::model::ChangeOrigin;
using tessal_core::model::ChangePlaintext;
using tessal_core::model::DeleteFile;
using tessal_core::model::GitImportReport;
using tessal_core::model::PutFile;
using tessal_core::model::RealmManifest;
using tessal_core::model::RevealedChange;
using testing::ScopedEnv;

// Creates missing parent directories first, so a nested path such as `docs/.gitignore` can be
// written in one call. Binary mode keeps bytes like 0xff and the line feeds exactly as given.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// One scratch directory serves as both the git working tree and the root of the store, because the
// importer looks for the git history at the repository's root.
class GitImportTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps googletest from running the test body, so a machine without git
  // shows a failed test and not a silently skipped one.
  void SetUp() override {
    if (!testing::have_program("git")) GTEST_FAIL() << "git is not installed";
  }

  // Runs a shell script in the working tree with fixed identities; `commit MSG` commits
  // everything with the next of a series of fixed times.
  void sh(const std::string& script) {
    // The clock lives in the file `.t`, so it carries on from one script to the next. Starting at
    // 1700000000, the first commit is authored at 1700000100 and committed at 1700000107; the gap
    // of 7 seconds lets a test tell the two times apart. `set -e` makes the first failing command
    // fail the whole script.
    const std::string prelude =
        "set -e; cd '" + dir_.path().string() +
        "'; export GIT_AUTHOR_NAME=Ada GIT_AUTHOR_EMAIL=ada@example.invalid "
        "GIT_COMMITTER_NAME=Carl GIT_COMMITTER_EMAIL=carl@example.invalid; "
        "t=$(cat .t 2>/dev/null || echo 1700000000); "
        "commit() { t=$((t+100)); echo $t > .t; GIT_AUTHOR_DATE=\"@$t +0000\" "
        "GIT_COMMITTER_DATE=\"@$((t+7)) +0000\" git commit -q --allow-empty \"$@\"; }; "
        "merge() { t=$((t+100)); echo $t > .t; GIT_AUTHOR_DATE=\"@$t +0000\" "
        "GIT_COMMITTER_DATE=\"@$((t+7)) +0000\" git merge -q --no-ff --no-edit \"$@\"; }; ";
    // The scripts use the `$'...'` quoting of bash, so plain `sh` would not do.
    platform::Output out = testing::run_captured({"bash", "-c", prelude + script});
    // The fatal assertion returns from this helper only; the calling test records the failure and
    // goes on with its next line.
    ASSERT_TRUE(out.status.success()) << out.err;
  }
  // Drops the line feeds at the end of git's output so that hashes compare directly; a caller
  // comparing file contents has to put the last one back.
  std::string git_out(const std::string& args) {
    platform::Output out =
        testing::run_captured({"bash", "-c", "cd '" + dir_.path().string() + "' && git " + args});
    EXPECT_TRUE(out.status.success()) << out.err;
    while (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
    return out.out;
  }

  // The clock file is excluded through `.git/info/exclude` and not through a `.gitignore`, because
  // `git add .` must not pick it up and a `.gitignore` would itself change what the import writes.
  void init_git() { sh("git init -q -b main . && echo .t > .git/info/exclude"); }

  // The store's changes, opened, in log order.
  std::vector<RevealedChange> changes(const Repository& repo) {
    // A failure is recorded and answered with an empty list, so the size assertion that follows in
    // the callers ends the test before anything is indexed.
    Result<std::vector<RevealedChange>> all = reveal_changes(repo);
    EXPECT_TRUE(all.ok()) << testing::error_text(all.error());
    return all.ok() ? *all : std::vector<RevealedChange>{};
  }

  // Shuts out the configuration of the user and of the machine, since settings for signing, hooks
  // or renames could change the histories the scripts build.
  ScopedEnv global_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  ScopedEnv system_{"GIT_CONFIG_NOSYSTEM", "1"};
  testing::ScratchDir dir_;
};

TEST_F(GitImportTest, StoreWithChangesIsRefusedBeforeGitRuns) {
  Repository repo = testing::init_store(dir_.path());
  {
    // The inner block ends the lock's scope before the import starts, because import_git_history
    // takes the store lock itself.
    StoreLock lock = testing::take_lock(repo);
    RealmManifest realm = resolve_realm(repo, "public").value();
    std::vector<PendingOp> ops = {
        PendingFile{"a.txt", {'x'}, std::nullopt, std::nullopt, false, nullptr, std::nullopt}};
    ASSERT_TRUE(record_pending_ops(repo, lock, ops, realm, "one").ok());
  }
  // A `git` first on the search path that leaves a mark when it runs.
  testing::ScratchDir bin;
  const fs::path mark = bin / "ran";
  write_text(bin / "git", "#!/bin/sh\ntouch '" + mark.string() + "'\nexit 1\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  // The stub's directory goes in front of the old search path and does not replace it, as the stub
  // itself needs `touch` to leave its mark.
  ScopedEnv path("PATH", bin.path().string() + ":" + std::string(::getenv("PATH")));

  Result<GitImportReport> report = import_git_history(repo, GitImportMode::FullDag);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().message(), "git import needs a fresh store with no recorded changes");
  EXPECT_EQ(error_code(report.error()), ErrorCode::Conflict);
  EXPECT_FALSE(fs::exists(mark));
}

TEST_F(GitImportTest, LinearHistoryBecomesAChainOfChanges) {
  init_git();
  sh("echo one > f; git add f; commit -m 'first'; echo two > f; commit -am "
     "$'second\\n\\nbody\\n\\n';"
     " git mv f g; commit -m third");
  Repository repo = testing::init_store(dir_.path());
  // The store is created after the commits, and the import then finds it empty, which it requires.
  Result<GitImportReport> report = import_git_history(repo, GitImportMode::FullDag);
  ASSERT_TRUE(report.ok()) << testing::error_text(report.error());
  EXPECT_EQ(report->mode, "full-dag");
  EXPECT_EQ(report->commits_imported, 3u);
  EXPECT_EQ(report->head_commit, git_out("rev-parse HEAD"));
  EXPECT_FALSE(report->txqignore_from_gitignore);
  EXPECT_TRUE(report->warnings.empty());

  const std::vector<RevealedChange> all = changes(repo);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(report->head_change_id, all[2].envelope.id);
  // The second message was given two line feeds at its end. They are gone from the change, while
  // the empty line between subject and body stays.
  const std::vector<std::string> messages = {"first", "second\n\nbody", "third"};
  for (std::size_t i = 0; i < all.size(); ++i) {
    const ChangePlaintext& change = all[i].plaintext;
    // The log runs oldest first and `HEAD~n` counts backwards: index 0 is `HEAD~2`, index 2 is
    // `HEAD~0`.
    const std::string commit = git_out("rev-parse HEAD~" + std::to_string(2 - i));
    EXPECT_EQ(change.message, messages[i]);
    // A change is dated by the committer time, not the author time: 1700000107 for the first and
    // 1700000307 for the third.
    EXPECT_EQ(change.recorded_at, 1700000107 + 100 * static_cast<std::int64_t>(i));
    // The parent list is optional, so this comparison also demands that the root change holds a
    // list, though an empty one; an absent list would not compare equal.
    EXPECT_EQ(change.parents, i == 0 ? std::vector<std::string>{}
                                     : std::vector<std::string>{all[i - 1].envelope.id});
    ASSERT_TRUE(change.origin.has_value());
    EXPECT_EQ(*change.origin, (ChangeOrigin{"git", commit, "Ada", "ada@example.invalid",
                                            1700000100 + 100 * static_cast<std::int64_t>(i),
                                            1700000107 + 100 * static_cast<std::int64_t>(i)}));
    EXPECT_EQ(all[i].realm_name, "public");
  }
  // The second version is offered with the first as its base; the rename keeps the content.
  ASSERT_EQ(all[2].plaintext.ops.size(), 2u);
  // The rename arrives as two operations, the removal of the old path and then a put that names it
  // as its source.
  EXPECT_EQ(std::get<DeleteFile>(all[2].plaintext.ops[0]).path, "f");
  const PutFile& moved = std::get<PutFile>(all[2].plaintext.ops[1]);
  EXPECT_EQ(moved.path, "g");
  EXPECT_EQ(moved.renamed_from, "f");
  // Equal content ids show that the rename points at the content the second commit brought in.
  EXPECT_EQ(moved.content_id, std::get<PutFile>(all[1].plaintext.ops[0]).content_id);
}

TEST_F(GitImportTest, MergesInEachMode) {
  init_git();
  // The first merge takes side's `both` and `s` and main's `m`, so its tree differs from each
  // parent; the second joins a branch that started at the first merge.
  sh("echo base > both; echo m0 > m; git add .; commit -m base;"
     " git checkout -q -b side; echo side > both; echo s > s; git add .; commit -m side;"
     " git checkout -q main; echo main > both; echo m1 > m; commit -am main;"
     " git merge -q --no-commit --no-ff -s ours side; git checkout -q side -- both s;"
     " commit -m merge; echo tail > m; commit -am tail;"
     " git checkout -q -b side2 HEAD~1; echo x > x; git add x; commit -m x; git checkout -q main;"
     " git merge -q --no-commit --no-ff side2 || true; echo merged > both; git add both;"
     " commit -m 'merge two'; git branch -q -D side side2");
  const std::string head = git_out("rev-parse HEAD");
  // Seven commits in all: base, side, main, merge, tail, x and merge two. The first-parent chain
  // leaves out side and x, which makes five. Taking the numbers from git keeps them right when the
  // script changes.
  const std::uint64_t total = std::stoull(git_out("rev-list --count HEAD"));
  const std::uint64_t chain = std::stoull(git_out("rev-list --count --first-parent HEAD"));

  // `changes` is what the store must hold and `imported` what the report must claim. They part
  // only in summary mode, where a single change stands for all seven commits.
  struct Case {
    GitImportMode mode;
    std::string text;
    std::size_t changes;
    std::uint64_t imported;
  };
  for (const Case& c : {Case{GitImportMode::FullDag, "full-dag", total, total},
                        Case{GitImportMode::FirstParent, "first-parent", chain, chain},
                        Case{GitImportMode::Summary, "summary", 1, total}}) {
    SCOPED_TRACE(c.text);
    // Each mode needs a store without changes, so the store and the ignore file of the round
    // before are removed while the git history is reused.
    fs::remove_all(dir_ / ".txq");
    fs::remove(dir_ / ".txqignore");
    Repository repo = testing::init_store(dir_.path());
    Result<GitImportReport> report = import_git_history(repo, c.mode);
    ASSERT_TRUE(report.ok()) << testing::error_text(report.error());
    EXPECT_EQ(report->mode, c.text);
    EXPECT_EQ(report->commits_imported, c.imported);
    const std::vector<RevealedChange> all = changes(repo);
    ASSERT_EQ(all.size(), c.changes);
    const RevealedChange& last = all.back();
    EXPECT_EQ(last.plaintext.origin->commit, head);
    // HEAD is a merge: both parents survive in the full graph, only the first along the chain, and
    // none in the summary, whose list must still be present.
    const std::size_t want_parents =
        c.mode == GitImportMode::FullDag ? 2 : (c.mode == GitImportMode::FirstParent ? 1 : 0);
    ASSERT_TRUE(last.plaintext.parents.has_value());
    EXPECT_EQ(last.plaintext.parents->size(), want_parents);
    if (c.mode == GitImportMode::Summary) {
      // The count covers every commit reachable from HEAD, and the hash is cut to 12 characters.
      EXPECT_EQ(last.plaintext.message, "Imported from git (summary of " + std::to_string(total) +
                                            " commit(s) at " + head.substr(0, 12) + ")");
    }
    // Whatever the mode, the head change holds exactly git's files.
    for (const std::string path : {"both", "m", "s", "x"}) {
      Result<FileAtChange> file = file_bytes_at_change(repo, last.envelope.id, dir_ / path);
      ASSERT_TRUE(file.ok()) << testing::error_text(file.error());
      ASSERT_TRUE(file->bytes.has_value()) << path;
      // These files all end in one line feed, which git_out has stripped, so it is added again
      // before comparing.
      EXPECT_EQ(std::string(file->bytes->begin(), file->bytes->end()),
                git_out("show HEAD:" + std::string(path)) + "\n");
    }
  }
}

TEST_F(GitImportTest, ReservedRenameAndLatin1Metadata) {
  init_git();
  // f moves under .txq/ (only a hand-made tree can hold that), then seven commits whose author
  // and message are Latin-1 bytes, written without an encoding header.
  sh("echo a > f; git add f; commit -m one;"
     " sub=$(printf '100644 blob %s\\tf\\n' $(git rev-parse HEAD:f) | git mktree);"
     " tree=$(printf '040000 tree %s\\t.txq\\n' $sub | git mktree);"
     " git update-ref refs/heads/main $(git commit-tree $tree -p HEAD -m moved);"
     " for i in 1 2 3 4 5 6 7; do"
     "   printf 'tree %s\\nparent %s\\nauthor Jos\\351 <j@example.invalid> %s +0000\\n"
     "committer C <c@example.invalid> %s +0000\\n\\nfa\\347ade %s\\n' $tree"
     "     $(git rev-parse HEAD) $((1700009000 + i)) $((1700009000 + i)) $i > .git/c;"
     "   git update-ref refs/heads/main $(git hash-object -t commit -w .git/c);"
     " done");
  // `HEAD` is the seventh Latin-1 commit and `HEAD~6` the first. The warning gives only five
  // examples, oldest first, hence `HEAD~6` down to `HEAD~2`.
  std::vector<std::string> latin1;
  for (int i = 6; i >= 2; --i)
    latin1.push_back(git_out("rev-parse HEAD~" + std::to_string(i)).substr(0, 12));
  // One step before the first Latin-1 commit stands the commit that moved the file under `.txq/`.
  const std::string moved = git_out("rev-parse HEAD~7").substr(0, 12);

  Repository repo = testing::init_store(dir_.path());
  Result<GitImportReport> report = import_git_history(repo, GitImportMode::FullDag);
  ASSERT_TRUE(report.ok()) << testing::error_text(report.error());
  // The order counts: the summary of transcoded metadata comes ahead of the warning about a single
  // path.
  const std::vector<std::string> want = {
      "7 commit(s) carry author or message metadata that is not valid UTF-8; imported "
      "transcoded as Latin-1 (reversible — the original bytes remain in git under each commit "
      "id in the change's origin block), e.g. " +
          latin1[0] + ", " + latin1[1] + ", " + latin1[2] + ", " + latin1[3] + ", " + latin1[4],
      ".txq/f at commit " + moved + " is reserved by Tessal; not imported"};
  EXPECT_EQ(report->warnings, want);

  const std::vector<RevealedChange> all = changes(repo);
  // Nine commits: one, moved and the seven written by hand.
  ASSERT_EQ(all.size(), 9u);
  // The old path still leaves; nothing arrives.
  ASSERT_EQ(all[1].plaintext.ops.size(), 1u);
  EXPECT_EQ(std::get<DeleteFile>(all[1].plaintext.ops[0]).path, "f");
  // The author byte 0xE9 becomes U+00E9, which is C3 A9 in UTF-8; the message byte 0xE7 likewise
  // becomes C3 A7.
  EXPECT_EQ(all[2].plaintext.origin->author_name, "Jos\xc3\xa9");
  // The literal is split because a hex escape takes in every hex digit after it, and `ade` would
  // be read as part of the escape.
  EXPECT_EQ(all[2].plaintext.message,
            "fa\xc3\xa7"
            "ade 1");
  // All seven reuse the tree of their parent, so they carry metadata and no file operations.
  EXPECT_TRUE(all[2].plaintext.ops.empty());
}

TEST_F(GitImportTest, IgnoreFileFromGitignore) {
  const std::string header =
      "# Tessal ignore rules. Use `txq record --force` to record an ignored file.\n.txq/\n"
      ".txq-view.json\n.git/\n\n# Imported from .gitignore by `txq init --from-git`.\n";
  const std::string negation =
      ".gitignore contains `!` negation rules; .txqignore does not support negation, so they "
      "are carried over as comments";
  const std::string skipped = "# not carried over (.txqignore has no negation): ";
  const std::string no_form =
      " .gitignore rule(s) have no form in .txqignore and were not "
      "carried over: ";
  // `written` is the expected result of the call and also says whether `.txqignore` changes at
  // all.
  struct Case {
    std::string name;
    std::optional<std::string> gitignore;                     // none: no file
    std::vector<std::pair<std::string, std::string>> nested;  // tracked nested files
    bool track_root;
    bool written;
    std::vector<std::string> warnings;
    std::optional<std::string> carried = std::nullopt;  // none: the .gitignore as it stands
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, {}, false, false, {}},
      {"not UTF-8", "a\xff\n", {}, false, false, {}},
      {"empty", "", {}, true, true, {}},
      {"two negations",
       "*.o\n!keep.o\n  \t!also.o",
       {},
       true,
       true,
       {negation},
       "*.o\n" + skipped + "!keep.o\n" + skipped + "  \t!also.o"},
      {"untracked", "*.log\n", {}, false, true, {}},
      // Nested rules become root rules under their directory; what has no form is named once.
      {"nested",
       "build/\n",
       {{"docs/.gitignore", "*.pdf\n"}, {"src/app/.gitignore", "gen/\n!keep\n[Tt]mp\n/top\n"}},
       true,
       true,
       {"2" + no_form + "src/app/.gitignore:2 `!keep` (negation), " +
        "src/app/.gitignore:3 `[Tt]mp` (character class)"},
       "build/\n\n# From docs/.gitignore.\n/docs/*.pdf\n/docs/*.pdf/*\n\n"
       "# From src/app/.gitignore.\n/src/app/gen/*\n/src/app/*/gen/*\n/src/app/top\n"
       "/src/app/top/*\n"},
      {"nested without a root file",
       std::nullopt,
       {{"docs/.gitignore", "out\n"}},
       false,
       true,
       {},
       "\n# From docs/.gitignore.\n/docs/out\n/docs/out/*\n/docs/*/out\n/docs/*/out/*\n"},
      // The copy takes a wildcard directory rule literally: its form that reads follows it.
      {"wildcard directories",
       "/build*/\nobj*/\nplain/\n",
       {},
       true,
       true,
       {},
       "/build*/\nobj*/\nplain/\n\n# Wildcard directory rules of .gitignore.\n/build*/*\n"
       "/obj*/*\n/*/obj*/*\n"},
  };
  // Where git has the same rules, it ignores what the written file ignores.
  const std::vector<std::string> probes = {
      "build/x.o",     "a/build/x.o",   "build",           "docs/a.pdf",   "docs/d/b.pdf",
      "a.pdf",         "src/app/gen/x", "src/app/m/gen/y", "src/app/gen",  "src/app/top",
      "src/app/x/top", "docs/out",      "docs/a/out/f",    "out",          "build-1/x",
      "build-1",       "src/obj-2/y",   "obj-3/z",         "obj-3",        "plain/p",
      "q/plain/p",     "plain",         "src/build-9/x",   "docs/out.txt", "docs/x/outer",
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir;
    const std::string cd = "cd '" + dir.path().string() + "' && ";
    ASSERT_TRUE(
        testing::run_captured({"bash", "-c", cd + "git init -q -b main ."}).status.success());
    // Old content shows both outcomes: it must be gone when the file is rewritten and intact when
    // the call returns false.
    write_text(dir / ".txqignore", "kept\n");
    if (c.gitignore) write_text(dir / ".gitignore", *c.gitignore);
    for (const auto& [path, text] : c.nested) write_text(dir / path, text);
    write_text(dir / "f", "f\n");
    std::string add = "git add f";
    // Only some cases track the root `.gitignore`; the untracked one shows that the copy in the
    // working tree is what counts. Nested files are always added, since they are looked up in the
    // commit.
    if (c.track_root) add += " .gitignore";
    for (const auto& [path, text] : c.nested) add += " " + path;
    ASSERT_TRUE(testing::run_captured({"bash", "-c",
                                       cd + add +
                                           " && git -c user.name=a -c "
                                           "user.email=a@b commit -q -m one"})
                    .status.success());
    const std::string head = git_import::head_commit(dir.path()).value();

    std::vector<std::string> warnings;
    Result<bool> written = write_txqignore_from_gitignore(dir.path(), head, warnings);
    ASSERT_TRUE(written.ok()) << testing::error_text(written.error());
    EXPECT_EQ(*written, c.written);
    EXPECT_EQ(warnings, c.warnings);
    // The expected body is the text the case spells out, else the `.gitignore` unchanged, else
    // nothing.
    EXPECT_EQ(
        testing::slurp(dir / ".txqignore"),
        c.written ? header + c.carried.value_or(c.gitignore.value_or("")) : std::string("kept\n"));
    // The untouched file still says `kept`, which has nothing to do with git's rules, so there is
    // nothing to compare.
    if (!c.written) continue;
    const IgnoreRules rules = load_ignore_rules(dir.path()).value();
    for (const std::string& probe : probes) {
      // `--no-index` makes git judge by the rules alone, even for a tracked path, and exit status
      // 0 means ignored. No probe exists on disk, so git takes a bare `build` for a file, and the
      // rule `build/` covers `build/x.o` but not `build`.
      const bool git_ignores =
          testing::run_captured({"bash", "-c", cd + "git check-ignore -q --no-index " + probe})
              .status.success();
      EXPECT_EQ(rules.is_ignored(probe), git_ignores) << probe;
    }
  }
}

}  // namespace
}  // namespace txq::repo
