// The index of the record log: every record's id, realm, kind and byte position, so that readers
// seek to the lines they need instead of parsing the whole log. It is kept in the handle family's
// index memo (keyed by the log's stamp) and in the cache file `cache/segment-index.json`, which a
// later process extends by parsing only the records appended since.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json/schema.h"

namespace txq::repo {

// Where one record's line is in the log.
struct SegmentIndexEntry {
  std::string id;
  std::string realm_id;
  // "content", "content_deflate", "content_delta", "change", "review", "attestation", or the own
  // `record_type` text of a record this build does not know.
  std::string kind;
  std::uint64_t offset = 0;  // the line's first byte
  std::uint64_t len = 0;     // the line without its line feed (a carriage return counts)

  bool is_content() const {
    return kind == "content" || kind == "content_deflate" || kind == "content_delta";
  }

  friend bool operator==(const SegmentIndexEntry&, const SegmentIndexEntry&) = default;
};
TXQ_JSON_STRUCT(SegmentIndexEntry, "SegmentIndexEntry", TXQ_REQ(id), TXQ_REQ(realm_id),
                TXQ_REQ(kind), TXQ_REQ(offset), TXQ_REQ(len));

inline constexpr std::uint32_t kSegmentIndexCacheVersion = 1;

// `cache/segment-index.json`, written compact: the index of the log's first `segment_len` bytes,
// with the hash of the (up to) 4096 bytes before that length, by which a reader recognises a log
// that has only grown since.
struct SegmentIndexCache {
  std::uint32_t version = kSegmentIndexCacheVersion;
  std::uint64_t segment_len = 0;
  std::string tail_blake3;
  std::vector<SegmentIndexEntry> entries;

  friend bool operator==(const SegmentIndexCache&, const SegmentIndexCache&) = default;
};
TXQ_JSON_STRUCT(SegmentIndexCache, "SegmentIndexCache", TXQ_REQ(version), TXQ_REQ(segment_len),
                TXQ_REQ(tail_blake3), TXQ_REQ(entries));

// The number of bytes before a covered length whose hash recognises the log.
inline constexpr std::uint64_t kSegmentTailWindow = 4096;

// An index of the log's first covered_len() bytes, shared read-only between the memo and its
// readers. The covered length always ends a complete line: a last line still being written (no
// line feed yet) is left out until it is complete. Lookups by id go through hash maps.
class SegmentIndex {
 public:
  SegmentIndex(std::vector<SegmentIndexEntry> entries, std::uint64_t covered_len,
               std::string tail_blake3);
  SegmentIndex(const SegmentIndex&) = delete;
  SegmentIndex& operator=(const SegmentIndex&) = delete;

  // In log order, one per non-blank line.
  const std::vector<SegmentIndexEntry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  // The log length these entries index, and the tail hash at that length: what a cache built on
  // this index records.
  std::uint64_t covered_len() const { return covered_len_; }
  const std::string& tail_blake3() const { return tail_blake3_; }

  bool contains(std::string_view id) const { return first_by_id_.contains(id); }
  // The first entry with this id, or null.
  const SegmentIndexEntry* first_with_id(std::string_view id) const;
  // The first content-kind entry with this id, or null.
  const SegmentIndexEntry* first_content(std::string_view id) const;
  // The distinct ids that start with prefix in byte order, at most `limit` of them.
  std::vector<std::string_view> ids_with_prefix(std::string_view prefix, std::size_t limit) const;

 private:
  std::vector<SegmentIndexEntry> entries_;
  std::uint64_t covered_len_;
  std::string tail_blake3_;
  // Keys view the ids held by entries_, which never changes after construction.
  std::unordered_map<std::string_view, std::size_t> first_by_id_;
  std::unordered_map<std::string_view, std::size_t> first_content_by_id_;
  // Distinct ids in byte order, built on the first prefix lookup.
  mutable std::once_flag sorted_once_;
  mutable std::vector<std::string_view> sorted_ids_;
};

}  // namespace txq::repo
