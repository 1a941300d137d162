#include "server/root/index_store.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_set>

#include "core/crypto/blake3.h"
#include "core/json/text.h"
#include "core/model/records.h"
#include "platform/files.h"
#include "server/root/segment_lines.h"

namespace tessal_server {

namespace json = tessal_core::json;
namespace model = tessal_core::model;

fs::path realm_index_path(const RootView& root, std::string_view repo_id,
                          std::string_view realm_id) {
  return root.realm_dir(repo_id, realm_id) / fs::path(kRealmIndexFileName);
}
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
  (void)files.remove(path.parent_path() / kRetiredRealmIndexFileName);
  auto file = files.view(path, kMapIndexAtLeast);
  return file.ok() ? RealmIndex::parse(*file) : nullptr;
}

// Writes the index whole through a temporary file and a rename, without flushes (it is derived:
// a crash costs a rebuild); a failure leaves the file as it was. Returns the index read back
// from the new file, or null when it was not written.
std::shared_ptr<const RealmIndex> store_realm_index(const RootFiles& files, const fs::path& path,
                                                    const RealmIndex& index) {
  if (index.damaged()) return nullptr;
  // Written a piece at a time: a large index is never held twice in memory.
  std::shared_ptr<const RealmIndex> written =
      write_index_file(files, path, [&](const auto& sink) { return index.write_to(sink); });
  if (written == nullptr || written->state() != index.state()) return nullptr;
  return written;
}

// The same for a fresh index of these lines, its file made a piece at a time from them.
std::shared_ptr<const RealmIndex> store_fresh_realm_index(const RootFiles& files,
                                                          const fs::path& path,
                                                          const IndexedLines& lines,
                                                          std::uint64_t covered_len,
                                                          std::string_view tail_blake3) {
  std::shared_ptr<const RealmIndex> written = write_index_file(files, path, [&](const auto& sink) {
    RealmIndex::write_fresh(lines, covered_len, tail_blake3, sink);
    return true;
  });
  if (written == nullptr || written->state().covered_len != covered_len ||
      written->state().tail_blake3 != tail_blake3 || written->state().lines != lines.size()) {
    return nullptr;
  }
  return written;
}

Result<std::shared_ptr<const RealmIndex>> index_from_segment(const RootView& root,
                                                             std::string_view repo_id,
                                                             std::string_view realm_id,
                                                             const RealmIndex* prior) {
  const RootFiles& files = root.files();
  const fs::path segment = root.realm_segment_path(repo_id, realm_id);
  const std::uint64_t from = prior ? prior->state().covered_len : 0;
  SegmentScan scan;
  auto add = [&](std::uint64_t offset, std::string_view line) -> Status {
    model::SegmentRecord record = TRY(model::parse_segment_line(line));
    scan.lines.add(record.id(), LineSpan{offset, line.size()},
                   record.index() == model::SegmentRecord::Kind::kAttestation);
    return {};
  };
  if (auto info = files.stat(segment); info.ok() && info->has_value()) {
    LineCutter<decltype(add)> cutter(segment, add, from);
    TRY(files.read_chunks_from(segment, from, kReadChunk,
                               [&](std::string_view piece) { return cutter.feed(piece); }));
    TRY(cutter.finish());
    scan.end = cutter.end();
    scan.open_end = cutter.open_end();
  }
  const std::string tail = TRY(segment_tail_blake3(files, segment, scan.end));
  if (!prior && !scan.open_end && scan.end > 0) {
    // A fresh index goes to its file a megabyte at a time and is read back mapped: the image of
    // a large realm is never held in memory beside its lines.
    if (auto written = store_fresh_realm_index(files, realm_index_path(root, repo_id, realm_id),
                                               scan.lines, scan.end, tail)) {
      return written;
    }
  }
  // A flat digest a bucketed push left unknown stays unknown: whoever needs it computes it.
  std::optional<std::string_view> unknown;
  if (prior && prior->state().manifest_blake3.empty()) unknown = std::string_view();
  std::shared_ptr<const RealmIndex> index =
      prior ? prior->extended(scan.lines, scan.end, tail, unknown)
            : RealmIndex::build(scan.lines, scan.end, tail);
  if (index->damaged()) return index;
  // A last line without its "\n" may still be growing: only an index that ends with a whole line
  // is written. One read by a session that does not hold the repository lock is written whole
  // (never appended to), and only when it is new or its appended lines are due for a rewrite.
  if (!scan.open_end && scan.end > 0 && (!prior || index->wants_rewrite())) {
    // Read back from the file, the index is mapped rather than held in memory, and a commit that
    // follows appends to that file instead of writing it whole again.
    if (auto written =
            store_realm_index(files, realm_index_path(root, repo_id, realm_id), *index)) {
      return written;
    }
  }
  return index;
}
}  // namespace

