#include "repo/store/segment_index.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <utility>

#include "core/bytescan.h"
#include "core/crypto/blake3.h"
#include "core/json/json.h"
#include "core/table/reader.h"
#include "platform/fd.h"
#include "platform/huge_pages.h"
#include "repo/store/cache_files.h"
#include "repo/store/helper_thread.h"
#include "repo/store/log_length.h"
#include "repo/store/paths.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"
#include "repo/store/segment_io.h"
#include "repo/store/segment_sidecar.h"
#include "repo/store/state_files.h"

namespace txq::repo {

namespace {

using platform::FileOp;
using platform::UniqueFd;

// A cache rewrite costs writing the whole index; it waits until this many entries were added,
// and in a large index until a share of it was, so that what rewriting costs each appended entry
// stays the same however long the history grows.
constexpr std::size_t kCacheRewriteThreshold = 64;
constexpr std::size_t kCacheRewriteShare = 8;
// The entries appended past the sidecar are indexed again by every process until the sidecar is
// rewritten: it is once this many entries or bytes (one large record) have accumulated. A large
// index waits for a share of its size, up to a bound that keeps that re-indexing short.
constexpr std::size_t kSidecarRewriteEntries = 64;
constexpr std::size_t kSidecarRewriteShare = 64;
constexpr std::size_t kSidecarRewriteMostEntries = 1024;
constexpr std::uint64_t kSidecarRewriteBytes = 1 << 20;

std::atomic<bool> files_beside = false;

constexpr std::string_view kKnownKinds[] = {"content", "content_deflate", "content_delta",
                                            "change",  "review",          "attestation"};

// The JSON string at line[i] when it holds no escape and no control character (the form every id
// this system makes has); i moves past its closing quote.
std::optional<std::string_view> plain_string(std::string_view line, std::size_t& i) {
  if (i >= line.size() || line[i] != '"') return std::nullopt;
  const std::size_t begin = ++i;
  // Sixteen bytes at a time to the closing quote, an escape or a control byte; a byte past ASCII
  // stops the scan too, and is plain text.
  constexpr tessal_core::bytescan::Stops kStops{0x20, 0x7f, '"', '\\'};
  for (i = tessal_core::bytescan::find_stop(line, i, kStops); i < line.size();
       i = tessal_core::bytescan::find_stop(line, i + 1, kStops)) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == '"') return line.substr(begin, i++ - begin);
    if (c == '\\' || c < 0x20) return std::nullopt;
  }
  return std::nullopt;
}

bool take(std::string_view line, std::size_t& i, std::string_view text) {
  if (line.substr(i, text.size()) != text) return false;
  i += text.size();
  return true;
}

struct Leading {
  std::string_view kind;  // one of kKnownKinds
  std::string_view id;
  std::string_view realm_id;
};

// A known record's line as every writer lays it out begins with its type, id and realm, in that
// order: those are read without parsing the rest (a content line may be a gigabyte of base64).
// Anything else (an unknown type, other spacing or order, escapes) gets the full parse.
std::optional<Leading> leading_fields(const segment_io::LineInPart& line) {
  const std::string_view head = line.head;
  std::size_t i = 0;
  if (!take(head, i, "{\"record_type\":")) return std::nullopt;
  std::optional<std::string_view> kind = plain_string(head, i);
  if (!kind) return std::nullopt;
  const auto known = std::find(std::begin(kKnownKinds), std::end(kKnownKinds), *kind);
  if (known == std::end(kKnownKinds) || !take(head, i, ",\"id\":")) return std::nullopt;
  std::optional<std::string_view> id = plain_string(head, i);
  if (!id || !take(head, i, ",\"realm_id\":")) return std::nullopt;
  std::optional<std::string_view> realm = plain_string(head, i);
  if (!realm || i >= head.size() || (head[i] != ',' && head[i] != '}')) return std::nullopt;
  // The line must close the object it opened: its last byte other than white space is a brace.
  const std::string_view rest = line.whole() ? head.substr(i) : line.end;
  std::size_t last = rest.size();
  while (last > 0 && (rest[last - 1] == ' ' || rest[last - 1] == '\t' || rest[last - 1] == '\r' ||
                      rest[last - 1] == '\n')) {
    --last;
  }
  if (last == 0 || rest[last - 1] != '}') return std::nullopt;
  return Leading{*known, *id, *realm};
}

// Entries for lines appended past what an index covers. Their texts live in one arena; the known
// kinds view the names above.
struct ParsedRange {
  std::vector<std::shared_ptr<std::string>> arenas;
  std::vector<SegmentIndexEntry> entries;
  std::uint64_t end = 0;  // the end of the last complete line
};

