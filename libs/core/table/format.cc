/*
 * Computes the table format's checksums and writes and reads its frames. The seed of crc lets one
 * checksum run over pieces that are not adjacent in memory.
 */
#include "core/table/format.h"

#include <cstring>

#include "core/binary_fields.h"
#include "core/bytescan.h"

namespace tessal_core::table {

std::uint32_t crc(std::string_view bytes, std::uint32_t seed) {
  return bytescan::crc32(bytes, seed);
}

std::uint32_t block_sum(std::uint64_t block, std::string_view bytes) {
  char place[8];
  binary::store_le64(place, block);
  return crc(bytes, crc(std::string_view(place, sizeof place)));
}

std::uint32_t header_sum(std::string_view header, std::size_t sum_at, std::string_view chunk_sums) {
  const char zero[kSumSize] = {};
  std::uint32_t sum = crc(header.substr(0, sum_at));
  // Zeros stand in for the checksum field, so the sum is the same before and after it is stored
  // there.
  sum = crc(std::string_view(zero, kSumSize), sum);
  sum = crc(header.substr(sum_at + kSumSize), sum);
  return crc(chunk_sums, sum);
}

std::string frame(std::string_view magic, std::string_view payload) {
  std::string out;
  out.reserve(kFrameOverhead + payload.size());
  // next_frame compares the whole magic, so one that is not exactly kFrameMagicSize bytes never
  // matches there.
  out.append(magic.substr(0, kFrameMagicSize));
  binary::put_u64(out, payload.size());
  out.append(payload);
  binary::put_u32(out, crc(out));
  return out;
}

std::optional<std::string_view> next_frame(std::string_view magic, std::string_view rest) {
  if (rest.size() < kFrameOverhead || rest.substr(0, kFrameMagicSize) != magic) return std::nullopt;
  const std::uint64_t len = binary::load_le64(rest.data() + kFrameMagicSize);
  // The size check above keeps this subtraction from wrapping, and no sum with a huge len can
  // overflow. With 30 bytes left, len may be at most 10.
  if (len > rest.size() - kFrameOverhead) return std::nullopt;
  const auto whole = static_cast<std::size_t>(kFrameHead + len);
  if (crc(rest.substr(0, whole)) != binary::load_le32(rest.data() + whole)) return std::nullopt;
  return rest.substr(0, whole + 4);
}

}  // namespace tessal_core::table
