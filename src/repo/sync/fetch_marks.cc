/*
 * Loads, checks and rewrites a JSON cache of per-realm log marks. Reading takes in the entries of
 * every remote, and keeping a mark writes that whole list back, so other remotes' entries survive.
 * A lookup trusts an entry only after comparing its recorded length and tail hash with the present
 * log. Failures yield no mark or no write, never an error to the caller.
 */
#include "repo/sync/fetch_marks.h"

#include <algorithm>

#include "core/json/declare.h"
#include "core/json/json.h"
#include "core/json/schema.h"
#include "platform/files.h"
#include "repo/store/cache_files.h"
#include "repo/store/layout.h"
#include "repo/store/record_log.h"

namespace txq::sync_client {

TXQ_JSON_STRUCT(FetchMarks::Entry, "FetchMark", TXQ_REQ(remote), TXQ_REQ(url), TXQ_REQ(realm_id),
                TXQ_REQ(mark), TXQ_REQ(log_len), TXQ_REQ(log_tail_blake3));

namespace {

// A file with another version is ignored whole, and the next successful keep overwrites it.
inline constexpr std::uint32_t kFetchMarksVersion = 1;

struct FetchMarksFile {
  std::uint32_t version = kFetchMarksVersion;
  std::vector<FetchMarks::Entry> marks;
};
TXQ_JSON_STRUCT(FetchMarksFile, "FetchMarksFile", TXQ_REQ(version), TXQ_REQ(marks));

fs::path fetch_marks_path(const repo::Repository& repo) {
  return repo.store() / repo::kCacheDirName / kFetchMarksCacheName;
}

}  // namespace

// The result holds a pointer to `repo`, which must outlive it.
FetchMarks FetchMarks::read(const repo::Repository& repo, std::string_view remote,
                            std::string_view url) {
  FetchMarks marks(repo, remote, url);
  if (auto text = platform::read_file(fetch_marks_path(repo)); text.ok()) {
    if (auto file = tessal_core::json::from_str<FetchMarksFile>(*text);
        file.ok() && file->version == kFetchMarksVersion) {
      marks.entries_ = std::move(file->marks);
    }
  }
  return marks;
}

std::optional<tessal_sync::LogMark> FetchMarks::find(std::string_view realm_id) const {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.remote == remote_ && e.url == url_ && e.realm_id == realm_id;
  });
  if (it == entries_.end()) return std::nullopt;
  const repo::RecordLog log = repo_->log();
  // With log_len 5000, a log of 4000 bytes fails here; one of 8000 goes on to have the hash taken
  // at 5000, not at its end.
  if (log.segment_len() < it->log_len) return std::nullopt;
  Result<std::string> tail = log.segment_tail_blake3(it->log_len);
  if (!tail.ok() || *tail != it->log_tail_blake3) return std::nullopt;
  return it->mark;
}

void FetchMarks::keep(std::string_view realm_id, const tessal_sync::LogMark& mark) {
  const repo::RecordLog log = repo_->log();
  Entry entry{remote_, url_, std::string(realm_id), mark, log.segment_len(), {}};
  // Hashed at the length stored in the entry, so the two agree even if the log has grown since.
  Result<std::string> tail = log.segment_tail_blake3(entry.log_len);
  if (!tail.ok()) return;
  entry.log_tail_blake3 = std::move(*tail);
  // One entry per remote name and realm: a remote whose url changed starts afresh.
  std::erase_if(entries_,
                [&](const Entry& e) { return e.remote == remote_ && e.realm_id == realm_id; });
  // Held in memory before the write, so a later find on this object sees the mark even when the
  // cache cannot be written.
  entries_.push_back(std::move(entry));
  if (!repo::create_cache_dir(repo_->store()).ok()) return;
  FetchMarksFile file;
  file.marks = entries_;
  if (auto text = tessal_core::json::to_compact(file); text.ok()) {
    (void)platform::write_atomic_cache(fetch_marks_path(*repo_), *text);
  }
}

}  // namespace txq::sync_client
