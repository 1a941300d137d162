#include "repo/store/segment_index.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/crypto/blake3.h"
#include "core/json/json.h"
#include "platform/fd.h"
#include "repo/store/cache_files.h"
#include "repo/store/paths.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"
#include "repo/store/segment_io.h"

namespace txq::repo {

namespace {

using platform::FileOp;
using platform::UniqueFd;

// A cache rewrite costs writing the whole index; it waits until this many entries were added.
constexpr std::size_t kCacheRewriteThreshold = 64;

struct ParsedRange {
  std::vector<SegmentIndexEntry> entries;
  std::uint64_t end = 0;  // the end of the last complete line
};

// Indexes the complete lines of the open log between start and limit.
Result<ParsedRange> parse_range(int fd, const fs::path& log, std::uint64_t start,
                                std::uint64_t limit) {
  ParsedRange out;
  out.end = TRY(segment_io::for_each_complete_line(
      fd, start, limit, [&](std::uint64_t offset, std::string_view line) -> Status {
        if (segment_io::is_blank_line(line)) return {};
        Result<tessal_core::model::SegmentRecord> record =
            tessal_core::model::parse_segment_line(line);
        if (!record.ok()) {
          return Error(ErrorCode::Corrupt, "failed to parse segment record at byte " +
                                               std::to_string(offset) + " of " + display_path(log) +
                                               ": " + record.error().message());
        }
        out.entries.push_back(SegmentIndexEntry{
            std::string(record->id()), std::string(record->realm_id()),
            std::string(record->record_type()), offset, static_cast<std::uint64_t>(line.size())});
        return {};
      }));
  return out;
}

// The cache file when it reads and parses; anything else makes it unusable, never an error.
std::optional<SegmentIndexCache> read_cache(const fs::path& path) {
  Result<CacheFileBytes> file = read_cache_file(path);
  if (!file.ok()) return std::nullopt;
  Result<SegmentIndexCache> cache = tessal_core::json::from_str<SegmentIndexCache>(file->bytes());
  if (!cache.ok()) return std::nullopt;
  return std::move(cache).value();
}

}  // namespace

// ---- The shared index --------------------------------------------------------------------------

SegmentIndex::SegmentIndex(std::vector<SegmentIndexEntry> entries, std::uint64_t covered_len,
                           std::string tail_blake3)
    : entries_(std::move(entries)),
      covered_len_(covered_len),
      tail_blake3_(std::move(tail_blake3)) {
  first_by_id_.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const SegmentIndexEntry& entry = entries_[i];
    first_by_id_.try_emplace(entry.id, i);
    if (entry.is_content()) first_content_by_id_.try_emplace(entry.id, i);
  }
}

const SegmentIndexEntry* SegmentIndex::first_with_id(std::string_view id) const {
  auto it = first_by_id_.find(id);
  return it == first_by_id_.end() ? nullptr : &entries_[it->second];
}

const SegmentIndexEntry* SegmentIndex::first_content(std::string_view id) const {
  auto it = first_content_by_id_.find(id);
  return it == first_content_by_id_.end() ? nullptr : &entries_[it->second];
}

std::vector<std::string_view> SegmentIndex::ids_with_prefix(std::string_view prefix,
                                                            std::size_t limit) const {
  std::call_once(sorted_once_, [this] {
    sorted_ids_.reserve(first_by_id_.size());
    for (const auto& [id, position] : first_by_id_) sorted_ids_.push_back(id);
    std::sort(sorted_ids_.begin(), sorted_ids_.end());
  });
  std::vector<std::string_view> out;
  for (auto it = std::lower_bound(sorted_ids_.begin(), sorted_ids_.end(), prefix);
       it != sorted_ids_.end() && out.size() < limit && it->starts_with(prefix); ++it) {
    out.push_back(*it);
  }
  return out;
}

// ---- Building and caching ----------------------------------------------------------------------

fs::path RecordLog::segment_index_cache_path() const {
  return store_ / kCacheDirName / kSegmentIndexCacheName;
}

