// An imported history read as a git user reads it, on a small history built by git itself in the
// test: nested `.gitignore` files with a wildcard directory rule, a subtree merge, a unicode
// author, a submodule path, a remote-tracking branch HEAD lacks, core.autocrlf, a shallow clone;
// then the bundle road out to a reader who has no repository. git is the oracle: what
// `git status` ignores, what `git log -- PATH` lists, which commit a hash names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"

namespace txq::e2e {
namespace {

using ::testing::HasSubstr;

class GitHistoryE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run(dir_.path(), {"git", "--version"}).status != 0) GTEST_FAIL() << "git is missing";
  }

  // Without git's configuration of the user, and without the author txq() gives by default, so
  // that init has to take git's own.
  static Env env() {
    return {{"GIT_CONFIG_GLOBAL", "/dev/null"},
            {"GIT_CONFIG_NOSYSTEM", "1"},
            {"TXQ_DEVICE_AUTOENROLL", "0"},
            {"GIT_AUTHOR_NAME", std::nullopt},
            {"GIT_AUTHOR_EMAIL", std::nullopt}};
  }

  Result sh(const std::string& script) {
    Result r = run(dir_.path(), {"bash", "-c", "set -e; " + script}, env());
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }

  std::string git(const fs::path& repo, const std::string& args) {
    Result r = sh("git -C '" + repo.string() + "' " + args);
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }

  TempDir dir_;
};

// The history: `up` holds it, `work` is an ordinary clone of it (with a release branch only on
// the remote), `shallow` a clone of depth 1.
const char* const kHistory = R"SH(
export GIT_COMMITTER_NAME=Cy GIT_COMMITTER_EMAIL=cy@example.invalid
t=1700000000
c() { t=$((t+60)); GIT_AUTHOR_DATE="@$t +0000" GIT_COMMITTER_DATE="@$t +0000" git commit -q "$@"; }
git init -q -b main lib && cd lib
export GIT_AUTHOR_NAME=Lib GIT_AUTHOR_EMAIL=lib@example.invalid
echo one > a.txt; echo b > b.txt; git add .; c -m "lib one"
echo two > a.txt; c -am "lib two"
cd .. && git init -q -b main up && cd up
export GIT_AUTHOR_NAME='Zoë Ünal' GIT_AUTHOR_EMAIL=zoe@example.invalid
printf '/build*/\n*.log\n' > .gitignore
mkdir -p deps/lib src
printf '*.a\nconfig.status\nout/\n[Bb]ak\n' > deps/.gitignore
printf 'gen-*.sym\n' > src/.gitignore
echo 'int main;' > src/main.c; echo dep > deps/lib/dep.c
git add .; c -m "base"
echo 'int main(void);' > src/main.c; c -am "main grows"
export GIT_AUTHOR_NAME=Max GIT_AUTHOR_EMAIL=max@example.invalid
git fetch -q ../lib main
git merge -q -s ours --no-commit --allow-unrelated-histories FETCH_HEAD
git read-tree --prefix=vendor/lib/ -u FETCH_HEAD
c -m "merging lib"
echo dep2 > deps/lib/dep.c; c -am "dep two"
git update-index --add --cacheinfo 160000,$(git rev-parse HEAD~1),mod/sub
c -m "submodule"
git tag v1 HEAD~2
git checkout -q -b release; echo r > rel.txt; git add rel.txt; c -m "release only"
git checkout -q main
cd .. && git clone -q up work && git clone -q --depth 1 "file://$PWD/up" shallow
git -C work config user.name 'Ima Porter'; git -C work config user.email ima@example.invalid
git -C work config core.autocrlf true
git clone -q -c core.autocrlf=true up crlf
)SH";

