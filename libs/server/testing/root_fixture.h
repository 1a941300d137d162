// Shared pieces of the server root tests: a scratch root and a file layer that fails or
// intervenes at a chosen step.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/testing/test_util.h"
#include "server/root/root_files.h"
#include "server/root/server_root.h"

namespace tessal_server::testing {

// A scratch directory whose subdirectory "root" (not created) is the server root.
class RootFixture : public ::testing::Test {
 protected:
  fs::path root_path() const { return scratch_.path() / "root"; }
  ServerRoot root() const { return ServerRoot(root_path()); }

  // Writes a file under the root, creating its directories.
  void put(const fs::path& relative, std::string_view text) const {
    fs::path p = root_path() / relative;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::string get(const fs::path& relative) const {
    return txq::platform::testing::slurp(root_path() / relative);
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  txq::platform::testing::ScratchDir scratch_;
};

// Bytes held in memory, as a file's view.
class BytesView : public FileView {
 public:
  explicit BytesView(std::string bytes) : owned_(std::move(bytes)) { bytes_ = owned_; }

 private:
  std::string owned_;
};

// The real files, with a hook run before each named step; the hook may fail the step by returning
// an error, or act on the files first (as another process would).
class HookedFiles : public PosixRootFiles {
 public:
  // step: "write", "rename", "link", "remove", "sync_dir", "append", "stat", "read".
  std::function<Status(std::string_view step, const fs::path& path)> before;

  Result<std::optional<FileInfo>> stat(const fs::path& p) const override {
    TRY(hook("stat", p));
    return PosixRootFiles::stat(p);
  }
  Result<std::string> read(const fs::path& p) const override {
    TRY(hook("read", p));
    return PosixRootFiles::read(p);
  }

  Status write(const fs::path& p, std::string_view b, const WriteOptions& o) const override {
    TRY(hook("write", p));
    return PosixRootFiles::write(p, b, o);
  }
  Status rename(const fs::path& from, const fs::path& to) const override {
    TRY(hook("rename", to));
    return PosixRootFiles::rename(from, to);
  }
  Status link(const fs::path& from, const fs::path& to) const override {
    TRY(hook("link", to));
    return PosixRootFiles::link(from, to);
  }
  Status remove(const fs::path& p) const override {
    TRY(hook("remove", p));
    return PosixRootFiles::remove(p);
  }
  Status sync_dir(const fs::path& p) const override {
    TRY(hook("sync_dir", p));
    return PosixRootFiles::sync_dir(p);
  }
  Status append(const fs::path& p, std::string_view b) const override {
    TRY(hook("append", p));
    return PosixRootFiles::append(p, b);
  }

 private:
  Status hook(std::string_view step, const fs::path& p) const {
    return before ? before(step, p) : Status();
  }
};

}  // namespace tessal_server::testing
