// The index of the record log: every record's id, realm, kind and byte position, so that readers
// seek to the lines they need instead of parsing the whole log. It is kept in the handle family's
// index memo (keyed by the log's stamp) and in one cache file, the private binary sidecar
// `cache/segment-index.bin`, which a process maps and extends by parsing only the records appended
// since: opening the index then costs what a command looks up, not the size of the history.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/declare.h"
#include "platform/files.h"
#include "repo/store/cache_files.h"
#include "repo/store/helper_thread.h"

namespace txq::repo {

// Where one record's line is in the log. The texts view storage that the index owns (its mapped
// sidecar or its own arenas): an entry lives as long as the index it came from.
struct SegmentIndexEntry {
  std::string_view id;
  std::string_view realm_id;
  // "content", "content_deflate", "content_delta", "change", "review", "attestation", or the own
  // `record_type` text of a record this build does not know.
  std::string_view kind;
  std::uint64_t offset = 0;  // the line's first byte
  std::uint64_t len = 0;     // the line without its line feed (a carriage return counts)

  bool is_content() const {
    return kind == "content" || kind == "content_deflate" || kind == "content_delta";
  }

  friend bool operator==(const SegmentIndexEntry&, const SegmentIndexEntry&) = default;
};

// The same fields owning their texts: the JSON form of an entry, and what the indexer hands out on
// its own (`RecordLog::parse_segment_index_from`).
struct SegmentIndexCacheEntry {
  std::string id;
  std::string realm_id;
  std::string kind;
  std::uint64_t offset = 0;
  std::uint64_t len = 0;

  SegmentIndexCacheEntry() = default;
  SegmentIndexCacheEntry(std::string id, std::string realm_id, std::string kind,
                         std::uint64_t offset, std::uint64_t len)
      : id(std::move(id)),
        realm_id(std::move(realm_id)),
        kind(std::move(kind)),
        offset(offset),
        len(len) {}
  explicit SegmentIndexCacheEntry(const SegmentIndexEntry& e)
      : id(e.id), realm_id(e.realm_id), kind(e.kind), offset(e.offset), len(e.len) {}

  SegmentIndexEntry view() const { return SegmentIndexEntry{id, realm_id, kind, offset, len}; }

  friend bool operator==(const SegmentIndexCacheEntry&, const SegmentIndexCacheEntry&) = default;
  friend bool operator==(const SegmentIndexCacheEntry& a, const SegmentIndexEntry& b) {
    return a.view() == b;
  }
};
TXQ_JSON_STRUCT(SegmentIndexCacheEntry, "SegmentIndexEntry", TXQ_REQ(id), TXQ_REQ(realm_id),
                TXQ_REQ(kind), TXQ_REQ(offset), TXQ_REQ(len));

// Owned copies of entries, for keeping them past their index or comparing them as values.
std::vector<SegmentIndexCacheEntry> owned_entries(std::span<const SegmentIndexEntry> entries);

inline constexpr std::uint32_t kSegmentIndexCacheVersion = 1;

// `cache/segment-index.json`, which older builds wrote beside the sidecar and this one only reads
// (to build the sidecar once, then removes): the index of the log's first `segment_len` bytes,
// with the hash of the (up to) 4096 bytes before that length, by which a reader recognises a log
// that has only grown since, and the hash of the entries themselves (entries_blake3_of), without
// which a damaged byte that still reads as JSON would be believed. A file whose entries do not
// hash to it, or that has none, is not used.
struct SegmentIndexCache {
  std::uint32_t version = kSegmentIndexCacheVersion;
  std::uint64_t segment_len = 0;
  std::string tail_blake3;
  std::vector<SegmentIndexCacheEntry> entries;
  std::string entries_blake3;