// The 12-hex commit hashes a txq log prints, in its order.
std::vector<std::string> logged_commits(const std::string& log) {
  std::vector<std::string> out;
  const std::regex hash("  git ([0-9a-f]{12})");
  for (std::sregex_iterator it(log.begin(), log.end(), hash), end; it != end; ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

TEST_F(GitHistoryE2e, AnImportedHistoryReadsAsGits) {
  sh("cd '" + dir_.path().string() + "'; " + kHistory);
  const fs::path work = fs::canonical(dir_ / "work");
  Result init = txq(work, {"init", "--from-git"}, env());
  ASSERT_EQ(init.status, 0) << init.err;
  const std::string& out = init.out;

  // The signer is git's configured user, and init says where it came from.
  EXPECT_THAT(out, HasSubstr("note\tsigning as Ima Porter <ima@example.invalid>, taken from git's "
                             "user.name and user.email"));
  // What stays behind in git is named, with the way to reach what was imported.
  EXPECT_THAT(out, HasSubstr("warning\tremote-tracking branch 'origin/release' (1 commit(s)) is "
                             "not reachable from HEAD and was not imported"));
  EXPECT_THAT(out, HasSubstr("warning\t1 tag(s) not imported; the change of a tagged commit is "
                             "found by the commit's hash, full or short: txq show"));
  EXPECT_THAT(out, HasSubstr("warning\tgit's core.autocrlf is true here"));
  EXPECT_THAT(out, HasSubstr("warning\t1 .gitignore rule(s) have no form in .txqignore and were "
                             "not carried over: deps/.gitignore:4 `[Bb]ak` (character class)"));
  EXPECT_EQ(out.find("nested .gitignore"), std::string::npos) << out;
  EXPECT_EQ(out.find("shallow"), std::string::npos) << out;

  // 1. What git ignores, txq ignores: build products below nested rules, a wildcard directory,
  // a checked-out submodule; a file that only bears an ignored directory's name is new to both.
  for (const char* product :
       {"deps/lib/libdep.a", "deps/config.status", "deps/x/out/o.txt", "build-x86/obj/a.o",
        "src/gen-1.sym", "src/deep/gen-2.sym", "mod/sub/inner.c", "top.log"}) {
    write_file(work / product, "made\n");
  }
  write_file(work / "deps/lib/out", "a file named like the directory rule\n");
  write_file(work / "build-notes", "a file whose name starts like the wildcard directory\n");
  std::vector<std::string> git_new;
  for (const std::string& line : lines_of(git(work, "status --porcelain --untracked-files=all"))) {
    if (!line.starts_with("?? .txq")) git_new.push_back(line);
  }
  EXPECT_EQ(git_new, (std::vector<std::string>{"?? build-notes", "?? deps/lib/out"}));
  Result status = txq(work, {"status"}, env());
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("deps/lib/out"));
  EXPECT_THAT(status.out, HasSubstr("build-notes"));
  for (const char* product :
       {"libdep.a", "config.status", "o.txt", "obj/a.o", "gen-1", "gen-2", "inner.c", "top.log"}) {
    EXPECT_EQ(status.out.find(product), std::string::npos) << product << "\n" << status.out;
  }

  // 2. The git author is the author: show names it (the importer signs), log --author finds it.
  const std::string base = git(work, "rev-parse HEAD~4");
  Result shown = txq(work, {"show", base.substr(0, 7)}, env());
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("author\tZoë Ünal <zoe@example.invalid>\n"
                                   "signer\tIma Porter <ima@example.invalid>\n"));
  EXPECT_THAT(shown.out, HasSubstr("origin\tgit\t" + base + "\n"));
  Result by_zoe = txq(work, {"log", "--author", "zoë"}, env());
  ASSERT_EQ(by_zoe.status, 0) << by_zoe.err;
  const std::string git_zoe = git(work, "log --format=%h --abbrev=12 --author=Zoë --reverse");
  EXPECT_EQ(logged_commits(by_zoe.out), lines_of(git_zoe));
  const std::size_t commits = std::stoul(git(work, "rev-list --count HEAD"));
  EXPECT_EQ(logged_commits(txq(work, {"log", "--author", "Ima"}, env()).out).size(), commits)
      << "the signer signed every change";

  // 3. A git hash reaches its change, full or short; what it does not name is said so.
  Result full = txq(work, {"show", base}, env());
  EXPECT_EQ(full.out, shown.out);
  Result unknown = txq(work, {"show", "deadbeef"}, env());
  EXPECT_EQ(unknown.status, 3);
  EXPECT_THAT(unknown.err, HasSubstr("no imported change comes from a git commit beginning with "
                                     "it either"));

  // 5. A path's log lists what git's default history lists: the subtree merge claims no file
  // of the main tree, and the files it brought in are its own.
  for (const char* path :
       {"src/main.c", "deps/lib/dep.c", "vendor/lib/a.txt", ".gitignore", "deps", "vendor"}) {
    Result log = txq(work, {"log", "--path", path}, env());
    ASSERT_EQ(log.status, 0) << log.err;
    EXPECT_EQ(logged_commits(log.out),
              lines_of(git(work, std::string("log --format=%h --abbrev=12 --reverse -- ") + path)))
        << path;
  }

  // 4. The bundle road: the view goes out as a bundle, and a reader with no repository clones it,
  // reads the files and records into the realm by its name.
  ASSERT_EQ(txq(work, {"bundle", "export", "public", (dir_ / "out").string()}, env()).status, 0);
  Result cloned =
      txq(dir_.path(), {"clone", (dir_ / "out").string(), (dir_ / "reader").string()}, env());
  ASSERT_EQ(cloned.status, 0) << cloned.err;
  EXPECT_THAT(cloned.out, HasSubstr("cloned bundle bundle-"));
  const fs::path reader = dir_ / "reader";
  EXPECT_EQ(read_file(reader / "src/main.c"), "int main(void);\n");
  write_file(reader / "notes.txt", "mine\n");
  Result recorded = txq(reader, {"record", "notes.txt", "-m", "a note"}, env());
  EXPECT_EQ(recorded.status, 0) << recorded.err;
  Result reader_log = txq(reader, {"log"}, env());
  EXPECT_EQ(logged_commits(reader_log.out).size(), commits) << reader_log.out;
  EXPECT_THAT(reader_log.out, HasSubstr("a note"));
  // A target that is not empty is refused, and nothing of it is touched.
  Result again = txq(dir_.path(), {"clone", (dir_ / "out").string(), reader.string()}, env());
  EXPECT_EQ(again.status, 4);
  EXPECT_THAT(again.err, HasSubstr("is not empty"));
  EXPECT_EQ(read_file(reader / "notes.txt"), "mine\n");
}

