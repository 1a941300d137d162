// Files as the store and the server keep them: whole-file atomic replacement, durable appends to
// an append-only log, file stamps, reads and directory creation.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/declare.h"
#include "platform/fd.h"
#include "platform/os_error.h"

namespace txq::platform {

namespace fs = std::filesystem;

// Permission bits for files that anyone may read (before the umask), and for secrets.
inline constexpr mode_t kFileMode = 0666;
inline constexpr mode_t kSecretFileMode = 0600;
// Directories: ordinary ones, and the private store directory.
inline constexpr mode_t kDirMode = 0777;
inline constexpr mode_t kPrivateDirMode = 0700;

// ---- File stamps -------------------------------------------------------------------------------

// What a cache remembers of a file to recognise it unchanged: its length and its modification
// time in nanoseconds since the Unix epoch (0 for a time before the epoch).
struct FileStamp {
  std::uint64_t len = 0;
  unsigned __int128 modified_ns = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
TXQ_JSON_STRUCT(FileStamp, "FileStamp", TXQ_REQ(len), TXQ_REQ(modified_ns));

FileStamp file_stamp_of(const struct stat& st);

// The stamp of the file at path, links followed. Fails with "failed to stat {}".
Result<FileStamp> file_stamp(const fs::path& path);
// The stamp of the entry at path itself (a link is not followed). Fails with "failed to stat {}".
Result<FileStamp> file_stamp_no_follow(const fs::path& path);
// The stamp of an open file (bare system error on failure).
Result<FileStamp> file_stamp_fd(int fd);

// ---- Atomic replacement ------------------------------------------------------------------------

// The temporary file for target: same directory, the target's file name, ".tmp-" and a fresh
// random UUID. Fails with "{} has no file name" when target names no file (empty, "/", ".", "..").
Result<fs::path> temp_sibling(const fs::path& target);

struct AtomicWriteOptions {
  // Permission bits the new file is created with (the umask applies). A secret gets
  // kSecretFileMode here, so that no reader ever sees it with wider bits.
  mode_t mode = kFileMode;
  // Flush the file's data before the rename and the directory after it. Caches that may be lost
  // in a crash turn this off.
  bool durable = true;
  // Remove the temporary when SIGINT, SIGTERM or SIGHUP arrives before the rename (see Undo):
  // for files written into a user's working tree, where a leftover would be taken for theirs.
  // Only for writers on the main thread.
  bool undo_on_signal = false;
};

// Replaces the file at target by bytes: a temporary sibling is created exclusively, written,
// flushed, renamed over target, and the directory is flushed. Readers and a crash see the old
// file or the new one, never a mixture. On any failure the temporary file is removed and target
// is untouched. Errors: "{} has no file name"; "failed to create {}", "failed to write {}" and
// "failed to sync {}" naming the temporary file (a non-durable write reports a failed create as
// "failed to write {}"); "failed to replace {}" naming target. A failed directory flush after
// the rename is not an error: the new file is in place.
Status write_atomic(const fs::path& target, std::string_view bytes,
                    const AtomicWriteOptions& options = {});
// The same with the bytes given as pieces written one after another: a large file changed in a
// few places is written from its old text and the new parts without being assembled first.
Status write_atomic(const fs::path& target, std::span<const std::string_view> pieces,
                    const AtomicWriteOptions& options = {});

// The same with each piece asked for when its turn to be written comes (count pieces, in order):
// a caller that is still making the later pieces writes the earlier ones meanwhile. A piece that
// cannot be made fails the write with the piece's error, and the temporary file is removed.
Status write_atomic(const fs::path& target, std::size_t count,
                    const std::function<Result<std::string_view>(std::size_t)>& piece,
                    const AtomicWriteOptions& options = {});

// The same with the bytes handed to the sink by `produce` as it makes them: a writer that streams a
// large file it never holds whole. A failure `produce` returns (its own, or the sink's) fails the
// write, and the temporary file is removed.
using AtomicSink = std::function<Status(std::string_view)>;
using AtomicProducer = std::function<Status(const AtomicSink&)>;
Status write_atomic(const fs::path& target, const AtomicProducer& produce,
                    const AtomicWriteOptions& options = {});

// write_atomic without flushes, for cache files.
inline Status write_atomic_cache(const fs::path& target, std::string_view bytes) {
  return write_atomic(target, bytes, AtomicWriteOptions{kFileMode, false});
}
inline Status write_atomic_cache(const fs::path& target, std::span<const std::string_view> pieces) {
  return write_atomic(target, pieces, AtomicWriteOptions{kFileMode, false});
}
inline Status write_atomic_cache(
    const fs::path& target, std::size_t count,
    const std::function<Result<std::string_view>(std::size_t)>& piece) {
  return write_atomic(target, count, piece, AtomicWriteOptions{kFileMode, false});
}
inline Status write_atomic_cache(const fs::path& target, const AtomicProducer& produce) {
  return write_atomic(target, produce, AtomicWriteOptions{kFileMode, false});
}

// Flushes a directory's entries (a rename or creation inside it) to disk. "failed to sync {}".
Status sync_dir(const fs::path& dir);

// ---- Append-only logs --------------------------------------------------------------------------

// Appends bytes to the file at path (created with mode if missing, never truncated) with one
// write loop and flushes its data. On a failed write or flush the file is cut back to its length
// before the append, so the log never keeps a torn tail of ours. Nothing is done, and no file
// created, for empty bytes. Errors: "failed to open {}", "failed to append to {}",
// "failed to sync {}", naming path. The caller serialises appenders (the store lock).
Status append_durable(const fs::path& path, std::string_view bytes, mode_t mode = kFileMode);
// The same append without the flush, for a writer that flushes many appends at once with
// sync_file before it acknowledges any of them. A failed write is still cut back.
Status append_unflushed(const fs::path& path, std::string_view bytes, mode_t mode = kFileMode);
// Flushes the data of the file at path. "failed to open {}", "failed to sync {}".
Status sync_file(const fs::path& path);

// One append written in pieces, for bytes too large to gather before they are written (the
// append functions above are one open, one write and one finish of it). open() creates the file
// with mode if missing (never truncating it) and notes its length; each write goes to its end;
// finish() flushes the data when asked and ends the append. A failed write or flush, or an append
// dropped unfinished, cuts the file back to its length at open(), so a log never keeps a torn
// tail of ours; after a failure the append is over and later calls fail. Errors as the append
// functions above. The caller serialises appenders (the store lock).
class FileAppend {
 public:
  static Result<FileAppend> open(const fs::path& path, mode_t mode = kFileMode);
  FileAppend(FileAppend&&) = default;
  FileAppend& operator=(FileAppend&&) = delete;
  ~FileAppend();

