// A fresh store whose record log a test fills with content records, and the index a new process
// would build of it: the fixture the record-log index and its caches are tested on.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "repo/store/record_log.h"
#include "repo/store/repository.h"
#include "repo/store/segment_index.h"
#include "testing/repo_test_util.h"

namespace txq::repo::testing {

class RecordLogTest : public ::testing::Test {
 protected:
  void SetUp() override { repo_.emplace(init_store(dir_ / "repo")); }

  const fs::path& store() const { return repo_->store(); }
  fs::path log() const { return RecordLog(store()).segment_path(); }
  // Where an older build kept a JSON copy of the index.
  fs::path json() const { return store() / kCacheDirName / kSegmentIndexCacheName; }
  fs::path sidecar() const { return repo_->log().segment_index_sidecar_path(); }

  void append_lines(const std::vector<std::string>& lines) {
    ASSERT_TRUE(repo_->log().append_segment_lines(take_lock(*repo_), lines).ok());
  }
  // Appends n content records, the k-th with id record_id(tag + k).
  void append_records(const std::string& tag, int n) {
    std::vector<std::string> lines;
    for (int k = 0; k < n; ++k) lines.push_back(content_line(record_id(tag + std::to_string(k))));
    append_lines(lines);
  }

  // The index a new handle of the same store builds (no memo shared).
  std::shared_ptr<const SegmentIndex> fresh_index() {
    Repository other = Repository::with_paths(repo_->root(), store(), std::nullopt, std::nullopt);
    auto index = other.log().segment_index();
    EXPECT_TRUE(index.ok()) << error_text(index.error());
    return index.ok() ? *index : nullptr;
  }

  ScratchDir dir_;
  std::optional<Repository> repo_;
};

}  // namespace txq::repo::testing
