/*
 * Loads cache files whole into a FileBuffer and writes them so that damage is noticed on the next
 * checked load. The readers go through load_cache_file, which reads the bytes or maps the file;
 * the checked ones then hash the text, compare the result with the line at the end and cut that
 * line off. The checked writers make the same line from the pieces they write, so both sides must
 * keep to one format. Separate helpers append to a file that still matches a remembered state and
 * edit a text as a list of views.
 */
#include "repo/store/cache_files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto/blake3.h"
#include "core/json/schema.h"
#include "core_aliases.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/huge_pages.h"
#include "platform/os_error.h"
#include "repo/store/layout.h"
#include "repo/store/paths.h"

namespace txq::repo {

namespace {

using platform::kHugePageBytes;
// A buffer of at least this many bytes asks for huge pages.
constexpr std::size_t kHugeBufferBytes = std::size_t{4} << 20;

}  // namespace

FileBuffer::FileBuffer(std::size_t size) {
  if (size >= kHugeBufferBytes) {
    // The caches of a large tree are tens of megabytes, read whole by every command: in pages of
    // the usual size, filling the buffer costs a fault every few kilobytes, more than reading the
    // bytes does. The mapping is widened so that whole huge pages fit inside it, and the kernel
    // asked to back it with them; where it does not, it is ordinary memory.
    const std::size_t len = size + kHugePageBytes;
    void* mapping =
        ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping != MAP_FAILED) {
      const auto start = reinterpret_cast<std::uintptr_t>(mapping);
      // Rounds up to a huge page boundary, which needs the page size to be a power of two. Were it
      // 0x200000, a start of 0x7f0000001000 would become 0x7f0000200000. The step is shorter than
      // the extra page in len, so size bytes still fit after it.
      const std::uintptr_t aligned = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
      platform::prefer_huge_pages(mapping, len);
      // The unrounded start is kept, because munmap needs the range as it was mapped, not data_.
      mapping_ = mapping;
      mapping_len_ = len;
      data_ = reinterpret_cast<char*>(aligned);
      return;
    }
  }
  // An empty buffer still gets one byte, so a null data_ here means that the allocation failed.
  data_ = new (std::nothrow) char[size == 0 ? 1 : size];
}

FileBuffer& FileBuffer::operator=(FileBuffer&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    mapping_ = std::exchange(other.mapping_, nullptr);
    mapping_len_ = std::exchange(other.mapping_len_, 0);
  }
  return *this;
}

