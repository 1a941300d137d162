// Every file operation the server performs on its root goes through RootFiles, one small interface
// of single steps (read, stat, list, create, write, append, rename, link, remove, flush a
// directory, lock). Durable sequences such as "temporary file, flush, link, flush the directory"
// are built from these steps by the caller, so that a test can fail or stop the process at any one
// of them and check what the next process finds.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "platform/fd.h"
#include "server/root/server_root.h"

namespace tessal_server {

// What the server needs to know of a file: its kind, length and modification time.
struct FileInfo {
  enum class Kind : std::uint8_t { kRegular, kDirectory, kOther };
  Kind kind = Kind::kOther;
  std::uint64_t len = 0;
  // Nanoseconds since the Unix epoch; 0 for a time before it.
  unsigned __int128 mtime_nanos = 0;
  mode_t mode = 0;  // the permission bits
  // Which file it is and when its inode last changed: with the above, a reader that stats a file
  // before and after reading it learns whether it read one unchanged file.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  unsigned __int128 ctime_nanos = 0;

  bool is_dir() const { return kind == Kind::kDirectory; }
  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

// One entry of a directory listing. `is_dir` is the entry's own type: a symbolic link to a
// directory is not a directory here.
struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// How `write` creates the file it writes.
struct WriteOptions {
  mode_t mode = 0666;      // creation mode (the umask applies)
  bool exclusive = false;  // fail with EEXIST when the file exists, else truncate it
  bool chmod = false;      // set the open file's mode to `mode` (narrows a file that existed)
  bool sync = false;       // flush the data to stable storage before closing
};

// A file's bytes as they were when it was opened: mapped read-only, or read whole.
class FileView {
 public:
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;
  virtual ~FileView() = default;
  std::string_view bytes() const { return bytes_; }
  // Copies n bytes from `offset` through the file's descriptor rather than its mapping, for a
  // long sequential read into a small reused buffer: pages of a mapping are each faulted in and
  // looked up on first touch, a read copies from the page cache at memory speed. False when the
  // view has no descriptor or the read fails: bytes() then serves.
  virtual bool read_at(std::uint64_t offset, char* out, std::size_t n) const {
    (void)offset, (void)out, (void)n;
    return false;
  }

 protected:
  FileView() = default;
  std::string_view bytes_;
};

// One piece of a file to read: `len` bytes from `offset`.
struct FileRange {
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
};

// An exclusive flock(2) on a lock file, released when destroyed (also when the process dies).
class HeldLock {
 public:
  HeldLock() = default;
  explicit HeldLock(txq::platform::UniqueFd fd) : fd_(std::move(fd)) {}
  // A lock whose file is removed on release, while the lock is still held, so that no lock file
  // stays behind between holders.
  HeldLock(txq::platform::UniqueFd fd, fs::path remove_on_release)
      : fd_(std::move(fd)), remove_on_release_(std::move(remove_on_release)) {}
  HeldLock(HeldLock&& other) noexcept
      : fd_(std::move(other.fd_)), remove_on_release_(std::move(other.remove_on_release_)) {
    other.remove_on_release_.clear();
  }
  HeldLock& operator=(HeldLock&& other) noexcept {
    if (this != &other) {
      release();
      fd_ = std::move(other.fd_);
      remove_on_release_ = std::move(other.remove_on_release_);
      other.remove_on_release_.clear();
    }
    return *this;
  }
  ~HeldLock() { release(); }

  bool held() const { return fd_.valid(); }
  // Removes the file (when asked to), then unlocks and closes it. Safe to call twice.
  void release();

 private:
  txq::platform::UniqueFd fd_;
  fs::path remove_on_release_;
};

// Failures carry the system error number (Error::os_errno), so callers can tell a missing file
// (ENOENT) or an existing link target (EEXIST) from other failures.
class RootFiles {
 public:
  virtual ~RootFiles() = default;

