// The private binary files' one table format: what every file a build keeps for itself (the
// client's log sidecar and realm summaries, the server's realm indexes) is made of, whatever its
// fields mean.
//
//   header      the file's own fixed fields, one of them the header checksum: the CRC-32 of the
//               header with that field zero, then of the chunk sums
//   body        fixed-width tables and texts, read in place
//   checks      per kBlockSize bytes of the body (the last block may be shorter) its block
//               checksum, kSumSize bytes: the CRC-32 of the block's number (u64) and then its
//               bytes, so that two blocks swapped do not pass
//   chunk sums  the check table cut in chunks of kBlockSize bytes (kChunkBlocks block checksums;
//               the last chunk may be shorter), per chunk its checksum taken as a block's is: the
//               CRC-32 of the chunk's number (u64) and then its bytes
//   frames      appended after the chunk sums, each: the file's frame magic (8 bytes), the
//               payload's length u64, the payload, and the CRC-32 (u32) of all of the frame before
//               it
//
// The header checksum covers the chunk sums, not the check table itself: a long history's check
// table runs to hundreds of kilobytes, and opening a file must cost the same for any history. A
// block checksum is trusted only once its chunk checked out against its chunk sum, the first time
// a read reaches a block of that chunk.
//
// All integers are little-endian (core/binary_fields.h). The checksum is zlib's CRC-32: it has to
// notice a cut or a flipped byte, not resist forgery, and it runs on every block a process reads.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessal_core::table {

// The unit of checking: a lookup reads a few dozen blocks, each checked once per process.
inline constexpr std::size_t kBlockSize = 4096;
// A block checksum's width in the check table.
inline constexpr std::size_t kSumSize = 4;
// How many block checksums a chunk of the check table holds: a chunk is one block's bytes.
inline constexpr std::size_t kChunkBlocks = kBlockSize / kSumSize;
// A frame's fields around its payload: magic and length before it, checksum after it.
inline constexpr std::size_t kFrameMagicSize = 8;
inline constexpr std::size_t kFrameHead = kFrameMagicSize + 8;
inline constexpr std::size_t kFrameOverhead = kFrameHead + 4;

// The CRC-32 of bytes, continuing `seed` (the CRC of the bytes before them).
std::uint32_t crc(std::string_view bytes, std::uint32_t seed = 0);

// How many blocks a body of body_len bytes is cut into, and how many chunks its check table.
inline std::uint64_t block_count(std::uint64_t body_len) {
  return (body_len + kBlockSize - 1) / kBlockSize;
}
inline std::uint64_t chunk_count(std::uint64_t body_len) {
  return (block_count(body_len) + kChunkBlocks - 1) / kChunkBlocks;
}
// Where the chunk sums start after the check table's start, and the length of both together:
// what follows the body.
inline std::uint64_t chunk_sums_at(std::uint64_t body_len) {
  return block_count(body_len) * kSumSize;
}
inline std::uint64_t checks_len(std::uint64_t body_len) {
  return chunk_sums_at(body_len) + chunk_count(body_len) * kSumSize;
}
// The chunk sums of the checks (the check table and the chunk sums) at `checks`.
inline std::string_view chunk_sums(const char* checks, std::uint64_t body_len) {
  return std::string_view(checks + chunk_sums_at(body_len),
                          static_cast<std::size_t>(chunk_count(body_len) * kSumSize));
}

// The checksum of block number `block` holding these bytes.
std::uint32_t block_sum(std::uint64_t block, std::string_view bytes);

// The header checksum: the header with its checksum field (kSumSize bytes at sum_at) taken as zero,
// then the chunk sums.
std::uint32_t header_sum(std::string_view header, std::size_t sum_at, std::string_view chunk_sums);

// A frame of this magic around the payload.
std::string frame(std::string_view magic, std::string_view payload);
// The whole frame of this magic at the start of rest, its checksum checked; none where rest does
// not start with one (cut by a crash, damaged, or not a frame).
std::optional<std::string_view> next_frame(std::string_view magic, std::string_view rest);
inline std::string_view frame_payload(std::string_view whole) {
  return whole.substr(kFrameHead, whole.size() - kFrameOverhead);
}

// When a file is appended to and when it is written whole again. Every reader takes the frames
// into memory and every full read walks them, while a rewrite costs the whole body: with n
// entries in the body, a tail of about sqrt(n) entries balances the two (each append pays for the
// tail it reads and a sqrt(n)-th of a rewrite). Each file bounds the tail to suit its entries.
struct RewritePolicy {
  std::size_t min_tail = 0;
  std::size_t max_tail = 0;

  // Whether `tail` entries in frames over `body` entries in the body make a rewrite due.
  bool due(std::size_t body, std::size_t tail) const {
    const auto root = static_cast<std::size_t>(std::sqrt(static_cast<double>(body)));
    return tail > std::clamp(root, min_tail, max_tail);
  }
};

}  // namespace tessal_core::table
