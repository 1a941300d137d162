// Binary delta: an op stream that rebuilds a target from a base, its encoder and its checked
// applier, and the header that leads a delta content plaintext.
//
// Op stream: a sequence of ops, possibly empty.
//   0x00 varint(n) <n bytes>       insert: append the n literal bytes (n > 0)
//   0x01 varint(off) varint(len)   copy: append base[off, off + len) (len > 0)
// Varints are unsigned LEB128, least significant group first, shortest form when written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json/declare.h"

namespace tessal_core::read {

// The first line of a delta content plaintext, as compact JSON in this field order; a newline and
// the raw-DEFLATE compressed op stream follow it.
struct DeltaHeader {
  // Record id of the content record the delta applies to.
  std::string base;
  // Position in its delta chain: the base's depth plus one (a plain or deflated base has depth 0).
  std::uint32_t depth = 0;
  // Byte length of the rebuilt content.
  std::uint64_t target_len = 0;

  friend bool operator==(const DeltaHeader&, const DeltaHeader&) = default;
};
TXQ_JSON_STRUCT(DeltaHeader, "DeltaHeader", TXQ_REQ(base), TXQ_REQ(depth), TXQ_REQ(target_len));

}  // namespace tessal_core::read

namespace tessal_core::delta {

// The op stream that rebuilds `target` from `base`. Deterministic: the same inputs give the same
// bytes on every implementation of the format. Never fails; the result is not compressed.
std::vector<std::uint8_t> encode(std::span<const std::uint8_t> base,
                                 std::span<const std::uint8_t> target);

// apply_with_limit under the 1 GiB content size cap.
Result<std::vector<std::uint8_t>> apply(std::span<const std::uint8_t> base,
                                        std::span<const std::uint8_t> delta,
                                        std::uint64_t target_len);

// Rebuilds the target from `base` and an uncompressed op stream. Succeeds only when the ops
// produce exactly `target_len` bytes; a `target_len` above `limit` fails before any op is read.
Result<std::vector<std::uint8_t>> apply_with_limit(std::span<const std::uint8_t> base,
                                                   std::span<const std::uint8_t> delta,
                                                   std::uint64_t target_len, std::uint64_t limit);

// Reads one varint at `cursor` and moves the cursor past it. At most ten bytes are read; of the
// tenth only its lowest bit counts, as bit 63. The cursor is unspecified after a failure.
Result<std::uint64_t> read_varint(std::span<const std::uint8_t> data, std::size_t& cursor);

// Appends the shortest varint form of `value`.
void write_varint(std::vector<std::uint8_t>& out, std::uint64_t value);

}  // namespace tessal_core::delta