TEST_F(GitHistoryE2e, AShallowCloneIsSaid) {
  sh("cd '" + dir_.path().string() + "'; " + kHistory);
  const fs::path shallow = fs::canonical(dir_ / "shallow");
  Result init = txq(shallow, {"init", "--from-git", "--author-name", "Sol"}, env());
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_THAT(init.out, HasSubstr("warning\tthe git repository is a shallow clone: the history "
                                  "behind its boundary commits is not in git"));
  // git holds no identity here: nothing was taken from it.
  EXPECT_EQ(init.out.find("note\tsigning as"), std::string::npos) << init.out;
  Result shown = txq(shallow, {"show", git(shallow, "rev-parse HEAD")}, env());
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("signer\tSol <"));
}

// A clone whose text files git wrote with CRLF: every one reads as modified, the import says why,
// and its advice brings the tree back to what was committed.
TEST_F(GitHistoryE2e, LineEndingConversionIsSaidWithAdviceThatWorks) {
  sh("cd '" + dir_.path().string() + "'; " + kHistory);
  const fs::path crlf = fs::canonical(dir_ / "crlf");
  ASSERT_EQ(read_file(crlf / "src/main.c"), "int main(void);\r\n");
  Result init = txq(crlf, {"init", "--from-git", "--author-name", "Sol"}, env());
  ASSERT_EQ(init.status, 0) << init.err;
  const std::string advice = "`git -c core.autocrlf=false checkout -f HEAD -- .`";
  EXPECT_THAT(init.out, HasSubstr("warning\tgit's core.autocrlf is true here"));
  EXPECT_THAT(init.out, HasSubstr(advice));
  EXPECT_THAT(txq(crlf, {"status"}, env()).out, HasSubstr("src/main.c"));
  sh("cd '" + crlf.string() + "' && git -c core.autocrlf=false checkout -f HEAD -- .");
  Result status = txq(crlf, {"status"}, env());
  EXPECT_EQ(status.out.find("src/main.c"), std::string::npos) << status.out;
  EXPECT_EQ(read_file(crlf / "src/main.c"), "int main(void);\n");
}

}  // namespace
}  // namespace txq::e2e
