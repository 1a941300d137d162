// The command line as a user meets it: help, parse errors, error output and `init`.
#include <gtest/gtest.h>

#include "e2e.h"

namespace txq::e2e {
namespace {

TEST(CliE2e, HelpAndBareGroups) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    bool on_stdout;
    const char* contains;
  };
  const Case cases[] = {
      {{"--help"}, 0, true, "A permission-aware version control prototype."},
      {{"help", "realm"}, 0, true, "Usage: txq realm"},
      {{"realm", "--help"}, 0, true, "Usage: txq realm"},
      {{}, 2, false, "Usage: txq [OPTIONS] <COMMAND>"},
      {{"realm"}, 2, false, "Usage: txq realm"},
      {{"--version"}, 2, false, "--version"},
      {{"log", "--limit", "-1"}, 2, false, ""},
  };
  for (const auto& c : cases) {
    Result r = txq(dir.path(), c.args);
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
    const std::string& text = c.on_stdout ? r.out : r.err;
    EXPECT_NE(text.find(c.contains), std::string::npos) << testing::PrintToString(c.args) << text;
    EXPECT_TRUE((c.on_stdout ? r.err : r.out).empty()) << testing::PrintToString(c.args);
  }
}

TEST(CliE2e, ErrorOutputHumanAndJson) {
  TempDir dir;
  Result r = txq(dir.path(), {"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error[error]: not inside an Tessal repository\n");
  EXPECT_EQ(r.out, "");
  r = txq(dir.path(), {"--json", "status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      R"({"error":{"code":"error","exit_code":1,"message":"not inside an Tessal repository","chain":[]}})"
      "\n");
  EXPECT_EQ(r.out, "");
  // An arm's own refusal comes before the open for `promote`, after it for the others.
  r = txq(dir.path(), {"promote", "--from-view", "v", "--to-realm", "r", "-m", "m"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "error[usage]: promote needs at least one path\n");
}

TEST(CliE2e, InitCreatesTheStoreOnce) {
  TempDir dir;
  Result r = txq(dir.path(), {"init"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "initialized " + dir.path().string() + "\n");
  EXPECT_TRUE(fs::is_directory(dir / ".txq/segments"));
  EXPECT_TRUE(fs::exists(dir / ".txqignore"));
  EXPECT_EQ(fs::status(dir / ".txq/identity.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  r = txq(dir.path(), {"init"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err.rfind("error[conflict]: ", 0), 0u) << r.err;

  // --repo is not consulted by init; its PATH (created when missing) is.
  r = txq(dir.path(), {"--json", "--repo", "/nonexistent", "init", "sub"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"root\": \"" + (dir / "sub").string() + "\"\n}\n");
  EXPECT_TRUE(fs::is_directory(dir / "sub/.txq"));

  // Without a git repository at PATH, --from-git is refused and the new store removed again.
  r = txq(dir.path(), {"init", "other", "--from-git"}, {{"GIT_CONFIG_GLOBAL", "/dev/null"}});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_FALSE(fs::exists(dir / "other/.txq"));
}

}  // namespace
}  // namespace txq::e2e