  friend bool operator==(const SegmentIndexCache&, const SegmentIndexCache&) = default;
};
TXQ_JSON_STRUCT(SegmentIndexCache, "SegmentIndexCache", TXQ_REQ(version), TXQ_REQ(segment_len),
                TXQ_REQ(tail_blake3), TXQ_REQ(entries), TXQ_DEF(entries_blake3));

// The hash a cache file carries over its covered length and its entries: each entry's id, realm
// and kind ended by a zero byte, then its offset and length as little-endian u64.
std::string entries_blake3_of(std::uint64_t segment_len,
                              std::span<const SegmentIndexCacheEntry> entries);
std::string entries_blake3_of(std::uint64_t segment_len,
                              std::span<const SegmentIndexEntry> entries);

// The number of bytes before a covered length whose hash recognises the log.
inline constexpr std::uint64_t kSegmentTailWindow = 4096;

namespace segment_sidecar {
class Image;
}

// Whether an index built from a long log whole is handed out as soon as its entries are read,
// its sorted image and cache files made on a helper thread meanwhile (the index waits for them
// before it answers a lookup or goes). Off unless a program turns it on: a caller that reads the
// cache files itself right after indexing then finds them in place.
void build_index_files_beside(bool on);

// An index of the log's first covered_len() bytes, shared read-only between the memo and its
// readers. The covered length always ends a complete line: a last line still being written (no
// line feed yet) is left out until it is complete.
//
// It is a base image (the sidecar's layout: fixed-width entries, ids sorted for lookups, texts in
// one blob; mapped from the file or held in memory) followed by a short run of entries appended
// since (read from the sidecar's frames or parsed from the log), whose texts live in arenas the
// index holds. Extending an index by appended lines shares the
// base and copies only that run. Lookups search the sorted ids and the run; they allocate nothing
// per entry. The entries as one vector are made on first use.
//
// A mapped base is checked block by block as lookups read it. When a lookup finds it damaged, the
// index takes the base the repair function builds from the log (and writes a sound sidecar) and
// answers that lookup, and every later one, from it.
class SegmentIndex {
 public:
  // A base image of the same entries, built from the log.
  using Repair = std::function<std::shared_ptr<const segment_sidecar::Image>()>;

  // An index of owned entries (tests, and whatever builds an index by hand).
  SegmentIndex(std::span<const SegmentIndexCacheEntry> entries, std::uint64_t covered_len,
               std::string tail_blake3);
  SegmentIndex(std::shared_ptr<const segment_sidecar::Image> base,
               std::vector<SegmentIndexEntry> appended,
               std::vector<std::shared_ptr<const void>> arenas, std::uint64_t covered_len,
               std::string tail_blake3, Repair repair = {},
               std::optional<CacheFileState> sidecar_file = std::nullopt);
  // A base image built, the sidecar as written (none where it was not), and, for an image mapped
  // from that file, how it is built again from the log where a lookup finds it damaged.
  struct Built {
    std::shared_ptr<const segment_sidecar::Image> image;
    std::optional<CacheFileState> sidecar_file;
    Repair repair;
  };
  // Builds a base image of entries (in log order) and writes whatever files record it.
  using BaseBuilder = std::function<Built(std::span<const SegmentIndexEntry>)>;
  // An index of entries just read from the log, their texts in `arenas`, whose base is made by
  // `build` on a helper thread while the caller goes on: reading the entries in log order, the
  // size and the covered length do not wait for it; a lookup by id or offset does.
  SegmentIndex(std::vector<SegmentIndexEntry> entries,
               std::vector<std::shared_ptr<const void>> arenas, std::uint64_t covered_len,
               std::string tail_blake3, BaseBuilder build);
  SegmentIndex(const SegmentIndex&) = delete;
  SegmentIndex& operator=(const SegmentIndex&) = delete;
  ~SegmentIndex();

  // In log order, one per non-blank line.
  const std::vector<SegmentIndexEntry>& entries() const;
  std::size_t size() const;
  // How many entries are changes, read from the base's header and the run appended past it.
  std::size_t change_count() const;
  // The log length these entries index, and the tail hash at that length: what a cache built on
  // this index records.
  std::uint64_t covered_len() const { return covered_len_; }
  const std::string& tail_blake3() const { return tail_blake3_; }