  Status write(std::string_view bytes);
  Status finish(bool flush);
  // Cuts the file back and ends the append, for a caller that finds its own bytes unfit to keep:
  // returns why, with a layer naming the file when cutting back fails too.
  Error cancel(Error why);

 private:
  FileAppend(fs::path path, UniqueFd fd, off_t before)
      : path_(std::move(path)), fd_(std::move(fd)), before_(before) {}

  fs::path path_;
  UniqueFd fd_;  // closed once the append is over
  off_t before_ = 0;
};

// ---- Reading -----------------------------------------------------------------------------------

// Opens a file for reading. "failed to open {}".
Result<UniqueFd> open_for_read(const fs::path& path);

// The whole of a regular file opened without following a link in its last component, with the
// status of what was opened in `st`: a link or a special file put in place after the caller
// looked at the path is refused, never read. "failed to open {}" (a link: "Too many levels of
// symbolic links"), "{} is not a regular file", "failed to read {}".
Result<std::vector<std::uint8_t>> read_regular_file_no_follow(const fs::path& path,
                                                              struct stat& st);

// The same file opened and looked at, not read: for a caller that reads it in pieces.
Result<UniqueFd> open_regular_file_no_follow(const fs::path& path, struct stat& st);

// The whole file. "failed to read {}".
Result<std::string> read_file(const fs::path& path);
Result<std::vector<std::uint8_t>> read_file_bytes(const fs::path& path);

// The file's length in bytes, links followed. "failed to stat {}".
Result<std::uint64_t> file_length(const fs::path& path);

// Exactly len bytes from offset; a file that ends first is an error. "failed to read {}".
Result<std::string> read_file_range(const fs::path& path, std::uint64_t offset, std::size_t len);

// The first len bytes of the file.
inline Result<std::string> read_file_prefix(const fs::path& path, std::size_t len) {
  return read_file_range(path, 0, len);
}

// ---- Directories -------------------------------------------------------------------------------

// Creates one directory with mode (the umask applies); an existing entry is an error (its
// os_errno is EEXIST). "failed to create {}".
Status create_dir(const fs::path& path, mode_t mode = kDirMode);

// Creates path and any missing ancestors, each with mode; an existing directory is success, an
// existing non-directory an error. "failed to create {}" naming the directory that failed.
Status create_dir_all(const fs::path& path, mode_t mode = kDirMode);

}  // namespace txq::platform