// Indexes the complete lines of the open log between start and limit, on the calling thread.
Result<ParsedRange> parse_one_range(int fd, const fs::path& log, std::uint64_t start,
                                    std::uint64_t limit) {
  struct Pending {
    std::string_view kind;  // a known kind, else empty: the text is in the arena
    std::size_t id_at, id_len, realm_at, realm_len, kind_at, kind_len;
    std::uint64_t offset, len;
  };
  ParsedRange out;
  std::string& arena = *out.arenas.emplace_back(std::make_shared<std::string>());
  std::vector<Pending> pending;
  // Room for lines as short as a record line gets, so that neither list is copied as it grows: a
  // record line runs to hundreds of bytes and leaves an id and a realm (about a hundred) here.
  // Room never written costs no memory, but it is asked for: a range that is mostly one large
  // content line would ask for far more than it uses, so the room is bounded (past it the lists
  // grow as usual).
  constexpr std::size_t kMostRoom = 16 << 20;
  const auto range_bytes = static_cast<std::size_t>(limit - start);
  platform::reserve_huge(pending, std::min(range_bytes / 256, kMostRoom / sizeof(Pending)));
  platform::reserve_huge(arena, std::min(range_bytes / 2, kMostRoom));
  auto add = [&](std::string_view text) {
    const std::size_t at = arena.size();
    arena.append(text);
    return at;
  };
  // A line is held whole only up to this length: a large content record is streamed past, its
  // leading fields read from its head.
  constexpr std::size_t kLineHead = 64 * 1024;
  Result<std::uint64_t> end = segment_io::for_each_line_in_part(
      fd, start, limit, kLineHead,
      [&](std::uint64_t offset, const segment_io::LineInPart& part) -> Status {
        if (part.whole() && segment_io::is_blank_line(part.head)) return {};
        const std::uint64_t len = part.len;
        if (std::optional<Leading> lead = leading_fields(part)) {
          pending.push_back(Pending{lead->kind, add(lead->id), lead->id.size(), add(lead->realm_id),
                                    lead->realm_id.size(), 0, 0, offset, len});
          return {};
        }
        // Not in the writer's form: parsed whole, read again when it was streamed past.
        std::string reread;
        std::string_view line = part.head;
        if (!part.whole()) {
          reread = TRY(platform::read_exact_at(fd, offset, static_cast<std::size_t>(len)));
          line = reread;
          if (segment_io::is_blank_line(line)) return {};
        }
        Result<tessal_core::model::SegmentRecord> record =
            tessal_core::model::parse_segment_line(line);
        if (!record.ok()) {
          return Error(ErrorCode::Corrupt, "failed to parse segment record at byte " +
                                               std::to_string(offset) + " of " + display_path(log) +
                                               ": " + record.error().message());
        }
        const std::string_view id = record->id(), realm = record->realm_id(),
                               kind = record->record_type();
        pending.push_back(Pending{
            {}, add(id), id.size(), add(realm), realm.size(), add(kind), kind.size(), offset, len});
        return {};
      });
  if (!end.ok()) return segment_io::in_log(std::move(end).error(), display_path(log));
  out.end = *end;
  out.entries.reserve(pending.size());
  for (const Pending& p : pending) {
    const std::string_view kind =
        p.kind.empty() ? std::string_view(arena).substr(p.kind_at, p.kind_len) : p.kind;
    out.entries.push_back(SegmentIndexEntry{std::string_view(arena).substr(p.id_at, p.id_len),
                                            std::string_view(arena).substr(p.realm_at, p.realm_len),
                                            kind, p.offset, p.len});
  }
  return out;
}

