#include "platform/fd.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace txq::platform {

namespace {
// Set once and never cleared: a closed pipe stays closed.
std::atomic<bool> g_stdout_closed{false};
}  // namespace

void note_stdout_closed() { g_stdout_closed.store(true, std::memory_order_relaxed); }
bool stdout_closed() { return g_stdout_closed.load(std::memory_order_relaxed); }

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);  // Linux releases the descriptor even when close reports EINTR.
  fd_ = fd;
}

Status UniqueFd::close() {
  int fd = release();
  if (fd < 0) return {};
  if (::close(fd) != 0 && errno != EINTR) return system_error(errno);
  return {};
}

Status write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    if (n == 0) return system_error(EIO);  // No progress and no error: never loop forever.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

// Reads into the room already reserved in out, then through a buffer of our own that out grows
// from, so that a file read into a buffer reserved at its length is neither copied nor grown.
template <typename Bytes>
Status read_to_end_into(int fd, Bytes& out) {
  std::size_t used = out.size();
  for (;;) {
    ssize_t n;
    if (out.capacity() > used) {
      out.resize(out.capacity());
      n = ::read(fd, out.data() + used, out.size() - used);
      out.resize(used + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    } else {
      char buf[65536];
      n = ::read(fd, buf, sizeof buf);
      if (n > 0) out.insert(out.end(), buf, buf + n);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    if (n == 0) return {};
    used += static_cast<std::size_t>(n);
  }
}

}  // namespace

Status read_to_end(int fd, std::string& out) { return read_to_end_into(fd, out); }

Status read_to_end(int fd, std::vector<std::uint8_t>& out) { return read_to_end_into(fd, out); }

Result<std::string> read_exact_at(int fd, std::uint64_t offset, std::size_t len) {
  std::string out(len, '\0');
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, out.data() + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    if (n == 0) return Error("unexpected end of file");
    done += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace txq::platform