  bool contains(std::string_view id) const;
  // The first entry with this id, or null.
  const SegmentIndexEntry* first_with_id(std::string_view id) const;
  // The first content-kind entry with this id, or null.
  const SegmentIndexEntry* first_content(std::string_view id) const;
  // The entry whose line starts at this byte offset, or null.
  const SegmentIndexEntry* at_offset(std::uint64_t offset) const;
  // The entry with this id among the `window` entries whose lines start last before `offset`,
  // latest first; null when none of them has it. Records that name each other (a change and its
  // parent) are mostly written close together: looking there reads a few neighbouring entries
  // instead of searching the whole id table.
  const SegmentIndexEntry* near_before(std::string_view id, std::uint64_t offset,
                                       std::size_t window) const;
  // Every entry with this id, in log order.
  std::vector<SegmentIndexEntry> entries_with_id(std::string_view id) const;
  // Every entry whose id is one of these (ascending, each once), in log order: one walk through
  // the id table beside the list, in parts side by side, so that a push of every record of a long
  // log costs a pass over the table, not a search per record.
  std::vector<SegmentIndexEntry> entries_with_ids(
      std::span<const std::string_view> ascending) const;
  // The distinct ids of each realm in ascending byte order, keyed by realm id: read from the
  // table sorted by id, so that no list is sorted here; they view storage the index owns.
  std::map<std::string_view, std::vector<std::string_view>, std::less<>> ids_by_realm() const;
  // The distinct ids that start with prefix in byte order, at most `limit` of them.
  std::vector<std::string_view> ids_with_prefix(std::string_view prefix, std::size_t limit) const;

  // The number of entries whose line starts at or after byte offset.
  std::size_t count_from(std::uint64_t offset) const;
  // The entries whose line starts at or after byte offset, in log order: what a cache covering the
  // log up to offset has left to read. Made per call from the tail alone, never the whole index;
  // they view storage the index owns.
  std::vector<SegmentIndexEntry> entries_from(std::uint64_t offset) const;
  // The changes whose line starts at or after byte offset, in log order. The base is read from
  // its end back only as far as its count of changes says one is left: a recording appends its
  // change after its contents, so the tail of a first recording of a large tree costs the reading
  // of one entry, not of every content's.
  std::vector<SegmentIndexEntry> changes_from(std::uint64_t offset) const;
  // The entries of one kind, in log order. Those of a kind that is neither a change nor content
  // (reviews, attestations) are read from their own short list, never the whole index; they view
  // storage the index owns.
  std::vector<SegmentIndexEntry> entries_of_kind(std::string_view kind) const;

  // What the index is made of, for extending it (the repaired base once there is one).
  std::shared_ptr<const segment_sidecar::Image> base() const;
  const Repair& repair() const {
    wait_built();
    return repair_;
  }
  const std::vector<SegmentIndexEntry>& appended() const { return appended_; }
  const std::vector<std::shared_ptr<const void>>& arenas() const { return arenas_; }
  // The sidecar file this index's base and appended run were read from (or last appended to),
  // as it was then, ending exactly where the index ends: the next run appended may go there.
  const std::optional<CacheFileState>& sidecar_file() const {
    wait_built();
    return sidecar_file_;
  }

 private:
  std::size_t base_size() const;
  // Waits for a base still being built; nothing for one that was given.
  void wait_built() const {
    std::call_once(built_once_, [this] { building_.join(); });
  }
  // The base lookups read: the first one, or the repaired one once it was found damaged.
  const segment_sidecar::Image* image() const {
    wait_built();
    return image_.load(std::memory_order_acquire);
  }
  // The repaired base, built on first need.
  const segment_sidecar::Image* repaired() const;
  // Runs a lookup on the base, and again on the repaired base when the first found it damaged.
  template <typename F>
  auto checked(F&& lookup) const;
  // The entry of the base at a position, at an address that lasts as long as the index; null when
  // the base turned out damaged.
  const SegmentIndexEntry* stable(const segment_sidecar::Image* base, std::size_t position) const;

  std::shared_ptr<const segment_sidecar::Image> base_;
  Repair repair_;
  mutable std::mutex repair_mutex_;
  mutable std::shared_ptr<const segment_sidecar::Image> repaired_;
  mutable std::atomic<const segment_sidecar::Image*> image_;
  std::vector<SegmentIndexEntry> appended_;
  std::vector<std::shared_ptr<const void>> arenas_;
  std::optional<CacheFileState> sidecar_file_;
  std::uint64_t covered_len_;
  std::string tail_blake3_;
  // The thread building the base (base_, image_ and sidecar_file_ are its to set until it
  // is joined).
  mutable HelperThread building_;
  mutable std::once_flag built_once_;
  // Whether the base is there to read without waiting (set by the thread that builds it).
  std::atomic<bool> built_ = true;

  mutable std::once_flag all_once_;
  mutable std::atomic<bool> all_ready_ = false;
  mutable std::vector<SegmentIndexEntry> all_;
  // Entries handed out by lookups before the whole vector was made.
  mutable std::mutex looked_up_mutex_;
  mutable std::map<std::size_t, SegmentIndexEntry> looked_up_;
};

}  // namespace txq::repo