// The start of the first line that begins at or after `at` (a line begins after a line feed),
// looked for in at most `most` bytes; none when it is not found there or lies at or past limit.
std::optional<std::uint64_t> line_start_from(int fd, std::uint64_t at, std::uint64_t limit,
                                             std::size_t most) {
  if (at == 0) return 0;
  std::string buf(static_cast<std::size_t>(std::min<std::uint64_t>(most, limit - (at - 1))), '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n =
        ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(at - 1 + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const std::size_t feed = std::string_view(buf.data(), got).find('\n');
  if (feed == std::string_view::npos) return std::nullopt;
  const std::uint64_t start = at + feed;
  if (start >= limit) return std::nullopt;
  return start;
}

// Indexes the complete lines of the open log between start and limit. A long range is cut at
// line starts into parts indexed side by side (a whole log is hundreds of megabytes); the result
// is the one a single pass gives.
Result<ParsedRange> parse_range(int fd, const fs::path& log, std::uint64_t start,
                                std::uint64_t limit) {
  constexpr std::size_t kMinPartBytes = 8 << 20;
  // A cut is looked for this far at most: a part that would start inside a longer line is joined
  // to the one before.
  constexpr std::size_t kMostScan = 1 << 20;
  const std::vector<std::pair<std::size_t, std::size_t>> parts =
      shared_parts(static_cast<std::size_t>(limit - start), kMinPartBytes);
  std::vector<std::uint64_t> cuts{start};
  for (std::size_t k = 1; k < parts.size(); ++k) {
    const std::optional<std::uint64_t> cut =
        line_start_from(fd, start + parts[k].first, limit, kMostScan);
    if (cut && *cut > cuts.back()) cuts.push_back(*cut);
  }
  cuts.push_back(limit);
  if (cuts.size() == 2) return parse_one_range(fd, log, start, limit);
  std::vector<std::optional<Result<ParsedRange>>> parsed(cuts.size() - 1);
  for_each_part(parsed.size(), [&](std::size_t k) {
    parsed[k].emplace(parse_one_range(fd, log, cuts[k], cuts[k + 1]));
  });
  ParsedRange out;
  out.end = start;
  // The parts a single pass would read, and where each one's entries go in the whole list.
  std::vector<std::size_t> at{0};
  for (std::size_t k = 0; k < parsed.size(); ++k) {
    // The first failure in log order is the one a single pass meets.
    if (!parsed[k]->ok()) return std::move(*parsed[k]).error();
    const ParsedRange& part = **parsed[k];
    at.push_back(at.back() + part.entries.size());
    out.end = part.end;
    // A part that stops short of its end met the file's end (it was cut back meanwhile): a single
    // pass would stop there too.
    if (part.end != cuts[k + 1]) break;
  }
  // Hundreds of thousands of entries: copied into place part by part, side by side.
  platform::reserve_huge(out.entries, at.back());
  out.entries.resize(at.back());
  for_each_part(at.size() - 1, [&](std::size_t k) {
    const std::vector<SegmentIndexEntry>& entries = (*parsed[k])->entries;
    std::copy(entries.begin(), entries.end(),
              out.entries.begin() + static_cast<std::ptrdiff_t>(at[k]));
  });
  for (std::size_t k = 0; k + 1 < at.size(); ++k) {
    std::vector<std::shared_ptr<std::string>>& arenas = (*parsed[k])->arenas;
    std::move(arenas.begin(), arenas.end(), std::back_inserter(out.arenas));
  }
  return out;
}

// The JSON cache file when it reads and parses, with the stamp of the file read; anything else
// makes it unusable, never an error.
std::optional<std::pair<SegmentIndexCache, FileStamp>> read_cache(const fs::path& path) {
  Result<CacheFileBytes> file = read_cache_file(path);
  if (!file.ok()) return std::nullopt;
  Result<SegmentIndexCache> cache = tessal_core::json::from_str<SegmentIndexCache>(file->bytes());
  if (!cache.ok()) return std::nullopt;
  if (cache->entries_blake3 != entries_blake3_of(cache->segment_len, cache->entries)) {
    return std::nullopt;
  }
  return std::make_pair(std::move(cache).value(), platform::file_stamp_of(file->st));
}

// Whether the open log's bytes before covered_len are the ones an index with this tail hash was
// built from, ending where a line ends (parsing resumes there). A window that cannot be read (the
// log was cut back meanwhile) does not match either.
bool tail_matches(int fd, std::uint64_t covered_len, std::string_view tail_blake3) {
  Result<std::string> window = segment_io::tail_window(fd, covered_len);
  return window.ok() && (window->empty() || window->back() == '\n') &&
         tessal_core::crypto::blake3_hex(*window) == tail_blake3;
}

std::optional<FileStamp> stamp_of(const fs::path& path) {
  Result<FileStamp> stamp = platform::file_stamp_no_follow(path);
  if (!stamp.ok()) return std::nullopt;
  return *stamp;
}

}  // namespace

namespace {

template <typename Entry>
std::string hash_entries(std::uint64_t segment_len, std::span<const Entry> entries) {
  tessal_core::crypto::Blake3Hasher hasher;
  auto put_u64 = [&](std::uint64_t v) {
    std::uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
    hasher.update(tessal_core::crypto::ByteView(le, sizeof le));
  };
  auto put_text = [&](std::string_view text) {
    hasher.update(tessal_core::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                text.size()));
    hasher.update_byte(0);
  };
  put_u64(segment_len);
  for (const Entry& e : entries) {
    put_text(e.id);
    put_text(e.realm_id);
    put_text(e.kind);
    put_u64(e.offset);
    put_u64(e.len);
  }
  return hasher.finalize_hex();
}

}  // namespace

std::string entries_blake3_of(std::uint64_t segment_len,
                              std::span<const SegmentIndexCacheEntry> entries) {
  return hash_entries(segment_len, entries);
}

std::string entries_blake3_of(std::uint64_t segment_len,
                              std::span<const SegmentIndexEntry> entries) {
  return hash_entries(segment_len, entries);
}

std::vector<SegmentIndexCacheEntry> owned_entries(std::span<const SegmentIndexEntry> entries) {
  std::vector<SegmentIndexCacheEntry> out;
  out.reserve(entries.size());
  for (const SegmentIndexEntry& entry : entries) out.emplace_back(entry);
  return out;
}

void build_index_files_beside(bool on) { files_beside.store(on, std::memory_order_relaxed); }

// ---- The shared index --------------------------------------------------------------------------

namespace {
std::vector<SegmentIndexEntry> views_of(std::span<const SegmentIndexCacheEntry> entries) {
  std::vector<SegmentIndexEntry> out;
  out.reserve(entries.size());
  for (const SegmentIndexCacheEntry& entry : entries) out.push_back(entry.view());
  return out;
}
}  // namespace

SegmentIndex::SegmentIndex(std::span<const SegmentIndexCacheEntry> entries,
                           std::uint64_t covered_len, std::string tail_blake3)
    : base_(segment_sidecar::Image::build(views_of(entries), covered_len, tail_blake3,
                                          SegmentIndexJsonState{})),
      image_(base_.get()),
      covered_len_(covered_len),
      tail_blake3_(std::move(tail_blake3)) {}

SegmentIndex::SegmentIndex(std::shared_ptr<const segment_sidecar::Image> base,
                           std::vector<SegmentIndexEntry> appended,
                           std::vector<std::shared_ptr<const void>> arenas,
                           std::uint64_t covered_len, std::string tail_blake3,
                           SegmentIndexJsonState json, Repair repair,
                           std::optional<CacheFileState> sidecar_file)
    : base_(std::move(base)),
      repair_(std::move(repair)),
      image_(base_.get()),
      appended_(std::move(appended)),
      arenas_(std::move(arenas)),
      sidecar_file_(std::move(sidecar_file)),
      covered_len_(covered_len),
      tail_blake3_(std::move(tail_blake3)),
      json_(std::move(json)) {}

