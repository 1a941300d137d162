/*
 * Reads repositories and their realms from the directory tree under a root: which ones exist,
 * their metadata, record lines and push log, and a summary of each realm. The only file written
 * directly here is a summary cache in the realm's directory, which can be rebuilt from the log and
 * the index. realm_summaries ties the pieces together: per realm it takes the intro, then the
 * certified count from the push log, then the count and manifest digest from cache or index, and
 * checks the two counts against each other. certified_record_count and realm_summaries share the
 * cache, one keeping the log fields, the other the segment fields, and each carries the other's
 * along when it writes.
 */
#include "server/root/realm_store.h"

#include <algorithm>

#include "core/crypto/blake3.h"
#include "core/json/text.h"
#include "core/model/records.h"
#include "platform/files.h"
#include "server/root/index_store.h"
#include "server/root/layout.h"
#include "server/root/manifest_leaves.h"
#include "server/root/segment_lines.h"
#include "sync/log_chain.h"
#include "sync/payloads.h"

namespace tessal_server {

namespace json = tessal_core::json;
namespace model = tessal_core::model;

namespace {

// The innermost (system) layer of a failed read, as the cause of a message of our own.
Error system_cause(const Error& e) {
  // Needs an error with at least one layer. The outer layers are dropped, so a caller can add its
  // own context without repeating the file layer's wording.
  const auto& inner = e.layers().back();
  return Error::from_errno(inner.os_errno, inner.message);
}

// The file's text when it exists (none when it cannot be examined); text that is not UTF-8
// fails.
Result<std::optional<std::string>> read_text_if_present(const RootFiles& files,
                                                        const fs::path& path) {
  // A failed stat counts as an absent file, but once the file is seen, a failed read is returned
  // as an error.
  auto info = files.stat(path);
  if (!info.ok() || !info->has_value()) return std::optional<std::string>();
  std::string text = TRY(files.read(path));
  if (!json::is_valid_utf8(text)) return Error(path.native() + " is not valid UTF-8 text");
  return std::optional<std::string>(std::move(text));
}

// Brings the cache's certified count up to the log as it stands: the whole lines appended past
// `log_len` are added, or the whole log is counted when the cache never counted it or the log is
// shorter than it was. True when the count changed.
Result<bool> count_certified(const RootView& root, const fs::path& log, SummaryCache& cache) {
  std::optional<FileInfo> info = TRY(root.files().stat(log));
  const std::uint64_t len = info ? info->len : 0;
  // Length alone decides whether there is anything to count, which relies on the log changing by
  // appends. A log shorter than the cached length falls through and is counted again from zero.
  if (cache.log_len && cache.certified && *cache.log_len == len) return false;
  std::uint64_t from = 0;
  std::uint64_t certified = 0;
  // Example: with 300 bytes and 12 records cached and a log now 450 bytes long, reading starts at
  // byte 300 and the sum starts at 12.
  if (cache.log_len && cache.certified && *cache.log_len < len) {
    from = *cache.log_len;
    certified = *cache.certified;
  }
  std::string text;
  if (len > from) {
    TRY(root.files().read_chunks_from(log, from, 1 << 16, [&](std::string_view piece) -> Status {
      text.append(piece);
      return {};
    }));
  }
  // An entry still being appended is left for the next count.
  const std::size_t whole = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
  // The cut leaves text that ends in a newline or is empty, so the find below succeeds on each
  // pass. Without it, npos + 1 would wrap to 0 and the loop would never advance.
  std::string_view rest = std::string_view(text).substr(0, whole);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_blank(line)) continue;
    if (!json::is_valid_utf8(line)) return Error(log.native() + " is not valid UTF-8 text");
    // A line that does not parse fails the whole count. The cache fields are set only after the
    // loop, so they then still hold the earlier count.
    certified += TRY(json::from_str<tessal_sync::LogEntry>(line)).cert.records_added;
  }
  // Records the end of the last whole line, not the file's length. If bytes 300 to 420 are whole
  // lines and the file ends at 450, 420 is stored; the next call sees 450 differ from 420 and
  // resumes at the start of the unfinished entry.
  cache.log_len = from + whole;
  cache.certified = certified;
  return true;
}

}  // namespace

// False also when the stat itself fails, so a caller cannot tell an unreadable directory from a
// missing one.
bool repo_exists(const RootView& root, std::string_view repo_id) {
  auto info = root.files().stat(root.repo_dir(repo_id));
  return info.ok() && info->has_value() && (*info)->is_dir();
}

