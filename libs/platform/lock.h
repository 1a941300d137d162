// Advisory whole-file locks (flock(2)) serialising writers across processes.
//
// The lock belongs to the open lock file: closing it releases the lock, and so does the end of
// the process however it ends, so a crashed holder leaves nothing behind. The file is opened
// close-on-exec, so child processes spawned while the lock is held never keep it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "platform/fd.h"
#include "platform/files.h"
#include "platform/os_error.h"

namespace txq::platform {

// One held exclusive lock. Moving transfers it; destruction or release() unlocks and closes.
class FileLock {
 public:
  FileLock(FileLock&&) = default;
  FileLock& operator=(FileLock&& other) noexcept {
    if (this != &other) {
      release();
      fd_ = std::move(other.fd_);
    }
    return *this;
  }
  ~FileLock() { release(); }

  // Tries once, without waiting, to lock the file at path exclusively, creating it with mode
  // (never truncating) if missing. Returns no lock when another open of the file holds it (any
  // other process, or another FileLock of this one). Errors: "failed to open {}" and
  // "failed to lock {}", naming path.
  static Result<std::optional<FileLock>> try_exclusive(const std::filesystem::path& path,
                                                       mode_t mode = kFileMode);

  // The lock file's descriptor while held, else -1.
  int fd() const { return fd_.get(); }
  bool held() const { return fd_.valid(); }

  // Unlocks (ignoring a failure to unlock, which closing settles anyway) and closes the file.
  // The lock file itself stays.
  void release();

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
};

}  // namespace txq::platform
