// `txq init --from-git` as a user runs it, on repositories built by
// tests/git_import/make_fixture.sh: the report and its warnings in each mode, the imported history
// checked against git itself by tests/git_import/check_import.py, the offer on a terminal, the
// refusals, and the clean-up of a failed import. git never reads the user's configuration here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e.h"

namespace txq::e2e {
namespace {

using ::testing::HasSubstr;

// Ends in a slash because callers append a script name directly.
const std::string kScripts = std::string(TXQ_SOURCE_DIR) + "/tests/git_import/";

// gtest builds a new fixture object, and so a new dir_, for each test. Names passed to fixture()
// therefore need to be unique only within one test, which is why several tests can reuse "linear".
class GitImportE2e : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so a machine without git reports this
  // one message instead of a string of failed commands.
  void SetUp() override {
    if (run(dir_.path(), {"git", "--version"}).status != 0) GTEST_FAIL() << "git is missing";
  }

  // Isolated from the user's git configuration, without touching git's command lines.
  static Env env(Env more = {}) {
    Env e = {{"GIT_CONFIG_GLOBAL", "/dev/null"},
             {"GIT_CONFIG_NOSYSTEM", "1"},
             {"TXQ_DEVICE_AUTOENROLL", "0"}};
    // Extras are appended, not merged: a name that is already in the list would occur twice. The
    // only caller that passes extras, committer(), adds new names.
    e.insert(e.end(), more.begin(), more.end());
    return e;
  }

  // The identity of commits a test adds to a fixture.
  static Env committer() {
    return env({{"GIT_AUTHOR_NAME", "A"},
                {"GIT_AUTHOR_EMAIL", "a@example.invalid"},
                {"GIT_COMMITTER_NAME", "A"},
                {"GIT_COMMITTER_EMAIL", "a@example.invalid"}});
  }

  // A fixture repository of the given kind in a new directory.
  fs::path fixture(const std::string& kind, const std::string& name) {
    const fs::path dir = dir_ / name;
    Result made =
        run(dir_.path(), {"bash", kScripts + "make_fixture.sh", kind, dir.string()}, env());
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot be
    // used in a function that returns one. If the script made no directory, canonical() below
    // throws and ends the test.
    EXPECT_EQ(made.status, 0) << made.err;
    // Tests compare repo.string() with paths in the program's output as plain text, so symlinks in
    // the temporary path are resolved once, here.
    return fs::canonical(dir);
  }

  // Runs git on `repo` and returns its output without trailing newlines, so that a hash or a count
  // can be pasted straight into expected text. A failing git is recorded as a test failure, but
  // the caller still gets whatever was printed.
  std::string git(const fs::path& repo, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", repo.string()});
    Result r = run(dir_.path(), args, env());
    EXPECT_EQ(r.status, 0) << r.err;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }

  // The short hash of the commit on main whose subject is `subject`.
  std::string short_of(const fs::path& repo, const std::string& subject) {
    // The subject goes into the pattern unescaped, so it must hold no regex characters. git log
    // prints the newest match first, and the cut keeps the first 12 digits of that hash; %h is
    // avoided because its length can vary. No match gives an empty string, not an error.
    return git(repo, {"log", "--format=%H", "--grep=^" + subject + "$", "main"}).substr(0, 12);
  }

  // Does not judge the result itself: callers test the status and print both streams, so a
  // mismatch found by the script shows up in the test log. `mode` takes the same names as
  // ModeCase::mode.
  Result check(const fs::path& repo, const std::string& mode) {
    return run(dir_.path(), {"python3", kScripts + "check_import.py", TXQ_BIN, repo.string(), mode},
               env());
  }

