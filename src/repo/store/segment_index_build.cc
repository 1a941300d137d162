#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "core/crypto/blake3.h"
#include "core/json/json.h"
#include "platform/fd.h"
#include "platform/huge_pages.h"
#include "repo/store/cache_files.h"
#include "repo/store/helper_thread.h"
#include "repo/store/log_length.h"
#include "repo/store/paths.h"
#include "repo/store/record_log.h"
#include "repo/store/segment_index.h"
#include "repo/store/segment_io.h"
#include "repo/store/segment_parse.h"
#include "repo/store/segment_sidecar.h"
#include "repo/store/state_files.h"

namespace txq::repo {

namespace {

using platform::FileOp;
using platform::UniqueFd;
using segment_parse::parse_range;
using segment_parse::ParsedRange;

// The entries appended past the sidecar are indexed again by every process until the sidecar is
// rewritten: it is once this many entries or bytes (one large record) have accumulated. A large
// index waits for a share of its size, up to a bound that keeps that re-indexing short.
constexpr std::size_t kSidecarRewriteEntries = 64;
constexpr std::size_t kSidecarRewriteShare = 64;
constexpr std::size_t kSidecarRewriteMostEntries = 1024;
constexpr std::uint64_t kSidecarRewriteBytes = 1 << 20;

// The JSON copy of the index an older build wrote, when it reads, parses and its entries hash to
// what it says; anything else makes it unusable, never an error.
std::optional<SegmentIndexCache> read_legacy_cache(const fs::path& path) {
  Result<CacheFileBytes> file = read_cache_file(path);
  if (!file.ok()) return std::nullopt;
  Result<SegmentIndexCache> cache = tessal_core::json::from_str<SegmentIndexCache>(file->bytes());
  if (!cache.ok()) return std::nullopt;
  if (cache->entries_blake3 != entries_blake3_of(cache->segment_len, cache->entries)) {
    return std::nullopt;
  }
  return std::move(cache).value();
}

// Whether the open log's bytes before covered_len are the ones an index with this tail hash was
// built from, ending where a line ends (parsing resumes there). A window that cannot be read (the
// log was cut back meanwhile) does not match either.
bool tail_matches(int fd, std::uint64_t covered_len, std::string_view tail_blake3) {
  Result<std::string> window = segment_io::tail_window(fd, covered_len);
  return window.ok() && (window->empty() || window->back() == '\n') &&
         tessal_core::crypto::blake3_hex(*window) == tail_blake3;
}

// From this many entries a new base is written to the sidecar a window at a time and mapped from
// there: made whole in memory it was held beside the entries it is made from (at a million
// records a hundred megabytes more), and then for as long as the index, although a command reads
// a few of its pages. Below it the file is small enough to be read whole anyway.
constexpr std::size_t kWriteBaseEntries = 16384;

// Entries that view the texts of the cache entries read (which outlive them here).
std::vector<SegmentIndexEntry> cached_entry_views(std::span<const SegmentIndexCacheEntry> entries) {
  std::vector<SegmentIndexEntry> out;
  out.reserve(entries.size());
  for (const SegmentIndexCacheEntry& entry : entries) out.push_back(entry.view());
  return out;
}

}  // namespace

fs::path RecordLog::segment_index_sidecar_path() const {
  return store_ / kCacheDirName / kSegmentIndexSidecarName;
}

Result<std::shared_ptr<const SegmentIndex>> RecordLog::segment_index() const {
  const fs::path log = segment_path();
  IndexMemo& memo = *index_memo_;
  std::shared_ptr<const SegmentIndex> remembered;
  if (Result<FileStamp> stamp = platform::file_stamp(log); stamp.ok()) {
    std::lock_guard guard(memo.mutex);
    if (memo.value && memo.value->stamp == *stamp) return memo.value->index;
    if (memo.value) remembered = memo.value->index;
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

  // An index that covers a prefix of this log: the one in the memo, else the sidecar's. Either is
  // extended by the lines appended since.
  auto usable = [&](std::uint64_t covered, std::string_view tail) {
    return covered <= n && tail_matches(fd.get(), covered, tail);
  };
  std::shared_ptr<const SegmentIndex> prior;
  // Set where the sidecar holds a cut or stray frame: nothing appended after it would be read, so
  // the file is written afresh (as a damaged block is repaired) and appending resumes.
  bool rewrite_sidecar = false;
  if (remembered && usable(remembered->covered_len(), remembered->tail_blake3())) {
    prior = std::move(remembered);
  }
  if (!prior) {
    std::shared_ptr<const segment_sidecar::Image> image =
        segment_sidecar::Image::map_file(segment_index_sidecar_path());
    // Only this store's own: another store's is named (it may cover records this log shares with
    // it and is still no index of this one), and an unbound one is rebuilt.
    if (image && image->store_id() != store_id(store_).value_or(std::string())) {
      TRY(check_log_length(store_));
      image.reset();
    }
    if (image) {
      // The image with the entries its frames add, else the image alone. Where the frames taken
      // do not run to the end of the file (one cut by a crash, or written by two processes at
      // once), a frame appended after them would never be read: the file is written afresh.
      segment_sidecar::Appended more = image->appended();
      std::optional<CacheFileState> file = image->file_state();
      std::vector<std::shared_ptr<const void>> arenas;
      // Frames that no longer describe the log's bytes (a log cut back or changed under them)
      // are damage to name before anything is indexed afresh over them.
      if (more.frames > 0 && !usable(more.covered_len, more.tail_blake3)) {
        TRY(check_log_length(store_));
      }
      if (more.frames > 0 && usable(more.covered_len, more.tail_blake3)) {
        // The entries view the image's bytes, which must outlive them even where a repair
        // replaces the image as the base.
        arenas.push_back(image);
      } else if (usable(image->covered_len(), image->tail_blake3())) {
        more = segment_sidecar::Appended{{},
                                         image->covered_len(),
                                         std::string(image->tail_blake3()),
                                         0,
                                         more.frames == 0 && more.to_end};
      } else {
        image.reset();
      }
      if (image) {
        rewrite_sidecar = !more.to_end;
        prior = std::make_shared<const SegmentIndex>(
            image, std::move(more.entries), std::move(arenas), more.covered_len,
            std::move(more.tail_blake3), repair_from_log(*image), std::move(file));
      }
    }
  }

  std::shared_ptr<const SegmentIndex> index;
  if (prior) {
    index = TRY(extend_index(fd.get(), n, *prior, rewrite_sidecar));
  } else {
    // Before an index of this log replaces the caches: a log shorter than they cover, or changed
    // before their length, is damage to name, never a history to index afresh (that would erase
    // the only record of what the log held).
    TRY(check_log_length(store_));
    index = TRY(rebuild_index(fd.get(), n));
  }

  {
    std::lock_guard guard(memo.mutex);
    memo.value = IndexMemoEntry{stamp, index};
  }
  return index;
}

Result<std::shared_ptr<const SegmentIndex>> RecordLog::extend_index(int fd, std::uint64_t n,
                                                                    const SegmentIndex& prior,
                                                                    bool rewrite_sidecar) const {
  const fs::path log = segment_path();
  std::uint64_t covered = prior.covered_len();
  std::string tail = prior.tail_blake3();
  const std::uint64_t base_covered = prior.base() ? prior.base()->covered_len() : 0;
  // Where the lines appended are enough on their own to bring a new base due, the prior's entries
  // go first in the list the appended lines are parsed into: that list is then the whole index,
  // made once, not copied again beside the parsed one (a first recording of a large tree appends
  // a line for every file).
  const bool whole = rewrite_sidecar || n - base_covered >= kSidecarRewriteBytes;
  ParsedRange more;
  std::size_t before = 0;
  if (covered < n) {
    more =
        TRY(parse_range(fd, log, covered, n,
                        whole ? std::span(prior.entries()) : std::span<const SegmentIndexEntry>()));
    if (whole) before = prior.size();
    if (more.end != covered) {
      covered = more.end;
      tail = TRY(segment_io::tail_blake3(fd, covered));
    }
  }
  const std::size_t added = more.entries.size() - before;
  const std::size_t size = prior.size() + added;
  const std::size_t sidecar_entries = std::max(
      kSidecarRewriteEntries, std::min(kSidecarRewriteMostEntries, size / kSidecarRewriteShare));
  const bool sidecar_due = rewrite_sidecar || prior.appended().size() + added >= sidecar_entries ||
                           covered - base_covered >= kSidecarRewriteBytes;
  const auto parsed = std::span<const SegmentIndexEntry>(more.entries).subspan(before);
  if (!sidecar_due) {
    std::vector<SegmentIndexEntry> appended = prior.appended();
    appended.insert(appended.end(), parsed.begin(), parsed.end());
    std::vector<std::shared_ptr<const void>> arenas = prior.arenas();
    if (added > 0) arenas.insert(arenas.end(), more.arenas.begin(), more.arenas.end());
    // The base is shared; only the short run appended past it is copied. The lines indexed here
    // go to the sidecar as a frame, so that the next process reads them instead of the log.
    std::optional<CacheFileState> file = prior.sidecar_file();
    if (file && covered != prior.covered_len()) {
      const std::span<const SegmentIndexEntry> indexed =
          std::span(appended).subspan(prior.appended().size());
      file = append_if_unchanged(
          segment_index_sidecar_path(), *file,
          segment_sidecar::encode_frame(prior.covered_len(), prior.tail_blake3(), covered, tail,
                                        indexed));
    }
    return std::make_shared<const SegmentIndex>(prior.base(), std::move(appended),
                                                std::move(arenas), covered, std::move(tail),
                                                prior.repair(), std::move(file));
  }

  // Fold everything into a new base image. The prior's entries are read checked: a damaged base
  // is repaired from the log first. The entries (with the texts they view) go once the image
  // holds them.
  std::vector<SegmentIndexEntry> all;
  if (before > 0 || prior.size() == 0) {
    all = std::move(more.entries);
  } else {
    all = prior.entries();
    all.reserve(all.size() + added);
    all.insert(all.end(), more.entries.begin(), more.entries.end());
    more.entries = std::vector<SegmentIndexEntry>();
  }
  SegmentIndex::Built built = build_base(all, covered, tail);
  all = std::vector<SegmentIndexEntry>();
  more = ParsedRange();
  return std::make_shared<const SegmentIndex>(
      std::move(built.image), std::vector<SegmentIndexEntry>{},
      std::vector<std::shared_ptr<const void>>{}, covered, std::move(tail), std::move(built.repair),
      std::move(built.sidecar_file));
}

SegmentIndex::Built RecordLog::build_base(std::span<const SegmentIndexEntry> entries,
                                          std::uint64_t covered, const std::string& tail) const {
  if (entries.size() >= kWriteBaseEntries) {
    if (std::optional<SegmentIndex::Built> built = write_and_map_base(entries, covered, tail)) {
      return std::move(built).value();
    }
  }
  std::shared_ptr<const segment_sidecar::Image> image =
      segment_sidecar::Image::build(entries, covered, tail);
  std::optional<CacheFileState> file = write_sidecar(*image);
  return {std::move(image), std::move(file), {}};
}

std::optional<SegmentIndex::Built> RecordLog::write_and_map_base(
    std::span<const SegmentIndexEntry> entries, std::uint64_t covered,
    const std::string& tail) const {
  const fs::path path = segment_index_sidecar_path();
  Result<std::string> store = ensure_store_id(store_);
  if (!store.ok() || !create_cache_dir(store_).ok()) return std::nullopt;
  Result<std::uint64_t> written =
      segment_sidecar::write_built(path, entries, covered, tail, *store);
  if (!written.ok()) return std::nullopt;
  // Taken only as the file just written: another process may have put another image there
  // meanwhile (one that holds the same entries or more, whose frames a later append would not
  // continue), and a cache that found no room wrote nothing.
  std::shared_ptr<const segment_sidecar::Image> image = segment_sidecar::Image::map_file(path);
  if (!image || !image->file_state() || image->file_state()->size != *written ||
      image->bytes().size() != *written || image->size() != entries.size() ||
      image->covered_len() != covered || image->tail_blake3() != tail ||
      image->store_id() != *store) {
    return std::nullopt;
  }
  (void)::unlink((store_ / kCacheDirName / kSegmentIndexCacheName).c_str());
  std::optional<CacheFileState> file = image->file_state();
  SegmentIndex::Repair repair = repair_from_log(*image);
  return SegmentIndex::Built{std::move(image), std::move(file), std::move(repair)};
}

Result<std::shared_ptr<const SegmentIndex>> RecordLog::rebuild_index(int fd,
                                                                     std::uint64_t n) const {
  // An older build's JSON copy of the index, read whole and checked against the log: the sidecar
  // is built from it and the lines past it, once, and the copy removed.
  const fs::path log = segment_path();
  const fs::path legacy = store_ / kCacheDirName / kSegmentIndexCacheName;
  std::optional<SegmentIndexCache> cache = read_legacy_cache(legacy);
  if (cache && (cache->version != kSegmentIndexCacheVersion || cache->segment_len > n ||
                !tail_matches(fd, cache->segment_len, cache->tail_blake3))) {
    cache.reset();
  }
  if (!cache) {
    ParsedRange all = TRY(parse_range(fd, log, 0, n));
    const std::uint64_t covered = all.end;
    std::string tail = TRY(segment_io::tail_blake3(fd, covered));
    // The sorted image and its file are made on a helper thread, while the caller reads the
    // entries in log order (opening a whole history's changes takes every core for a while).
    auto build = [store = store_, covered, tail](std::span<const SegmentIndexEntry> entries) {
      return RecordLog(store).build_base(entries, covered, tail);
    };
    return std::make_shared<const SegmentIndex>(
        std::move(all.entries),
        std::vector<std::shared_ptr<const void>>(all.arenas.begin(), all.arenas.end()), covered,
        std::move(tail), std::move(build));
  }

  std::vector<SegmentIndexEntry> all = cached_entry_views(cache->entries);
  std::uint64_t covered = cache->segment_len;
  std::string tail = std::move(cache->tail_blake3);
  ParsedRange more;
  if (covered < n) {
    more = TRY(parse_range(fd, log, covered, n));
    all.insert(all.end(), more.entries.begin(), more.entries.end());
    if (more.end != covered) {
      covered = more.end;
      tail = TRY(segment_io::tail_blake3(fd, covered));
    }
  }
  SegmentIndex::Built built = build_base(all, covered, tail);
  return std::make_shared<const SegmentIndex>(
      std::move(built.image), std::vector<SegmentIndexEntry>{},
      std::vector<std::shared_ptr<const void>>{}, covered, std::move(tail), std::move(built.repair),
      std::move(built.sidecar_file));
}

SegmentIndex::Repair RecordLog::repair_from_log(const segment_sidecar::Image& image) const {
  // The store path only: a log holds the index memo, which will hold this function.
  return
      [store = store_, covered = image.covered_len(),
       tail = std::string(image.tail_blake3())]() -> std::shared_ptr<const segment_sidecar::Image> {
        const RecordLog log(store);
        const fs::path path = log.segment_path();
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd || !tail_matches(fd.get(), covered, tail)) return nullptr;
        Result<ParsedRange> parsed = parse_range(fd.get(), path, 0, covered);
        if (!parsed.ok() || parsed->end != covered) return nullptr;
        std::shared_ptr<const segment_sidecar::Image> rebuilt =
            segment_sidecar::Image::build(parsed->entries, covered, tail);
        (void)log.write_sidecar(*rebuilt);
        return rebuilt;
      };
}

std::optional<CacheFileState> RecordLog::write_sidecar(const segment_sidecar::Image& image) const {
  // A sidecar that cannot be written only costs a later reader some work.
  const fs::path path = segment_index_sidecar_path();
  Result<std::string> store = ensure_store_id(store_);
  if (!store.ok() || !create_cache_dir(store_).ok() ||
      !segment_sidecar::write_file(path, image, *store).ok()) {
    return std::nullopt;
  }
  // Taken as the file written while it has the image's length: one written meanwhile by another
  // process holds the same image or another (whose frames a later append would then not continue,
  // and readers would leave out).
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != image.bytes().size()) {
    return std::nullopt;
  }
  // The JSON copy an older build kept beside the sidecar would only take the room of a second
  // index and go stale.
  (void)::unlink((store_ / kCacheDirName / kSegmentIndexCacheName).c_str());
  return CacheFileState::of(st);
}

Result<std::vector<SegmentIndexCacheEntry>> RecordLog::parse_segment_index_from(
    std::uint64_t start) const {
  const fs::path log = segment_path();
  UniqueFd fd = TRY(platform::open_for_read(log));
  const FileStamp stamp = TRY(platform::file_stamp_fd(fd.get()));
  ParsedRange range = TRY(parse_range(fd.get(), log, start, stamp.len));
  return owned_entries(range.entries);
}

}  // namespace txq::repo
