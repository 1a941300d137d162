#include "server/root/push_lines.h"

#include <errno.h>
#include <unistd.h>

#include "platform/os_error.h"

namespace tessal_server {

namespace {

// Lines go to the scratch file in writes of about this many bytes, and are read back in reads of
// about as many.
constexpr std::size_t kScratchWritePiece = std::size_t{4} << 20;
constexpr std::size_t kScratchReadPiece = std::size_t{4} << 20;

// Fills `out` from the file at `offset`.
Status pread_all(int fd, std::uint64_t offset, std::string& out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return txq::platform::system_error(errno);
    if (n == 0) return Error("unexpected end of file");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Status PushLines::add(std::string line) {
  if (!spilled()) {
    held_bytes_ += line.size() + 1;
    held_.push_back(std::move(line));
    if (files_ != nullptr && held_bytes_ > in_memory_) TRY(spill());
    return {};
  }
  unwritten_ += line;
  unwritten_.push_back('\n');
  ends_.push_back(written_ + unwritten_.size());
  if (unwritten_.size() >= kScratchWritePiece) TRY(write_out());
  return {};
}

Status PushLines::seal() {
  if (spilled()) TRY(write_out());
  return {};
}

Status PushLines::spill() {
  fd_ = TRY(files_->scratch_file(dir_));
  ends_.reserve(held_.size());
  for (std::string& line : held_) {
    unwritten_ += line;
    unwritten_.push_back('\n');
    ends_.push_back(written_ + unwritten_.size());
    std::string().swap(line);
    if (unwritten_.size() >= kScratchWritePiece) TRY(write_out());
  }
  std::vector<std::string>().swap(held_);
  held_bytes_ = 0;
  return write_out();
}

Status PushLines::write_out() {
  if (unwritten_.empty()) return {};
  if (Status written = txq::platform::write_all(fd_.get(), unwritten_); !written.ok()) {
    return std::move(written).error().context(
        "failed to hold a push's records in a scratch file in " + dir_.native() +
        "; make room on the server's disk and push again");
  }
  written_ += unwritten_.size();
  unwritten_.clear();
  return {};
}

std::uint64_t PushLines::length(std::size_t i) const {
  if (!spilled()) return held_[i].size();
  return ends_[i] - begin(i) - 1;
}

Status PushLines::each(const std::vector<std::size_t>* which,
                       const std::function<Status(std::size_t, std::string_view)>& sink) const {
  const std::size_t n = which != nullptr ? which->size() : size();
  auto at = [&](std::size_t k) { return which != nullptr ? (*which)[k] : k; };
  if (!spilled()) {
    for (std::size_t k = 0; k < n; ++k) TRY(sink(at(k), held_[at(k)]));
    return {};
  }
  if (!unwritten_.empty()) return Error("a push's records were read before they were all held");
  std::string piece;
  for (std::size_t k = 0; k < n;) {
    // One read from the first line's start to the end of the last line that keeps it under the
    // piece (a longer line is read alone); the lines the list skips in between are read too.
    const std::uint64_t from = begin(at(k));
    std::size_t last = k;
    while (last + 1 < n && ends_[at(last + 1)] - from <= kScratchReadPiece) ++last;
    const std::uint64_t to = ends_[at(last)];
    // One buffer, grown to the longest read: the pieces of a first push of a long history are
    // read into it one after the other.
    piece.resize(static_cast<std::size_t>(to - from));
    if (Status read = pread_all(fd_.get(), from, piece); !read.ok()) {
      return std::move(read).error().context(
          "failed to read a push's records back from its "
          "scratch file in " +
          dir_.native() + "; push again");
    }
    for (; k <= last; ++k) {
      const std::size_t i = at(k);
      TRY(sink(i, std::string_view(piece).substr(static_cast<std::size_t>(begin(i) - from),
                                                 static_cast<std::size_t>(length(i)))));
    }
  }
  return {};
}

}  // namespace tessal_server