  TempDir dir_;
};

TEST_F(GitImportE2e, LinearHistory) {
  const fs::path repo = fixture("linear", "linear");
  Result r = txq(repo, {"init", "--from-git"}, env());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string head = git(repo, {"rev-parse", "HEAD"});
  const std::vector<std::string> lines = {"initialized " + repo.string(),
                                          "imported\t3 git commit(s) from " + head};
  // Compares everything before the head_change line exactly. Were that line absent, find() would
  // give npos and substr() the whole output, and the pattern check below would fail instead.
  EXPECT_EQ(r.out.substr(0, r.out.find("head_change\t")), lines[0] + "\n" + lines[1] + "\n");
  // MatchesRegex has to match the whole output, so nothing may follow the head_change line. The
  // change id is checked only for its form, 12 lower-case hex digits.
  EXPECT_THAT(r.out, ::testing::MatchesRegex(".*\nhead_change\ttxq-[0-9a-f]{12}\n"));
  EXPECT_EQ(r.err, "");
  Result checked = check(repo, "full-dag");
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

// `mode` is the name handed to check_import.py and tested in the body; `flags` are the options
// that select that mode on the command line. full-dag has none because it is what a plain
// --from-git does.
struct ModeCase {
  std::string mode;
  std::vector<std::string> flags;
};

class GitImportModeE2e : public GitImportE2e, public ::testing::WithParamInterface<ModeCase> {};

// Builds the expected warnings in the order they are printed and compares them as one text, so the
// order in which `warnings` is filled is part of what is tested.
TEST_P(GitImportModeE2e, RichHistory) {
  const ModeCase& c = GetParam();
  const fs::path repo = fixture("rich", "rich-" + c.mode);
  std::vector<std::string> args = {"init", "--from-git"};
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  Result r = txq(repo, args, env());
  ASSERT_EQ(r.status, 0) << r.err;

  const std::string head = git(repo, {"rev-parse", "HEAD"});
  const std::string total = git(repo, {"rev-list", "--count", "HEAD"});
  // Counts only the commits met by following first parents from HEAD, while `total` above also
  // counts those that came in through merges.
  const std::string chain = git(repo, {"rev-list", "--count", "--first-parent", "HEAD"});
  std::vector<std::string> warnings;
  const std::string at_head = head.substr(0, 12);
  // Gives the commit a warning should name: HEAD for a summary, whatever the subject, and
  // otherwise the commit on main with that subject.
  auto at = [&](const std::string& subject) {
    return c.mode == "summary" ? at_head : short_of(repo, subject);
  };
  // HEAD~2 is reached through first parents, so this commit also lies on the chain that
  // --first-parent imports, and both modes expect the same warning.
  if (c.mode != "summary") {
    warnings.push_back(
        "1 commit(s) carry author or message metadata that is not valid UTF-8; imported "
        "transcoded as Latin-1 (reversible — the original bytes remain in git under each "
        "commit id in the change's origin block), e.g. " +
        git(repo, {"rev-parse", "HEAD~2"}).substr(0, 12));
  }
  const std::string stays =
      " is not reachable from HEAD and was not imported; it stays in git — merge it there "
      "before importing, or record its files after init";
  warnings.push_back("branch 'feature-a' (2 commit(s))" + stays);
  warnings.push_back("branch 'feature-b' (1 commit(s))" + stays);
  warnings.push_back(
      "3 tag(s) not imported; the change of a tagged commit is found by the commit's hash, full "
      "or short: txq show $(git rev-parse TAG)");
  const std::string lfs = "assets/big.bin at commit " + at("lfs pointer") +
                          " is a Git LFS pointer "
                          "(sha256:4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393"
                          ", 12345 byte(s)); recorded as the pointer file, not the large object";
  // A summary lists HEAD's tree in path order; the other modes meet each entry at its commit.
  warnings.push_back("alias is a symlink at commit " + at("links") + "; not imported");
  // In path order assets/big.bin falls between alias and link.txt, hence this place for a summary;
  // the other modes get the same warning after the submodule.
  if (c.mode == "summary") warnings.push_back(lfs);
  warnings.push_back("link.txt is a symlink at commit " + at("links") + "; not imported");
  warnings.push_back("vendor/sub is a submodule (gitlink) at commit " + at("submodule") +
                     "; not imported (import the submodule as its own Tessal repository)");
  if (c.mode != "summary") {
    warnings.push_back(lfs);
    const std::string reserved = at("reserved paths");
    warnings.push_back(".git/hook at commit " + reserved + " is reserved by Tessal; not imported");
    warnings.push_back(".txq/hook at commit " + reserved + " is reserved by Tessal; not imported");
  }
  warnings.push_back(
      ".gitignore contains `!` negation rules; .txqignore does not support negation, so they "
      "are carried over as comments");
  // Unlike the negations in the root file, which survive as comments, this nested rule is dropped,
  // so the warning has to give its file, line and text.
  warnings.push_back(
      "1 .gitignore rule(s) have no form in .txqignore and were not carried over: "
      "src/app/.gitignore:1 `!main.o` (negation)");

  // A summary still reports every commit reachable from HEAD; only --first-parent reports the
  // smaller count.
  const std::string count = c.mode == "first-parent" ? chain : total;
  std::string want_head = "initialized " + repo.string() + "\nimported\t" + count +
                          " git commit(s) from " + head + "\n";
  // Must be fatal: with output shorter than want_head, the substr() below would throw instead of
  // showing what was printed.
  ASSERT_EQ(r.out.substr(0, want_head.size()), want_head) << r.out;
  std::string rest = r.out.substr(want_head.size());
  ASSERT_THAT(rest, ::testing::StartsWith("head_change\ttxq-"));
  // The ids on this line and the next cannot be predicted, so each line is checked by its prefix
  // and then cut off, leaving only the warnings in `rest`.
  rest = rest.substr(rest.find('\n') + 1);
  ASSERT_THAT(rest, ::testing::StartsWith("note\t.txqignore rebuilt from .gitignore and recorded "
                                          "as txq-"));
  rest = rest.substr(rest.find('\n') + 1);
  std::string want_rest;
  for (const std::string& w : warnings) want_rest += "warning\t" + w + "\n";
  EXPECT_EQ(rest, want_rest);
  EXPECT_EQ(r.err, "");

  // The ignore file is the root .gitignore under the header, its negations turned into comments,
  // then the nested rules under their directory and the submodule; it is recorded: the imported
  // tree starts clean.
  const std::string skipped = "# not carried over (.txqignore has no negation): ";
  // Plain rules such as build/ pass through unchanged. A negation keeps its leading blanks behind
  // the prefix, so the two spaces before !also-kept.o appear in the expected text.
  const std::string carried =
      "build/\n*.o\n" + skipped + "!keep.o\n" + skipped +
      "  !also-kept.o\n\n# From docs/.gitignore.\n/docs/*.pdf\n/docs/*.pdf/*\n\n"
      "# Submodules (their files are not part of this repository).\n/vendor/sub/\n";
  // Pins the input from which `carried` was worked out: if the fixture's ignore file changes, the
  // test stops here and not at the longer comparison below.
  ASSERT_EQ(read_file(repo / ".gitignore"), "build/\n*.o\n!keep.o\n  !also-kept.o\n");
  EXPECT_EQ(read_file(repo / ".txqignore"),
            "# Tessal ignore rules. Use `txq record --force` to record an ignored file.\n.txq/\n"
            ".txq-view.json\n.git/\n\n# Imported from .gitignore by `txq init --from-git`.\n" +
                carried);
  Result status = txq(repo, {"status"}, env());
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out.find(".txqignore"), std::string::npos) << status.out;

  Result checked = check(repo, c.mode);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  // The imported store is sound, and the working tree matches the imported head.
  Result verified = txq(repo, {"verify"}, env());
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

INSTANTIATE_TEST_SUITE_P(Modes, GitImportModeE2e,
                         ::testing::Values(ModeCase{"full-dag", {}},
                                           ModeCase{"first-parent", {"--first-parent"}},
                                           ModeCase{"summary", {"--summarize"}}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                           std::string name = info.param.mode;
                           // gtest allows only letters, digits and underscores in these names, so
                           // full-dag becomes fulldag.
                           std::erase(name, '-');
                           return name;
                         });

TEST_F(GitImportE2e, JsonCarriesTheReport) {
  const fs::path repo = fixture("linear", "linear");
  Result r = txq(repo, {"--json", "init", "--from-git", "--summarize"}, env());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string head = git(repo, {"rev-parse", "HEAD"});
  // The expected text includes line breaks and indentation, so key order and layout are tested
  // too. The count is 3 even though --summarize was given.
  EXPECT_THAT(r.out, HasSubstr("\"head_commit\": \"" + head +
                               "\",\n    \"commits_imported\": 3,\n"
                               "    \"mode\": \"summary\",\n    \"head_change_id\": \"txq-"));
  EXPECT_THAT(r.out, HasSubstr("\"txqignore_from_gitignore\": false,\n    \"warnings\": []"));
}

TEST_F(GitImportE2e, RefusalsRemoveTheNewStore) {
  // No git repository at all.
  const fs::path plain = dir_ / "plain";
  // The temporary directory must itself lie outside any git repository, or this case would turn
  // into the enclosing-root refusal tested below.
  fs::create_directories(plain);
  Result none = txq(plain, {"init", "--from-git"}, env());
  EXPECT_EQ(none.status, 2);
  // `plain` did not come from fixture(), so it is resolved here to match the path in the message.
  EXPECT_EQ(none.err, "error[usage]: --from-git needs a git repository at " +
                          fs::canonical(plain).string() + ", but none was found\n");
  EXPECT_FALSE(fs::exists(plain / ".txq"));
  EXPECT_FALSE(fs::exists(plain / ".txqignore"));

  // A directory below the git root: the store goes again, the ignore file that was there stays.
  const fs::path repo = fixture("linear", "linear");
  const fs::path sub = repo / "sub";
  fs::create_directories(sub);
  write_file(sub / ".txqignore", "mine\n");
  Result elsewhere = txq(sub, {"init", "--from-git"}, env());
  EXPECT_EQ(elsewhere.status, 2);
  EXPECT_EQ(elsewhere.err, "error[usage]: --from-git needs the git repository rooted at " +
                               sub.string() + ", but the enclosing git root is " + repo.string() +
                               "\n");
  EXPECT_FALSE(fs::exists(sub / ".txq"));
  EXPECT_EQ(read_file(sub / ".txqignore"), "mine\n");

  // The mode flags need --from-git, and --no-git excludes it.
  EXPECT_EQ(txq(sub, {"init", "--summarize"}, env()).status, 2);
  EXPECT_EQ(txq(sub, {"init", "--no-git", "--from-git"}, env()).status, 2);
  // Neither usage error above may leave a store behind.
  EXPECT_FALSE(fs::exists(sub / ".txq"));
}

TEST_F(GitImportE2e, APathThatIsNotUtf8IsSkippedWithAWarning) {
  const fs::path repo = fixture("linear", "bad");
  // The byte 0xff never occurs in valid UTF-8. The test needs a file system that accepts such a
  // name.
  write_file(repo / "bad\xff", "x\n");
  write_file(repo / "good.txt", "y\n");
  // The commit needs committer() because env() hides the user's configuration, and with it any
  // user.name and user.email.
  ASSERT_EQ(run(repo, {"bash", "-c", "git add . && git commit -q -m bad"}, committer()).status, 0);
  Result r = txq(repo, {"init", "--from-git"}, env());
  ASSERT_EQ(r.status, 0) << r.err;
  // The invalid byte is printed as U+FFFD, whose UTF-8 form is ef bf bd.
  EXPECT_THAT(r.out, HasSubstr("warning\tpath bad\xef\xbf\xbd at commit "));
  EXPECT_THAT(r.out, HasSubstr(" is not valid UTF-8; not imported (Tessal paths must be UTF-8)\n"));
  // One skipped path must not cost the other files of the same commit.
  EXPECT_EQ(txq(repo, {"cat", "good.txt"}, env()).out, "y\n");
}

TEST_F(GitImportE2e, HostilePathNamesPrintNoControlCharacter) {
  // Paths someone put in a git history, each warned about: a symlink, a path under .txq and a
  // name that is not UTF-8, all carrying terminal controls (clear the screen, set the title).
  const fs::path repo = fixture("linear", "hostile");
  const std::string controls = "\x1b[2J\x1b]0;owned\x07\r";
  // The link may dangle: git stores the link's text and does not need the target to exist.
  fs::create_symlink("target", repo / ("li" + controls + "nk"));
  write_file(repo / ("bad\xff" + controls), "x\n");
  ASSERT_EQ(run(repo, {"bash", "-c", "git add . && git commit -q -m hostile"}, committer()).status,
            0);
  Result r = txq(repo, {"init", "--from-git"}, env());
  ASSERT_EQ(r.status, 0) << r.err;
  // Without these two checks the loop below would also pass if the warnings were not printed at
  // all.
  EXPECT_THAT(r.out, HasSubstr("is a symlink at commit"));
  EXPECT_THAT(r.out, HasSubstr("is not valid UTF-8"));
  for (const std::string& text : {r.out, r.err}) {
    for (const char c : text) {
      // Where char is signed, a byte such as 0xef would be negative and count as less than 0x20,
      // so the replacement character in the output would be taken for a control.
      const auto byte = static_cast<unsigned char>(c);
      // Newline and tab are allowed because the report uses them to separate lines and fields;
      // carriage return, escape and DEL (0x7f) are not.
      EXPECT_FALSE((byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7f) << text;
    }
  }
}

TEST_F(GitImportE2e, FailedImportRemovesTheStoreAndRestoresTheIgnoreFile) {
  // A blob git cannot read stops the import part-way, after changes were recorded.
  const fs::path repo = fixture("linear", "bad");
  write_file(repo / "lost.txt", "gone\n");
  ASSERT_EQ(run(repo, {"bash", "-c", "git add . && git commit -q -m lost"}, committer()).status, 0);
  const std::string blob = git(repo, {"rev-parse", "HEAD:lost.txt"});
  // A freshly committed blob is a loose object, stored under a directory named by the first two
  // hex digits of its id, in a file named by the rest. Were it not there, remove() would just
  // return false, and the import would succeed and fail the status check below.
  fs::remove(repo / ".git/objects" / blob.substr(0, 2) / blob.substr(2));
  // Stops after "caused by: " so that the test does not depend on the wording of the cause.
  const std::string failed =
      "git import failed; the partially initialized store was removed\ncaused by: ";

  Result fresh = txq(repo, {"init", "--from-git"}, env());
  EXPECT_NE(fresh.status, 0);
  EXPECT_THAT(fresh.err, HasSubstr(failed));
  // Not even the "initialized" line may appear when the import fails.
  EXPECT_EQ(fresh.out, "");
  EXPECT_FALSE(fs::exists(repo / ".txq"));
  EXPECT_FALSE(fs::exists(repo / ".txqignore"));

  // The second run relies on the first having left no store. It adds an ignore file of the user's
  // own and takes --first-parent, so the clean-up is tested in that mode too.
  write_file(repo / ".txqignore", "# my own rules\n*.tmp\n");
  Result kept = txq(repo, {"init", "--from-git", "--first-parent"}, env());
  EXPECT_NE(kept.status, 0);
  EXPECT_THAT(kept.err, HasSubstr(failed));
  EXPECT_FALSE(fs::exists(repo / ".txq"));
  EXPECT_EQ(read_file(repo / ".txqignore"), "# my own rules\n*.tmp\n");
}

TEST_F(GitImportE2e, TheOfferOnATerminal) {
  // `asked` says whether the prompt must appear and `imported` whether the import must be
  // reported; both are checked in either direction, so an unwanted prompt fails as well.
  struct Case {
    std::string answer;
    std::vector<std::string> flags;
    bool asked;
    bool imported;
  };
  // Case and surrounding blanks are ignored, but only a whole word counts: "yep" declines, and so
  // does an empty answer. With --no-git the waiting "y" is never asked for, while --hub leaves the
  // offer in place.
  const std::vector<Case> cases = {
      {"Yes", {}, true, true},      {"  y ", {}, true, true}, {"", {}, true, false},
      {"yep", {}, true, false},     {"n", {}, true, false},   {"y", {"--no-git"}, false, false},
      {"y", {"--hub"}, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("answer '" + c.answer + "'");
    // Each case needs its own repository, because init leaves a store whatever the answer.
    const fs::path repo = fixture("linear", "offer" + std::to_string(n++));
    std::vector<std::string> argv = {"python3", kScripts + "answer_tty.py", c.answer, TXQ_BIN,
                                     "init"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    Result r = run(repo, argv, env());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("This directory has git history. Import the commits reachable from HEAD "
                         "as Tessal changes? [y/N] ") != std::string::npos,
              c.asked)
        << r.out;
    EXPECT_EQ(r.out.find("imported\t3 git commit(s)") != std::string::npos, c.imported) << r.out;
    // Declining skips only the import; the store is still made.
    EXPECT_TRUE(fs::exists(repo / ".txq"));
  }

  // Without a terminal, or with --json, nothing is asked and nothing imported.
  const fs::path piped = fixture("linear", "piped");
  // The piped "y" would accept the offer if it were read as an answer, so the exact output below
  // shows that it was not.
  Result r = txq(piped, {"init"}, env(), "y\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "initialized " + piped.string() + "\n");
  EXPECT_EQ(r.err, "");
  const fs::path json = fixture("linear", "json");
  // Here there is a terminal and a "y" is ready, so --json alone has to suppress the offer.
  Result j =
      run(json, {"python3", kScripts + "answer_tty.py", "y", TXQ_BIN, "--json", "init"}, env());
  EXPECT_EQ(j.status, 0) << j.out;
  EXPECT_EQ(j.out.find("[y/N]"), std::string::npos) << j.out;
  EXPECT_EQ(j.out.find("git_import"), std::string::npos) << j.out;
}

}  // namespace
}  // namespace txq::e2e