// A missing repos directory gives an empty list, but a failed stat or listing is an error. Files,
// and directories whose names are not valid repo ids, are skipped.
Result<std::vector<std::string>> repo_ids(const RootView& root) {
  fs::path dir = root.root() / fs::path(kReposDirName);
  std::optional<FileInfo> info = TRY(root.files().stat(dir));
  if (!info || !info->is_dir()) return std::vector<std::string>();
  std::vector<std::string> ids;
  for (auto& entry : TRY(root.files().list_dir(dir))) {
    if (!entry.is_dir) continue;
    std::string name = json::lossy_utf8(entry.name);
    if (valid_id(name, "repo-")) ids.push_back(std::move(name));
  }
  // Directory listings come in no promised order; sorting keeps the result stable between calls.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Unlike repo_ids, a failed stat gives an empty list here, and directory names are taken without
// an id check. Only a failed listing is an error.
Result<std::vector<std::string>> realm_ids(const RootView& root, std::string_view repo_id) {
  fs::path dir = root.realms_dir(repo_id);
  auto info = root.files().stat(dir);
  if (!info.ok() || !info->has_value() || !(*info)->is_dir()) return std::vector<std::string>();
  std::vector<std::string> names;
  for (auto& entry : TRY(root.files().list_dir(dir))) {
    if (entry.is_dir) names.push_back(json::lossy_utf8(entry.name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<tessal_sync::RealmIntro> read_realm_intro(const RootView& root, std::string_view repo_id,
                                                 std::string_view realm_id) {
  fs::path path = root.realm_dir(repo_id, realm_id) / fs::path(kRealmFileName);
  auto text = root.files().read(path);
  if (!text.ok()) {
    // Keeps just the system cause under this message, so the path is named once.
    return system_cause(text.error()).context("failed to read realm metadata " + path.native());
  }
  return json::from_str<tessal_sync::RealmIntro>(*text);
}

Result<std::vector<RecordLine>> record_lines_with_offsets(const RootView& root,
                                                          std::string_view repo_id,
                                                          std::string_view realm_id) {
  std::vector<RecordLine> out;
  TRY(for_each_segment_line(root.files(), root.realm_segment_path(repo_id, realm_id),
                            [&](std::uint64_t offset, std::string_view line) -> Status {
                              // The line is copied, so the result does not depend on the buffer
                              // the view points into.
                              out.push_back(RecordLine{offset, std::string(line)});
                              return {};
                            }));
  return out;
}

Result<std::vector<std::string>> record_lines(const RootView& root, std::string_view repo_id,
                                              std::string_view realm_id) {
  auto lines = TRY(record_lines_with_offsets(root, repo_id, realm_id));
  std::vector<std::string> out;
  out.reserve(lines.size());
  // The offsets are dropped and the strings moved, which saves a second copy of each record.
  for (auto& l : lines) out.push_back(std::move(l.line));
  return out;
}

// Takes the ids from the realm's index and not from the segment's lines.
Result<std::vector<std::string>> sorted_ids(const RootView& root, std::string_view repo_id,
                                            std::string_view realm_id) {
  return with_realm_index(root, repo_id, realm_id,
                          [](const RealmIndex& index) { return index.ids(); });
}

// The segment file's size in bytes; 0 when the realm has no segment yet.
Result<std::uint64_t> realm_stored_bytes(const RootView& root, std::string_view repo_id,
                                         std::string_view realm_id) {
  auto info = TRY(root.files().stat(root.realm_segment_path(repo_id, realm_id)));
  return info ? info->len : 0;
}

// Parses the whole push log in file order. No log gives an empty list, blank lines are skipped,
// and one line that does not parse fails the call.
Result<std::vector<tessal_sync::LogEntry>> log_entries(const RootView& root,
                                                       std::string_view repo_id,
                                                       std::string_view realm_id) {
  auto text = TRY(read_text_if_present(
      root.files(), root.realm_dir(repo_id, realm_id) / fs::path(kPushLogFileName)));
  std::vector<tessal_sync::LogEntry> out;
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack a newline: substr(0, npos) above then took all of it, and rest must
    // be emptied here, since npos + 1 would be 0 and yield the same line forever.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_blank(line)) continue;
    out.push_back(TRY(json::from_str<tessal_sync::LogEntry>(line)));
  }
  return out;
}

// Reads backwards from the end, so the cost does not grow with the length of the log. None when
// the log is absent, cannot be examined or holds only blank lines.
Result<std::optional<tessal_sync::LogEntry>> last_log_entry(const RootView& root,
                                                            std::string_view repo_id,
                                                            std::string_view realm_id) {
  const fs::path path = root.realm_dir(repo_id, realm_id) / fs::path(kPushLogFileName);
  auto info = root.files().stat(path);
  if (!info.ok() || !info->has_value()) return std::optional<tessal_sync::LogEntry>();
  const std::uint64_t len = (*info)->len;
  // A window at the end, doubled until it holds the last non-blank line whole (an entry is a few
  // hundred bytes: one read is the rule).
  for (std::uint64_t window = 4096;; window *= 2) {
    // The min keeps the subtraction from going below zero. For a log of 10000 bytes the windows
    // start at 5904, then 1808, then 0.
    const std::uint64_t from = len - std::min(len, window);
    std::string tail;
    if (len > from) {
      FileRange range{from, len - from};
      TRY(root.files().read_ranges(path, std::span(&range, 1),
                                   [&](std::size_t, std::string_view bytes) -> Status {
                                     tail.assign(bytes);
                                     return {};
                                   }));
    }
    std::string_view rest = tail;
    while (!rest.empty()) {
      // The search starts at the last character, so a trailing newline is found first. For
      // "A\nB\n" the first pass gives an empty line and leaves "A\nB"; the second gives "B".
      std::size_t nl = rest.rfind('\n', rest.size() - 1);
      // The line after the last "\n" before the end; a trailing "\n" leaves an empty last line.
      std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
      // A line is complete when a newline precedes it in the window or when the window starts at
      // the beginning of the file.
      const bool whole = nl != std::string_view::npos || from == 0;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!is_blank(line)) {
        if (!whole) break;  // the window starts inside this line: read more
        // Checked only once the line is known to be whole, since a window can start in the middle
        // of a multi-byte character.
        if (!json::is_valid_utf8(line)) return Error(path.native() + " is not valid UTF-8 text");
        return std::optional<tessal_sync::LogEntry>(
            TRY(json::from_str<tessal_sync::LogEntry>(line)));
      }
      // A blank piece at the window's start may be the tail of a longer line, so it proves nothing
      // unless the window covers the file.
      if (nl == std::string_view::npos) {
        if (from == 0) return std::optional<tessal_sync::LogEntry>();
        break;
      }
      rest = rest.substr(0, nl);
    }
    // Reached with nothing left when the log is empty or starts with a newline and holds only
    // blanks. Without this exit the loop would read the same bytes again for ever.
    if (from == 0 && rest.empty()) return std::optional<tessal_sync::LogEntry>();
  }
}

Result<std::uint64_t> certified_record_count(const RootView& root, std::string_view repo_id,
                                             std::string_view realm_id) {
  const fs::path dir = root.realm_dir(repo_id, realm_id);
  // A realm nobody pushed to through this root (one forked here) certifies nothing.
  if (!TRY(root.files().stat(dir / "log.jsonl"))) return std::uint64_t{0};
  const fs::path cache_path = dir / "summary-cache.json";
  SummaryCache cache;
  // A cache that is missing or does not parse leaves the empty one in place, which makes
  // count_certified read the log from the start.
  if (auto text = root.files().read(cache_path); text.ok()) {
    if (auto parsed = json::from_str<SummaryCache>(*text); parsed.ok()) cache = std::move(*parsed);
  }
  if (TRY(count_certified(root, dir / "log.jsonl", cache))) {
    // Derived, as the rest of the cache: failing to write it costs a count next time.
    if (auto bytes = json::to_compact(cache); bytes.ok()) {
      (void)root.files().write(cache_path, *bytes, WriteOptions{});
    }
  }
  // Always set here: count_certified returns false only when the cache already holds a count, and
  // sets one before it returns true.
  return *cache.certified;
}

// Turns the problem text from short_realm_problem, if there is one, into a Corrupt error, which
// callers can tell apart by its code from a failed read.
Status check_realm_not_short(std::string_view realm_id, std::uint64_t count,
                             std::uint64_t certified) {
  if (std::optional<std::string> problem =
          tessal_sync::short_realm_problem(realm_id, count, certified)) {
    return Error(ErrorCode::Corrupt, *problem);
  }
  return {};
}

// One realm that cannot be read or fails its check fails the whole call; no partial list is
// returned.
Result<std::vector<tessal_sync::RealmSummary>> realm_summaries(const RootView& root,
                                                               std::string_view repo_id,
                                                               tessal_sync::ManifestForm form) {
  const bool buckets = form == tessal_sync::ManifestForm::kBuckets;
  std::vector<tessal_sync::RealmSummary> out;
  for (const std::string& realm_id : TRY(realm_ids(root, repo_id))) {
    tessal_sync::RealmIntro intro = TRY(read_realm_intro(root, repo_id, realm_id));
    // The log before the segment: a push appends its records before its entry, so the records
    // of every entry read here are in the segment read after.
    const std::uint64_t certified = TRY(certified_record_count(root, repo_id, realm_id));
    tessal_sync::RealmSummary summary;
    summary.realm_id = realm_id;
    summary.kind = intro.kind;

    fs::path segment = root.realm_segment_path(repo_id, realm_id);
    std::optional<FileInfo> info = TRY(root.files().stat(segment));
    if (!info) {
      summary.count = 0;
      summary.manifest_blake3 = tessal_sync::empty_manifest_digest(form);
    } else {
      const fs::path dir = root.realm_dir(repo_id, realm_id);
      fs::path cache_path = dir / fs::path(kSummaryCacheFileName);
      std::optional<SummaryCache> cache;
      // Read only now because certified_record_count may just have rewritten this file; an earlier
      // copy would put the old log count back when saved below.
      if (auto text = root.files().read(cache_path); text.ok()) {
        if (auto parsed = json::from_str<SummaryCache>(*text); parsed.ok()) {
          cache = std::move(*parsed);
        }
      }
      // Both length and modification time must match the segment. Otherwise the count and both
      // digests are dropped, and the new stamp is the one from the stat above.
      if (cache &&
          (cache->segment_len != info->len || cache->segment_mtime_nanos != info->mtime_nanos)) {
        // The push log's count stays: it does not depend on the segment.
        cache = SummaryCache{info->len,      info->mtime_nanos, 0, "", std::nullopt,
                             cache->log_len, cache->certified};
      }
      // Points at the digest for the requested form. An empty manifest_blake3 or an unset
      // buckets_blake3 means that form has not been computed for this stamp.
      std::string* cached = nullptr;
      if (cache)
        cached = buckets ? (cache->buckets_blake3 ? &*cache->buckets_blake3 : nullptr)
                         : &cache->manifest_blake3;
      if (cached != nullptr && !cached->empty()) {
        summary.count = cache->count;
        summary.manifest_blake3 = std::move(*cached);
      } else {
        // The stamp was taken before the index is read: a cache written while another process
        // appends carries the older stamp and is recomputed next time.
        auto counted = TRY(with_realm_index(root, repo_id, realm_id, [&](const RealmIndex& index) {
          // Count and digest are taken inside one index callback, so both describe the same index
          // state.
          return std::pair(index.state().count, manifest_digest_of(root.files(), dir, index, form));
        }));
        if (counted.second.empty()) {
          return Error("the realm index of " + realm_id + " cannot be rebuilt; try again");
        }
        // A different count means the cached digests belong to other contents, so both forms go.
        // With the same count, say 5 cached and 5 in the index, the other form's digest is kept
        // and only the requested one is filled in.
        if (!cache || cache->count != counted.first) {
          // Copied out first, because emplace destroys the old cache before it builds the new one.
          std::optional<std::uint64_t> log_len = cache ? cache->log_len : std::nullopt;
          std::optional<std::uint64_t> certified = cache ? cache->certified : std::nullopt;
          cache.emplace(SummaryCache{info->len, info->mtime_nanos, counted.first, "", std::nullopt,
                                     log_len, certified});
        }
        summary.count = counted.first;
        // Copied, not moved: the same string is moved into the cache just below.
        summary.manifest_blake3 = counted.second;
        if (buckets) {
          cache->buckets_blake3 = std::move(counted.second);
        } else {
          cache->manifest_blake3 = std::move(counted.second);
        }
        // The cache is derived: losing it, or failing to write it, costs a recomputation.
        if (auto bytes = json::to_compact(*cache); bytes.ok()) {
          (void)root.files().write(cache_path, *bytes, WriteOptions{});
        }
      }
    }
    // Applies to cached counts too, and to a realm without a segment, whose count of 0 is held
    // against what its log certifies.
    TRY(check_realm_not_short(realm_id, summary.count, certified));
    summary.name = std::move(intro.name);
    summary.realm_key = std::move(intro.realm_key);
    summary.sealed_manifest = std::move(intro.sealed_manifest);
    summary.created_at = intro.created_at;
    summary.created_by = std::move(intro.created_by);
    summary.creator_sig = std::move(intro.creator_sig);
    summary.newest_generation = intro.newest_generation;
    summary.rotations = std::move(intro.rotations);
    summary.revocations = std::move(intro.revocations);
    out.push_back(std::move(summary));
  }
  return out;
}

}  // namespace tessal_server
