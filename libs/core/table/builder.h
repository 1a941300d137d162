// Writing a table's checks: the check table all at once over a body held whole (in parts side by
// side where the caller shares them out), then its chunk sums; or both as the body streams past.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/binary_fields.h"
#include "core/table/format.h"

namespace tessal_core::table {

// Writes the checksums of blocks [first, last) of the body into its check table.
inline void write_checks(std::string_view body, char* checks, std::size_t first, std::size_t last) {
  for (std::size_t b = first; b < last; ++b) {
    binary::store_le32(checks + kSumSize * b,
                       block_sum(b, body.substr(b * kBlockSize, kBlockSize)));
  }
}

// Writes the chunk sums of the check table at `checks` (of a body of body_len bytes) after it, once
// every block checksum is written.
inline void write_chunk_sums(char* checks, std::uint64_t body_len) {
  const std::string_view table(checks, static_cast<std::size_t>(chunk_sums_at(body_len)));
  char* const sums = checks + table.size();
  for (std::size_t c = 0; c < chunk_count(body_len); ++c) {
    binary::store_le32(sums + kSumSize * c, block_sum(c, table.substr(c * kBlockSize, kBlockSize)));
  }
}

// Cuts the body handed to it in pieces into blocks and writes each block's checksum into the
// check table, for a body made as it is sent and never held whole. finish() after the last piece
// writes the chunk sums; `checks` holds checks_len of the whole body.
class ChecksWriter {
 public:
  explicit ChecksWriter(char* checks) : checks_(checks) {}
  void operator()(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t n = std::min(kBlockSize - used_, bytes.size());
      std::memcpy(buf_ + used_, bytes.data(), n);
      used_ += n;
      total_ += n;
      bytes.remove_prefix(n);
      if (used_ == kBlockSize) close_block();
    }
  }
  void finish() {
    close_block();
    write_chunk_sums(checks_, total_);
  }

 private:
  void close_block() {
    if (used_ == 0) return;
    binary::store_le32(checks_ + kSumSize * block_,
                       block_sum(block_, std::string_view(buf_, used_)));
    ++block_;
    used_ = 0;
  }

  char* checks_;
  char buf_[kBlockSize];
  std::size_t used_ = 0;
  std::size_t block_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace tessal_core::table