  // The whole file. "failed to read {}".
  virtual Result<std::string> read(const fs::path& path) const = 0;
  // The file front to back in pieces of at most `chunk` bytes, each handed to `sink` while the
  // next is read into the same buffer; an error of the sink stops the reading and is returned.
  // "failed to read {}".
  virtual Status read_chunks(const fs::path& path, std::size_t chunk,
                             const std::function<Status(std::string_view)>& sink) const = 0;
  // The same from byte `offset` on.
  virtual Status read_chunks_from(const fs::path& path, std::uint64_t offset, std::size_t chunk,
                                  const std::function<Status(std::string_view)>& sink) const;
  // Each range of the file in the order given, handed to sink(i, bytes) with its index; ranges
  // close to each other are read together. A range past the end of the file is an error.
  // "failed to read {}".
  virtual Status read_ranges(
      const fs::path& path, std::span<const FileRange> ranges,
      const std::function<Status(std::size_t, std::string_view)>& sink) const;
  // The whole file as one view: mapped when it is at least `map_at_least` bytes long, else read.
  // Only for files that are replaced by a rename or grown at their end, never cut short in place
  // (a mapping of a file cut short faults). None when the file does not exist.
  // "failed to read {}".
  virtual Result<std::shared_ptr<const FileView>> view(const fs::path& path,
                                                       std::size_t map_at_least) const;
  // Kind, length and time of the file, links followed; none when it does not exist.
  // "failed to stat {}".
  virtual Result<std::optional<FileInfo>> stat(const fs::path& path) const = 0;
  // The entries of a directory in the order the system gives them. "failed to list {}".
  virtual Result<std::vector<DirEntry>> list_dir(const fs::path& dir) const = 0;
  // The directory and its missing parents (default mode). "failed to create {}".
  virtual Status create_dirs(const fs::path& dir) const = 0;
  // "failed to set permissions on {}".
  virtual Status set_mode(const fs::path& path, mode_t mode) const = 0;
  // Writes the whole file in one write loop, created as `options` say. "failed to write {}".
  virtual Status write(const fs::path& path, std::string_view bytes,
                       const WriteOptions& options) const = 0;
  // Appends in one write loop and flushes to stable storage; a failed append is cut back.
  virtual Status append(const fs::path& path, std::string_view bytes) const = 0;
  // The same without the flush, for derived files that may be lost in a crash.
  virtual Status append_unsynced(const fs::path& path, std::string_view bytes) const;
  // "failed to replace {}" naming `to`.
  virtual Status rename(const fs::path& from, const fs::path& to) const = 0;
  // A second name for `from`; fails with EEXIST when `to` exists. "failed to link {}".
  virtual Status link(const fs::path& from, const fs::path& to) const = 0;
  // "failed to remove {}".
  virtual Status remove(const fs::path& path) const = 0;
  // Flushes a directory's entries to stable storage. "failed to sync {}".
  virtual Status sync_dir(const fs::path& dir) const = 0;
  // Waits for an exclusive lock on the file (created if missing, never truncated).
  virtual Result<HeldLock> lock(const fs::path& path) const = 0;
  // One try at an exclusive lock on the file (created if missing): none when another process
  // holds it, or when the path no longer names the file that was locked (a releasing holder
  // removed it meanwhile). The lock removes the file when released.
  virtual Result<std::optional<HeldLock>> try_lock_removable(const fs::path& path) const = 0;
  // Cuts the file back to `len` bytes and flushes it. "failed to truncate {}".
  virtual Status truncate(const fs::path& path, std::uint64_t len) const = 0;
  // A new empty file in `dir`, open for reading and writing, that no name leads to: it is gone
  // when the descriptor closes, also when the process is killed. "failed to create a scratch
  // file in {}".
  virtual Result<txq::platform::UniqueFd> scratch_file(const fs::path& dir) const;
};

// The operating system's files.
class PosixRootFiles : public RootFiles {
 public:
  Result<std::string> read(const fs::path& path) const override;
  Status read_chunks(const fs::path& path, std::size_t chunk,
                     const std::function<Status(std::string_view)>& sink) const override;
  Result<std::optional<FileInfo>> stat(const fs::path& path) const override;
  Result<std::vector<DirEntry>> list_dir(const fs::path& dir) const override;
  Status create_dirs(const fs::path& dir) const override;
  Status set_mode(const fs::path& path, mode_t mode) const override;
  Status write(const fs::path& path, std::string_view bytes,
               const WriteOptions& options) const override;
  Status append(const fs::path& path, std::string_view bytes) const override;
  Status rename(const fs::path& from, const fs::path& to) const override;
  Status link(const fs::path& from, const fs::path& to) const override;
  Status remove(const fs::path& path) const override;
  Status sync_dir(const fs::path& dir) const override;
  Result<HeldLock> lock(const fs::path& path) const override;
  Result<std::optional<HeldLock>> try_lock_removable(const fs::path& path) const override;
  Status truncate(const fs::path& path, std::uint64_t len) const override;
};

// True when the error is the system's "no such file or directory".
bool is_not_found(const Error& error);

// The file's text; none when it does not exist, an error for any other failure.
Result<std::optional<std::string>> read_if_exists(const RootFiles& files, const fs::path& path);

}  // namespace tessal_server
