// The realm files of a repository as readers see them. Nothing here takes the repository lock:
// the sync session and the web host read while another process may be appending, so each call
// reads each file once, in its state at that moment.
#include <algorithm>

#include "core/crypto/blake3.h"
#include "core/json/text.h"
#include "core/model/records.h"
#include "platform/files.h"
#include "server/root/server_root.h"
#include "sync/payloads.h"

namespace tessal_server {

namespace json = tessal_core::json;
namespace model = tessal_core::model;

namespace {

// The innermost (system) layer of a failed read, as the cause of a message of our own.
Error system_cause(const Error& e) {
  const auto& inner = e.layers().back();
  return Error::from_errno(inner.os_errno, inner.message);
}

// A record line starts with "{": only a line that starts with white space or a non-ASCII byte
// needs the full Unicode test.
constexpr std::size_t kReadChunk = 1 << 20;

bool is_blank(std::string_view line) {
  if (line.empty()) return true;
  auto first = static_cast<unsigned char>(line.front());
  if (first < 0x80 && first != ' ' && (first < '\t' || first > '\r')) return false;
  return json::trim_white_space(line).empty();
}

// Cuts a file's text into lines as it arrives in pieces: f(offset, line) for every line that is
// not blank, without its "\n" (a "\r" before it stays; a last line without "\n" counts too).
// Lines are checked as UTF-8 one by one, which checks the whole text: "\n" never occurs inside
// a multi-byte sequence.
template <typename F>
class LineCutter {
 public:
  LineCutter(const fs::path& path, F& f, std::uint64_t offset = 0)
      : path_(path), f_(f), offset_(offset) {}

  Status feed(std::string_view piece) {
    while (!piece.empty()) {
      std::size_t nl = piece.find('\n');
      if (nl == std::string_view::npos) {
        carry_.append(piece);
        return {};
      }
      if (carry_.empty()) {
        TRY(emit(piece.substr(0, nl), nl + 1));
      } else {
        carry_.append(piece.substr(0, nl));
        TRY(emit(carry_, carry_.size() + 1));
        carry_.clear();
      }
      piece.remove_prefix(nl + 1);
    }
    return {};
  }
  Status finish() {
    if (carry_.empty()) return {};
    open_end_ = true;
    TRY(emit(carry_, carry_.size()));
    carry_.clear();
    return {};
  }
  // Where the text fed so far ends, and whether it ends inside a line (no "\n" after its last
  // bytes).
  std::uint64_t end() const { return offset_ + carry_.size(); }
  bool open_end() const { return open_end_; }

 private:
  Status emit(std::string_view line, std::size_t consumed) {
    if (!json::is_valid_utf8(line)) return Error(path_.native() + " is not valid UTF-8 text");
    if (!is_blank(line)) TRY(f_(offset_, line));
    offset_ += consumed;
    return {};
  }

