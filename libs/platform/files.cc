/*
 * Replaces whole files through a temporary sibling and a rename, appends to logs with a cut-back
 * on failure, and also stamps, reads and flushes files and makes directories. The write_atomic
 * overloads pass down from bytes to pieces to a counted callback to a producer, and the producer
 * form runs write_atomic_once, which does the file work. An append goes through open, write and
 * finish of one FileAppend, whose held descriptor is also the sign that the append is still
 * running. Descriptors sit in UniqueFd, so an early return closes them.
 */
#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <optional>

#include "platform/random.h"
#include "platform/undo.h"

namespace txq::platform {

namespace {

// Retries a call that may be interrupted by a signal handler.
template <typename F>
auto retry_eintr(F f) {
  for (;;) {
    auto r = f();
    // Other failures return with errno as the call left it, for the caller to report.
    if (r == -1 && errno == EINTR) continue;
    return r;
  }
}

// The parent of a bare name such as "a.txt" is empty, and opening an empty path fails, so the
// current directory stands in for it.
fs::path parent_or_current(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

// ---- File stamps -------------------------------------------------------------------------------

FileStamp file_stamp_of(const struct stat& st) {
  FileStamp stamp;
  stamp.len = static_cast<std::uint64_t>(st.st_size);
  // A negative second count would wrap to a huge number in the unsigned cast, so it leaves
  // modified_ns at 0. Otherwise 2 s and 5 ns give 2000000005; widening before the multiplication
  // keeps the product from overflowing.
  if (st.st_mtim.tv_sec >= 0) {
    stamp.modified_ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                        static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  }
  return stamp;
}

Result<FileStamp> file_stamp(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return file_error(FileOp::kStat, path, errno);
  return file_stamp_of(st);
}

Result<FileStamp> file_stamp_no_follow(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return file_error(FileOp::kStat, path, errno);
  return file_stamp_of(st);
}

Result<FileStamp> file_stamp_fd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return system_error(errno);
  return file_stamp_of(st);
}

// ---- Atomic replacement ------------------------------------------------------------------------

Result<fs::path> temp_sibling(const fs::path& target) {
  fs::path name = target.filename();
  // A path with a trailing slash, such as "dir/", also has an empty file name and is refused here.
  if (name.empty() || name == "." || name == "..") return no_file_name_error(target);
  std::string uuid = random_uuid_v4();
  fs::path tmp = target;
  // "a/b.json" becomes "a/b.json.tmp-" and the UUID. Staying in the same directory matters because
  // rename cannot move a file across file systems.
  tmp.replace_filename(name.native() + ".tmp-" + uuid);
  return tmp;
}

Status write_atomic(const fs::path& target, std::string_view bytes,
                    const AtomicWriteOptions& options) {
  return write_atomic(target, std::span<const std::string_view>(&bytes, 1), options);
}

namespace {

Status write_atomic_once(const fs::path& target, const AtomicProducer& produce,
                         const AtomicWriteOptions& options) {
  fs::path tmp = TRY(temp_sibling(target));
  std::optional<Undo> undo;
  if (options.undo_on_signal) {
    undo.emplace();
    // Registered before the file is created, so that the temporary never exists without its undo.
    undo->restore_file(tmp, std::nullopt);
  }

  // Exclusive creation: never write through a file or link that someone else put at this name,
  // and the permission bits hold from the first byte on.
  UniqueFd fd(retry_eintr(
      [&] { return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode); }));
  // Returns without going through fail: the exclusive open created nothing of ours, and an unlink
  // could remove a file that someone else has under this name.
  if (!fd) {
    return file_error(options.durable ? FileOp::kCreate : FileOp::kWrite, tmp, errno);
  }

  // Shared exit for failures after the create. The error is built before this runs, so the errno
  // of the cleanup calls cannot replace the one reported.
  auto fail = [&](Error e) -> Status {
    fd.reset();
    ::unlink(tmp.c_str());
    return e;
  };

