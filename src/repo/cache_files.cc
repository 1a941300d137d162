/*
 * Reads a whole cache file into a buffer that owns either heap memory or a file mapping and
 * releases whichever it holds. Files from 1 MiB on are mapped, with an ordinary read as the
 * fallback, and the caller also gets the fstat result of the very descriptor that was read.
 */
#include "repo/cache_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>
#include <utility>

#include "platform/fd.h"
#include "platform/os_error.h"

namespace txq::repo {

namespace {

// From this size on a cache file is mapped rather than read. Caches are only ever replaced by a
// rename, never rewritten in place, so the mapped file keeps its length while it is read.
constexpr std::size_t kMappedFileBytes = std::size_t{1} << 20;

}  // namespace

// An empty file still gets one byte, so a null pointer can only mean that allocation failed.
FileBuffer::FileBuffer(std::size_t size)
    : data_(new(std::nothrow) char[size == 0 ? 1 : size]), capacity_(size == 0 ? 1 : size) {}

FileBuffer FileBuffer::map(int fd, std::size_t size) {
  FileBuffer out;
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  // The empty buffer tells the caller to read instead.
  if (p == MAP_FAILED) return out;
  out.data_ = static_cast<char*>(p);
  out.capacity_ = size;
  out.mapped_ = true;
  return out;
}

FileBuffer& FileBuffer::operator=(FileBuffer&& other) noexcept {
  if (this != &other) {
    // Frees the old memory first, while mapped_ still says how.
    reset();
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

void FileBuffer::reset() {
  if (data_ == nullptr) return;
  // A mapping needs its exact length to be released, which is why capacity_ holds it.
  if (mapped_) {
    ::munmap(data_, capacity_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  capacity_ = 0;
  mapped_ = false;
}

tessal_core::Result<CacheFileBytes> read_cache_file(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return platform::system_error(errno);
  CacheFileBytes out;
  if (::fstat(fd.get(), &out.st) != 0) return platform::system_error(errno);
  const std::size_t len = out.st.st_size > 0 ? static_cast<std::size_t>(out.st.st_size) : 0;
  if (len >= kMappedFileBytes && S_ISREG(out.st.st_mode)) {
    out.data = FileBuffer::map(fd.get(), len);
    if (out.data.valid()) {
      out.size = len;
      return out;
    }
  }
  out.data = FileBuffer(len);
  if (!out.data.valid()) return platform::system_error(ENOMEM);
  // A read may return fewer bytes than asked, so it repeats until len. If the file ends early,
  // size holds what actually arrived; bytes beyond the fstat length are not read.
  while (out.size < len) {
    const ssize_t n = ::read(fd.get(), out.data.get() + out.size, len - out.size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::system_error(errno);
    }
    if (n == 0) break;
    out.size += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace txq::repo
