// Content compression: raw DEFLATE (no zlib or gzip wrapper) and inflation under an output cap.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/errors.h"

namespace tessal_core::encoding {

// The most that inflating content or applying a delta produces unless a caller passes its own
// cap: 1 GiB.
inline constexpr std::uint64_t kContentSizeCap = 1073741824;

// Raw DEFLATE at compression level 6 over the whole input. Never fails.
std::vector<std::uint8_t> compress_content(std::span<const std::uint8_t> data);

// Raw inflate under the 1 GiB content size cap.
Result<std::vector<std::uint8_t>> decompress_content(std::span<const std::uint8_t> data);

// Raw inflate whose output may not exceed `limit` bytes (exactly `limit` bytes succeed). Failures
// read "content record does not inflate: " followed by "Truncated input stream", "Invalid input
// data" or "Output size exceeded the specified limit". Bytes after the end of the stream are
// ignored.
Result<std::vector<std::uint8_t>> decompress_content_with_limit(std::span<const std::uint8_t> data,
                                                                std::uint64_t limit);

}  // namespace tessal_core::encoding
