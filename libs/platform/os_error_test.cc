/*
 * Pins the exact wording of file errors and the way a system error sits beneath its context. The
 * paths are only text here, so none of them has to exist.
 */
#include "platform/os_error.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace txq::platform {
namespace {

TEST(OsError, SharedFileErrorTexts) {
  const std::filesystem::path path = "/repo/.txq/config.json";
  const std::pair<FileOp, const char*> cases[] = {
      {FileOp::kRead, "failed to read /repo/.txq/config.json"},
      {FileOp::kParse, "failed to parse /repo/.txq/config.json"},
      {FileOp::kCreate, "failed to create /repo/.txq/config.json"},
      {FileOp::kWrite, "failed to write /repo/.txq/config.json"},
      {FileOp::kSync, "failed to sync /repo/.txq/config.json"},
      {FileOp::kReplace, "failed to replace /repo/.txq/config.json"},
      {FileOp::kOpen, "failed to open /repo/.txq/config.json"},
      {FileOp::kAppend, "failed to append to /repo/.txq/config.json"},
      {FileOp::kLock, "failed to lock /repo/.txq/config.json"},
      {FileOp::kRemove, "failed to remove /repo/.txq/config.json"},
      {FileOp::kStat, "failed to stat /repo/.txq/config.json"},
      {FileOp::kStatModified, "failed to stat modified time for /repo/.txq/config.json"},
      {FileOp::kSetPermissions, "failed to set permissions on /repo/.txq/config.json"},
  };
  for (const auto& [op, text] : cases) EXPECT_EQ(file_error_text(op, path), text);
  // The trailing slash leaves this path without a file name, and the message repeats the path with
  // the slash kept.
  EXPECT_EQ(no_file_name_error("/repo/").message(), "/repo/ has no file name");
}

TEST(OsError, SystemErrorKeepsErrnoUnderItsContext) {
  // The context becomes the message and the system's text moves down to be the single cause, while
  // the error number can still be read from the outer error.
  Error e = file_error(FileOp::kRead, "/x", ENOENT);
  EXPECT_EQ(e.message(), "failed to read /x");
  ASSERT_EQ(e.causes().size(), 1u);
  EXPECT_EQ(e.causes()[0], "No such file or directory (os error 2)");
  EXPECT_EQ(e.os_errno(), ENOENT);
  EXPECT_EQ(tessal_core::errors::error_code(e), tessal_core::ErrorCode::Error);

  // Without a context the system's text is itself the message, so there is no cause below it.
  Error bare = system_error(EACCES);
  EXPECT_EQ(bare.message(), "Permission denied (os error 13)");
  EXPECT_TRUE(bare.causes().empty());
}

}  // namespace
}  // namespace txq::platform