SegmentIndex::SegmentIndex(std::vector<SegmentIndexEntry> entries,
                           std::vector<std::shared_ptr<const void>> arenas,
                           std::uint64_t covered_len, std::string tail_blake3, BaseBuilder build)
    : image_(nullptr),
      arenas_(std::move(arenas)),
      covered_len_(covered_len),
      tail_blake3_(std::move(tail_blake3)),
      all_(std::move(entries)) {
  std::call_once(all_once_, [] {});
  all_ready_.store(true, std::memory_order_release);
  // The entries in log order are all the caller needs to go on; the sorted image and the files
  // that record it take a helper thread.
  auto body = [this, build = std::move(build)] {
    Built built = build(all_);
    base_ = std::move(built.image);
    json_ = std::move(built.json);
    sidecar_file_ = std::move(built.sidecar_file);
    image_.store(base_.get(), std::memory_order_release);
    built_.store(true, std::memory_order_release);
  };
  // A short list is built on the calling thread: a thread would cost more than it saves, and the
  // files are then in place when the index is handed out.
  constexpr std::size_t kBuildBesideEntries = 4096;
  built_.store(false, std::memory_order_relaxed);
  if (!files_beside.load(std::memory_order_relaxed) || all_.size() < kBuildBesideEntries ||
      !building_.start([body] {
        // The caller is about to keep every core busy (opening the changes it indexed).
        share_no_cores();
        body();
      })) {
    body();
  }
}

SegmentIndex::~SegmentIndex() { wait_built(); }

std::shared_ptr<const segment_sidecar::Image> SegmentIndex::base() const {
  wait_built();
  std::lock_guard guard(repair_mutex_);
  return repaired_ ? repaired_ : base_;
}

const segment_sidecar::Image* SegmentIndex::repaired() const {
  wait_built();
  std::lock_guard guard(repair_mutex_);
  if (!repaired_) {
    // Without a way back to the log there is no sound answer left: an index that is not built
    // from a file is made whole in memory and never gets here.
    if (repair_) repaired_ = repair_();
    if (!repaired_ || repaired_->damaged() || repaired_->size() != base_->size()) {
      std::fputs(
          "txq: the record-log index cache was found damaged and could not be rebuilt from the "
          "log; delete .txq/cache and run the command again\n",
          stderr);
      std::_Exit(1);
    }
    image_.store(repaired_.get(), std::memory_order_release);
  }
  return repaired_.get();
}

template <typename F>
auto SegmentIndex::checked(F&& lookup) const {
  const segment_sidecar::Image* base = image();
  auto found = lookup(base);
  if (base != nullptr && base->damaged()) found = lookup(repaired());
  return found;
}

std::size_t SegmentIndex::base_size() const {
  wait_built();
  return base_ ? base_->size() : 0;
}

std::size_t SegmentIndex::size() const {
  if (all_ready_.load(std::memory_order_acquire)) return all_.size();
  return base_size() + appended_.size();
}

std::size_t SegmentIndex::change_count() const {
  auto is_change = [](const SegmentIndexEntry& e) { return e.kind == "change"; };
  // Entries just read from the log are at hand; otherwise the base counted its own when written.
  if (all_ready_.load(std::memory_order_acquire)) {
    return static_cast<std::size_t>(std::count_if(all_.begin(), all_.end(), is_change));
  }
  const segment_sidecar::Image* base = image();
  return (base != nullptr ? base->change_count() : 0) +
         static_cast<std::size_t>(std::count_if(appended_.begin(), appended_.end(), is_change));
}

const std::vector<SegmentIndexEntry>& SegmentIndex::entries() const {
  if (all_ready_.load(std::memory_order_acquire)) return all_;
  std::call_once(all_once_, [this] {
    const std::size_t n = base_size();
    all_.reserve(n + appended_.size());
    // A long log's entries are read from the image in parts side by side.
    constexpr std::size_t kMinPart = 16384;
    checked([&](const segment_sidecar::Image* base) {
      all_.assign(n, SegmentIndexEntry{});
      const std::vector<std::pair<std::size_t, std::size_t>> parts = shared_parts(n, kMinPart);
      for_each_part(parts.size(), [&](std::size_t k) {
        for (std::size_t i = parts[k].first; i < parts[k].second; ++i) all_[i] = base->entry(i);
      });
      return 0;
    });
    all_.insert(all_.end(), appended_.begin(), appended_.end());
    all_ready_.store(true, std::memory_order_release);
  });
  return all_;
}

const SegmentIndexEntry* SegmentIndex::stable(const segment_sidecar::Image* base,
                                              std::size_t position) const {
  if (all_ready_.load(std::memory_order_acquire)) return &all_[position];
  const std::size_t n = base_size();
  if (position >= n) return &appended_[position - n];
  std::lock_guard guard(looked_up_mutex_);
  if (auto it = looked_up_.find(position); it != looked_up_.end()) return &it->second;
  const SegmentIndexEntry entry = base->entry(position);
  if (base->damaged()) return nullptr;
  return &looked_up_.emplace(position, entry).first->second;
}

bool SegmentIndex::contains(std::string_view id) const { return first_with_id(id) != nullptr; }

