/*
 * Reads, writes, locks and lists the files of a server root through POSIX calls, turning failures
 * into errors that name the path. The RootFiles methods here work directly on descriptors for
 * offset reads, grouped ranges, views and scratch files, while PosixRootFiles supplies the basic
 * operations. Readers hand bytes to a sink as views into a reused buffer, so a sink must copy what
 * it wants to keep. Durable replacement is left to the caller, who combines write, rename and
 * sync_dir. A removable lock depends on two halves: release unlinks the file before unlocking, and
 * try_lock_removable checks after locking that the path still names the same file.
 */
#include "server/root/root_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <system_error>

#include "platform/files.h"
#include "platform/os_error.h"

namespace tessal_server {

namespace {

using txq::platform::file_error;
using txq::platform::file_error_text;
using txq::platform::FileOp;
using txq::platform::system_error;
using txq::platform::UniqueFd;

// Repeats a call that a signal interrupted. It fits only calls that return a negative value and
// set errno; any other failure is returned with errno intact for the caller to report.
template <typename F>
auto retry_eintr(F&& f) {
  decltype(f()) rc;
  do {
    rc = f();
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// `what` is joined to the path as it stands, so it has to end in a space. `err` is a copy of errno
// taken before the string is built, which could change it.
Error path_error(std::string_view what, const fs::path& path, int err) {
  return system_error(err, std::string(what) + path.native());
}

}  // namespace

void HeldLock::release() {
  // Without a valid descriptor there is no lock to drop, and the path must not be touched.
  if (!fd_.valid()) return;
  // The file goes first, while it is still locked: a waiter that opened it before the removal
  // finds, once it holds the lock, that the path no longer names its file and tries again.
  if (!remove_on_release_.empty()) (void)::unlink(remove_on_release_.c_str());
  // Forgetting the path keeps a later release from unlinking a new file that another process has
  // created under the same name.
  remove_on_release_.clear();
  (void)::flock(fd_.get(), LOCK_UN);
  (void)fd_.close();
}

namespace {

// The buffer for reading a file from `offset` in chunks of at most `chunk` bytes: no larger than
// what is there (and a page at least, should the file grow meanwhile), so that reading a small
// file takes a small buffer.
std::size_t chunk_for(int fd, std::uint64_t offset, std::size_t chunk) {
  // For a 100-byte file and a chunk of 1 MiB, 101 is raised to 4096 and that is the buffer. For
  // 10,000 bytes read from offset 4,000 it is 6,001.
  constexpr std::size_t kPage = 4096;
  struct stat st {};
  // The size only tunes the buffer, so a failed fstat falls back to the requested chunk and is not
  // reported.
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return chunk;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // An offset beyond the end would wrap around in unsigned subtraction, so it counts as nothing
  // left.
  const std::uint64_t left = size > offset ? size - offset : 0;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(chunk, std::max<std::uint64_t>(left + 1, kPage)));
}

}  // namespace

Result<std::string> PosixRootFiles::read(const fs::path& path) const {
  return txq::platform::read_file(path);
}

// Passes the file to `sink` in order until a read returns 0, so bytes appended meanwhile are
// included. Pieces end at arbitrary bytes, possibly inside a line or a UTF-8 sequence. `chunk`
// must be above 0, since a read of no bytes looks like the end of the file. An empty file succeeds
// without calling the sink.
Status PosixRootFiles::read_chunks(const fs::path& path, std::size_t chunk,
                                   const std::function<Status(std::string_view)>& sink) const {
  UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return file_error(FileOp::kRead, path, errno);
  chunk = chunk_for(fd.get(), 0, chunk);
  std::unique_ptr<char[]> buf(new char[chunk]);
  for (;;) {
    ssize_t n = retry_eintr([&] { return ::read(fd.get(), buf.get(), chunk); });
    if (n < 0) return file_error(FileOp::kRead, path, errno);
    if (n == 0) return {};
    // An error from the sink ends the reading and becomes the result. The next read overwrites the
    // buffer behind this view.
    TRY(sink(std::string_view(buf.get(), static_cast<std::size_t>(n))));
  }
}

// Like read_chunks but starting at `offset`, with the position kept here and passed to pread. An
// offset at or past the end succeeds without calling the sink.
Status RootFiles::read_chunks_from(const fs::path& path, std::uint64_t offset, std::size_t chunk,
                                   const std::function<Status(std::string_view)>& sink) const {
  UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return file_error(FileOp::kRead, path, errno);
  chunk = chunk_for(fd.get(), offset, chunk);
  std::unique_ptr<char[]> buf(new char[chunk]);
  for (;;) {
    ssize_t n = retry_eintr(
        [&] { return ::pread(fd.get(), buf.get(), chunk, static_cast<off_t>(offset)); });
    if (n < 0) return file_error(FileOp::kRead, path, errno);
    if (n == 0) return {};
    // Advances by what was actually read, which may be less than a full chunk.
    offset += static_cast<std::uint64_t>(n);
    TRY(sink(std::string_view(buf.get(), static_cast<std::size_t>(n))));
  }
}

namespace {

// Reads exactly n bytes at offset; a file that ends first is an error.
Status pread_exactly(int fd, const fs::path& path, char* out, std::size_t n, std::uint64_t offset) {
  std::size_t got = 0;
  // pread may return fewer bytes than asked for, so the rest is requested until the buffer is
  // full. With n of 0 nothing is read.
  while (got < n) {
    ssize_t r = retry_eintr(
        [&] { return ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got)); });
    if (r < 0) return file_error(FileOp::kRead, path, errno);
    // Reaching the end sets no errno, so EIO stands in for it; a stale value would give a
    // misleading reason.
    if (r == 0) return file_error(FileOp::kRead, path, EIO);
    got += static_cast<std::size_t>(r);
  }
  return {};
}

// A file read whole into memory.
class ReadView : public FileView {
 public:
  // The view is taken from owned_ after the move, as the parameter no longer holds the bytes. It
  // points into this object, so a member-wise copy would still refer to the original's string.
  explicit ReadView(std::string bytes) : owned_(std::move(bytes)) { bytes_ = owned_; }

