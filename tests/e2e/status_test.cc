// `status` and `diff` as a user meets them: edits, deletes, renames and mode changes against the
// recorded history, the built-in and the external diff, and colour only on a terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e.h"

namespace txq::e2e {
namespace {

// Records every difference of the working tree (new files go to the realm "public").
void record_all(const fs::path& dir, const std::string& message) {
  Result r = txq(dir, {"record", "-m", message, "--all"});
  ASSERT_EQ(r.status, 0) << r.err;
}

// A repository with a little history: a.txt, b.txt, old/name.txt and run.sh.
class StatusE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(txq(dir_.path(), {"init"}).status, 0);
    write_file(dir_ / "a.txt", "one\ntwo\nthree\n");
    write_file(dir_ / "b.txt", "bee\n");
    write_file(dir_ / "old/name.txt", "moving content\n");
    write_file(dir_ / "run.sh", "echo hi\n");
    record_all(dir_.path(), "first");
  }

  Result txq_here(const std::vector<std::string>& args, const Env& env = {}) {
    return txq(dir_.path(), args, env);
  }

  // Runs a txq command line on a pseudo-terminal and returns what it printed there.
  std::string on_terminal(const std::string& args, const Env& env = {}) {
    Result r = run(dir_.path(),
                   {"script", "-qec", "'" + std::string(TXQ_BIN) + "' " + args, "/dev/null"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  void set_config_external_diff(const std::string& command) {
    const fs::path config = dir_ / ".txq/config.json";
    std::string text = read_file(config);
    const auto end = text.rfind('}');
    ASSERT_NE(end, std::string::npos);
    text.insert(end, ",\n  \"external_diff\": \"" + command + "\"\n");
    write_file(config, text);
  }

  TempDir dir_;
};

TEST_F(StatusE2e, ReportsEditsDeletesRenamesAndModeChanges) {
  Result r = txq_here({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "clean  reach\n");

  // A same-length edit right after the clean status.
  write_file(dir_ / "a.txt", "one\nTWO\nthree\n");
  fs::remove(dir_ / "b.txt");
  fs::create_directories(dir_ / "new");
  fs::rename(dir_ / "old/name.txt", dir_ / "new/name.txt");
  ASSERT_EQ(::chmod((dir_ / "run.sh").c_str(), 0755), 0);
  write_file(dir_ / "scratch.tmp", "ignored by the default rules\n");

  r = txq_here({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "M  a.txt\n"
            "D  b.txt\n"
            "A  new/name.txt\n"
            "D  old/name.txt\n"
            "M  run.sh\n"
            "rename?  old/name.txt -> new/name.txt\n"
            "ignored  1 path(s)\n");
  EXPECT_EQ(r.err, "");

  r = txq_here({"--json", "status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"clean\": false"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"ignored_count\": 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"from\": \"old/name.txt\",\n      \"to\": \"new/name.txt\""),
            std::string::npos)
      << r.out;

  r = txq_here({"status", "--include-ignored"});
  EXPECT_NE(r.out.find("A  scratch.tmp\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ignored  "), std::string::npos) << r.out;

  // The view "public" that init creates holds the same files.
  r = txq_here({"status", "--view", "public"});
  EXPECT_NE(r.out.find("M  a.txt\n"), std::string::npos) << r.out;

  record_all(dir_.path(), "second");
  EXPECT_EQ(txq_here({"status"}).out, "clean  reach\nignored  1 path(s)\n");
}

TEST_F(StatusE2e, UnknownAndEscapingViewsAndHubs) {
  Result r = txq_here({"status", "--view", "nope"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "error[not_found]: unknown view nope\n");
  r = txq_here({"diff", "--view", "../config"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error[error]: view names cannot contain path separators\n");

  TempDir hub;
  ASSERT_EQ(txq(hub.path(), {"init", "--hub"}).status, 0);
  r = txq(hub.path(), {"status"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "error[usage]: this store is a hub with no primary working tree; run the command from "
            "a worktree, or create one with `txq worktree add`\n");
}

TEST_F(StatusE2e, BuiltInDiff) {
  Result r = txq_here({"diff"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "clean  reach\n");
  EXPECT_EQ(txq_here({"--json", "diff"}).out, txq_here({"--json", "status"}).out);

  write_file(dir_ / "a.txt", "one\n2\nthree\nfour\n");
  fs::remove(dir_ / "b.txt");
  write_file(dir_ / "c.bin", std::string("\xff\x00\x01", 3));
  r = txq_here({"diff"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "diff  M  a.txt\n"
            "@@ -1,3 +1,4 @@\n"
            "  one\n"
            "- two\n"
            "+ 2\n"
            "  three\n"
            "+ four\n"
            "diff  D  b.txt\n"
            "@@ -1,1 +0,0 @@\n"
            "- bee\n"
            "diff  A  c.bin\n"
            "  binary content differs (0 -> 3 byte(s))\n");
  EXPECT_EQ(txq_here({"--json", "diff"}).out, txq_here({"--json", "status"}).out);
}

TEST_F(StatusE2e, ExternalDiffFromEnvironmentAndConfiguration) {
  write_file(dir_ / "a.txt", "one\nzwei\nthree\n");
  write_file(dir_ / "z.txt", "last\n");

  // The program gets the old and the new file as its last two arguments.
  Result r = txq_here({"diff"}, {{"TXQ_EXTERNAL_DIFF", "diff -u"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("diff  M  a.txt\n--- ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("txq-diff-"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("-a_txt.before"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n-two\n+zwei\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("diff  A  z.txt\n--- "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n+last\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");

  // A program that cannot be started: a warning, the built-in diff, and on to the next path.
  r = txq_here({"diff"}, {{"TXQ_EXTERNAL_DIFF", "txq-no-such-diff-program --flag"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "diff  M  a.txt\n@@ -1,3 +1,3 @@\n  one\n- two\n+ zwei\n  three\n"
            "diff  A  z.txt\n@@ -0,0 +1,1 @@\n+ last\n");
  EXPECT_EQ(r.err.rfind("  external diff \"txq-no-such-diff-program\" failed (", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("); falling back to built-in\n"), std::string::npos) << r.err;

  // The configured command serves when the variable is unset; a blank variable turns it off.
  set_config_external_diff("diff -u");
  r = txq_here({"diff"});
  EXPECT_NE(r.out.find("\n-two\n+zwei\n"), std::string::npos) << r.out;
  r = txq_here({"diff"}, {{"TXQ_EXTERNAL_DIFF", "   "}});
  EXPECT_EQ(r.out.rfind("diff  M  a.txt\n@@ -1,3 +1,3 @@\n", 0), 0u) << r.out;
}

TEST_F(StatusE2e, ColourOnlyOnATerminal) {
  write_file(dir_ / "a.txt", "changed\n");
  const std::string esc = "\x1b[";
  EXPECT_EQ(txq_here({"status"}).out.find(esc), std::string::npos);
  EXPECT_EQ(txq_here({"diff"}).out.find(esc), std::string::npos);

  const std::string status = on_terminal("status");
  EXPECT_NE(status.find("\x1b[33mM\x1b[0m  a.txt"), std::string::npos) << status;
  const std::string diff = on_terminal("diff");
  EXPECT_NE(diff.find("\x1b[1mdiff\x1b[0m"), std::string::npos) << diff;
  EXPECT_NE(diff.find("\x1b[32m+ changed\x1b[0m"), std::string::npos) << diff;

  EXPECT_EQ(on_terminal("status", {{"NO_COLOR", "1"}}).find(esc), std::string::npos);
  EXPECT_EQ(on_terminal("status", {{"TERM", "dumb"}}).find(esc), std::string::npos);
}

// Stored paths may hold anything a file name can: an escape sequence or a line feed reaches no
// command's output raw, and every command still works on them, record --all included.
TEST_F(StatusE2e, PathsWithControlCharactersNeverReachTheOutputRaw) {
  const std::string esc = "esc\x1b[2Jx.txt";
  const std::string lf = "line\nbreak.txt";
  write_file(dir_ / esc, "e\n");
  write_file(dir_ / lf, "l\n");
  Result recorded = txq_here({"record", "-m", "odd names", "--all"});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  const std::string prefix = "recorded change ";
  ASSERT_EQ(recorded.out.rfind(prefix, 0), 0u) << recorded.out;
  const std::string change =
      recorded.out.substr(prefix.size(), recorded.out.find(' ', prefix.size()) - prefix.size());
  write_file(dir_ / esc, "e2\n");
  fs::remove(dir_ / lf);

  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"status"},
                                             {"diff"},
                                             {"log", "--verbose"},
                                             {"show", change},
                                             {"record", "-m", "again", "--all"},
                                             {"log", "--verbose"},
                                             {"status"}}) {
    Result r = txq_here(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    for (const std::string& text : {r.out, r.err}) {
      EXPECT_EQ(text.find('\x1b'), std::string::npos) << args[0] << ": " << text;
      EXPECT_EQ(text.find(lf), std::string::npos) << args[0] << ": " << text;
    }
  }
  // The deletion and the edit were recorded: nothing is left to report.
  EXPECT_EQ(txq_here({"--json", "status"}).out.find("\"path\""), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / lf));
}

}  // namespace
}  // namespace txq::e2e