  // A failed write names the temporary file; a failure of the producer's own stays as it is.
  bool write_failed = false;
  // write_failed holds the outcome of the latest sink call. The producer must return a sink
  // failure, because its returned status is what stops the rename.
  Status produced = produce([&](std::string_view bytes) -> Status {
    Status st = write_all(fd.get(), bytes);
    write_failed = !st.ok();
    return st;
  });
  if (!produced.ok()) {
    Error e = std::move(produced).error();
    return fail(write_failed ? std::move(e).context(file_error_text(FileOp::kWrite, tmp))
                             : std::move(e));
  }
  // The data must reach the disk before the rename, or a crash could leave the target's name on a
  // file whose contents were not yet written.
  if (options.durable && ::fdatasync(fd.get()) != 0) {
    return fail(file_error(FileOp::kSync, tmp, errno));
  }
  // Closed by hand before the rename, so that an error that shows only at close still leaves the
  // old target in place.
  if (Status st = fd.close(); !st.ok()) {
    return fail(std::move(st).error().context(file_error_text(FileOp::kWrite, tmp)));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return fail(file_error(FileOp::kReplace, target, errno));
  }
  // Reached only after the rename succeeded; the failure returns above leave the undo without this
  // call.
  if (undo) undo->keep();
  if (options.durable) {
    // The new file is in place whatever happens here; a failed flush only weakens durability
    // of the rename, and reporting failure now would misstate what the caller finds on disk.
    (void)sync_dir(parent_or_current(target));
  }
  return {};
}

}  // namespace

Status write_atomic(const fs::path& target, std::span<const std::string_view> pieces,
                    const AtomicWriteOptions& options) {
  // Capturing by reference is enough, as the write finishes before this call returns.
  return write_atomic(
      target, pieces.size(), [&](std::size_t k) -> Result<std::string_view> { return pieces[k]; },
      options);
}

Status write_atomic(const fs::path& target, std::size_t count,
                    const std::function<Result<std::string_view>(std::size_t)>& piece,
                    const AtomicWriteOptions& options) {
  return write_atomic(
      target,
      [&](const AtomicSink& write) -> Status {
        // Piece k is asked for only after piece k - 1 was written, so a view need only stay valid
        // until the next request. A count of 0 makes an empty file.
        for (std::size_t k = 0; k < count; ++k) {
          Result<std::string_view> bytes = piece(k);
          if (!bytes.ok()) return std::move(bytes).error();
          TRY(write(*bytes));
        }
        return {};
      },
      options);
}

Status write_atomic(const fs::path& target, const AtomicProducer& produce,
                    const AtomicWriteOptions& options) {
  Status written = write_atomic_once(target, produce, options);
  // A cache is a shortcut: one that finds no room (a full disk, a quota, a read-only file system)
  // costs its reader time, never its answer. Its temporary is gone already.
  if (!written.ok() && !options.durable) {
    // These three count as success although the target was not replaced, so a cache writer must
    // not take success as proof of a new file. Other errors, such as EACCES, are still returned.
    const int err = written.error().os_errno();
    if (err == ENOSPC || err == EDQUOT || err == EROFS) return {};
  }
  return written;
}

Status sync_dir(const fs::path& dir) {
  // A read-only descriptor is enough for fsync, and O_DIRECTORY makes the open fail when the path
  // names something else.
  UniqueFd fd(retry_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd) return file_error(FileOp::kSync, dir, errno);
  if (::fsync(fd.get()) != 0) return file_error(FileOp::kSync, dir, errno);
  return {};
}

// ---- Append-only logs --------------------------------------------------------------------------

Result<FileAppend> FileAppend::open(const fs::path& path, mode_t mode) {
  UniqueFd fd(retry_eintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode); }));
  if (!fd) return file_error(FileOp::kOpen, path, errno);
  struct stat st;
  // The length read here is the point cancel cuts back to. Bytes another appender adds after it
  // would be lost in a cut, which is why appenders must take turns.
  if (::fstat(fd.get(), &st) != 0) return file_error(FileOp::kAppend, path, errno);
  return FileAppend(path, std::move(fd), st.st_size);
}

