// The store side of sync: which realms the clone holds with which record ids, the raw lines of
// chosen records for a push, and the appending of fetched records. The sync client never reads or
// writes the record log in any other way.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/model/documents.h"
#include "core_aliases.h"
#include "repo/history/history_query.h"
#include "repo/store/helper_thread.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"
#include "sync/manifest_buckets.h"

namespace txq::repo {

class SegmentIndex;       // the record log's own index, reached through Repository::log()
struct SyncDigestsCache;  // cache/sync-digests.json

// One realm of the clone as the sync client sees it.
struct SyncRealmState {
  tessal_core::model::RealmManifest manifest;
  // Every record id of the realm in the log, ascending in byte order, each once.
  std::vector<std::string> record_ids;
};

// One state per realm of the realm list that is not `local`, in the list's order. Records of a
// realm without a manifest appear in no state.
Result<std::vector<SyncRealmState>> sync_realm_states(const Repository& repo);

// One realm of the clone by the count and manifest digest of its record ids: what a sync compares
// with the remote's summaries before it needs any id. The digest is of the bucketed form
// (sync/manifest_buckets.h), the one a remote that announces it gives.
struct SyncRealmDigest {
  tessal_core::model::RealmManifest manifest;
  std::uint64_t count = 0;
  std::string manifest_blake3;
};

// The same realms as sync_realm_states, by digest. The digests are kept in
// cache/sync-digests.json for the log length and tail hash they describe, so that a sync that
// finds nothing changed since the last one reads no record id.
Result<std::vector<SyncRealmDigest>> sync_realm_digests(const Repository& repo);

// A file's bytes mapped read-only for as long as this lives; empty when it cannot be mapped.
class MappedText {
 public:
  explicit MappedText(const std::filesystem::path& path);
  MappedText(const MappedText&) = delete;
  MappedText& operator=(const MappedText&) = delete;
  ~MappedText();
  bool ok() const { return data_ != nullptr; }
  std::string_view view() const { return {data_, size_}; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// The clone's side of one sync, read once: the digests of sync_realm_digests and, when a realm
// differs, its record ids in id order. A realm's ids come from cache/sync-ids-<realm id> when it
// describes a prefix of the log (extended by the realm's records appended since, which only the
// tail of the index is asked for), else from the log's index gathered once for all realms, which
// then writes every realm's cache; a fetch of a few new records into a long history then reads one
// file instead of walking the whole index.
// How many records appended since a realm's ids cache was written are walked before it is
// written again: rewriting costs the whole list, so a push after each new change costs that
// change, and the walk stays a fraction of the list.
inline constexpr std::size_t kIdsCacheSlack = 4096;

class SyncSide {
 public:
  static Result<SyncSide> open(const Repository& repo);
  SyncSide(SyncSide&&) noexcept;
  SyncSide& operator=(SyncSide&&) noexcept;
  ~SyncSide();
  // As sync_realm_digests.
  Result<std::vector<SyncRealmDigest>> digests();
  // The same, except that a digest the cache does not hold is left empty rather than computed
  // (the count is always given): realms whose counts differ differ, whatever their digests, and a
  // push after a new change need not hash every id of a large realm to learn that. A realm whose
  // ids cache describes a prefix of the log is counted without reading its ids.
  Result<std::vector<SyncRealmDigest>> counts();
  // The same, except that the realms of `marked` (which a kept mark will most likely answer) are
  // counted without reading their ids or checking their caches: the records appended since a
  // realm's ids cache are counted, not looked up, so such a count may exceed the ids by the
  // records that repeat an id.
  Result<std::vector<SyncRealmDigest>> counts(const std::set<std::string, std::less<>>& marked);
  // The digest of the realm's ids in this form, computed; the bucketed one is also kept with
  // the cached digests.
  std::string digest(std::string_view realm_id,
                     tessal_sync::ManifestForm form = tessal_sync::ManifestForm::kBuckets);
  // The realm's record ids, ascending, each once; valid while this side lives.
  std::span<const std::string_view> ids(std::string_view realm_id);
  // The same ids as two ascending lists that hold each id once between them: the text of the
  // realm's checked ids cache, one id per line, and the ids it lacks. A realm's ids are then
  // compared with another list straight from its cache, never cut into a list of their own; where
  // the cache does not serve, the text is empty and the second list holds them all.
  struct HeldIds {
    std::string_view lines;
    std::span<const std::string_view> more;
  };
  HeldIds held_ids(std::string_view realm_id);
  // The length of the log this side read, and the hash of the bytes before it.
  std::uint64_t log_len() const;
  const std::string& log_tail_blake3() const;
  // The ids of the realm's records whose lines start at or after byte `offset` of that log,
  // ascending, each once: read from the log's newest entries, never its whole index.
  std::vector<std::string> ids_from(std::string_view realm_id, std::uint64_t offset) const;

 private:
  using ByRealm = std::map<std::string_view, std::vector<std::string_view>, std::less<>>;
  // A realm's ids cache as its header describes it, and its check once started.
  struct CachedIds;
  SyncSide(const Repository& repo, std::shared_ptr<const SegmentIndex> index);
  const ByRealm& by_realm();
  Result<std::vector<SyncRealmDigest>> realm_digests(
      bool hash, const std::set<std::string, std::less<>>* marked = nullptr);
  void write_digests_cache(const SyncDigestsCache& cache) const;
  // The realm's ids from its cache file, extended by the index's tail; none when the file is
  // missing, damaged or describes another log.
  std::optional<std::vector<std::string_view>> cached_ids(std::string_view realm_id);
  // The realm's ids cache by its header alone, with the realm's ids appended since that it lacks
  // (looked up in the index, the cache unread); null when the file is missing, of the old form,
  // or describes another log. The cache is kept here and its check started on a helper thread.
  CachedIds* cached_header(std::string_view realm_id, bool look_up_added = true);
  // Leaves out of the cache's appended ids those it holds already, once.
  void look_up_added(std::string_view realm_id, CachedIds& c) const;
  void write_ids_cache(std::string_view realm_id, std::span<const std::string_view> ids) const;

  const Repository* repo_;
  std::shared_ptr<const SegmentIndex> index_;
  std::optional<ByRealm> by_realm_;
  // Realms whose ids were read from their caches (the views point into the texts of headers_).
  std::map<std::string, std::vector<std::string_view>, std::less<>> cached_;
  // Realms whose caches were read by their headers, each checked on a thread of its own.
  std::map<std::string, std::unique_ptr<CachedIds>, std::less<>> headers_;
  // Realms counts() gave without their digests (by count), and those digest() has computed
  // since (count and digest): once none is left out, the digests cache is written.
  std::map<std::string, std::uint64_t, std::less<>> unhashed_;
  std::map<std::string, std::pair<std::uint64_t, std::string>, std::less<>> hashed_;
};

// A SyncSide opened, and its realms' digests (or counts) read, on a helper thread: a sync reads
// its own side while the remote starts and answers. Until take() the caller touches nothing of
// the repository's log.
class SyncSideReading {
 public:
  // The digests are read by counts(marked).
  SyncSideReading(const Repository& repo, std::set<std::string, std::less<>> marked);
  SyncSideReading(const SyncSideReading&) = delete;
  SyncSideReading& operator=(const SyncSideReading&) = delete;
  // Waits for the reading; the side stays owned here, valid while this lives.
  Result<std::pair<SyncSide*, std::vector<SyncRealmDigest>>> take();

 private:
  std::optional<Result<SyncSide>> side_;
  std::optional<Result<std::vector<SyncRealmDigest>>> digests_;
  // Last, so that it is waited for before the results go.
  HelperThread thread_;
};

// The index entries of the realm's records whose ids are in `ids` (ascending, each once), in log
// order, with the index that holds their texts: a push plans its packs from the entries' sizes and
// reads the lines a piece at a time. Ids of other realms are ignored.
struct RealmRecordEntries {
  std::shared_ptr<const SegmentIndex> index;
  std::vector<SegmentIndexEntry> entries;
};
Result<RealmRecordEntries> realm_record_entries(const Repository& repo, std::string_view realm_id,
                                                std::span<const std::string> ids);

// The raw log lines (without line feeds) of the realm's records whose ids are in `ids`, in log
// order. Ids of other realms are ignored.
Result<std::vector<std::string>> realm_record_lines(const Repository& repo,
                                                    std::string_view realm_id,
                                                    const std::set<std::string>& ids);

// Appends the lines that carry records new to the log, byte for byte as received, under the store
// lock (code `busy` at once when another process holds it), in one durable append. Every line
// must parse and belong to the realm (else code `verification` and nothing is appended). Returns
// how many lines were appended.
Result<std::uint64_t> apply_remote_records(const Repository& repo, std::string_view realm_id,
                                           std::span<const std::string> lines);

// Of these ids, the ones the log holds no record of: ascending, each once.
Result<std::vector<std::string>> ids_not_held(const Repository& repo, std::vector<std::string> ids);

// A record line of the realm being applied with the id its parse gave: what a checked pack frame
// leaves.
struct CheckedLine {
  std::string id;
  std::string line;
};
// apply_remote_records for lines already parsed and found to be the realm's (the frames of a
// fetched pack, each checked on arrival): they are not parsed again.
Result<std::uint64_t> apply_checked_records(const Repository& repo,
                                            std::vector<CheckedLine> records);

// apply_checked_records a part at a time, under the store lock from begin to commit: a pack's
// lines go to the log as their frames are checked, while the next ones arrive. For a store that
// no one else uses meanwhile (a clone's), since the lock is held across the transfer. A line whose
// record the log held before, or that this append already took, goes once. Until commit nothing
// is acknowledged, and an append dropped or failed leaves the log as it was at begin.
class CheckedRecordsAppend {
 public:
  static Result<CheckedRecordsAppend> begin(const Repository& repo);
  // Writes the part's new lines, in order; a line that holds a line feed refuses the whole part.
  Status add(std::vector<CheckedLine> records);
  // Flushes what was written; the number of lines appended.
  Result<std::uint64_t> commit();

 private:
  CheckedRecordsAppend(StoreLock lock, RecordLog log, std::shared_ptr<const SegmentIndex> index)
      : lock_(std::move(lock)), log_(std::move(log)), index_(std::move(index)) {}

  StoreLock lock_;
  RecordLog log_;
  std::shared_ptr<const SegmentIndex> index_;  // the log as it was at begin
  std::unordered_set<std::string> added_;
  std::optional<SegmentAppend> append_;  // opened by the first part with a new line
  std::uint64_t appended_ = 0;
};

}  // namespace txq::repo
