#include "repo/workspace/base.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/model/history_reports.h"
#include "repo/history/history_query.h"
#include "repo/store/record_log.h"
#include "repo/workspace/record.h"
#include "repo/workspace/restore.h"
#include "repo/workspace/status.h"
#include "testing/workspace_test_util.h"

namespace txq::repo {
namespace {

using ::testing::ElementsAre;
using testing::error_text;
using ::testing::HasSubstr;
using testing::put;

std::vector<std::string> lines_of(const StatusReport& report) {
  std::vector<std::string> out;
  for (const StatusEntry& e : report.entries) {
    const char* code = e.state == StatusEntryState::Added      ? "A"
                       : e.state == StatusEntryState::Modified ? "M"
                                                               : "D";
    out.push_back(std::string(code) + " " + e.path);
  }
  return out;
}

// A tree brought to a.txt and b.txt; each test then lets changes "arrive" by recording them
// straight into the log, as a fetch appends another clone's changes.
class BaseTest : public testing::Workspace {
 protected:
  void SetUp() override {
    testing::Workspace::SetUp();
    // The ignore file init wrote is recorded with them, so that the tree starts clean.
    first_ = record({put("a.txt", "a\n"), put("b.txt", "b\n"),
                     put(".txqignore", testing::slurp(file(".txqignore")))});
    auto restored = restore_view(repo_, "reach", false, true);
    ASSERT_TRUE(restored.ok()) << error_text(restored.error());
  }

  std::vector<std::string> heads() {
    auto heads = HistoryQuery(repo_).heads(public_.id);
    EXPECT_TRUE(heads.ok()) << error_text(heads.error());
    std::vector<std::string> out = heads.ok() ? *heads : std::vector<std::string>{};
    std::sort(out.begin(), out.end());
    return out;
  }

  tessal_core::model::ChangeEnvelope first_;
};

TEST_F(BaseTest, ArrivalsAreIncomingUntilRestoreBringsThemAroundEdits) {
  record({put("a.txt", "a from elsewhere\n"), put("c.txt", "new\n")});
  write("b.txt", "b edited here\n");

  StatusReport report = status();
  EXPECT_THAT(lines_of(report), ElementsAre("M b.txt"));
  EXPECT_THAT(report.incoming, ElementsAre("a.txt", "c.txt"));
  ASSERT_EQ(report.behind.size(), 1u);
  EXPECT_EQ(report.behind[0], (model::StatusBehind{"public", 1}));

  auto restored = restore_view(repo_, "reach", false, false);
  ASSERT_TRUE(restored.ok()) << error_text(restored.error());
  EXPECT_EQ(restored->written, 2u);
  EXPECT_EQ(testing::slurp(file("a.txt")), "a from elsewhere\n");
  EXPECT_EQ(testing::slurp(file("c.txt")), "new\n");
  EXPECT_EQ(testing::slurp(file("b.txt")), "b edited here\n");
  report = status();
  EXPECT_THAT(lines_of(report), ElementsAre("M b.txt"));
  EXPECT_TRUE(report.incoming.empty());
  EXPECT_TRUE(report.behind.empty());
}

TEST_F(BaseTest, AnEditOfAnOlderVersionIsRecordedOnItAndLeavesTwoHeads) {
  const auto theirs = record({put("a.txt", "a from elsewhere\n")});
  write("a.txt", "a edited here\n");
  // The restore leaves the file whose edit meets the arrival, and says so.
  auto refused = restore_view(repo_, "reach", false, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(error_code(refused.error()), ErrorCode::Conflict);
  EXPECT_NE(refused.error().message().find("a.txt"), std::string::npos);
  EXPECT_EQ(testing::slurp(file("a.txt")), "a edited here\n");

  const std::vector<fs::path> paths = {file("a.txt")};
  auto recorded =
      record_paths_in_view_with_options(repo_, paths, std::nullopt, "mine", {}, std::nullopt);
  ASSERT_TRUE(recorded.ok()) << error_text(recorded.error());
  ASSERT_EQ(recorded->revealed.size(), 1u);
  EXPECT_EQ(recorded->revealed[0].plaintext.parents, std::vector<std::string>{first_.id});
  std::vector<std::string> both = {theirs.id, recorded->changes[0].id};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(heads(), both);
  const StatusReport after = status();
  EXPECT_TRUE(lines_of(after).empty()) << ::testing::PrintToString(lines_of(after));
}

TEST_F(BaseTest, UpToDateRecordsKeepTheirParentsAndAnUnchangedFileRecordsNothing) {
  write("a.txt", "a edited\n");
  const std::vector<fs::path> a = {file("a.txt")};
  auto recorded =
      record_paths_in_view_with_options(repo_, a, std::nullopt, "mine", {}, std::nullopt);
  ASSERT_TRUE(recorded.ok()) << error_text(recorded.error());
  EXPECT_EQ(recorded->revealed[0].plaintext.parents, std::vector<std::string>{first_.id});
  // The base followed the record to the log's end: nothing is incoming.
  auto base = read_worktree_base(repo_);
  ASSERT_TRUE(base.ok() && *base);
  EXPECT_EQ((*base)->log_len, repo_.log().segment_len());

  // A file the user did not touch, whose newer version arrived, has nothing to record.
  record({put("b.txt", "b from elsewhere\n")});
  const std::vector<fs::path> b = {file("b.txt")};
  auto nothing =
      record_paths_in_view_with_options(repo_, b, std::nullopt, "revert?", {}, std::nullopt);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(error_code(nothing.error()), ErrorCode::Usage);
  EXPECT_NE(nothing.error().message().find("nothing to record: b.txt"), std::string::npos)
      << nothing.error().message();
}

TEST_F(BaseTest, ABaseBeyondTheLogNamesTheLogDamaged) {
  // A log shorter than the base's length lost records (compaction brings the bases along): read
  // as it stands it would show an older tree, so status names the damage instead.
  record({put("a.txt", "a from elsewhere\n")});
  WorktreeBase base;
  base.log_len = std::uint64_t{1} << 40;
  {
    auto lock = repo_.lock_store();
    ASSERT_TRUE(lock.ok());
    ASSERT_TRUE(write_worktree_base(repo_, *lock, base).ok());
  }
  Result<StatusReport> s = repo::status(repo_, std::nullopt, false);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(error_code(s.error()), ErrorCode::Corrupt);
  EXPECT_THAT(s.error().message(), HasSubstr("primary.json recorded it at 1099511627776 bytes"));
}

}  // namespace
}  // namespace txq::repo