namespace {

// The segment's min(4096, n) bytes before byte n.
Result<std::string> tail_window(const RootFiles& files, const fs::path& segment, std::uint64_t n) {
  const std::uint64_t from = n - std::min(n, kIndexTailWindow);
  std::string window;
  if (n > from) {
    FileRange range{from, n - from};
    TRY(files.read_ranges(segment, std::span(&range, 1),
                          [&](std::size_t, std::string_view bytes) -> Status {
                            window.assign(bytes);
                            return {};
                          }));
  }
  return window;
}

}  // namespace

Result<std::string> segment_tail_blake3(const RootFiles& files, const fs::path& segment,
                                        std::uint64_t n) {
  return tessal_core::crypto::blake3_hex(TRY(tail_window(files, segment, n)));
}

Result<std::shared_ptr<const RealmIndex>> realm_index(const RootView& root,
                                                      std::string_view repo_id,
                                                      std::string_view realm_id) {
  const RootFiles& files = root.files();
  const fs::path segment = root.realm_segment_path(repo_id, realm_id);
  auto info = files.stat(segment);
  // A segment that cannot be examined holds no lines, as record_lines says.
  if (!info.ok() || !info->has_value())
    return RealmIndex::build({}, 0, TRY(segment_tail_blake3(files, segment, 0)));
  const std::uint64_t len = (*info)->len;
  auto file = files.view(realm_index_path(root, repo_id, realm_id), kMapIndexAtLeast);
  std::shared_ptr<const RealmIndex> index = file.ok() ? RealmIndex::parse(*file) : nullptr;
  if (index != nullptr) {
    const IndexState& state = index->state();
    if (state.covered_len <= len &&
        TRY(segment_tail_blake3(files, segment, state.covered_len)) == state.tail_blake3) {
      if (state.covered_len == len) return index;
      std::shared_ptr<const RealmIndex> grown =
          TRY(index_from_segment(root, repo_id, realm_id, index.get()));
      if (!grown->damaged()) return grown;
    }
  }
  return rebuild_realm_index(root, repo_id, realm_id);
}

Result<std::shared_ptr<const RealmIndex>> realm_index(
    const RootView& root, std::string_view repo_id, std::string_view realm_id,
    const std::shared_ptr<const RealmIndex>& known) {
  if (known != nullptr && !known->damaged()) {
    const RootFiles& files = root.files();
    const fs::path segment = root.realm_segment_path(repo_id, realm_id);
    auto info = files.stat(segment);
    if (info.ok() && info->has_value() && (*info)->len == known->state().covered_len &&
        TRY(segment_tail_blake3(files, segment, (*info)->len)) == known->state().tail_blake3) {
      return known;
    }
  }
  return realm_index(root, repo_id, realm_id);
}

Result<std::shared_ptr<const RealmIndex>> rebuild_realm_index(const RootView& root,
                                                              std::string_view repo_id,
                                                              std::string_view realm_id) {
  return index_from_segment(root, repo_id, realm_id, nullptr);
}

