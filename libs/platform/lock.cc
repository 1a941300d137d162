/*
 * Takes a whole-file lock without waiting and gives it up again. The open descriptor carries the
 * lock: try_exclusive moves it into the FileLock it returns, and release unlocks and closes it.
 */
#include "platform/lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

namespace txq::platform {

Result<std::optional<FileLock>> FileLock::try_exclusive(const std::filesystem::path& path,
                                                        mode_t mode) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return file_error(FileOp::kOpen, path, errno);
  UniqueFd fd(raw);

  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // A lock held elsewhere is an ordinary answer, not an error; fd closes on return.
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    return file_error(FileOp::kLock, path, errno);
  }
  return std::optional<FileLock>(FileLock(std::move(fd)));
}

void FileLock::release() {
  if (!fd_) return;
  (void)::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

}  // namespace txq::platform
