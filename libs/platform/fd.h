// An owned file descriptor and the read/write loops every caller of the raw calls would repeat.
// Failures are bare system errors (see os_error.h); callers add the context that names the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.h"

namespace txq::platform {

// Owns one descriptor and closes it on destruction. -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (ignoring errors) and takes fd.
  void reset(int fd = -1);
  // Closes the held descriptor and reports the result of close(2): on some file systems a write
  // error only shows here.
  Status close();

 private:
  int fd_ = -1;
};

// Writes every byte, retrying short writes and EINTR.
Status write_all(int fd, std::string_view bytes);

// Whether the reader of standard output has gone away (a write failed with EPIPE: `txq log |
// head`). The writers of standard output note it; the program's entry then ends quietly, with the
// status of a process that SIGPIPE ended, as every program in a pipeline does.
void note_stdout_closed();
bool stdout_closed();

// Appends everything up to end of input to out.
Status read_to_end(int fd, std::string& out);
Status read_to_end(int fd, std::vector<std::uint8_t>& out);

// Reads exactly len bytes at offset (pread). Ending early is an error ("unexpected end of file").
Result<std::string> read_exact_at(int fd, std::uint64_t offset, std::size_t len);

}  // namespace txq::platform