Result<std::shared_ptr<const SegmentIndex>> RecordLog::segment_index() const {
  const fs::path log = segment_path();
  IndexMemo& memo = *index_memo_;
  if (Result<FileStamp> stamp = platform::file_stamp(log); stamp.ok()) {
    std::lock_guard guard(memo.mutex);
    if (memo.value && memo.value->stamp == *stamp) return memo.value->index;
  }

  // Everything below reads one open log and no further than its length when opened: a log that
  // grows meanwhile is indexed up to that cut, and one that compaction replaces meanwhile is not
  // mixed with the one being read.
  // A log that cannot be opened is an error before any cache is looked at: a cache describes
  // some log's bytes, never the absence of one, and an empty answer here would read as a store
  // with no history.
  UniqueFd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return platform::file_error(FileOp::kOpen, log, errno);
  const FileStamp stamp = TRY(platform::file_stamp_fd(fd.get()));
  const std::uint64_t n = stamp.len;

  std::optional<SegmentIndexCache> cache = read_cache(segment_index_cache_path());
  if (cache && (cache->version != kSegmentIndexCacheVersion || cache->segment_len > n)) {
    cache.reset();
  }
  if (cache) {
    // The cache must describe these very bytes, and end where a line ends: parsing resumes there.
    // A window that cannot be read (the log was cut back meanwhile) does not match either; a real
    // read failure shows again when the whole log is read below.
    Result<std::string> window = segment_io::tail_window(fd.get(), cache->segment_len);
    if (!window.ok() || (!window->empty() && window->back() != '\n') ||
        tessal_core::crypto::blake3_hex(*window) != cache->tail_blake3) {
      cache.reset();
    }
  }

  std::shared_ptr<const SegmentIndex> index;
  if (cache) {
    const std::uint64_t cached_len = cache->segment_len;
    std::vector<SegmentIndexEntry> entries = std::move(cache->entries);
    std::string tail = std::move(cache->tail_blake3);
    std::uint64_t covered = cached_len;
    std::size_t added = 0;
    if (cached_len < n) {
      ParsedRange more = TRY(parse_range(fd.get(), log, cached_len, n));
      added = more.entries.size();
      entries.insert(entries.end(), std::make_move_iterator(more.entries.begin()),
                     std::make_move_iterator(more.entries.end()));
      if (more.end != cached_len) {
        covered = more.end;
        tail = TRY(segment_io::tail_blake3(fd.get(), covered));
      }
    }
    if (added >= kCacheRewriteThreshold) {
      // A cache that cannot be written only costs a later reader some parsing.
      (void)write_segment_index_cache(covered, entries, tail);
    }
    index = std::make_shared<const SegmentIndex>(std::move(entries), covered, std::move(tail));
  } else {
    ParsedRange all = TRY(parse_range(fd.get(), log, 0, n));
    std::string tail = TRY(segment_io::tail_blake3(fd.get(), all.end));
    (void)write_segment_index_cache(all.end, all.entries, tail);
    index = std::make_shared<const SegmentIndex>(std::move(all.entries), all.end, std::move(tail));
  }

  {
    std::lock_guard guard(memo.mutex);
    memo.value = IndexMemoEntry{stamp, index};
  }
  return index;
}

Result<std::vector<SegmentIndexEntry>> RecordLog::parse_segment_index_from(
    std::uint64_t start) const {
  const fs::path log = segment_path();
  UniqueFd fd = TRY(platform::open_for_read(log));
  const FileStamp stamp = TRY(platform::file_stamp_fd(fd.get()));
  ParsedRange range = TRY(parse_range(fd.get(), log, start, stamp.len));
  return std::move(range.entries);
}

Status RecordLog::write_segment_index_cache(std::uint64_t covered_len,
                                            std::span<const SegmentIndexEntry> entries,
                                            std::optional<std::string_view> tail_blake3) const {
  TRY(create_cache_dir(store_));
  std::string tail;
  if (tail_blake3) {
    tail = *tail_blake3;
  } else {
    tail = TRY(segment_tail_blake3(covered_len));
  }
  // The compact form of SegmentIndexCache, written field by field so that the entries need no
  // copy.
  std::string bytes = "{\"version\":" + std::to_string(kSegmentIndexCacheVersion) +
                      ",\"segment_len\":" + std::to_string(covered_len) + ",\"tail_blake3\":";
  bytes.reserve(bytes.size() + 80 + entries.size() * 160);
  TRY(tessal_core::json::append_compact(bytes, tail));
  bytes += ",\"entries\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) bytes += ',';
    TRY(tessal_core::json::append_compact(bytes, entries[i]));
  }
  bytes += "]}";
  return platform::write_atomic_cache(segment_index_cache_path(), bytes);
}

}  // namespace txq::repo
