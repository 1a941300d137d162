/*
 * Requests are cut out of blocks read from the descriptor, and replies go back through a single
 * write call. Bytes that arrive after a newline stay buffered for the next call, so one reader has
 * to serve the descriptor throughout.
 */
#include "server/session/line_io.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

#include "core/json/text.h"
#include "platform/fd.h"

namespace tessal_server {

namespace json = tessal_core::json;
namespace sync = tessal_sync;

Result<bool> LineReader::read_line_limited(std::string& line, std::size_t limit) {
  line.clear();
  constexpr std::size_t kChunk = 1 << 16;
  bool any = false;
  for (;;) {
    if (pos_ < buf_.size()) {
      any = true;
      // With limit 10 and 8 bytes held, room is 3: a newline may still come as the 11th byte, but
      // 11 bytes without one fail below.
      std::size_t room = limit + 1 - line.size();
      std::size_t avail = std::min(buf_.size() - pos_, room);
      std::string_view chunk(buf_.data() + pos_, avail);
      std::size_t nl = chunk.find('\n');
      if (nl != std::string_view::npos) {
        line.append(chunk.substr(0, nl));
        pos_ += nl + 1;
        break;
      }
      // A long line (a fetch's list of a large realm's ids) grows in steps of four.
      if (line.size() >= sync::kLongLine && line.size() + chunk.size() > line.capacity()) {
        sync::reserve_long_line(line, std::min(line.capacity() * 4, limit + 1));
      }
      line.append(chunk);
      pos_ += avail;
      if (line.size() == limit + 1) {
        return Error("input line exceeds the " + std::to_string(limit) + "-byte limit");
      }
      continue;
    }
    if (eof_) break;
    buf_.resize(kChunk);
    pos_ = 0;
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data(), kChunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      int err = errno;
      // Drops the kChunk filler bytes from the resize, which a later call would otherwise take as
      // input.
      buf_.clear();
      return Error::from_errno(err, "failed to read the session's input");
    }
    buf_.resize(static_cast<std::size_t>(n));
    if (n == 0) eof_ = true;
  }
  // An empty line also leaves `line` empty; only `any` tells it from the end of input.
  if (!any) return false;
  // Checked on the whole line, since a read may split a multibyte character.
  if (!json::is_valid_utf8(line)) return Error("input line is not valid UTF-8");
  return true;
}

Status LineWriter::write_line(std::string_view line) {
  Status written = txq::platform::write_all(fd_, line);
  if (!written.ok()) return std::move(written).error().context("failed to write to the client");
  return {};
}

}  // namespace tessal_server
