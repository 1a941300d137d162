// The binary form of the record-log index, `cache/segment-index.bin`: derived from the log,
// private to this build, and the one stored copy of the index. A header (magic, version, covered
// length, tail hash, how many entries are changes, the id of the store that wrote it, a checksum),
// fixed-width entries in log order, the entry positions sorted by id (each with its id's leading
// bytes), the positions of the few entries listed apart (those neither changes nor content, in log
// order), the few distinct (realm, kind) pairs the entries name, every text in one blob, and the
// checks of everything between the header and them (core/table/format.h). A process maps a
// large one read-only and reads a small one; it is only ever replaced by a rename or appended to,
// never truncated in place, so a mapping never faults.
//
// After the checks come frames of entries appended to the log since the image was written,
// each continuing the log length the one before reached: a process that indexed new lines appends
// them there, and the next one reads them instead of parsing those lines again. The frames are
// folded into a fresh image when the index's rewrite comes due.
//
// Opening checks only the header and the chunk sums (whose checksum the header holds), so it costs
// the same for any history; each block is checked the first time a lookup reads from it, after the
// chunk of the check table holding its sum. A header that does not check out makes the file
// unusable, never an error: it is rebuilt from the log. A block or a chunk that does not check
// out, or a field that points outside the file, marks the image damaged: the read returns an empty
// value, and the caller, which must look at damaged() before trusting what it read, answers from
// the log instead. A frame that is cut, damaged or does not continue the one before ends what the
// frames add.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/table/reader.h"
#include "core_aliases.h"
#include "repo/store/cache_files.h"
#include "repo/store/segment_index.h"

namespace txq::repo::segment_sidecar {

inline constexpr std::uint32_t kVersion = 9;
inline constexpr std::size_t kHeaderSize = 224;
// The writing store's id (log_length.h), zero-padded: clones begin with the same records, so only
// it tells this store's file from one copied over from another store.
inline constexpr std::size_t kStoreIdSize = 48;
inline constexpr std::size_t kEntrySize = 32;
// An entry of the table sorted by id: the entry's position, then the id's first kIdKeySize bytes
// (padded with zero bytes), which order the table as the ids do wherever they differ. A lookup
// compares those and reads an entry's id itself only where they tie, so a binary search touches
// a few pages of the table instead of an entry and a text for every step.
inline constexpr std::size_t kIdKeySize = 16;
inline constexpr std::size_t kSortedSize = 8 + kIdKeySize;
// Below this size the file is read rather than mapped: reading it costs less than taking a mapping
// down again, which flushes the TLB of every CPU the process ran on. Above it, reading the whole
// file would cost what the lazy checks save, so it is mapped and only the pages read are touched.
inline constexpr std::size_t kMapAtLeast = std::size_t{1} << 20;

// Whether entries of this kind are listed apart: reviews, attestations and kinds this build does
// not know are few beside the changes and contents, and reading them must not cost a pass over
// the whole index.
inline bool listed_apart(std::string_view kind) {
  return kind != "change" && kind != "content" && kind != "content_deflate" &&
         kind != "content_delta";
}

// The frame of entries appended past an image: the log length and tail hash it continues, those
// it reaches, and the entries of the lines in between, in log order.
inline constexpr std::string_view kFrameMagic("txqsapp\x01", 8);
std::string encode_frame(std::uint64_t from_len, std::string_view from_tail, std::uint64_t to_len,
                         std::string_view to_tail, std::span<const SegmentIndexEntry> entries);

// What the frames after an image add: the entries of every frame that continues the one before
// (the first continues the image), their texts viewing the image's bytes, and the log length and
// tail hash the last of them reaches.
struct Appended {
  std::vector<SegmentIndexEntry> entries;
  std::uint64_t covered_len = 0;
  std::string tail_blake3;
  std::size_t frames = 0;
  // Whether the frames taken run to the end of the bytes read (nothing cut or stray after them).
  bool to_end = true;
};

// A checked image of the sidecar's bytes, mapped from the file or built in memory.
class Image {
 public:
  // The image of these entries (in log order, each starting after the previous one ends).
  static std::shared_ptr<const Image> build(std::span<const SegmentIndexEntry> entries,
                                            std::uint64_t covered_len,
                                            std::string_view tail_blake3);
  // The file mapped (or, when small, read) with its header and chunk sums checked; none when
  // it is missing, of another version, or its header or chunk sums do not check out.
  static std::shared_ptr<const Image> map_file(const std::filesystem::path& path,
                                               std::size_t map_at_least = kMapAtLeast);
  // Bytes checked whole, every block included (tests).
  static std::shared_ptr<const Image> from_bytes(std::string bytes);

  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  ~Image();