void FileBuffer::reset() {
  // mapping_ tells which way the memory was obtained. The fields are cleared afterwards so that a
  // later reset or the destructor frees nothing twice.
  if (mapping_ != nullptr) {
    ::munmap(mapping_, mapping_len_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  mapping_ = nullptr;
  mapping_len_ = 0;
}

FileBuffer FileBuffer::adopt_mapping(void* mapping, std::size_t len) {
  FileBuffer out;
  out.mapping_ = mapping;
  out.mapping_len_ = len;
  out.data_ = static_cast<char*>(mapping);
  return out;
}

namespace {

tessal_core::Result<CacheFileBytes> load_cache_file(const std::filesystem::path& path,
                                                    std::size_t map_at_least) {
  // Neither the cache directory nor the file is followed where it is a link: a cache read from
  // wherever a link's owner pointed it would steer what the next command believes of the log.
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  // O_NOFOLLOW guards just the last part of a path, so the directory is opened on its own and the
  // file relative to it.
  platform::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return platform::system_error(errno);
  platform::UniqueFd fd(
      ::openat(dir.get(), path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return platform::system_error(errno);
  CacheFileBytes out;
  // Taken from the descriptor, so it describes the very file being read even if the path is
  // replaced meanwhile.
  if (::fstat(fd.get(), &out.st) != 0) return platform::system_error(errno);
  const std::size_t len = out.st.st_size > 0 ? static_cast<std::size_t>(out.st.st_size) : 0;
  if (len > 0 && len >= map_at_least) {
    void* map = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (map != MAP_FAILED) {
      out.data = FileBuffer::adopt_mapping(map, len);
      out.size = len;
      return out;
    }
  }
  out.data = FileBuffer(len);
  if (!out.data.valid()) return platform::system_error(ENOMEM);
  while (out.size < len) {
    const ssize_t n = ::read(fd.get(), out.data.get() + out.size, len - out.size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::system_error(errno);
    }
    // The file was cut after fstat: size then tells what was read, while st keeps the earlier
    // length.
    if (n == 0) break;
    out.size += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace

tessal_core::Result<CacheFileBytes> read_cache_file(const std::filesystem::path& path) {
  return load_cache_file(path, SIZE_MAX);
}

tessal_core::Result<CacheFileBytes> map_cache_file(const std::filesystem::path& path,
                                                   std::size_t map_at_least) {
  return load_cache_file(path, map_at_least);
}

namespace {

// Hashing the pieces in turn equals hashing them joined, so a text written in several pieces
// matches when it is read back as one.
std::string cache_check_line(std::span<const std::string_view> pieces) {
  tessal_core::crypto::Blake3Hasher hasher;
  for (std::string_view piece : pieces) hasher.update(tessal_core::crypto::ByteView(piece));
  return std::string(kCacheCheckPrefix) + hasher.finalize_hex() + "\n";
}

tessal_core::Result<CacheFileBytes> checked_cache_bytes(tessal_core::Result<CacheFileBytes> read,
                                                        const std::filesystem::path& path) {
  if (!read.ok()) return read;
  CacheFileBytes& file = *read;
  const std::string_view all = file.bytes();
  // The check line takes 74 bytes (9 of prefix, 64 of hex, 1 line feed): a file of 100 bytes has
  // 26 of text, and one of exactly 74 has an empty text.
  if (all.size() >= kCacheCheckSize) {
    const std::string_view text = all.substr(0, all.size() - kCacheCheckSize);
    const std::string_view line = all.substr(text.size());
    if (line == cache_check_line(std::span(&text, 1))) {
      // Only the visible size shrinks; the buffer keeps its full length for unmapping.
      file.size = text.size();
      return read;
    }
  }
  return Error(ErrorCode::Corrupt, "the cache " + display_path(path) + " fails its check");
}

}  // namespace

tessal_core::Result<CacheFileBytes> read_checked_cache_file(const std::filesystem::path& path) {
  return checked_cache_bytes(read_cache_file(path), path);
}

tessal_core::Result<CacheFileBytes> map_checked_cache_file(const std::filesystem::path& path,
                                                           std::size_t map_at_least) {
  return checked_cache_bytes(map_cache_file(path, map_at_least), path);
}

Status write_checked_cache(const std::filesystem::path& path,
                           std::span<const std::string_view> pieces) {
  const std::string line = cache_check_line(pieces);
  std::vector<std::string_view> all(pieces.begin(), pieces.end());
  all.push_back(line);
  return platform::write_atomic_cache(path, all);
}

Status write_checked_cache(const std::filesystem::path& path, std::string_view text) {
  return write_checked_cache(path, std::span(&text, 1));
}

Status write_checked_cache(
    const std::filesystem::path& path, std::size_t count,
    const std::function<tessal_core::Result<std::string_view>(std::size_t)>& piece) {
  tessal_core::crypto::Blake3Hasher hasher;
  // Declared outside the callback, as the view returned for the last piece points into it.
  std::string line;
  return platform::write_atomic_cache(
      path, count + 1, [&](std::size_t k) -> tessal_core::Result<std::string_view> {
        if (k == count) {
          line = std::string(kCacheCheckPrefix) + hasher.finalize_hex() + "\n";
          return std::string_view(line);
        }
        const std::string_view bytes = TRY(piece(k));
        // The hash builds up call by call, so each piece has to be asked for once and in order.
        hasher.update(tessal_core::crypto::ByteView(bytes));
        return bytes;
      });
}

Status write_checked_json_cache(
    const std::filesystem::path& path, std::size_t count,
    const std::function<bool(tessal_core::json::PrettyWriter&, std::size_t)>& step) {
  std::string text;
  tessal_core::json::PrettyWriter w(text);
  return write_checked_cache(path, count, [&](std::size_t k) -> Result<std::string_view> {
    // The writer only appends, so the text of the steps already written can go.
    text.clear();
    if (!step(w, k)) return tessal_core::json::invalid_utf8_error();
    return std::string_view(text);
  });
}

Status create_cache_dir(const std::filesystem::path& store) {
  const std::filesystem::path dir = store / kCacheDirName;
  TRY(platform::create_dir_all(dir));
  struct stat st;
  // lstat sees a link itself, where stat would follow it and report the directory behind it.
  if (::lstat(dir.c_str(), &st) != 0)
    return platform::file_error(platform::FileOp::kStat, dir, errno);
  if (!S_ISDIR(st.st_mode)) {
    return Error(ErrorCode::Corrupt, display_path(dir) +
                                         " is not a directory of this store (a symbolic link?); "
                                         "remove it and run the command again");
  }
  return {};
}

CacheFileState CacheFileState::of(const struct stat& st) {
  // The time is joined into nanoseconds: 2 s and 5 ns give 2000000005. The cast comes first so
  // that the product is computed in 64 bits.
  return CacheFileState{
      st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::optional<CacheFileState> append_if_unchanged(const std::filesystem::path& path,
                                                  const CacheFileState& from,
                                                  std::string_view bytes) {
  if (from.size == 0 || bytes.empty()) return std::nullopt;
  // O_APPEND puts each write at the current end, so bytes that another process adds in between are
  // not overwritten.
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || CacheFileState::of(st) != from) return std::nullopt;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  // Another process may have appended at the same moment: the file is ours to describe only when
  // it holds exactly what was there and these bytes.
  if (::fstat(fd.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != from.size + done) {
    return std::nullopt;
  }
  return CacheFileState::of(st);
}

// Needs from <= to <= text.size(), as the lengths are unsigned subtractions. The offset returned
// counts from the start of text, not from the start of the range.
std::optional<std::size_t> find_once(std::string_view text, std::size_t from, std::size_t to,
                                     std::string_view key) {
  const void* found = ::memmem(text.data() + from, to - from, key.data(), key.size());
  if (found == nullptr) return std::nullopt;
  const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
  // The second search starts behind the whole first match, so overlaps do not count: "aa" is found
  // once in "aaa".
  const std::size_t after = at + key.size();
  if (::memmem(text.data() + after, to - after, key.data(), key.size()) != nullptr) {
    return std::nullopt;
  }
  return at;
}

std::optional<std::vector<std::string_view>> edited_text(std::string_view text,
                                                         std::vector<TextEdit>& edits) {
  // Sorted before any views are taken, since moving a short string can move its characters too.
  std::sort(edits.begin(), edits.end(),
            [](const TextEdit& a, const TextEdit& b) { return a.begin < b.begin; });
  std::vector<std::string_view> pieces;
  pieces.reserve(2 * edits.size() + 1);
  std::size_t copied = 0;
  for (const TextEdit& edit : edits) {
    if (edit.begin < copied || edit.end < edit.begin || edit.end > text.size()) return std::nullopt;
    pieces.push_back(text.substr(copied, edit.begin - copied));
    pieces.push_back(edit.value);
    copied = edit.end;
  }
  // Whatever follows the last edit. With "abcdef" and [1, 3) replaced by "X", the pieces are "a",
  // "X" and "def".
  pieces.push_back(text.substr(copied));
  return pieces;
}

}  // namespace txq::repo
