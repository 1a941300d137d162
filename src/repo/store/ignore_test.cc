/*
 * Pins down how ignore lines become patterns, how those match paths and directories, and how the
 * ignore file is loaded. Several tests walk a table and stream the row's inputs into the failure
 * text, so that a failing row can be told from its neighbours. The per-directory question is
 * checked against the whole-path answer instead of written expectations. The loading tests each
 * change one `.txqignore` in a scratch directory step by step, so the order of their steps
 * matters.
 */
#include "repo/store/ignore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/testing/test_util.h"

namespace txq::repo {
namespace {

using platform::testing::ScratchDir;

// Aggregate initialization goes by position, so the flags must stay in the order IgnorePattern
// declares them; two swapped flags would still compile.
IgnorePattern pattern(std::string text, bool directory, bool anchored, bool has_slash) {
  return IgnorePattern{std::move(text), directory, anchored, has_slash};
}

TEST(IgnoreRules, ParsesLinesIntoPatterns) {
  struct Case {
    std::string text;
    std::vector<IgnorePattern> want;
  };
  // The slash-only rows follow the order of the parser's steps. "//" loses its leading slash, and
  // the lone "/" left over is skipped. "///" loses one slash at each end and keeps "/", which is
  // anchored, a directory pattern and has a slash.
  const Case cases[] = {
      {"/build/", {pattern("build", true, true, false)}},
      {"docs\\api\\", {pattern("docs/api", true, false, true)}},
      {"//", {}},
      {"/", {}},
      {"///", {pattern("/", true, true, true)}},
      {" \tx.tmp \r\n", {pattern("x.tmp", false, false, false)}},
      {"a/b\n/c", {pattern("a/b", false, false, true), pattern("c", false, true, false)}},
      // Comments, blank lines and "!" lines are skipped; duplicates are kept in file order.
      {"# c\n\n   \n!keep\n  # indented\n*.o\n*.o",
       {pattern("*.o", false, false, false), pattern("*.o", false, false, false)}},
      // Trimming is by Unicode white space, before the slashes are looked at.
      {"\xc2\xa0/out/\xe3\x80\x80", {pattern("out", true, true, false)}},
      // Only the "\r" before a "\n" is dropped, and then trimming removes any other.
      {"a\r\r\nb\r", {pattern("a", false, false, false), pattern("b", false, false, false)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IgnoreRules::parse(c.text).patterns, c.want) << c.text;
  }
}

TEST(IgnoreRules, MatchesFilePaths) {
  struct Case {
    std::string line;
    std::string path;
    bool ignored;
  };
  const Case cases[] = {
      {"target", "target/debug/app", true},
      {"target", "src/target", true},
      {"target", "targets/x", false},
      {"build/", "a/build/x.o", true},
      {"build/", "builder/x", false},
      {"build/", "build", false},  // a file of a directory pattern's name stays
      {"/build/", "build", false},
      {"docs/api/", "docs/api", false},
      {"docs/api/", "docs/api/x", true},
      {"/build/", "build/x", true},
      {"/build/", "src/build/x", false},
      {"/build", "build", true},
      {"/build", "build/x", false},
      {"*.log", "a/b/x.log", true},
      {"*.log", "a/x.log/y", true},
      {"*.log", "a/b/x.logs", false},
      {"logs/*.txt", "logs/sub/b.txt", true},
      {"logs/*.txt", "a/logs/x.txt", false},
      {"a?c", "a/c", false},
      {"/a?c", "a/c", true},
      {"a?c", "x/abc", true},
      {"*", "any/file", true},
      {"**", "deep/er/file", true},
      {"Build", "build", false},       // case-sensitive
      {"docs/*/", "docs/x/y", false},  // directory patterns take wildcards literally
      {"docs/*/", "docs/*/y", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IgnoreRules::parse(c.line).is_ignored(c.path), c.ignored)
        << c.line << " on " << c.path;
  }
}

TEST(IgnoreRules, NoNegationAndNothingFromCommentsAlone) {
  // The "!" line is dropped, so "*.log" still applies to the very file that line names.
  IgnoreRules rules = IgnoreRules::parse("*.log\n!keep.log\n");
  EXPECT_TRUE(rules.is_ignored("keep.log"));
  IgnoreRules inert = IgnoreRules::parse("# nothing\n\n!x\n  \r\n");
  EXPECT_TRUE(inert.patterns.empty());
  EXPECT_FALSE(inert.is_ignored("x"));
  EXPECT_FALSE(IgnoreRules{}.is_ignored("anything"));
}

TEST(IgnorePattern, MatchesDirectoriesLiterally) {
  struct Case {
    std::string line;
    std::string dir;
    bool match;
  };
  // The directory test is called directly, so patterns without a trailing slash go through it too.
  // A prefix counts only where the path ends or a "/" follows: "a/b" takes "a/b/c", but in "a/bc"
  // the next byte is "c".
  const Case cases[] = {
      {"build", "a/build", true}, {"build", "build", true},     {"build", "builds", false},
      {"/build", "build", true},  {"/build", "a/build", false}, {"a/b", "a/b/c", true},
      {"a/b", "a/bc", false},     {"*.d", "x.d", false},        {"*.d", "y/*.d", true},
      {"/out/", "out", true},     {"/out/", "out/sub", true},   {"/out/", "src/out", false},
  };
  for (const Case& c : cases) {
    const IgnoreRules rules = IgnoreRules::parse(c.line);
    // Has to stop the test, since the next line indexes the first pattern.
    ASSERT_EQ(rules.patterns.size(), 1u) << c.line;
    EXPECT_EQ(rules.patterns[0].matches_directory(c.dir), c.match) << c.line << " on " << c.dir;
  }
}

TEST(Glob, StarsBacktrackToTheLatestStar) {
  struct Case {
    std::string pattern;
    std::string text;
    bool match;
  };
  // "*ab" on "aab" shows the backtracking: the star first takes nothing, "a" matches and "b" meets
  // the second "a"; the star then takes one byte and "ab" matches the rest.
  const Case cases[] = {
      {"", "", true},           {"", "a", false},           {"*", "", true},
      {"?", "", false},         {"?", "\xc3\xa9", false},  // one byte, not one character
      {"??", "\xc3\xa9", true}, {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false},
      {"*ab", "aab", true},     {"*a*a", "aXaXa", true},    {"a*", "ba", false},
      {"a**b", "ab", true},     {"*x*", "yyy", false},      {"a*c", "a/b/c", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(glob_matches(c.pattern, c.text), c.match) << c.pattern << " on " << c.text;
  }
  // Many stars against a long miss stay cheap: one backtrack point at a time.
  EXPECT_FALSE(glob_matches("*a*a*a*a*a*b", std::string(20000, 'a')));
}

// The per-directory form of the question answers as the whole-path one, for every kind of pattern.
TEST(IgnoreRules, AskedPerDirectoryAsPerPath) {
  // Bare, anchored, slashed and directory patterns are mixed because each takes its own way
  // through is_ignored_in. For "x.tmp/y" the directory's components decide, for "d/e/f.tmp" the
  // name does, and "/only" is matched against the whole path.
  const IgnoreRules rules = IgnoreRules::parse(
      "target/\n/build/\n/only\nlogs/*.txt\n*.tmp\na?c\n/a?c\ndocs/api/\n.env.*\nx*/\n");
  const std::vector<std::string> paths = {
      "target",         "a/target/b",    "build/x",  "src/build/x",  "only", "a/only",
      "logs/sub/b.txt", "a/logs/x.txt",  "x.tmp/y",  "d/e/f.tmp",    "a/c",  "abc",
      "q/abc/r",        "docs/api/x.md", "docs/api", "a/.env.local", "x*/y", "plain/file",
      "README",         "a/b.tmpx",
  };
  for (const std::string& path : paths) {
    const std::size_t slash = path.rfind('/');
    // A file at the root gets an empty directory, for which dir_components_match answers false,
    // leaving the decision to the name and the path.
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    EXPECT_EQ(rules.is_ignored_in(rules.dir_components_match(dir), path, name),
              rules.is_ignored(path))
        << path;
  }
}

TEST(LoadIgnoreRules, ReadsTheFileAtTheRoot) {
  ScratchDir dir;
  // No file, and a link to nothing, mean no rules.
  auto none = load_ignore_rules(dir.path());
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_TRUE(none->patterns.empty());
  // Opening the link follows it to a target that does not exist, which gives the same ENOENT as
  // having no file.
  ASSERT_EQ(::symlink("missing", (dir / ".txqignore").c_str()), 0);
  auto dangling = load_ignore_rules(dir.path());
  ASSERT_TRUE(dangling.ok()) << dangling.error().message();
  EXPECT_TRUE(dangling->patterns.empty());
  ASSERT_EQ(::unlink((dir / ".txqignore").c_str()), 0);

  // CRLF and LF files read alike.
  ASSERT_TRUE(platform::write_atomic(dir / ".txqignore", "*.tmp\r\n/build/\r\n").ok());
  auto crlf = load_ignore_rules(dir.path());
  ASSERT_TRUE(crlf.ok()) << crlf.error().message();
  // Equality covers the flags as well as the text, so a "\r" left on "/build/" would show: the
  // line would no longer end in "/" and would not become a directory pattern.
  EXPECT_EQ(*crlf, IgnoreRules::parse("*.tmp\n/build/\n"));
  EXPECT_TRUE(crlf->is_ignored("a/x.tmp"));
}

TEST(LoadIgnoreRules, AnUnreadableFileIsAnError) {
  ScratchDir dir;
  const std::string file = (dir / ".txqignore").string();

  // The byte 0xff cannot occur in UTF-8. One bad line refuses the whole file, and the good line
  // before it yields no rule.
  ASSERT_TRUE(platform::write_atomic(dir / ".txqignore", "ok\n\xff\n").ok());
  auto bad_text = load_ignore_rules(dir.path());
  ASSERT_FALSE(bad_text.ok());
  EXPECT_EQ(bad_text.error().message(), "failed to read " + file);
  // The context added while loading becomes the message, and the original error moves into the
  // causes.
  EXPECT_EQ(bad_text.error().causes(),
            std::vector<std::string>{"stream did not contain valid UTF-8"});

  ASSERT_EQ(::unlink(file.c_str()), 0);
  // A directory under that name exists but cannot be read as a file. The error is not ENOENT, so
  // it must be reported and not taken for an absence of rules.
  ASSERT_TRUE(platform::create_dir(dir / ".txqignore").ok());
  auto a_directory = load_ignore_rules(dir.path());
  ASSERT_FALSE(a_directory.ok());
  EXPECT_EQ(a_directory.error().message(), "failed to read " + file);
}

}  // namespace
}  // namespace txq::repo