const SegmentIndexEntry* SegmentIndex::first_with_id(std::string_view id) const {
  const SegmentIndexEntry* found =
      checked([&](const segment_sidecar::Image* base) -> const SegmentIndexEntry* {
        if (base == nullptr) return nullptr;
        const std::size_t k = base->lower_bound(id);
        if (k < base->size() && base->id_at(base->sorted_position(k)) == id) {
          return stable(base, base->sorted_position(k));
        }
        return nullptr;
      });
  if (found != nullptr) return found;
  for (const SegmentIndexEntry& entry : appended_) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

const SegmentIndexEntry* SegmentIndex::first_content(std::string_view id) const {
  const SegmentIndexEntry* found =
      checked([&](const segment_sidecar::Image* base) -> const SegmentIndexEntry* {
        if (base == nullptr) return nullptr;
        // Equal ids are sorted in log order, so the first content entry of the run is the first
        // in the log.
        for (std::size_t k = base->lower_bound(id); k < base->size(); ++k) {
          const std::size_t position = base->sorted_position(k);
          if (base->id_at(position) != id || base->damaged()) break;
          if (base->entry(position).is_content()) return stable(base, position);
        }
        return nullptr;
      });
  if (found != nullptr) return found;
  for (const SegmentIndexEntry& entry : appended_) {
    if (entry.id == id && entry.is_content()) return &entry;
  }
  return nullptr;
}

std::vector<SegmentIndexEntry> SegmentIndex::entries_with_id(std::string_view id) const {
  std::vector<SegmentIndexEntry> out = checked([&](const segment_sidecar::Image* base) {
    std::vector<SegmentIndexEntry> found;
    if (base == nullptr) return found;
    // Equal ids are sorted in log order.
    for (std::size_t k = base->lower_bound(id); k < base->size(); ++k) {
      const std::size_t position = base->sorted_position(k);
      if (base->id_at(position) != id || base->damaged()) break;
      found.push_back(base->entry(position));
    }
    return found;
  });
  for (const SegmentIndexEntry& entry : appended_) {
    if (entry.id == id) out.push_back(entry);
  }
  return out;
}

std::map<std::string_view, std::vector<std::string_view>, std::less<>> SegmentIndex::ids_by_realm()
    const {
  auto out = checked([&](const segment_sidecar::Image* base) {
    std::map<std::string_view, std::vector<std::string_view>, std::less<>> by_realm;
    if (base == nullptr) return by_realm;
    // Entries of one realm mostly follow each other in id order only by chance: the realm's list
    // is looked up once per run of the same realm.
    std::vector<std::string_view>* list = nullptr;
    std::string_view realm;
    for (std::size_t k = 0; k < base->size(); ++k) {
      const SegmentIndexEntry entry = base->entry(base->sorted_position(k));
      if (base->damaged()) break;
      if (list == nullptr || entry.realm_id != realm) {
        realm = entry.realm_id;
        list = &by_realm[realm];
      }
      if (list->empty() || list->back() != entry.id) list->push_back(entry.id);
    }
    return by_realm;
  });
  if (appended_.empty()) return out;
  // The entries appended since the base: merged into their realms' lists.
  std::map<std::string_view, std::vector<std::string_view>, std::less<>> added;
  for (const SegmentIndexEntry& entry : appended_) added[entry.realm_id].push_back(entry.id);
  for (auto& [realm, ids] : added) {
    std::vector<std::string_view>& list = out[realm];
    std::sort(ids.begin(), ids.end());
    const auto middle = static_cast<std::ptrdiff_t>(list.size());
    list.insert(list.end(), ids.begin(), ids.end());
    std::inplace_merge(list.begin(), list.begin() + middle, list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return out;
}

std::vector<std::string_view> SegmentIndex::ids_with_prefix(std::string_view prefix,
                                                            std::size_t limit) const {
  std::vector<std::string_view> out = checked([&](const segment_sidecar::Image* base) {
    std::vector<std::string_view> ids;
    if (base == nullptr) return ids;
    for (std::size_t k = base->lower_bound(prefix); k < base->size() && ids.size() < limit; ++k) {
      const std::string_view id = base->id_at(base->sorted_position(k));
      if (!id.starts_with(prefix) || base->damaged()) break;
      if (ids.empty() || ids.back() != id) ids.push_back(id);
    }
    return ids;
  });
  bool more = false;
  for (const SegmentIndexEntry& entry : appended_) {
    if (entry.id.starts_with(prefix)) {
      out.push_back(entry.id);
      more = true;
    }
  }
  if (more) {
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

namespace {

// The position of the base's first entry whose line starts at or after offset (entries are in log
// order, so their offsets grow). Searched from the end: the entries looked up by offset are mostly
// the newest (the changes a log asks for, the tail a cache has not seen).
std::size_t first_from(const segment_sidecar::Image* base, std::size_t n, std::uint64_t offset) {
  return tessal_core::table::first_not_below_from_end(
      n, offset, [&](std::size_t i) { return base->offset_at(i); });
}

}  // namespace

const SegmentIndexEntry* SegmentIndex::at_offset(std::uint64_t offset) const {
  const std::size_t n = base_size();
  const SegmentIndexEntry* found =
      checked([&](const segment_sidecar::Image* base) -> const SegmentIndexEntry* {
        if (base == nullptr) return nullptr;
        const std::size_t i = first_from(base, n, offset);
        if (i == n || base->offset_at(i) != offset || base->damaged()) return nullptr;
        return stable(base, i);
      });
  if (found != nullptr) return found;
  for (const SegmentIndexEntry& entry : appended_) {
    if (entry.offset == offset) return &entry;
  }
  return nullptr;
}

const SegmentIndexEntry* SegmentIndex::near_before(std::string_view id, std::uint64_t offset,
                                                   std::size_t window) const {
  for (auto it = appended_.rbegin(); it != appended_.rend() && window > 0; ++it) {
    if (it->offset >= offset) continue;
    if (it->id == id) return &*it;
    --window;
  }
  if (window == 0) return nullptr;
  const std::size_t n = base_size();
  return checked([&](const segment_sidecar::Image* base) -> const SegmentIndexEntry* {
    if (base == nullptr) return nullptr;
    const std::size_t end = first_from(base, n, offset);
    for (std::size_t i = end; i > 0 && end - i < window; --i) {
      if (base->id_at(i - 1) == id) return stable(base, i - 1);
      if (base->damaged()) return nullptr;
    }
    return nullptr;
  });
}

std::size_t SegmentIndex::count_from(std::uint64_t offset) const {
  const std::size_t n = base_size();
  // Every entry of the base starts before the length the base covers, so from there on (a cache
  // written as far as the base reaches, the usual case) only appended entries count, and from the
  // start all of them do: neither needs a search that reads and checks blocks of the base.
  std::size_t count = 0;
  if (offset == 0) {
    count = n;
  } else if (n > 0 && offset < base_->covered_len()) {
    count = checked(
        [&](const segment_sidecar::Image* base) { return n - first_from(base, n, offset); });
  }
  for (const SegmentIndexEntry& entry : appended_) count += entry.offset >= offset ? 1 : 0;
  return count;
}

std::vector<SegmentIndexEntry> SegmentIndex::entries_from(std::uint64_t offset) const {
  const std::size_t n = base_size();
  std::vector<SegmentIndexEntry> out;
  checked([&](const segment_sidecar::Image* base) {
    out.clear();
    const std::size_t first = first_from(base, n, offset);
    out.reserve(n - std::min(first, n) + appended_.size());
    for (std::size_t i = first; i < n; ++i) out.push_back(base->entry(i));
    return 0;
  });
  for (const SegmentIndexEntry& entry : appended_) {
    if (entry.offset >= offset) out.push_back(entry);
  }
  return out;
}

std::vector<SegmentIndexEntry> SegmentIndex::entries_of_kind(std::string_view kind) const {
  std::vector<SegmentIndexEntry> out;
  // While the base is still being built the entries are in memory already: looking through them
  // costs less than waiting for the image's own short list.
  if (!segment_sidecar::listed_apart(kind) || !built_.load(std::memory_order_acquire)) {
    for (const SegmentIndexEntry& entry : entries()) {
      if (entry.kind == kind) out.push_back(entry);
    }
    return out;
  }
  checked([&](const segment_sidecar::Image* base) {
    out.clear();
    if (base == nullptr) return 0;
    for (std::size_t k = 0; k < base->apart_count(); ++k) {
      const SegmentIndexEntry entry = base->entry(base->apart_position(k));
      if (base->damaged()) break;
      if (entry.kind == kind) out.push_back(entry);
    }
    return 0;
  });
  for (const SegmentIndexEntry& entry : appended_) {
    if (entry.kind == kind) out.push_back(entry);
  }
  return out;
}

// ---- Building and caching ----------------------------------------------------------------------

fs::path RecordLog::segment_index_cache_path() const {
  return store_ / kCacheDirName / kSegmentIndexCacheName;
}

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
  const fs::path json_path = segment_index_cache_path();
  const std::optional<FileStamp> json_stamp = stamp_of(json_path);

  // An index that covers a prefix of this log, made while the JSON cache held what it holds now:
  // the one in the memo, else the sidecar's. Either is extended by the lines appended since.
  auto usable = [&](std::uint64_t covered, std::string_view tail,
                    const SegmentIndexJsonState& json) {
    return json.stamp && json_stamp && *json.stamp == *json_stamp && json.covered_len <= covered &&
           covered <= n && tail_matches(fd.get(), covered, tail);
  };
  std::shared_ptr<const SegmentIndex> prior;
  // Set where the sidecar holds a cut or stray frame: nothing appended after it would be read, so
  // the file is written afresh (as a damaged block is repaired) and appending resumes.
  bool rewrite_sidecar = false;
  if (remembered &&
      usable(remembered->covered_len(), remembered->tail_blake3(), remembered->json_state())) {
    prior = std::move(remembered);
  }
  if (!prior) {
    std::shared_ptr<const segment_sidecar::Image> image =
        segment_sidecar::Image::map_file(segment_index_sidecar_path());
    if (image) {
      // The image with the entries its frames add, else the image alone. Where the frames taken
      // do not run to the end of the file (one cut by a crash, or written by two processes at
      // once), a frame appended after them would never be read: the file is written afresh.
      segment_sidecar::Appended more = image->appended();
      std::optional<CacheFileState> file = image->file_state();
      std::vector<std::shared_ptr<const void>> arenas;
      // Frames that no longer describe the log's bytes (a log cut back or changed under them)
      // are damage to name before anything is indexed afresh over them.
      if (more.frames > 0 && !usable(more.covered_len, more.tail_blake3, image->json_state())) {
        TRY(check_log_length(store_));
      }
      if (more.frames > 0 && usable(more.covered_len, more.tail_blake3, image->json_state())) {
        // The entries view the image's bytes, which must outlive them even where a repair
        // replaces the image as the base.
        arenas.push_back(image);
      } else if (usable(image->covered_len(), image->tail_blake3(), image->json_state())) {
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
            std::move(more.tail_blake3), image->json_state(), repair_from_log(*image),
            std::move(file));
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
  std::vector<SegmentIndexEntry> appended = prior.appended();
  std::vector<std::shared_ptr<const void>> arenas = prior.arenas();
  std::size_t added = 0;
  if (covered < n) {
    ParsedRange more = TRY(parse_range(fd, log, covered, n));
    added = more.entries.size();
    appended.insert(appended.end(), more.entries.begin(), more.entries.end());
    if (added > 0) arenas.insert(arenas.end(), more.arenas.begin(), more.arenas.end());
    if (more.end != covered) {
      covered = more.end;
      tail = TRY(segment_io::tail_blake3(fd, covered));
    }
  }
  SegmentIndexJsonState json = prior.json_state();
  const std::uint64_t base_covered = prior.base() ? prior.base()->covered_len() : 0;
  const std::size_t since_json = prior.count_from(json.covered_len) + added;
  const std::size_t size = prior.size() + added;
  const bool json_due =
      since_json >= std::max(kCacheRewriteThreshold, (size - since_json) / kCacheRewriteShare);
  const std::size_t sidecar_entries = std::max(
      kSidecarRewriteEntries, std::min(kSidecarRewriteMostEntries, size / kSidecarRewriteShare));
  const bool sidecar_due = rewrite_sidecar || json_due || appended.size() >= sidecar_entries ||
                           covered - base_covered >= kSidecarRewriteBytes;
  if (!sidecar_due) {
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
                                                std::move(json), prior.repair(), std::move(file));
  }

  // Fold everything into a new base image (and rewrite the JSON cache when its turn has come).
  // The prior's entries are read checked: a damaged base is repaired from the log first.
  std::vector<SegmentIndexEntry> all;
  all.reserve(prior.size() + added);
  all = prior.entries();
  all.insert(all.end(), appended.begin() + static_cast<std::ptrdiff_t>(prior.appended().size()),
             appended.end());
  SegmentIndex::Built built = build_base(all, covered, tail, json_due, std::move(json));
  return std::make_shared<const SegmentIndex>(
      std::move(built.image), std::vector<SegmentIndexEntry>{},
      std::vector<std::shared_ptr<const void>>{}, covered, std::move(tail), std::move(built.json),
      SegmentIndex::Repair{}, std::move(built.sidecar_file));
}

SegmentIndex::Built RecordLog::build_base(std::span<const SegmentIndexEntry> entries,
                                          std::uint64_t covered, const std::string& tail,
                                          bool write_json, SegmentIndexJsonState json) const {
  // The two files are independent passes over every entry: the JSON cache of a long log is
  // written while the image is sorted, and the image records the file written.
  constexpr std::size_t kOverlapEntries = 4096;
  Status written;
  const bool beside = shares_no_cores();
  auto write = [&] {
    if (beside) share_no_cores();
    written = write_segment_index_cache(covered, entries, tail);
  };
  HelperThread writer;
  if (write_json && (entries.size() < kOverlapEntries || !writer.start(write))) write();
  std::shared_ptr<const segment_sidecar::Image> image =
      segment_sidecar::Image::build(entries, covered, tail, [&] {
        writer.join();
        if (!write_json) return json;
        // A cache that cannot be written only costs a later reader some parsing.
        if (written.ok()) {
          json = SegmentIndexJsonState{stamp_of(segment_index_cache_path()), covered};
        } else {
          json.stamp.reset();
        }
        return json;
      });
  std::optional<CacheFileState> file = write_sidecar(*image);
  return {std::move(image), std::move(json), std::move(file)};
}

Result<std::shared_ptr<const SegmentIndex>> RecordLog::rebuild_index(int fd,
                                                                     std::uint64_t n) const {
  // What the JSON cache says, read whole and checked against the log.
  const fs::path log = segment_path();
  std::optional<std::pair<SegmentIndexCache, FileStamp>> cache =
      read_cache(segment_index_cache_path());
  if (cache && (cache->first.version != kSegmentIndexCacheVersion || cache->first.segment_len > n ||
                !tail_matches(fd, cache->first.segment_len, cache->first.tail_blake3))) {
    cache.reset();
  }

  std::vector<SegmentIndexEntry> all;
  std::uint64_t covered = 0;
  std::string tail;
  SegmentIndexJsonState json;
  ParsedRange more;
  if (cache) {
    const std::uint64_t cached_len = cache->first.segment_len;
    all = views_of(cache->first.entries);
    covered = cached_len;
    tail = std::move(cache->first.tail_blake3);
    json = SegmentIndexJsonState{cache->second, cached_len};
    if (cached_len < n) {
      more = TRY(parse_range(fd, log, cached_len, n));
      all.insert(all.end(), more.entries.begin(), more.entries.end());
      if (more.end != cached_len) {
        covered = more.end;
        tail = TRY(segment_io::tail_blake3(fd, covered));
      }
    }
    if (more.entries.size() >= kCacheRewriteThreshold) {
      // A cache that cannot be written only costs a later reader some parsing.
      if (write_segment_index_cache(covered, all, tail).ok()) {
        json = SegmentIndexJsonState{stamp_of(segment_index_cache_path()), covered};
      } else {
        json.stamp.reset();
      }
    }
  } else {
    more = TRY(parse_range(fd, log, 0, n));
    covered = more.end;
    tail = TRY(segment_io::tail_blake3(fd, covered));
    // The sorted image and both cache files are made on a helper thread, while the caller reads
    // the entries in log order (opening a whole history's changes takes every core for a while):
    // the JSON cache of a long log is written while the image is built, and the image records
    // the file written.
    auto build = [store = store_, covered, tail](std::span<const SegmentIndexEntry> entries) {
      return RecordLog(store).build_base(entries, covered, tail, /*write_json=*/true, {});
    };
    return std::make_shared<const SegmentIndex>(
        std::move(more.entries),
        std::vector<std::shared_ptr<const void>>(more.arenas.begin(), more.arenas.end()), covered,
        std::move(tail), std::move(build));
  }
  std::shared_ptr<const segment_sidecar::Image> image =
      segment_sidecar::Image::build(all, covered, tail, json);
  std::optional<CacheFileState> file = write_sidecar(*image);
  return std::make_shared<const SegmentIndex>(std::move(image), std::vector<SegmentIndexEntry>{},
                                              std::vector<std::shared_ptr<const void>>{}, covered,
                                              std::move(tail), std::move(json),
                                              SegmentIndex::Repair{}, std::move(file));
}

SegmentIndex::Repair RecordLog::repair_from_log(const segment_sidecar::Image& image) const {
  // The store path only: a log holds the index memo, which will hold this function.
  return [store = store_, covered = image.covered_len(), tail = std::string(image.tail_blake3()),
          json = image.json_state()]() -> std::shared_ptr<const segment_sidecar::Image> {
    const RecordLog log(store);
    const fs::path path = log.segment_path();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || !tail_matches(fd.get(), covered, tail)) return nullptr;
    Result<ParsedRange> parsed = parse_range(fd.get(), path, 0, covered);
    if (!parsed.ok() || parsed->end != covered) return nullptr;
    std::shared_ptr<const segment_sidecar::Image> rebuilt =
        segment_sidecar::Image::build(parsed->entries, covered, tail, json);
    (void)log.write_sidecar(*rebuilt);
    return rebuilt;
  };
}

std::optional<CacheFileState> RecordLog::write_sidecar(const segment_sidecar::Image& image) const {
  // A sidecar is only used beside the JSON cache it records; when that could not be written, the
  // next reader starts from the log anyway.
  if (!image.json_state().stamp) return std::nullopt;
  // Like the JSON cache, a sidecar that cannot be written only costs a later reader some work.
  const fs::path path = segment_index_sidecar_path();
  if (!create_cache_dir(store_).ok() || !segment_sidecar::write_file(path, image).ok()) {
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
  // copy, the entries formatted in parts side by side (a long log's index runs to tens of
  // megabytes).
  std::vector<std::string> pieces(1);
  pieces.front() = "{\"version\":" + std::to_string(kSegmentIndexCacheVersion) +
                   ",\"segment_len\":" + std::to_string(covered_len) + ",\"tail_blake3\":";
  TRY(tessal_core::json::append_compact(pieces.front(), tail));
  pieces.front() += ",\"entries\":[";
  constexpr std::size_t kMinPart = 4096;
  const std::vector<std::pair<std::size_t, std::size_t>> parts =
      shared_parts(entries.size(), kMinPart);
  pieces.resize(1 + parts.size());
  std::vector<char> valid(parts.size(), 1);
  for_each_part(parts.size(), [&](std::size_t k) {
    std::string& bytes = pieces[1 + k];
    platform::reserve_huge(bytes, (parts[k].second - parts[k].first) * 160);
    for (std::size_t i = parts[k].first; i < parts[k].second; ++i) {
      const SegmentIndexEntry& e = entries[i];
      if (!tessal_core::json::is_valid_utf8(e.id) ||
          !tessal_core::json::is_valid_utf8(e.realm_id) ||
          !tessal_core::json::is_valid_utf8(e.kind)) {
        valid[k] = 0;
        return;
      }
      bytes += i > 0 ? ",{\"id\":" : "{\"id\":";
      tessal_core::json::append_quoted(bytes, e.id);
      bytes += ",\"realm_id\":";
      tessal_core::json::append_quoted(bytes, e.realm_id);
      bytes += ",\"kind\":";
      tessal_core::json::append_quoted(bytes, e.kind);
      bytes += ",\"offset\":";
      bytes += std::to_string(e.offset);
      bytes += ",\"len\":";
      bytes += std::to_string(e.len);
      bytes += '}';
    }
  });
  if (std::find(valid.begin(), valid.end(), 0) != valid.end()) {
    return tessal_core::json::invalid_utf8_error();
  }
  pieces.emplace_back("],\"entries_blake3\":\"" + entries_blake3_of(covered_len, entries) + "\"}");
  const std::vector<std::string_view> views(pieces.begin(), pieces.end());
  return platform::write_atomic_cache(segment_index_cache_path(), views);
}

}  // namespace txq::repo
