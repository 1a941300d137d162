// The realm files of a repository as readers see them. Nothing here takes the repository lock:
// the sync session and the web host read while another process may be appending, so each call
// reads each file once, in its state at that moment.
#include <algorithm>

#include "core/json/text.h"
#include "core/model/records.h"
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
  LineCutter(const fs::path& path, F& f) : path_(path), f_(f) {}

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
    return emit(carry_, carry_.size());
  }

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

// Moves the id out of a parsed record, whatever its kind.
std::string take_id(model::SegmentRecord&& record) {
  return std::visit([](auto& r) { return std::move(r.id); },
                    static_cast<model::SegmentRecord::variant&>(record));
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

// Every push reads these, so each line is parsed once, as it is read.
Result<std::vector<std::string>> ServerRoot::sorted_ids(std::string_view repo_id,
                                                        std::string_view realm_id) const {
  std::vector<std::string> ids;
  TRY(for_each_segment_line(*files_, realm_segment_path(repo_id, realm_id),
                            [&](std::uint64_t, std::string_view line) -> Status {
                              ids.push_back(take_id(TRY(model::parse_segment_line(line))));
                              return {};
                            }));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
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
      summary.manifest_blake3 = tessal_sync::manifest_blake3({});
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
        // The stamp was taken before the ids are read: a cache written while another process
        // appends carries the older stamp and is recomputed next time.
        std::vector<std::string> ids = TRY(sorted_ids(repo_id, realm_id));
        summary.count = ids.size();
        summary.manifest_blake3 = tessal_sync::manifest_blake3(ids);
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
    out.push_back(std::move(summary));
  }
  return out;
}

}  // namespace tessal_server
