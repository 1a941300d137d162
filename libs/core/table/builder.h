// Writing a table's check table: all at once over a body held whole (in parts side by side where
// the caller shares them out), or as the body streams past.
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

// Cuts the body handed to it in pieces into blocks and writes each block's checksum into the
// check table, for a body made as it is sent and never held whole. finish() after the last piece.
class ChecksWriter {
 public:
  explicit ChecksWriter(char* checks) : checks_(checks) {}
  void operator()(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t n = std::min(kBlockSize - used_, bytes.size());
      std::memcpy(buf_ + used_, bytes.data(), n);
      used_ += n;
      bytes.remove_prefix(n);
      if (used_ == kBlockSize) finish();
    }
  }
  void finish() {
    if (used_ == 0) return;
    binary::store_le32(checks_ + kSumSize * block_,
                       block_sum(block_, std::string_view(buf_, used_)));
    ++block_;
    used_ = 0;
  }

 private:
  char* checks_;
  char buf_[kBlockSize];
  std::size_t used_ = 0;
  std::size_t block_ = 0;
};

}  // namespace tessal_core::table