Result<SegmentMark> segment_mark(const RootFiles& files, const fs::path& segment,
                                 std::uint64_t len) {
  const std::string window = TRY(tail_window(files, segment, len));
  const std::uint64_t from = len - window.size();
  if (window.empty() || window.back() == '\n') {
    return SegmentMark{len, tessal_core::crypto::blake3_hex(window)};
  }
  const std::size_t nl = window.rfind('\n');
  const std::uint64_t whole = nl == std::string::npos ? 0 : from + nl + 1;
  return SegmentMark{whole, TRY(segment_tail_blake3(files, segment, whole))};
}

Result<std::optional<IdsSinceMark>> segment_ids_since(
    const RootView& root, std::string_view repo_id, std::string_view realm_id,
    const IndexState& state, const SegmentMark& since, std::uint64_t max_bytes) {
  using Answer = std::optional<IdsSinceMark>;
  if (since.len > state.covered_len || state.covered_len - since.len > max_bytes) return Answer();
  const RootFiles& files = root.files();
  const fs::path segment = root.realm_segment_path(repo_id, realm_id);
  if (since.len == state.covered_len) {
    if (since.tail_blake3 != state.tail_blake3) return Answer();
    return Answer(IdsSinceMark{{}, since});
  }
  if (TRY(segment_tail_blake3(files, segment, since.len)) != since.tail_blake3) return Answer();
  // The bytes after the mark, read as one range and cut into lines, each line's record parsed for
  // its id. A last line without its "\n" may still be being written: it is left for a later ask.
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  bool unreadable = false;
  auto add = [&](std::uint64_t, std::string_view line) -> Status {
    Result<model::SegmentRecord> record = model::parse_segment_line(line);
    // Not a line start (a mark that was never given), or a damaged line: not an answer this
    // function gives; the asker learns the difference the long way.
    if (!record.ok()) {
      unreadable = true;
      return Error("unreadable line");
    }
    std::string id(record->id());
    if (seen.insert(id).second) ids.push_back(std::move(id));
    return {};
  };
  LineCutter<decltype(add)> cutter(segment, add, since.len);
  const FileRange range{since.len, state.covered_len - since.len};
  Status read =
      files.read_ranges(segment, std::span(&range, 1),
                        [&](std::size_t, std::string_view bytes) { return cutter.feed(bytes); });
  if (unreadable) return Answer();
  TRY(std::move(read));
  IdsSinceMark out{std::move(ids), SegmentMark{cutter.whole_end(), state.tail_blake3}};
  if (out.mark.len != state.covered_len) {
    out.mark.tail_blake3 = TRY(segment_tail_blake3(files, segment, out.mark.len));
  }
  return Answer(std::move(out));
}

void persist_realm_index(const RootFiles& files, const fs::path& path, const RealmIndex& index) {
  if (index.damaged()) return;
  if (!index.wants_rewrite()) {
    std::optional<std::string> block = index.block_since_file();
    if (!block) {
      // Nothing beyond the file it was read from: the file describes it already.
      if (index.file_len() > 0) return;
    } else if (auto info = files.stat(path);
               info.ok() && info->has_value() && (*info)->len == index.file_len()) {
      // The file is the one read, without a torn block after its good end: the block continues
      // it. (Were it replaced meanwhile by one of the same length, a reader would find the block
      // not continuing that file's state and leave it out.)
      if (files.append_unsynced(path, *block).ok()) return;
    }
  }
  (void)store_realm_index(files, path, index);
}

Result<std::vector<std::string>> segment_lines_at(const RootView& root, std::string_view repo_id,
                                                  std::string_view realm_id,
                                                  std::span<const LineSpan> lines) {
  std::vector<FileRange> ranges;
  ranges.reserve(lines.size());
  for (const LineSpan& l : lines) ranges.push_back(FileRange{l.offset, l.len});
  std::vector<std::string> out(lines.size());
  const fs::path segment = root.realm_segment_path(repo_id, realm_id);
  TRY(root.files().read_ranges(segment, ranges,
                               [&](std::size_t i, std::string_view bytes) -> Status {
                                 if (!json::is_valid_utf8(bytes))
                                   return Error(segment.native() + " is not valid UTF-8 text");
                                 out[i].assign(bytes);
                                 return {};
                               }));
  return out;
}

}  // namespace tessal_server
