// The line channel both servers speak over: standard input read line by line, and one whole line
// per message written to standard output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace txq::service {

// Reads lines of any length from a descriptor through an 8 KiB buffer. A line ends at a line
// feed, which is dropped with a carriage return before it; the text after the last line feed is a
// last line of its own. Lines come as they are, valid UTF-8 or not: the reader of a line judges it.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line, or none at end of input.
  tessal_core::Result<std::optional<std::string>> next();

 private:
  int fd_;
  char buffer_[8192];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

// Writes all of `bytes` to a descriptor, retrying short and interrupted writes.
tessal_core::Status write_all(int fd, std::string_view bytes);

}  // namespace txq::service
