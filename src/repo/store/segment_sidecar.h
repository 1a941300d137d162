// The binary form of the record-log index, `cache/segment-index.bin`: derived from the log like
// the JSON cache and private to this build. A header (magic, version, covered length, tail hash,
// what the JSON cache held when it was written, a checksum), fixed-width entries in log order, the
// entry positions sorted by id, and every text in one blob. A process maps a large one read-only
// and reads a small one; it is only ever replaced by a rename, never truncated in place, so a
// mapping never faults. Anything
// that does not check out (magic, sizes, checksum, bounds) makes the file unusable, never an
// error: it is rebuilt from the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core_aliases.h"
#include "repo/store/segment_index.h"

namespace txq::repo::segment_sidecar {

inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 160;
inline constexpr std::size_t kEntrySize = 56;
// Below this size the file is read rather than mapped: every byte is checked on opening anyway,
// and taking a mapping down again costs a TLB flush on every CPU the process ran on (about 3 ms
// measured on an 8-core virtual machine), more than reading tens of megabytes.
inline constexpr std::size_t kMapAtLeast = std::size_t{64} << 20;

// A checked image of the sidecar's bytes, mapped from the file or built in memory.
class Image {
 public:
  // The image of these entries (in log order, each starting after the previous one ends).
  static std::shared_ptr<const Image> build(std::span<const SegmentIndexEntry> entries,
                                            std::uint64_t covered_len, std::string_view tail_blake3,
                                            const SegmentIndexJsonState& json);
  // The file mapped (or, when small, read) and checked; none when it is missing, damaged or of
  // another version.
  static std::shared_ptr<const Image> map_file(const std::filesystem::path& path,
                                               std::size_t map_at_least = kMapAtLeast);
  // Bytes checked as the file's would be (tests).
  static std::shared_ptr<const Image> from_bytes(std::string bytes);

  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  ~Image();

  std::string_view bytes() const { return std::string_view(data_, len_); }
  std::size_t size() const { return count_; }
  std::uint64_t covered_len() const { return covered_len_; }
  std::string_view tail_blake3() const { return std::string_view(data_ + 24, 64); }
  const SegmentIndexJsonState& json_state() const { return json_; }

  SegmentIndexEntry entry(std::size_t position) const;
  std::string_view id_at(std::size_t position) const;
  std::uint64_t offset_at(std::size_t position) const;
  // The position of the k-th entry in id order (ties in log order).
  std::size_t sorted_position(std::size_t k) const;
  // The first k whose id is not less than key.
  std::size_t lower_bound(std::string_view key) const;

 private:
  Image() = default;
  // Reads the header and checks everything; false when the bytes are not a usable image.
  bool check();

  std::string owned_;
  std::unique_ptr<char[]> read_;
  void* map_ = nullptr;
  const char* data_ = nullptr;
  std::size_t len_ = 0;
  std::size_t count_ = 0;
  std::uint64_t covered_len_ = 0;
  const char* entries_ = nullptr;
  const char* sorted_ = nullptr;
  const char* blob_ = nullptr;
  std::uint64_t blob_len_ = 0;
  SegmentIndexJsonState json_;
};

// Writes the image to path through a temporary sibling and a rename, without flushes.
Status write_file(const std::filesystem::path& path, const Image& image);

}  // namespace txq::repo::segment_sidecar