  const fs::path& path_;
  F& f_;
  std::string carry_;
  std::uint64_t offset_ = 0;
  bool open_end_ = false;
};

// Reads a segment piece by piece, so that a large one is never held whole in memory; a segment
// that cannot be examined has no lines.
template <typename F>
Status for_each_segment_line(const RootFiles& files, const fs::path& path, F&& f) {
  auto info = files.stat(path);
  if (!info.ok() || !info->has_value()) return {};
  LineCutter<F> cutter(path, f);
  TRY(files.read_chunks(path, kReadChunk,
                        [&](std::string_view piece) { return cutter.feed(piece); }));
  return cutter.finish();
}

}  // namespace

Result<std::vector<std::string>> ServerRoot::realm_ids(std::string_view repo_id) const {
  fs::path dir = realms_dir(repo_id);
  auto info = files_->stat(dir);
  if (!info.ok() || !info->has_value() || !(*info)->is_dir()) return std::vector<std::string>();
  std::vector<std::string> names;
  for (auto& entry : TRY(files_->list_dir(dir))) {
    if (entry.is_dir) names.push_back(json::lossy_utf8(entry.name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<tessal_sync::RealmIntro> ServerRoot::read_realm_intro(std::string_view repo_id,
                                                             std::string_view realm_id) const {
  fs::path path = realm_dir(repo_id, realm_id) / "realm.json";
  auto text = files_->read(path);
  if (!text.ok()) {
    return system_cause(text.error()).context("failed to read realm metadata " + path.native());
  }
  return json::from_str<tessal_sync::RealmIntro>(*text);
}

Result<std::optional<std::string>> ServerRoot::read_text_if_present(const fs::path& path) const {
  auto info = files_->stat(path);
  if (!info.ok() || !info->has_value()) return std::optional<std::string>();
  std::string text = TRY(files_->read(path));
  if (!json::is_valid_utf8(text)) return Error(path.native() + " is not valid UTF-8 text");
  return std::optional<std::string>(std::move(text));
}

Status ServerRoot::each_record_line(
    std::string_view repo_id, std::string_view realm_id,
    const std::function<Status(std::uint64_t, std::string_view)>& f) const {
  return for_each_segment_line(*files_, realm_segment_path(repo_id, realm_id), f);
}

Result<std::vector<RecordLine>> ServerRoot::record_lines_with_offsets(
    std::string_view repo_id, std::string_view realm_id) const {
  std::vector<RecordLine> out;
  TRY(for_each_segment_line(*files_, realm_segment_path(repo_id, realm_id),
                            [&](std::uint64_t offset, std::string_view line) -> Status {
                              out.push_back(RecordLine{offset, std::string(line)});
                              return {};
                            }));
  return out;
}

Result<std::vector<std::string>> ServerRoot::record_lines(std::string_view repo_id,
                                                          std::string_view realm_id) const {
  auto lines = TRY(record_lines_with_offsets(repo_id, realm_id));
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (auto& l : lines) out.push_back(std::move(l.line));
  return out;
}

Result<std::vector<std::string>> ServerRoot::sorted_ids(std::string_view repo_id,
                                                        std::string_view realm_id) const {
  return with_realm_index(repo_id, realm_id, [](const RealmIndex& index) { return index.ids(); });
}

Result<std::uint64_t> ServerRoot::realm_stored_bytes(std::string_view repo_id,
                                                     std::string_view realm_id) const {
  auto info = TRY(files_->stat(realm_segment_path(repo_id, realm_id)));
  return info ? info->len : 0;
}

Result<std::vector<tessal_sync::LogEntry>> ServerRoot::log_entries(
    std::string_view repo_id, std::string_view realm_id) const {
  auto text = TRY(read_text_if_present(realm_dir(repo_id, realm_id) / "log.jsonl"));
  std::vector<tessal_sync::LogEntry> out;
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_blank(line)) continue;
    out.push_back(TRY(json::from_str<tessal_sync::LogEntry>(line)));
  }
  return out;
}

Result<std::optional<tessal_sync::LogEntry>> ServerRoot::last_log_entry(
    std::string_view repo_id, std::string_view realm_id) const {
  const fs::path path = realm_dir(repo_id, realm_id) / "log.jsonl";
  auto info = files_->stat(path);
  if (!info.ok() || !info->has_value()) return std::optional<tessal_sync::LogEntry>();
  const std::uint64_t len = (*info)->len;
  // A window at the end, doubled until it holds the last non-blank line whole (an entry is a few
  // hundred bytes: one read is the rule).
  for (std::uint64_t window = 4096;; window *= 2) {
    const std::uint64_t from = len - std::min(len, window);
    std::string tail;
    if (len > from) {
      FileRange range{from, len - from};
      TRY(files_->read_ranges(path, std::span(&range, 1),
                              [&](std::size_t, std::string_view bytes) -> Status {
                                tail.assign(bytes);
                                return {};
                              }));
    }
    std::string_view rest = tail;
    while (!rest.empty()) {
      std::size_t nl = rest.rfind('\n', rest.size() - 1);
      // The line after the last "\n" before the end; a trailing "\n" leaves an empty last line.
      std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
      const bool whole = nl != std::string_view::npos || from == 0;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!is_blank(line)) {
        if (!whole) break;  // the window starts inside this line: read more
        if (!json::is_valid_utf8(line)) return Error(path.native() + " is not valid UTF-8 text");
        return std::optional<tessal_sync::LogEntry>(
            TRY(json::from_str<tessal_sync::LogEntry>(line)));
      }
      if (nl == std::string_view::npos) {
        if (from == 0) return std::optional<tessal_sync::LogEntry>();
        break;
      }
      rest = rest.substr(0, nl);
    }
    if (from == 0 && rest.empty()) return std::optional<tessal_sync::LogEntry>();
  }
}

Result<std::vector<tessal_sync::RealmSummary>> ServerRoot::summaries(
    std::string_view repo_id) const {
  std::vector<tessal_sync::RealmSummary> out;
  for (const std::string& realm_id : TRY(realm_ids(repo_id))) {
    tessal_sync::RealmIntro intro = TRY(read_realm_intro(repo_id, realm_id));
    tessal_sync::RealmSummary summary;
    summary.realm_id = realm_id;
    summary.kind = intro.kind;

    fs::path segment = realm_segment_path(repo_id, realm_id);
    std::optional<FileInfo> info = TRY(files_->stat(segment));
    if (!info) {
      summary.count = 0;
      summary.manifest_blake3 = tessal_sync::manifest_blake3(std::span<const std::string>());
    } else {
      fs::path cache_path = realm_dir(repo_id, realm_id) / "summary-cache.json";
      std::optional<SummaryCache> cache;
      if (auto text = files_->read(cache_path); text.ok()) {
        if (auto parsed = json::from_str<SummaryCache>(*text); parsed.ok()) {
          cache = std::move(*parsed);
        }
      }
      if (cache && cache->segment_len == info->len &&
          cache->segment_mtime_nanos == info->mtime_nanos) {
        summary.count = cache->count;
        summary.manifest_blake3 = std::move(cache->manifest_blake3);
      } else {
        // The stamp was taken before the index is read: a cache written while another process
        // appends carries the older stamp and is recomputed next time.
        auto counted = TRY(with_realm_index(repo_id, realm_id, [](const RealmIndex& index) {
          return std::pair(index.state().count, index.state().manifest_blake3);
        }));
        summary.count = counted.first;
        summary.manifest_blake3 = std::move(counted.second);
        SummaryCache fresh{info->len, info->mtime_nanos, summary.count, summary.manifest_blake3};
        // The cache is derived: losing it, or failing to write it, costs a recomputation.
        if (auto bytes = json::to_compact(fresh); bytes.ok()) {
          (void)files_->write(cache_path, *bytes, WriteOptions{});
        }
      }
    }
    summary.name = std::move(intro.name);
    summary.realm_key = std::move(intro.realm_key);
    summary.sealed_manifest = std::move(intro.sealed_manifest);
    summary.created_at = intro.created_at;
    summary.created_by = std::move(intro.created_by);
    summary.creator_sig = std::move(intro.creator_sig);
    summary.newest_generation = intro.newest_generation;
    out.push_back(std::move(summary));
  }
  return out;
}

// ---- The realm index ----------------------------------------------------------------------------

namespace {

// Below this size an index file is read rather than mapped. A push opens the index more than
// once and reads little of it (a few lookups) besides its id list: mapped, only the pages touched
// are paid for.
constexpr std::size_t kMapIndexAtLeast = std::size_t{64} << 10;

// The lines of a segment from some offset on, indexed.
struct SegmentScan {
  IndexedLines lines;
  std::uint64_t end = 0;
  bool open_end = false;
};

}  // namespace

Result<std::string> ServerRoot::segment_tail_blake3(const fs::path& segment,
                                                    std::uint64_t n) const {
  const std::uint64_t from = n - std::min(n, kIndexTailWindow);
  std::string window;
  if (n > from) {
    FileRange range{from, n - from};
    TRY(files_->read_ranges(segment, std::span(&range, 1),
                            [&](std::size_t, std::string_view bytes) -> Status {
                              window.assign(bytes);
                              return {};
                            }));
  }
  return tessal_core::crypto::blake3_hex(window);
}

Result<std::shared_ptr<const RealmIndex>> ServerRoot::index_from_segment(
    std::string_view repo_id, std::string_view realm_id, const RealmIndex* prior) const {
  const fs::path segment = realm_segment_path(repo_id, realm_id);
  const std::uint64_t from = prior ? prior->state().covered_len : 0;
  SegmentScan scan;
  auto add = [&](std::uint64_t offset, std::string_view line) -> Status {
    model::SegmentRecord record = TRY(model::parse_segment_line(line));
    scan.lines.add(record.id(), LineSpan{offset, line.size()},
                   record.index() == model::SegmentRecord::Kind::kAttestation);
    return {};
  };
  if (auto info = files_->stat(segment); info.ok() && info->has_value()) {
    LineCutter<decltype(add)> cutter(segment, add, from);
    TRY(files_->read_chunks_from(segment, from, kReadChunk,
                                 [&](std::string_view piece) { return cutter.feed(piece); }));
    TRY(cutter.finish());
    scan.end = cutter.end();
    scan.open_end = cutter.open_end();
  }
  const std::string tail = TRY(segment_tail_blake3(segment, scan.end));
  if (!prior && !scan.open_end && scan.end > 0) {
    // A fresh index goes to its file a megabyte at a time and is read back mapped: the image of
    // a large realm is never held in memory beside its lines.
    if (auto written = store_fresh_realm_index(realm_index_path(repo_id, realm_id), scan.lines,
                                               scan.end, tail)) {
      return written;
    }
  }
  std::shared_ptr<const RealmIndex> index = prior ? prior->extended(scan.lines, scan.end, tail)
                                                  : RealmIndex::build(scan.lines, scan.end, tail);
  if (index->damaged()) return index;
  // A last line without its "\n" may still be growing: only an index that ends with a whole line
  // is written. One read by a session that does not hold the repository lock is written whole
  // (never appended to), and only when it is new or its appended lines are due for a rewrite.
  if (!scan.open_end && scan.end > 0 && (!prior || index->wants_rewrite())) {
    // Read back from the file, the index is mapped rather than held in memory, and a commit that
    // follows appends to that file instead of writing it whole again.
    if (auto written = store_realm_index(realm_index_path(repo_id, realm_id), *index)) {
      return written;
    }
  }
  return index;
}

Result<std::shared_ptr<const RealmIndex>> ServerRoot::realm_index(std::string_view repo_id,
                                                                  std::string_view realm_id) const {
  const fs::path segment = realm_segment_path(repo_id, realm_id);
  auto info = files_->stat(segment);
  // A segment that cannot be examined holds no lines, as record_lines says.
  if (!info.ok() || !info->has_value())
    return RealmIndex::build({}, 0, TRY(segment_tail_blake3(segment, 0)));
  const std::uint64_t len = (*info)->len;
  auto file = files_->view(realm_index_path(repo_id, realm_id), kMapIndexAtLeast);
  std::shared_ptr<const RealmIndex> index = file.ok() ? RealmIndex::parse(*file) : nullptr;
  if (index != nullptr) {
    const IndexState& state = index->state();
    if (state.covered_len <= len &&
        TRY(segment_tail_blake3(segment, state.covered_len)) == state.tail_blake3) {
      if (state.covered_len == len) return index;
      std::shared_ptr<const RealmIndex> grown =
          TRY(index_from_segment(repo_id, realm_id, index.get()));
      if (!grown->damaged()) return grown;
    }
  }
  return rebuild_realm_index(repo_id, realm_id);
}

Result<std::shared_ptr<const RealmIndex>> ServerRoot::rebuild_realm_index(
    std::string_view repo_id, std::string_view realm_id) const {
  return index_from_segment(repo_id, realm_id, nullptr);
}

namespace {

// Writes an index file through a temporary sibling and a rename, a piece at a time as `write`
// hands them to its sink (false when what it handed out is no index), and reads it back mapped;
// null when any step fails.
std::shared_ptr<const RealmIndex> write_index_file(
    const RootFiles& files, const fs::path& path,
    const std::function<bool(const std::function<void(std::string_view)>&)>& write) {
  auto tmp = txq::platform::temp_sibling(path);
  if (!tmp.ok()) return nullptr;
  Status sent;
  bool begun = false;
  const bool whole = write([&](std::string_view piece) {
    if (!sent.ok()) return;
    sent = begun ? files.append_unsynced(*tmp, piece) : files.write(*tmp, piece, WriteOptions{});
    begun = true;
  });
  if (!whole || !begun || !sent.ok() || !files.rename(*tmp, path).ok()) {
    (void)files.remove(*tmp);
    return nullptr;
  }
  (void)files.remove(path.parent_path() / kRetiredRealmIndexFile);
  auto file = files.view(path, kMapIndexAtLeast);
  return file.ok() ? RealmIndex::parse(*file) : nullptr;
}

}  // namespace

std::shared_ptr<const RealmIndex> ServerRoot::store_realm_index(const fs::path& path,
                                                                const RealmIndex& index) const {
  if (index.damaged()) return nullptr;
  // Written a piece at a time: a large index is never held twice in memory.
  std::shared_ptr<const RealmIndex> written =
      write_index_file(*files_, path, [&](const auto& sink) { return index.write_to(sink); });
  if (written == nullptr || written->state() != index.state()) return nullptr;
  return written;
}

std::shared_ptr<const RealmIndex> ServerRoot::store_fresh_realm_index(
    const fs::path& path, const IndexedLines& lines, std::uint64_t covered_len,
    std::string_view tail_blake3) const {
  std::shared_ptr<const RealmIndex> written =
      write_index_file(*files_, path, [&](const auto& sink) {
        RealmIndex::write_fresh(lines, covered_len, tail_blake3, sink);
        return true;
      });
  if (written == nullptr || written->state().covered_len != covered_len ||
      written->state().tail_blake3 != tail_blake3 || written->state().lines != lines.size()) {
    return nullptr;
  }
  return written;
}

void ServerRoot::persist_realm_index(const fs::path& path, const RealmIndex& index) const {
  if (index.damaged()) return;
  if (!index.wants_rewrite()) {
    std::optional<std::string> block = index.block_since_file();
    if (!block) {
      // Nothing beyond the file it was read from: the file describes it already.
      if (index.file_len() > 0) return;
    } else if (auto info = files_->stat(path);
               info.ok() && info->has_value() && (*info)->len == index.file_len()) {
      // The file is the one read, without a torn block after its good end: the block continues
      // it. (Were it replaced meanwhile by one of the same length, a reader would find the block
      // not continuing that file's state and leave it out.)
      if (files_->append_unsynced(path, *block).ok()) return;
    }
  }
  (void)store_realm_index(path, index);
}

Result<std::vector<std::string>> ServerRoot::segment_lines_at(
    std::string_view repo_id, std::string_view realm_id, std::span<const LineSpan> lines) const {
  std::vector<FileRange> ranges;
  ranges.reserve(lines.size());
  for (const LineSpan& l : lines) ranges.push_back(FileRange{l.offset, l.len});
  std::vector<std::string> out(lines.size());
  const fs::path segment = realm_segment_path(repo_id, realm_id);
  TRY(files_->read_ranges(segment, ranges, [&](std::size_t i, std::string_view bytes) -> Status {
    if (!json::is_valid_utf8(bytes)) return Error(segment.native() + " is not valid UTF-8 text");
    out[i].assign(bytes);
    return {};
  }));
  return out;
}

}  // namespace tessal_server
