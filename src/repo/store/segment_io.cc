/*
 * Tells blank log lines from records, and reads and hashes the bytes just before a given log
 * length.
 */
#include "repo/store/segment_io.h"

#include "core/crypto/blake3.h"
#include "platform/fd.h"

namespace txq::repo::segment_io {

namespace {

bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_blank_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    const auto byte = static_cast<unsigned char>(line[i]);
    // ASCII needs no decoding; a carriage return counts as space, so "\r" alone is blank.
    if (byte < 0x80) {
      if (!is_unicode_space(byte)) return false;
      ++i;
      continue;
    }
    // The decoder must move i past the sequence, or this loop would not end.
    if (!is_unicode_space(tessal_core::json::next_code_point(line, i))) return false;
  }
  return true;
}

Result<std::string> tail_window(int fd, std::uint64_t n) {
  // Capping at n keeps n - window from wrapping: 5000 reads 4096 bytes from 904, 100 reads all
  // from 0.
  const std::uint64_t window = std::min<std::uint64_t>(n, 4096);
  if (window == 0) return std::string();
  return platform::read_exact_at(fd, n - window, window);
}

Result<std::string> tail_blake3(int fd, std::uint64_t n) {
  return tessal_core::crypto::blake3_hex(TRY(tail_window(fd, n)));
}

}  // namespace txq::repo::segment_io
