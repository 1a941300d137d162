#include "repo/store/log_rewrite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto/blake3.h"
#include "core_aliases.h"
#include "platform/files.h"
#include "repo/store/state_files.h"
#include "testing/repo_test_util.h"

namespace txq::repo {
namespace {

using testing::error_text;
using ::testing::HasSubstr;
using testing::ScratchDir;
using testing::slurp;

// A store of a log line, a state file naming it and a cache, and the plan that replaces the line.
class LogRewriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"segments", "cache", "bases"}) fs::create_directories(store_ / dir);
    write("segments/000000.txqs", old_log_);
    write("bases/primary.json", "{\"heads\":[\"old\"]}");
    write("cache/segment-index.json", "derived");
    plan_.reason = "test";
    plan_.new_log = "kept\nnew line\n";
    plan_.withheld_lines = "old line\n";
    plan_.files = {RewrittenFile{"bases/primary.json", "{\"heads\":[\"new\"]}"}};
  }

  void write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(platform::write_atomic(store_ / path, text).ok()) << path;
  }

  // The files of kept lines.
  std::vector<fs::path> withheld() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(store_ / kWithheldDirName, ec), end; !ec && it != end;
         it.increment(ec)) {
      out.push_back(it->path());
    }
    return out;
  }

  ScratchDir dir_;
  fs::path store_ = dir_ / ".txq";
  Repository repo_ = Repository::with_paths(dir_.path(), store_, std::nullopt, std::nullopt);
  std::string old_log_ = "kept\nold line\n";
  LogRewritePlan plan_;
};

TEST_F(LogRewriteTest, ReplacesTheLogAndItsStateFilesAndKeepsTheOriginalLines) {
  Result<fs::path> kept = [&] {
    StoreLock lock = testing::take_lock(repo_);
    return rewrite_log(repo_, lock, old_log_, plan_);
  }();
  ASSERT_TRUE(kept.ok()) << error_text(kept.error());
  EXPECT_EQ(slurp(store_ / "segments/000000.txqs"), plan_.new_log);
  EXPECT_EQ(slurp(store_ / "bases/primary.json"), "{\"heads\":[\"new\"]}");
  EXPECT_EQ(slurp(*kept), "old line\n");
  EXPECT_EQ(kept->parent_path(), store_ / kWithheldDirName);
  EXPECT_FALSE(fs::exists(store_ / kLogRewriteJournalName));
  EXPECT_TRUE(fs::is_empty(store_ / "cache")) << "caches of the old log are gone";
}

// A kill leaves the journal and the log as it was at some step; the next command finishes the
// rewrite when the new log is in place and undoes it when the old one still is.
TEST_F(LogRewriteTest, AnInterruptedRewriteIsFinishedOrUndone) {
  struct Case {
    const char* name;
    std::string log;  // the log the kill left
    bool finished;    // the state files take their new texts
    bool refused;     // the log is neither: nothing is touched
  };
  const std::vector<Case> cases = {
      {"before the rename", old_log_, false, false},
      {"before the rename, appended to since", old_log_ + "later\n", false, false},
      {"after the rename", plan_.new_log, true, false},
      {"after the rename, appended to since", plan_.new_log + "later\n", true, false},
      {"a log that is neither", "kept\nother line\n", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store_);
    SetUp();
    LogRewriteJournal journal;
    journal.reason = "test";
    journal.old_len = old_log_.size();
    journal.old_blake3 = tessal_core::crypto::blake3_hex(old_log_);
    journal.new_len = plan_.new_log.size();
    journal.new_blake3 = tessal_core::crypto::blake3_hex(plan_.new_log);
    journal.withheld = std::string(kWithheldDirName) + "/test-1.txqs";
    journal.files = plan_.files;
    ASSERT_TRUE(write_json(store_ / kLogRewriteJournalName, journal).ok());
    fs::create_directories(store_ / kWithheldDirName);
    write(journal.withheld, plan_.withheld_lines);
    write("segments/000000.txqs", c.log);

    Status finished = finish_interrupted_log_rewrite(repo_);
    EXPECT_EQ(slurp(store_ / "segments/000000.txqs"), c.log) << "the log is never rewritten here";
    if (c.refused) {
      ASSERT_FALSE(finished.ok());
      EXPECT_EQ(tessal_core::errors::error_code(finished.error()), ErrorCode::Corrupt);
      EXPECT_THAT(finished.error().message(), HasSubstr("withheld/test-1.txqs"));
      EXPECT_TRUE(fs::exists(store_ / kLogRewriteJournalName));
      EXPECT_EQ(withheld().size(), 1u);
      EXPECT_EQ(slurp(store_ / "bases/primary.json"), "{\"heads\":[\"old\"]}");
      continue;
    }
    ASSERT_TRUE(finished.ok()) << error_text(finished.error());
    EXPECT_FALSE(fs::exists(store_ / kLogRewriteJournalName));
    EXPECT_EQ(slurp(store_ / "bases/primary.json"),
              c.finished ? "{\"heads\":[\"new\"]}" : "{\"heads\":[\"old\"]}");
    // The kept lines stay only when they left the log.
    EXPECT_EQ(withheld().size(), c.finished ? 1u : 0u);
    EXPECT_EQ(fs::is_empty(store_ / "cache"), c.finished);
  }
}

}  // namespace
}  // namespace txq::repo
