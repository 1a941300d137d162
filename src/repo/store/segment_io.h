// Reading the record log through one open descriptor: its complete lines in a byte range, and the
// hash of the bytes before a length. Working on one descriptor keeps every read of an operation on
// the same file even when compaction renames a new log into place meanwhile.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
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

// A line of the log at this byte offset that is not UTF-8: damage, named with the offset (and the
// log's path, by in_log).
inline Error not_utf8_at(std::uint64_t offset) {
  return Error(ErrorCode::Corrupt, "failed to parse segment record at byte " +
                                       std::to_string(offset) + ": " + std::string(kNotUtf8));
}
// The error of a line reader over the log at path: one of not_utf8_at names the log too.
inline Error in_log(Error error, const std::string& path) {
  constexpr std::string_view kAt = "failed to parse segment record at byte ";
  const std::string& message = error.message();
  if (!message.starts_with(kAt) || !message.ends_with(kNotUtf8)) return error;
  const std::size_t colon = message.find(':', kAt.size());
  return Error(ErrorCode::Corrupt,
               message.substr(0, colon) + " of " + path + message.substr(colon));
}

// How a line longer than a reader wants to hold is seen: its first bytes, its last bytes (up to
// kLineEndBytes of them, not overlapping the first) and its length.
inline constexpr std::size_t kLineEndBytes = 64;
struct LineInPart {
  std::string_view head;
  std::string_view end;
  std::uint64_t len = 0;
  bool whole() const { return head.size() == len; }
};

// The length of the longest prefix of text that does not end inside a UTF-8 sequence: what can be
// checked now, the rest waiting for the bytes after it.
inline std::size_t utf8_checkable(std::string_view text) {
  const std::size_t n = text.size();
  for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
    const auto c = static_cast<unsigned char>(text[n - k]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > k ? n - k : n;
  }
  return n;
}

// Lines for a reader that needs only the start and the end of a line: a line of
// more than head_len bytes is visited as a LineInPart, its bytes past the head streamed through
// (and checked as UTF-8 piece by piece), never held whole; a shorter one is visited whole (head
// holds all of it). visit(offset, LineInPart) -> Status.
template <typename Visit>
Result<std::uint64_t> for_each_line_in_part(int fd, std::uint64_t start, std::uint64_t limit,
                                            std::size_t head_len, Visit&& visit) {
  constexpr std::size_t kChunk = 64 * 1024;
  std::string buf;             // bytes from file offset `base` on, not yet visited
  std::uint64_t base = start;  // file offset of buf[0]
  std::uint64_t next = start;  // next file offset to read
  std::size_t scanned = 0;     // bytes of buf known to hold no line feed
  // A line found longer than head_len: its head, its last bytes so far, the bytes of a UTF-8
  // sequence cut by a read, and the file offset it started at.
  bool streaming = false;
  std::string head, end, carry;
  std::uint64_t line_offset = 0;
  auto check_utf8 = [](std::string_view text) { return tessal_core::json::is_valid_utf8(text); };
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
    if (streaming) {
      // buf holds only bytes of the long line, up to a line feed if one was read.
      const std::size_t nl = buf.find('\n');
      const std::string_view piece(buf.data(), nl == std::string::npos ? buf.size() : nl);
      carry.append(piece);
      const std::size_t ok = nl == std::string::npos ? utf8_checkable(carry) : carry.size();
      if (!check_utf8(std::string_view(carry).substr(0, ok))) return not_utf8_at(line_offset);
      end.append(piece);
      if (end.size() > kLineEndBytes) end.erase(0, end.size() - kLineEndBytes);
      carry.erase(0, ok);
      if (nl == std::string::npos) {
        base += buf.size();
        buf.clear();
        continue;
      }
      const std::uint64_t len = base + nl - line_offset;
      TRY(visit(line_offset, LineInPart{head, end, len}));
      streaming = false;
      buf.erase(0, nl + 1);
      base += nl + 1;
      scanned = 0;
    }
    std::size_t line_start = 0;
    for (;;) {
      const std::size_t nl = buf.find('\n', scanned);
      if (nl == std::string::npos) {
        scanned = buf.size();
        break;
      }
      const std::string_view line(buf.data() + line_start, nl - line_start);
      if (!check_utf8(line)) return not_utf8_at(base + line_start);
      TRY(visit(base + line_start, LineInPart{line, {}, line.size()}));
      line_start = nl + 1;
      scanned = line_start;
    }
    buf.erase(0, line_start);
    base += line_start;
    scanned -= line_start;
    if (buf.size() > kLineEndBytes && buf.size() - kLineEndBytes > head_len) {
      // No line feed yet, and more than a head: the line is streamed from here on.
      streaming = true;
      line_offset = base;
      head.assign(buf, 0, head_len);
      const std::size_t ok = utf8_checkable(buf);
      if (!check_utf8(std::string_view(buf).substr(0, ok))) return not_utf8_at(line_offset);
      carry.assign(buf, ok);
      end.assign(buf, buf.size() - kLineEndBytes);
      base += buf.size();
      buf.clear();
      scanned = 0;
    }
  }
  return streaming ? line_offset : base;
}

// Calls visit(offset, line) -> Status for every line of fd that starts at or after start and whose
// line feed lies before limit, in order; the line is given without its line feed. A last fragment
// without a line feed is not yet written: it is not visited. Returns the end of the last complete
// line (start when there is none), which is where a later read resumes. Stops at the first failing
// visit, and fails with the system error for a read failure or a line that is not UTF-8.
template <typename Visit>
Result<std::uint64_t> for_each_complete_line(int fd, std::uint64_t start, std::uint64_t limit,
                                             Visit&& visit) {
  return for_each_line_in_part(
      fd, start, limit, SIZE_MAX,
      [&](std::uint64_t offset, const LineInPart& line) { return visit(offset, line.head); });
}

}  // namespace txq::repo::segment_io