 private:
  std::string owned_;
};

// A file mapped read-only, its descriptor kept for reads.
class MappedView : public FileView {
 public:
  // Takes over both the mapping and the descriptor. `len` must be the length that was mapped,
  // because the destructor unmaps exactly that much.
  MappedView(void* map, std::size_t len, UniqueFd fd) : map_(map), len_(len), fd_(std::move(fd)) {
    bytes_ = std::string_view(static_cast<const char*>(map), len);
  }
  // Every string_view taken from bytes_ dangles after this, so readers must keep the FileView
  // alive as long as they use its bytes.
  ~MappedView() override { ::munmap(map_, len_); }
  // Goes through the descriptor and not the mapping: if the file has been shortened since,
  // touching a mapped page past its end raises SIGBUS, whereas pread returns 0 and this returns
  // false. After false, `out` may be partly filled.
  bool read_at(std::uint64_t offset, char* out, std::size_t n) const override {
    // Subtracting instead of adding offset and n avoids overflow. With 100 bytes mapped, offset 90
    // and n 20, 20 exceeds the remaining 10 and the read is refused.
    if (offset > len_ || n > len_ - offset) return false;
    while (n > 0) {
      const ssize_t got =
          retry_eintr([&] { return ::pread(fd_.get(), out, n, static_cast<off_t>(offset)); });
      if (got <= 0) return false;
      out += got;
      offset += static_cast<std::uint64_t>(got);
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

 private:
  void* map_;
  std::size_t len_;
  UniqueFd fd_;
};

}  // namespace

Status RootFiles::read_ranges(
    const fs::path& path, std::span<const FileRange> ranges,
    const std::function<Status(std::size_t, std::string_view)>& sink) const {
  // Without ranges the file is not even opened, so a missing path is no error here.
  if (ranges.empty()) return {};
  UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return file_error(FileOp::kRead, path, errno);
  // Ranges that follow each other closely are read with one call into a window: a clone reads a
  // whole segment this way, a fetch of a few records a few lines.
  constexpr std::uint64_t kWindow = 1 << 20;
  // Reading up to 64 KiB of unwanted bytes is accepted to save another system call.
  constexpr std::uint64_t kGap = 64 * 1024;
  std::string window;
  std::uint64_t window_at = 0;
  // The sink is called once per range with its index, in the order given. Ascending ranges group
  // best; one that lies before the window or only partly inside it starts a new read.
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const FileRange& r = ranges[i];
    // Reads only when the range is not wholly inside the current window. The window starts out
    // empty, so the first range with any bytes always causes a read.
    if (r.offset < window_at || r.offset + r.len > window_at + window.size()) {
      std::uint64_t end = r.offset + r.len;
      for (std::size_t j = i + 1; j < ranges.size(); ++j) {
        const FileRange& next = ranges[j];
        // Grouping stops at a range that goes backwards or overlaps, at a gap above 64 KiB, or
        // when the window would pass 1 MiB. For {0,100}, {100,200} and {70000,50} the end reaches
        // 300; 70000 lies beyond 300 + 65536, so 300 bytes are read and the third range gets its
        // own read. The limit applies to grouping only: a single longer range is still read whole.
        if (next.offset < end || next.offset > end + kGap ||
            next.offset + next.len - r.offset > kWindow) {
          break;
        }
        end = next.offset + next.len;
      }
      window.resize(static_cast<std::size_t>(end - r.offset));
      // A range that reaches past the end of the file fails the call, as a short result would hand
      // the sink a damaged record.
      TRY(pread_exactly(fd.get(), path, window.data(), window.size(), r.offset));
      window_at = r.offset;
    }
    // Range offsets count from the start of the file, so the window's own start is subtracted to
    // find the bytes in it.
    TRY(sink(i, std::string_view(window).substr(static_cast<std::size_t>(r.offset - window_at),
                                                static_cast<std::size_t>(r.len))));
  }
  return {};
}

// Gives a mapping for files of at least `map_at_least` bytes and a copy in memory for smaller
// ones. A missing file is a successful result holding a null pointer, which callers must test
// before use.
Result<std::shared_ptr<const FileView>> RootFiles::view(const fs::path& path,
                                                        std::size_t map_at_least) const {
  UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) {
    if (errno == ENOENT) return std::shared_ptr<const FileView>();
    return file_error(FileOp::kRead, path, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return file_error(FileOp::kRead, path, errno);
  const auto len = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of 0, so an empty file takes the copying path even when `map_at_least`
  // is 0.
  if (len >= map_at_least && len > 0) {
    // Not populated: only the pages a reader touches are read.
    void* map = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED) return file_error(FileOp::kRead, path, errno);
    // The descriptor moves into the view because read_at needs it after this function returns.
    return std::shared_ptr<const FileView>(std::make_shared<MappedView>(map, len, std::move(fd)));
  }
  std::string bytes(len, '\0');
  // The length comes from the fstat above: a file that has shrunk since then is an error, and
  // bytes appended since then are left out.
  TRY(pread_exactly(fd.get(), path, bytes.data(), len, 0));
  return std::shared_ptr<const FileView>(std::make_shared<ReadView>(std::move(bytes)));
}

Status RootFiles::append_unsynced(const fs::path& path, std::string_view bytes) const {
  return txq::platform::append_unflushed(path, bytes);
}

// Returns a read-write file without a name, which the system discards once its last descriptor is
// closed, even after a crash.
Result<UniqueFd> RootFiles::scratch_file(const fs::path& dir) const {
  UniqueFd fd(retry_eintr(
      [&] { return ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR); }));
  if (fd.valid()) return fd;
  // A file system without unnamed files: a named one, its name removed at once.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return path_error("failed to create a scratch file in ", dir, errno);
  }
  // mkostemp writes the chosen name over the X characters, so it needs a mutable string, and the
  // unlink below uses the name it filled in.
  std::string name = (dir / ".scratch-XXXXXX").native();
  fd.reset(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) return path_error("failed to create a scratch file in ", dir, errno);
  (void)::unlink(name.c_str());
  return fd;
}