  // The image's own bytes, without the frames after it.
  std::string_view bytes() const { return std::string_view(data_, image_len_); }
  // What the frames after the image add.
  Appended appended() const;
  // The file the image was read from, as it was then; none for an image built in memory.
  const std::optional<CacheFileState>& file_state() const { return file_state_; }
  std::size_t size() const { return count_; }
  std::uint64_t covered_len() const { return covered_len_; }
  std::string_view tail_blake3() const { return std::string_view(data_ + 24, 64); }
  // The id of the store whose file this is; empty for an image built in memory.
  std::string_view store_id() const;
  // The image's header with the store id set (and its sum taken again).
  std::string header_naming(std::string_view store_id) const;

  // Whether a read found a block or a field that does not check out. Once set it stays set; what
  // was read before it was set came from checked blocks.
  bool damaged() const { return damaged_.load(std::memory_order_acquire); }
  // Checks every block not checked yet; false (and damaged) when one does not check out.
  bool check_all() const;

  // The readers below return an empty value (an empty entry, position 0) and mark the image
  // damaged when what they read does not check out.
  SegmentIndexEntry entry(std::size_t position) const;
  std::string_view id_at(std::size_t position) const;
  // The kind alone, read without the entry's id.
  std::string_view kind_at(std::size_t position) const;
  std::uint64_t offset_at(std::size_t position) const;
  // The position of the k-th entry in id order (ties in log order).
  std::size_t sorted_position(std::size_t k) const;
  // The first k whose id is not less than key.
  std::size_t lower_bound(std::string_view key) const;
  // The entries listed apart: how many, and the position of the k-th in log order.
  std::size_t apart_count() const { return apart_count_; }
  std::size_t apart_position(std::size_t k) const;
  // How many entries are changes, kept in the header so that counting them reads no entry.
  std::size_t change_count() const { return change_count_; }

 private:
  Image() = default;
  // Reads the header and checks it and the chunk sums; false when the bytes are not a usable
  // image. With `all_checked`, the image was just built from what it holds and its blocks need no
  // checking.
  bool check(bool all_checked = false);
  // Whether the bytes [at, at + n) after the header lie in checked blocks, checking them first.
  bool body_ok(std::uint64_t at, std::uint64_t n) const;
  void mark_damaged() const { damaged_.store(true, std::memory_order_release); }
  // The k-th of the n entry positions in a table of the body, checked.
  std::size_t position_in(const char* table, std::size_t stride, std::size_t n,
                          std::size_t k) const;
  // The (realm, kind) pair an entry's bytes name, checked; null when it does not check out.
  const char* pair_of(const char* entry) const;
  // The text at a blob offset, checked; none when it does not fit or its blocks do not check out.
  std::optional<std::string_view> text(std::uint64_t at, std::uint32_t n) const;

  // Where the sorted table's entry k reads through the descriptor (its block copied and checked
  // as read): its position and how its key compares with `wanted`. False where it cannot (an
  // entry across two blocks, no descriptor, a read that fails), for the mapping to answer.
  bool probe_by_read(std::size_t k, const char* wanted, std::size_t& position, int& order) const;

  std::string owned_;
  std::unique_ptr<char[]> read_;
  void* map_ = nullptr;
  int fd_ = -1;  // the mapped file's, kept for reads far apart
  const char* data_ = nullptr;
  std::size_t len_ = 0;
  std::size_t image_len_ = 0;
  std::optional<CacheFileState> file_state_;
  std::size_t count_ = 0;
  std::uint64_t covered_len_ = 0;
  const char* entries_ = nullptr;
  const char* sorted_ = nullptr;
  const char* apart_ = nullptr;
  std::size_t apart_count_ = 0;
  const char* pairs_ = nullptr;
  std::size_t pair_count_ = 0;
  std::size_t change_count_ = 0;
  const char* blob_ = nullptr;
  std::uint64_t blob_len_ = 0;
  std::uint64_t body_len_ = 0;
  const char* table_ = nullptr;
  // Which blocks checked out.
  tessal_core::table::BlockChecks checks_;
  mutable std::atomic<bool> damaged_ = false;
};

// Writes the image to path through a temporary sibling and a rename, without flushes, with the
// id of the store it is written into in its header.
Status write_file(const std::filesystem::path& path, const Image& image, std::string_view store_id);

// The bytes at which an image written whole goes to its file a window at a time.
inline constexpr std::size_t kWriteWindow = std::size_t{4} << 20;

// Writes the image of these entries to path as write_file writes Image::build's, byte for byte,
// without holding it: it is made and written a window of that many bytes at a time (a multiple of
// the check block). Returns the length written (the file is left alone where a cache finds no
// room, as write_file leaves it).
Result<std::uint64_t> write_built(const std::filesystem::path& path,
                                  std::span<const SegmentIndexEntry> entries,
                                  std::uint64_t covered_len, std::string_view tail_blake3,
                                  std::string_view store_id, std::size_t window = kWriteWindow);

}  // namespace txq::repo::segment_sidecar
