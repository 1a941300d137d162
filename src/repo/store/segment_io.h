// Reading the record log through one open descriptor: its complete lines in a byte range, and the
// hash of the bytes before a length. Working on one descriptor keeps every read of an operation on
// the same file even when compaction renames a new log into place meanwhile.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/json/text.h"
#include "core_aliases.h"
#include "platform/os_error.h"

namespace txq::repo::segment_io {

// A line that is empty or holds only white space (as Unicode defines it); writers never write one
// and readers skip it.
bool is_blank_line(std::string_view line);

// The message of a line that is not UTF-8, as a reader of text lines reports it.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// The min(n, 4096) bytes before byte n of fd; nothing when n is 0 (fd is not touched then). A
// file shorter than n is an error.
Result<std::string> tail_window(int fd, std::uint64_t n);

// Lower-case hex BLAKE3 of tail_window(fd, n).
Result<std::string> tail_blake3(int fd, std::uint64_t n);

// Calls visit(offset, line) -> Status for every line of fd that starts at or after start and whose
// line feed lies before limit, in order; the line is given without its line feed. A last fragment
// without a line feed is not yet written: it is not visited. Returns the end of the last complete
// line (start when there is none), which is where a later read resumes. Stops at the first failing
// visit, and fails with the system error for a read failure or a line that is not UTF-8.
template <typename Visit>
Result<std::uint64_t> for_each_complete_line(int fd, std::uint64_t start, std::uint64_t limit,
                                             Visit&& visit) {
  constexpr std::size_t kChunk = 64 * 1024;
  std::string buf;             // bytes from file offset `base` on, not yet visited
  std::uint64_t base = start;  // file offset of buf[0]
  std::uint64_t next = start;  // next file offset to read
  std::size_t scanned = 0;     // bytes of buf known to hold no line feed
  while (next < limit) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limit - next));
    const std::size_t old = buf.size();
    buf.resize(old + want);
    ssize_t got;
    do {
      got = ::pread(fd, buf.data() + old, want, static_cast<off_t>(next));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return platform::system_error(errno);
    buf.resize(old + static_cast<std::size_t>(got));
    if (got == 0) break;  // the file ends before limit: it was cut back meanwhile
    next += static_cast<std::uint64_t>(got);
    std::size_t line_start = 0;
    for (;;) {
      const std::size_t nl = buf.find('\n', scanned);
      if (nl == std::string::npos) {
        scanned = buf.size();
        break;
      }
      const std::string_view line(buf.data() + line_start, nl - line_start);
      if (!tessal_core::json::is_valid_utf8(line)) return Error(std::string(kNotUtf8));
      TRY(visit(base + line_start, line));
      line_start = nl + 1;
      scanned = line_start;
    }
    buf.erase(0, line_start);
    base += line_start;
    scanned -= line_start;
  }
  return base;
}

}  // namespace txq::repo::segment_io