// Follows symbolic links, so it describes the target. Only ENOENT gives an empty optional; other
// failures stay errors, so that an unreadable path is not taken for a missing one.
Result<std::optional<FileInfo>> PosixRootFiles::stat(const fs::path& path) const {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<FileInfo>();
    return file_error(FileOp::kStat, path, errno);
  }
  FileInfo info;
  info.kind = S_ISREG(st.st_mode)   ? FileInfo::Kind::kRegular
              : S_ISDIR(st.st_mode) ? FileInfo::Kind::kDirectory
                                    : FileInfo::Kind::kOther;
  txq::platform::FileStamp stamp = txq::platform::file_stamp_of(st);
  info.len = stamp.len;
  info.mtime_nanos = stamp.modified_ns;
  // Drops the file type bits and keeps the permissions: 0100644 becomes 0644.
  info.mode = st.st_mode & 07777;
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  // The change time also moves on a chmod or when the modification time is set back by hand. The
  // seconds are widened first so that the product is computed in 128 bits.
  info.ctime_nanos = static_cast<unsigned __int128>(st.st_ctim.tv_sec) * 1000000000u +
                     static_cast<unsigned __int128>(st.st_ctim.tv_nsec);
  return std::optional<FileInfo>(info);
}

// Entries come in the directory's own order, so callers that need a stable order sort them, as
// ServerRoot::repo_ids does.
Result<std::vector<DirEntry>> PosixRootFiles::list_dir(const fs::path& dir) const {
  UniqueFd fd(retry_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd) return path_error("failed to list ", dir, errno);
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return path_error("failed to list ", dir, errno);
  // Given up only after fdopendir has succeeded: earlier, a failure would leak the descriptor;
  // without it, closedir and UniqueFd would both close it.
  fd.release();  // owned by d now
  std::vector<DirEntry> out;
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before every call.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    bool is_dir = false;
    if (e->d_type == DT_DIR) {
      // A symbolic link is not a directory here, even if it points to one. The fallback for file
      // systems that report no type keeps to this with AT_SYMLINK_NOFOLLOW.
      is_dir = true;
    } else if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        err = errno;
        break;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    out.push_back(DirEntry{std::string(name), is_dir});
  }
  ::closedir(d);
  // The error was saved before closedir, which may change errno. A partial listing is dropped,
  // since callers could not tell it from a complete one.
  if (err != 0) return path_error("failed to list ", dir, err);
  return out;
}