FileAppend::~FileAppend() {
  // The descriptor is still held only if neither finish nor cancel ended the append. A moved-from
  // object has given its descriptor away, so its destructor leaves the file alone.
  if (fd_) (void)cancel(Error("append dropped unfinished"));
}

Error FileAppend::cancel(Error e) {
  // Once the append is over the error passes through untouched, so a second cancel cuts nothing.
  if (!fd_) return e;
  // With 100 bytes at open and a write that fails after 30 of its 50, the file is 130 long and is
  // cut back to 100.
  if (retry_eintr([&] { return ::ftruncate(fd_.get(), before_); }) != 0) {
    // Saved first, because closing the descriptor may change errno.
    int err = errno;
    fd_.reset();
    return std::move(e).context(path_.native() +
                                " may end with a partial record: cutting it back after the "
                                "failed append also failed (" +
                                errno_text(err) + ")");
  }
  (void)::fdatasync(fd_.get());
  // Dropping the descriptor ends the append, so later writes and finish report EBADF and the
  // destructor does not cut again.
  fd_.reset();
  return e;
}

Status FileAppend::write(std::string_view bytes) {
  if (!fd_) return file_error(FileOp::kAppend, path_, EBADF);
  if (Status w = write_all(fd_.get(), bytes); !w.ok()) {
    return cancel(std::move(w).error().context(file_error_text(FileOp::kAppend, path_)));
  }
  return {};
}

Status FileAppend::finish(bool flush) {
  if (!fd_) return file_error(FileOp::kAppend, path_, EBADF);
  // A failed flush leaves it unknown what reached the disk, so the appended bytes are cut off
  // again rather than kept.
  if (flush && ::fdatasync(fd_.get()) != 0) return cancel(file_error(FileOp::kSync, path_, errno));
  // Must come after the flush: it marks the append as finished, and without it the destructor
  // would cut off the bytes just written.
  fd_.reset();
  return {};
}

namespace {

Status append_bytes(const fs::path& path, std::string_view bytes, mode_t mode, bool flush) {
  if (bytes.empty()) return {};
  FileAppend append = TRY(FileAppend::open(path, mode));
  // On failure write has already cut the file back and closed it, so the early return has nothing
  // left to undo.
  TRY(append.write(bytes));
  return append.finish(flush);
}

}  // namespace

Status append_durable(const fs::path& path, std::string_view bytes, mode_t mode) {
  return append_bytes(path, bytes, mode, true);
}

Status append_unflushed(const fs::path& path, std::string_view bytes, mode_t mode) {
  return append_bytes(path, bytes, mode, false);
}

Status sync_file(const fs::path& path) {
  UniqueFd fd(retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return file_error(FileOp::kOpen, path, errno);
  // The flush covers the file's data whichever descriptor wrote it, so one call through a fresh
  // descriptor serves many earlier unflushed appends.
  if (::fdatasync(fd.get()) != 0) return file_error(FileOp::kSync, path, errno);
  return {};
}

// ---- Reading -----------------------------------------------------------------------------------

namespace {

// Gives the raw result with errno still set, so that each caller can name its own operation in the
// error: open_for_read reports a failed open, the whole-file and range reads a failed read.
int open_read_fd(const fs::path& path) {
  return retry_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
}

}  // namespace

Result<UniqueFd> open_for_read(const fs::path& path) {
  UniqueFd fd(open_read_fd(path));
  if (!fd) return file_error(FileOp::kOpen, path, errno);
  return fd;
}

namespace {

// The whole file, in a buffer reserved at the file's length.
template <typename Bytes>
Result<Bytes> read_whole_file(const fs::path& path) {
  UniqueFd fd(open_read_fd(path));
  if (!fd) return file_error(FileOp::kRead, path, errno);
  Bytes out;
  struct stat st;
  // The size is only a hint for the reservation. If fstat fails or reports 0, as for files under
  // /proc, the read below still runs to end of input.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  if (Status r = read_to_end(fd.get(), out); !r.ok()) {
    return std::move(r).error().context(file_error_text(FileOp::kRead, path));
  }
  return out;
}

}  // namespace

