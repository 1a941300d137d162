// The session's line I/O: requests read a line at a time through a buffer of its own, with a
// limit on a line's length, and replies written whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/json/schema.h"
#include "sync/pack.h"

namespace tessal_server {

using tessal_core::Error;
using tessal_core::ErrorCode;
using tessal_core::Result;
using tessal_core::Status;

// The longest request line, without its "\n".
inline constexpr std::size_t kMaxLineBytes = tessal_sync::kMaxLineBytes;

// Reads lines from a file descriptor through its own buffer.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its "\n" into `line`; false at the end of input. Never takes in more
  // than `limit` + 1 bytes for one line: a longer line fails with
  // "input line exceeds the {}-byte limit". A line that is not UTF-8 fails.
  Result<bool> read_line_limited(std::string& line, std::size_t limit = kMaxLineBytes);

 private:
  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

// Writes whole lines to a file descriptor; each line reaches the descriptor before the call
// returns.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  Status write_line(std::string_view line);

 private:
  int fd_;
};

// The compact JSON of the message and "\n".
template <typename T>
Status write_json_line(LineWriter& out, const T& message) {
  std::string line = TRY(tessal_core::json::to_compact(message));
  line.push_back('\n');
  return out.write_line(line);
}

}  // namespace tessal_server