Status PosixRootFiles::create_dirs(const fs::path& dir) const {
  return txq::platform::create_dir_all(dir);
}

Status PosixRootFiles::set_mode(const fs::path& path, mode_t mode) const {
  if (::chmod(path.c_str(), mode) != 0) return file_error(FileOp::kSetPermissions, path, errno);
  return {};
}

// Writes to the path in place, so a failure midway can leave a short file behind. With `exclusive`
// an existing file is an error; otherwise its old content is cut off on opening.
Status PosixRootFiles::write(const fs::path& path, std::string_view bytes,
                             const WriteOptions& options) const {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (options.exclusive ? O_EXCL : O_TRUNC);
  UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), flags, options.mode); }));
  if (!fd) return file_error(FileOp::kWrite, path, errno);
  // The mode given to open is reduced by the umask and ignored for an existing file: 0666 under
  // umask 022 gives 0644. fchmod sets the exact mode, and does so before any content is written.
  if (options.chmod && ::fchmod(fd.get(), options.mode) != 0) {
    return file_error(FileOp::kSetPermissions, path, errno);
  }
  if (Status st = txq::platform::write_all(fd.get(), bytes); !st.ok()) {
    return std::move(st).error().context(file_error_text(FileOp::kWrite, path));
  }
  // Flushes the file's data only; making a new name survive a crash takes a sync_dir of its
  // directory as well.
  if (options.sync && ::fdatasync(fd.get()) != 0) return file_error(FileOp::kSync, path, errno);
  // Closed explicitly because close can report a delayed write error, which would be lost in a
  // destructor.
  if (Status st = fd.close(); !st.ok()) {
    return std::move(st).error().context(file_error_text(FileOp::kWrite, path));
  }
  return {};
}

