// Shared pieces of the view, scan and status tests: a store whose working tree the test edits,
// with file times that can be moved into the past.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "repo/workspace/scan.h"
#include "repo/workspace/status.h"
#include "testing/history_test_util.h"

namespace txq::repo::testing {

// Sets the modification time of path to `seconds_ago` before now.
inline void set_mtime_ago(const std::filesystem::path& path, int seconds_ago) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct timespec times[2];
  times[0] = now;
  times[1] = now;
  times[1].tv_sec -= seconds_ago;
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The modification time of path, to put it back after an edit.
inline struct timespec mtime_of(const std::filesystem::path& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}

inline void set_mtime(const std::filesystem::path& path, struct timespec when) {
  struct timespec times[2] = {when, when};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A store with its realm "public" whose working tree the test writes.
class Workspace : public HistoryStore {
 protected:
  std::filesystem::path file(const std::string& rel) const { return repo_.root() / rel; }

  void write(const std::string& rel, std::string_view text, bool executable = false) {
    const std::filesystem::path path = file(rel);
    std::filesystem::create_directories(path.parent_path());
    auto done =
        platform::write_atomic(path, text, {static_cast<mode_t>(executable ? 0755 : 0644), false});
    ASSERT_TRUE(done.ok()) << error_text(done.error());
    ::chmod(path.c_str(), executable ? 0755 : 0644);
  }

  // Every regular file of the working tree (outside the store) an hour in the past, so that the
  // stat cache may trust their stamps.
  void age_files() {
    for (auto it = std::filesystem::recursive_directory_iterator(repo_.root());
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".txq") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file() && !it->is_symlink()) set_mtime_ago(it->path(), 3600);
    }
  }

  // A scan of the whole tree with no tracked paths; fails the test on an error.
  WorkspaceScan scan(const TrackedPaths& tracked = {}, bool include_ignored = false,
                     ScanStats* stats = nullptr) {
    auto result = workspace_scan(repo_, tracked, include_ignored, stats);
    EXPECT_TRUE(result.ok()) << error_text(result.error());
    return result.ok() ? *result : WorkspaceScan{};
  }

  tessal_core::model::StatusReport status(const std::optional<std::string>& view = std::nullopt,
                                          bool include_ignored = false) {
    auto report = repo::status(repo_, view, include_ignored);
    EXPECT_TRUE(report.ok()) << error_text(report.error());
    return report.ok() ? *report : tessal_core::model::StatusReport{};
  }
};

}  // namespace txq::repo::testing
