// Working trees as they are found in the wild: nested stores and repositories, names that differ
// only by case, files that become directories or links, files coming and going while a command
// runs, empty files, and names that are not UTF-8.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "e2e.h"

namespace txq::e2e {
namespace {

constexpr auto npos = std::string::npos;

class TreesE2e : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(txq(dir_.path(), {"init"}).status, 0); }

  Result in_repo(const std::vector<std::string>& args) { return txq(dir_.path(), args); }

  void record(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"record", "-m", "change"};
    all.insert(all.end(), args.begin(), args.end());
    Result r = in_repo(all);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The op lines of every change, as `log --verbose` prints them.
  std::string history() {
    Result r = in_repo({"log", "--verbose"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  TempDir dir_;
};

// A store (or git repository) inside the tree holds keys of its own; neither the scan nor an
// explicit record may take them, whatever the ignore file says.
TEST(NestedStoresE2e, NeverRecordedEvenWithoutAnIgnoreRule) {
  TempDir dir;
  // An ignore file that exists before init is kept as it is, without a rule for ".txq/".
  write_file(dir / ".txqignore", "*.tmp\n");
  ASSERT_EQ(txq(dir.path(), {"init"}).status, 0);
  fs::create_directories(dir / "sub");
  Result r = txq(dir / "sub", {"init"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(fs::exists(dir / "sub/.txq/keychain.json"));
  write_file(dir / "sub/notes.txt", "notes\n");
  write_file(dir / "vendor/lib/.git/config", "[core]\n");
  write_file(dir / "vendor/lib/code.c", "int x;\n");

  r = txq(dir.path(), {"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find(".txq/"), npos) << r.out;
  EXPECT_EQ(r.out.find(".git/"), npos) << r.out;

  r = txq(dir.path(), {"record", "-m", "everything", "--all"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = txq(dir.path(), {"log", "--verbose"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("sub/notes.txt"), npos) << r.out;
  EXPECT_NE(r.out.find("vendor/lib/code.c"), npos) << r.out;
  EXPECT_EQ(r.out.find(".txq/"), npos) << r.out;
  EXPECT_EQ(r.out.find(".git/"), npos) << r.out;

  for (const std::string path :
       {"sub/.txq/keychain.json", "sub/.txq/identity.json", "vendor/lib/.git/config"}) {
    for (const bool force : {false, true}) {
      std::vector<std::string> args = {"record", "-m", "keys"};
      if (force) args.push_back("--force");
      args.push_back(path);
      r = txq(dir.path(), args);
      EXPECT_NE(r.status, 0) << path << " force " << force;
      EXPECT_NE(r.err.find("nested store or git repository"), npos) << r.err;
    }
  }
}

// A pair of names that differ only by case, once recorded on purpose, stays editable; a new name
// that collides is still refused.
TEST_F(TreesE2e, ACasePairRecordedWithForceStaysEditable) {
  write_file(dir_ / "inc/A.h", "upper\n");
  record({"inc/A.h"});
  write_file(dir_ / "inc/a.h", "lower\n");
  Result r = in_repo({"record", "-m", "pair", "inc/a.h"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("differs only by case"), npos) << r.err;
  record({"--force", "inc/a.h"});

  write_file(dir_ / "inc/A.h", "upper 2\n");
  record({"inc/A.h"});
  write_file(dir_ / "inc/a.h", "lower 2\n");
  record({"inc/a.h"});
  write_file(dir_ / "inc/A.h", "upper 3\n");
  write_file(dir_ / "inc/a.h", "lower 3\n");
  record({"--all"});

  write_file(dir_ / "inc/a.H", "third\n");
  r = in_repo({"record", "-m", "third", "--all"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("inc/a.H differs only by case"), npos) << r.err;
}

// A tracked file that became a directory or a link is deleted by recording it, by name or with
// --all; --all also adds the new directory's files.
TEST(FileKindChangeE2e, RecordsTheDeletion) {
  struct Case {
    const char* name;
    bool to_directory;
    bool all;
    const char* status_after;
  };
  const Case cases[] = {
      {"directory, by name", true, false, "A  a/inner.txt\n"},
      {"directory, --all", true, true, "clean  reach\n"},
      {"link, by name", false, false, "clean  reach\n"},
      {"link, --all", false, true, "clean  reach\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(txq(dir.path(), {"init"}).status, 0);
    write_file(dir / "a", "was a file\n");
    write_file(dir / "b", "target\n");
    ASSERT_EQ(txq(dir.path(), {"record", "-m", "first", "--all"}).status, 0);

    fs::remove(dir / "a");
    if (c.to_directory) {
      write_file(dir / "a/inner.txt", "now a directory\n");
    } else {
      fs::create_symlink("b", dir / "a");
    }
    Result r = txq(dir.path(), {"status"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("D  a\n"), npos) << r.out;

    r = txq(dir.path(), c.all ? std::vector<std::string>{"record", "-m", "kind", "--all"}
                              : std::vector<std::string>{"record", "-m", "kind", "a"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = txq(dir.path(), {"status"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.status_after);
    r = txq(dir.path(), {"log", "--verbose"});
    EXPECT_NE(r.out.find("  delete\ta\n"), npos) << r.out;
  }

  // A link that never was a tracked file is still refused.
  TempDir dir;
  ASSERT_EQ(txq(dir.path(), {"init"}).status, 0);
  write_file(dir / "b", "target\n");
  fs::create_symlink("b", dir / "link");
  Result r = txq(dir.path(), {"record", "-m", "link", "link"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("link is a symlink"), npos) << r.err;
}

// Beside a build, files and directories come and go while a scan runs: a file that is gone by the
// time it is read is absent, not a failure (for `diff` too, which reads the files it lists).
TEST_F(TreesE2e, StatusAndRecordAllWhileFilesComeAndGo) {
  write_file(dir_ / "keep.txt", "0\n");
  record({"--all"});
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    std::error_code ec;
    while (!stop) {
      for (int i = 0; i < 40; ++i) {
        const fs::path sub = dir_ / ("churn/d" + std::to_string(i % 4));
        fs::create_directories(sub, ec);
        write_file(sub / ("f" + std::to_string(i)), std::string(i * 64, 'x'));
      }
      fs::remove_all(dir_ / "churn", ec);
    }
  });
  for (int i = 0; i < 15; ++i) {
    Result r = in_repo({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  for (int i = 0; i < 15; ++i) {
    Result r = in_repo({"diff"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  for (int i = 1; i <= 5; ++i) {
    write_file(dir_ / "keep.txt", std::to_string(i) + "\n");
    Result r = in_repo({"record", "-m", "churn", "--all"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  stop = true;
  churn.join();
}

// Every empty file has the same hash: deleting one and adding another is no rename.
TEST_F(TreesE2e, EmptyFilesAreNeverPairedAsRenames) {
  write_file(dir_ / "pkg/__init__.py", "");
  write_file(dir_ / "moved.txt", "content\n");
  record({"--all"});
  fs::remove(dir_ / "pkg/__init__.py");
  write_file(dir_ / "other/empty.cfg", "");
  fs::rename(dir_ / "moved.txt", dir_ / "moved2.txt");

  Result r = in_repo({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "D  moved.txt\n"
            "A  moved2.txt\n"
            "A  other/empty.cfg\n"
            "D  pkg/__init__.py\n"
            "rename?  moved.txt -> moved2.txt\n");
  record({"--all"});
  const std::string log = history();
  EXPECT_NE(log.find("renamed from moved.txt"), npos) << log;
  EXPECT_EQ(log.find("renamed from pkg/__init__.py"), npos) << log;
}

// One name that is not UTF-8 is left out with a warning; the rest of the tree still works, and
// recording that name explicitly is still refused.
TEST_F(TreesE2e, ANameThatIsNotUtf8IsSkippedWithAWarning) {
  write_file(dir_ / "ok.txt", "one\n");
  record({"--all"});
  write_file(dir_ / "ok.txt", "two\n");
  write_file(dir_ / "docs/caf\xe9.txt", "latin-1 name\n");
  fs::create_directories(dir_ / "d\xfc");
  write_file(dir_ / "d\xfc/inside.txt", "in a directory with a latin-1 name\n");
  write_file(dir_ / "build/x\xff.tmp", "ignored\n");
  const std::string warnings =
      "warning: skipping \"d\\xfc\": its name is not valid UTF-8, so it cannot be tracked "
      "\u2014 rename it to record it\n"
      "warning: skipping \"docs/caf\\xe9.txt\": its name is not valid UTF-8, so it cannot be "
      "tracked \u2014 rename it to record it\n";

  for (const std::string command : {"status", "diff"}) {
    Result r = in_repo({command});
    ASSERT_EQ(r.status, 0) << command << ": " << r.err;
    EXPECT_EQ(r.err, warnings) << command;
    EXPECT_NE(r.out.find("ok.txt"), npos) << r.out;
  }
  Result r = in_repo({"record", "-m", "all", "--all"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, warnings);

  r = in_repo({"record", "-m", "latin", "docs/caf\xe9.txt"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("is not valid UTF-8"), npos) << r.err;
}

}  // namespace
}  // namespace txq::e2e
