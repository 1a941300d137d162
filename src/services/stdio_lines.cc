/*
 * Splits a descriptor's byte stream into lines and writes whole byte ranges, restarting either
 * system call when a signal interrupts it. The bytes between begin_ and end_ are read but not yet
 * returned, so one read can serve several next() calls.
 */
#include "services/stdio_lines.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "core_aliases.h"
#include "platform/fd.h"

namespace txq::service {

Result<std::optional<std::string>> LineReader::next() {
  std::string line;
  bool any = false;
  for (;;) {
    if (begin_ < end_) {
      any = true;
      const char* start = buffer_ + begin_;
      const void* nl = std::memchr(start, '\n', end_ - begin_);
      if (nl != nullptr) {
        const std::size_t len = static_cast<const char*>(nl) - start;
        line.append(start, len);
        // Steps over the line feed too: with "ab\ncd" buffered, this call yields "ab" and leaves
        // begin_ at 3, on "cd".
        begin_ += len + 1;
        break;
      }
      line.append(start, end_ - begin_);
      begin_ = end_ = 0;
    }
    if (eof_) {
      // An unterminated last line has set `any` and is still returned; the call after it ends
      // here.
      if (!any) return std::optional<std::string>();
      break;
    }
    const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return Error::from_errno(err,
                               std::string("failed to read standard input: ") + std::strerror(err));
    }
    if (n == 0) {
      eof_ = true;
      continue;
    }
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
  // Trimmed on the assembled line, so a "\r\n" split across two reads is handled as well.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return std::optional<std::string>(std::move(line));
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // The client hung up: the program ends quietly, as at the end of its input.
      if (err == EPIPE && fd == STDOUT_FILENO) platform::note_stdout_closed();
      return Error::from_errno(
          err, std::string("failed to write to standard output: ") + std::strerror(err));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace txq::service
