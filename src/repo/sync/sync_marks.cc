/*
 * Holds sync marks in memory and mirrors them to one JSON cache file. Reading loads the entries of
 * every remote, lookups filter them by the remote name and url given at construction, and keeping
 * a mark replaces the matching entry and rewrites the whole file. A mark is tested against the log
 * only when it is looked up, not when it is loaded. Failures surface as an absent mark or an
 * unwritten file, not as an error to the caller.
 */
#include "repo/sync/sync_marks.h"

#include <algorithm>
#include <filesystem>

#include "core/json/declare.h"
#include "core/json/json.h"
#include "core/json/schema.h"
#include "platform/files.h"
#include "repo/store/cache_files.h"
#include "repo/store/layout.h"
#include "repo/store/log_length.h"
#include "repo/store/record_log.h"

namespace txq::repo {

TXQ_JSON_STRUCT(SyncMarks::Entry, "SyncMark", TXQ_REQ(remote), TXQ_REQ(url), TXQ_REQ(realm_id),
                TXQ_REQ(kind), TXQ_REQ(mark), TXQ_REQ(log_len), TXQ_REQ(log_tail_blake3));

namespace {

// A file with any other version is passed over whole, so raising this drops every mark kept
// before.
inline constexpr std::uint32_t kSyncMarksVersion = 2;

// The marks name the store that kept them: the open checks this clone's log against them, and
// another store's, copied here, speak of another log.
struct SyncMarksFile {
  std::uint32_t version = kSyncMarksVersion;
  std::string store_id;
  std::vector<SyncMarks::Entry> marks;
};
TXQ_JSON_STRUCT(SyncMarksFile, "SyncMarksFile", TXQ_REQ(version), TXQ_REQ(store_id),
                TXQ_REQ(marks));

std::filesystem::path sync_marks_path(const repo::Repository& repo) {
  return repo.store() / repo::kCacheDirName / repo::kSyncMarksCacheName;
}

std::string_view kind_name(MarkKind kind) { return kind == MarkKind::kFetch ? "fetch" : "push"; }

}  // namespace

SyncMarks SyncMarks::read(const repo::Repository& repo, std::string_view remote,
                          std::string_view url) {
  SyncMarks marks(repo, remote, url);
  if (auto text = repo::read_checked_cache_file(sync_marks_path(repo)); text.ok()) {
    if (auto file = tessal_core::json::from_str<SyncMarksFile>(text->bytes());
        file.ok() && file->version == kSyncMarksVersion &&
        std::optional<std::string>(file->store_id) == repo::store_id(repo.store())) {
      // Entries of other remotes stay in the list too: keep() writes the list back whole, and
      // filtering here would erase their marks from the file.
      marks.entries_ = std::move(file->marks);
    }
  }
  return marks;
}

std::set<std::string, std::less<>> SyncMarks::realms(MarkKind kind) const {
  std::set<std::string, std::less<>> out;
  for (const Entry& e : entries_) {
    if (e.remote == remote_ && e.url == url_ && e.kind == kind_name(kind)) out.insert(e.realm_id);
  }
  return out;
}

std::optional<KeptMark> SyncMarks::find(MarkKind kind, std::string_view realm_id) const {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.remote == remote_ && e.url == url_ && e.realm_id == realm_id &&
           e.kind == kind_name(kind);
  });
  if (it == entries_.end()) return std::nullopt;
  // A log that can't be checked counts the same as one that no longer matches: the mark is
  // withheld, but its entry stays in the list.
  Result<bool> describes =
      repo::cache_describes_log(repo_->log(), repo::LogPrefix{it->log_len, it->log_tail_blake3});
  if (!describes.ok() || !*describes) return std::nullopt;
  return KeptMark{it->mark, it->log_len};
}

void SyncMarks::keep(MarkKind kind, std::string_view realm_id, const tessal_sync::LogMark& mark,
                     std::uint64_t log_len, std::string log_tail_blake3) {
  Entry entry{remote_, url_,    std::string(realm_id),     std::string(kind_name(kind)),
              mark,    log_len, std::move(log_tail_blake3)};
  // All seven fields must agree. The same mark kept at log length 500 and again at 620 is a
  // change, so the entry is replaced and the file rewritten.
  const auto same = [&](const Entry& e) {
    return e.remote == entry.remote && e.url == entry.url && e.realm_id == entry.realm_id &&
           e.kind == entry.kind && e.mark == entry.mark && e.log_len == entry.log_len &&
           e.log_tail_blake3 == entry.log_tail_blake3;
  };
  // A sync that found nothing to move leaves the file as it was.
  if (std::any_of(entries_.begin(), entries_.end(), same)) return;
  // One entry per remote name, realm and kind: a remote whose url changed starts afresh.
  std::erase_if(entries_, [&](const Entry& e) {
    return e.remote == remote_ && e.realm_id == realm_id && e.kind == kind_name(kind);
  });
  // The list changes before anything is written, so this object can serve the new mark even when
  // the steps below fail.
  entries_.push_back(std::move(entry));
  Result<std::string> store = repo::ensure_store_id(repo_->store());
  if (!store.ok() || !repo::create_cache_dir(repo_->store()).ok()) return;
  SyncMarksFile file;
  file.store_id = std::move(*store);
  // Copied, not moved, since later lookups and keeps on this object still need the list.
  file.marks = entries_;
  if (auto text = tessal_core::json::to_compact(file); text.ok()) {
    (void)repo::write_checked_cache(sync_marks_path(*repo_), *text);
  }
}

void SyncMarks::keep_at_log_end(MarkKind kind, std::string_view realm_id,
                                const tessal_sync::LogMark& mark) {
  const repo::RecordLog log = repo_->log();
  // The length is read once and used for both the hash and the entry, so the two describe the same
  // prefix of the log.
  const std::uint64_t len = log.segment_len();
  Result<std::string> tail = log.segment_tail_blake3(len);
  if (!tail.ok()) return;
  keep(kind, realm_id, mark, len, std::move(*tail));
}

}  // namespace txq::repo