Status PosixRootFiles::append(const fs::path& path, std::string_view bytes) const {
  return txq::platform::append_durable(path, bytes);
}

// Replaces an existing `to` in one step, so readers see the old file or the new one. Both paths
// must be on the same file system.
Status PosixRootFiles::rename(const fs::path& from, const fs::path& to) const {
  if (::rename(from.c_str(), to.c_str()) != 0) return file_error(FileOp::kReplace, to, errno);
  return {};
}

// Unlike rename, this fails when `to` already exists, so it never replaces a file.
Status PosixRootFiles::link(const fs::path& from, const fs::path& to) const {
  if (::link(from.c_str(), to.c_str()) != 0) return path_error("failed to link ", to, errno);
  return {};
}

// A missing file is an error here; callers that do not mind can check it with is_not_found.
Status PosixRootFiles::remove(const fs::path& path) const {
  if (::unlink(path.c_str()) != 0) return file_error(FileOp::kRemove, path, errno);
  return {};
}

Status PosixRootFiles::sync_dir(const fs::path& dir) const { return txq::platform::sync_dir(dir); }

// Waits until the lock is free. flock locks belong to the opened file, not the process, so taking
// the same path twice in one thread blocks forever. The lock is handed over without a path to
// remove.
Result<HeldLock> PosixRootFiles::lock(const fs::path& path) const {
  UniqueFd fd(
      retry_eintr([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666); }));
  if (!fd) return file_error(FileOp::kOpen, path, errno);
  if (retry_eintr([&] { return ::flock(fd.get(), LOCK_EX); }) != 0) {
    return file_error(FileOp::kLock, path, errno);
  }
  return HeldLock(std::move(fd));
}

// Never waits. An empty optional means that another holder has the lock, or that the path was
// removed or replaced before the lock was gained; in each case the caller holds nothing and may
// try again.
Result<std::optional<HeldLock>> PosixRootFiles::try_lock_removable(const fs::path& path) const {
  UniqueFd fd(
      retry_eintr([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666); }));
  if (!fd) return file_error(FileOp::kOpen, path, errno);
  if (retry_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<HeldLock>();
    return file_error(FileOp::kLock, path, errno);
  }
  struct stat held;
  struct stat named;
  if (::fstat(fd.get(), &held) != 0) return file_error(FileOp::kLock, path, errno);
  if (::stat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return std::optional<HeldLock>();
    return file_error(FileOp::kLock, path, errno);
  }
  // Suppose a holder unlinks the file and unlocks it while this call already has it open. The lock
  // then succeeds on a file without a name, while another process can create and lock a new one.
  // Comparing device and inode keeps both from believing they hold the lock.
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    return std::optional<HeldLock>();
  }
  return std::optional<HeldLock>(HeldLock(std::move(fd), path));
}

// Cuts the file to `len` and flushes it before returning. A `len` beyond the current size extends
// the file with zero bytes.
Status PosixRootFiles::truncate(const fs::path& path, std::uint64_t len) const {
  UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), O_WRONLY | O_CLOEXEC); }));
  if (!fd) return path_error("failed to truncate ", path, errno);
  if (retry_eintr([&] { return ::ftruncate(fd.get(), static_cast<off_t>(len)); }) != 0) {
    return path_error("failed to truncate ", path, errno);
  }
  if (::fdatasync(fd.get()) != 0) return path_error("failed to truncate ", path, errno);
  return {};
}

const RootFiles& posix_root_files() {
  // Built on first use, once even with several threads, and kept until the program exits, so the
  // reference can be stored.
  static const PosixRootFiles files;
  return files;
}

bool is_not_found(const Error& error) { return error.os_errno() == ENOENT; }

// Reads first and looks at the error afterwards; a separate existence check could be outdated by
// the time of the read. An empty file gives an empty string, a missing one an empty optional, and
// any other failure is passed on.
Result<std::optional<std::string>> read_if_exists(const RootFiles& files, const fs::path& path) {
  auto text = files.read(path);
  if (text.ok()) return std::optional<std::string>(std::move(*text));
  if (is_not_found(text.error())) return std::optional<std::string>();
  return std::move(text).error();
}

}  // namespace tessal_server
