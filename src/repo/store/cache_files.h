// Reading the large cache files (view snapshots, stat caches) whole, with the stat of the file
// read, into one buffer that is not zero-filled first. They are read, not mapped: a mapping of a
// file that someone truncates in place would fault on the next read instead of failing. Only a
// file whose writers never cut it in place (it is appended to or replaced) may be mapped.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/json/writer.h"

namespace txq::repo {

// The bytes of a whole file, in memory of our own.
class FileBuffer {
 public:
  FileBuffer() = default;
  // Memory for size bytes (at least one).
  explicit FileBuffer(std::size_t size);
  FileBuffer(FileBuffer&& other) noexcept { *this = std::move(other); }
  FileBuffer& operator=(FileBuffer&& other) noexcept;
  FileBuffer(const FileBuffer&) = delete;
  FileBuffer& operator=(const FileBuffer&) = delete;
  ~FileBuffer() { reset(); }

  // A read-only mapping of a file, taken over: unmapped when the buffer goes.
  static FileBuffer adopt_mapping(void* mapping, std::size_t len);

  char* get() const { return data_; }
  bool valid() const { return data_ != nullptr; }
  void reset();

 private:
  char* data_ = nullptr;
  // A large buffer is a mapping of its own (see the constructor): its start and length; none for
  // a small one, which is from the heap.
  void* mapping_ = nullptr;
  std::size_t mapping_len_ = 0;
};

struct CacheFileBytes {
  FileBuffer data;
  std::size_t size = 0;
  struct stat st {};  // of the open file the bytes were read from

  std::string_view bytes() const { return std::string_view(data.get(), size); }
};

// Makes the store's cache directory when it is missing. A cache directory that is a symbolic link
// (or anything but a directory) is refused rather than followed: cache files written through it
// would land wherever the link's owner chose.
tessal_core::Status create_cache_dir(const std::filesystem::path& store);

// The whole file at path as it was when opened: a file that grows meanwhile is read up to its
// length then. Fails with the bare system error.
tessal_core::Result<CacheFileBytes> read_cache_file(const std::filesystem::path& path);

// The same, but a file of at least `map_at_least` bytes is mapped read-only, its pages taken from
// the page cache as they are, neither zero-filled nor copied. Only for files that are replaced by a
// rename or appended to, never truncated in place: a mapping of a file cut short under it faults.
tessal_core::Result<CacheFileBytes> map_cache_file(const std::filesystem::path& path,
                                                   std::size_t map_at_least);

// The JSON caches (view snapshots, stat caches) end in a check line: a line feed, "#blake3 ", the
// BLAKE3 of every byte before the line feed, and a line feed. A damaged byte that still reads as
// JSON would otherwise be believed (an untouched file shown as modified, a rename recorded from a
// path that never existed); with the check, a file that fails it is a miss, and rebuilt.
inline constexpr std::string_view kCacheCheckPrefix = "\n#blake3 ";
inline constexpr std::size_t kCacheCheckSize = kCacheCheckPrefix.size() + 64 + 1;

// read_cache_file and map_cache_file of a checked cache: bytes() is the text before the check
// line. Code `corrupt` for a file whose check line is missing or does not match.
tessal_core::Result<CacheFileBytes> read_checked_cache_file(const std::filesystem::path& path);
tessal_core::Result<CacheFileBytes> map_checked_cache_file(const std::filesystem::path& path,
                                                           std::size_t map_at_least);
// platform::write_atomic_cache of the text with its check line.
tessal_core::Status write_checked_cache(const std::filesystem::path& path,
                                        std::span<const std::string_view> pieces);
tessal_core::Status write_checked_cache(const std::filesystem::path& path, std::string_view text);
// The same for a text made piece by piece while it is written (piece(k) for k below count, each
// valid until the next call): the check line is hashed as the pieces pass.
tessal_core::Status write_checked_cache(
    const std::filesystem::path& path, std::size_t count,
    const std::function<tessal_core::Result<std::string_view>(std::size_t)>& piece);
// The same for a pretty JSON text that one writer makes in `count` steps (step(w, k) for k below
// count, in turn): each step's text goes to the file before the next is made, so that a large
// tree's cache is never held whole. A step that meets text that is not valid UTF-8 returns false,
// which fails the write and leaves the old file.
tessal_core::Status write_checked_json_cache(
    const std::filesystem::path& path, std::size_t count,
    const std::function<bool(tessal_core::json::PrettyWriter&, std::size_t)>& step);

// An appended-to cache file as a process last saw it. While the file at its path still matches
// (the same file, length and modification time), nobody has appended to it or replaced it since.
struct CacheFileState {
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;

  static CacheFileState of(const struct stat& st);
  friend bool operator==(const CacheFileState&, const CacheFileState&) = default;
};

// Appends bytes to the file at path when it is still exactly `from`; the file as the append left
// it, or none when it changed meanwhile, is missing or the write failed. A write cut short (a
// crash) leaves a partial frame that every reader of these files takes for the end.
std::optional<CacheFileState> append_if_unchanged(const std::filesystem::path& path,
                                                  const CacheFileState& from,
                                                  std::string_view bytes);

// Where key stands in text[from, to), when it stands there exactly once.
std::optional<std::size_t> find_once(std::string_view text, std::size_t from, std::size_t to,
                                     std::string_view key);

// One range of a text to be replaced by value (removed when value is empty).
struct TextEdit {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string value;
};

// The text with the edits made, as pieces viewing the text and the edits' values (which must stay
// as they are while the pieces are used), for platform::write_atomic: none when two edits
// overlap. The edits are sorted by where they begin.
std::optional<std::vector<std::string_view>> edited_text(std::string_view text,
                                                         std::vector<TextEdit>& edits);

}  // namespace txq::repo