Result<std::string> read_file(const fs::path& path) { return read_whole_file<std::string>(path); }

Result<std::vector<std::uint8_t>> read_file_bytes(const fs::path& path) {
  return read_whole_file<std::vector<std::uint8_t>>(path);
}

Result<UniqueFd> open_regular_file_no_follow(const fs::path& path, struct stat& st) {
  // Non-blocking, so that a FIFO put in place does not stall the open; the check below refuses it.
  UniqueFd fd(retry_eintr([&] {
    // O_NOFOLLOW guards the last component only; links in earlier directories are still followed.
    // O_NOCTTY keeps a terminal opened here from becoming the controlling one.
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  }));
  if (!fd) return file_error(FileOp::kOpen, path, errno);
  // The check looks at the open descriptor, not the path again, so the file checked is the file
  // later read even if the path is replaced in between.
  if (::fstat(fd.get(), &st) != 0) return file_error(FileOp::kStat, path, errno);
  if (!S_ISREG(st.st_mode)) return Error(path.string() + " is not a regular file");
  return fd;
}

Result<std::vector<std::uint8_t>> read_regular_file_no_follow(const fs::path& path,
                                                              struct stat& st) {
  const UniqueFd fd = TRY(open_regular_file_no_follow(path, st));
  std::vector<std::uint8_t> out;
  // st.st_size is from before the read. A file that grows or shrinks meanwhile gives a result of
  // another length, so callers should go by the vector's size.
  out.reserve(static_cast<std::size_t>(st.st_size));
  if (Status r = read_to_end(fd.get(), out); !r.ok()) {
    return std::move(r).error().context(file_error_text(FileOp::kRead, path));
  }
  return out;
}

Result<std::uint64_t> file_length(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return file_error(FileOp::kStat, path, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::string> read_file_range(const fs::path& path, std::uint64_t offset, std::size_t len) {
  UniqueFd fd(open_read_fd(path));
  if (!fd) return file_error(FileOp::kRead, path, errno);
  // For a 10-byte file, offset 8 and len 4 get 2 bytes and then the end of the file, which returns
  // an error and not the short piece.
  return read_exact_at(fd.get(), offset, len).context(file_error_text(FileOp::kRead, path));
}

// ---- Directories -------------------------------------------------------------------------------

Status create_dir(const fs::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return file_error(FileOp::kCreate, path, errno);
  return {};
}

namespace {

// mkdir that takes an existing directory (made by us earlier or by another process) as success.
int mkdir_or_existing_dir(const fs::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return 0;
  int err = errno;
  if (err != EEXIST) return err;
  struct stat st;
  // stat follows links, so a link to a directory is accepted as well. A file or a dangling link at
  // this name keeps the EEXIST.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : EEXIST;
}

}  // namespace

Status create_dir_all(const fs::path& path, mode_t mode) {
  // Tries the full path first, so an existing tree costs no walk through its ancestors. For
  // "a/b/c" with only "a" present, this fails with ENOENT, the recursion makes "a/b", and the
  // second try makes "c".
  int err = mkdir_or_existing_dir(path, mode);
  if (err == 0) return {};
  fs::path parent = path.parent_path();
  // Only ENOENT points to a missing ancestor. An empty parent (a bare name) or a parent equal to
  // the path (the root) leaves nothing further up to create, which also ends the recursion.
  if (err != ENOENT || parent.empty() || parent == path) {
    return file_error(FileOp::kCreate, path, err);
  }
  TRY(create_dir_all(parent, mode));
  // The directory may exist by now: for "a/b/" the parent is "a/b", so the recursion has just made
  // it, and another process may have done so too. Both count as success.
  err = mkdir_or_existing_dir(path, mode);
  if (err != 0) return file_error(FileOp::kCreate, path, err);
  return {};
}

}  // namespace txq::platform
