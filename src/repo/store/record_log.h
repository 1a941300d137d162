// The record log `segments/000000.txqs`: one compact JSON record per line, append-only, flushed
// after every append, and its index (by id, realm and kind) with the cache file that lets a later
// process parse only the lines appended since.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/model/records.h"
#include "platform/files.h"
#include "repo/store/memos.h"
#include "repo/store/repository.h"
#include "repo/store/segment_index.h"

namespace txq::repo {

namespace fs = std::filesystem;

// An append of whole record lines to the log written in pieces, so that a record too large to hold
// as text goes out as it is made: the bytes are written as they come and flushed together by
// commit() (or left to an open LogAppendBatch), which acknowledges them. A failed write, a commit
// whose bytes do not end in a line feed, and an append dropped without commit leave the log as it
// was before RecordLog::begin_append; after a failure the append is over.
class SegmentAppend {
 public:
  Status write(std::string_view bytes);
  Status commit();

 private:
  friend class RecordLog;
  SegmentAppend(platform::FileAppend file, fs::path log, std::shared_ptr<LockStateCell> batch_state)
      : file_(std::move(file)), log_(std::move(log)), batch_state_(std::move(batch_state)) {}

  platform::FileAppend file_;
  fs::path log_;
  // The lock's state while a batch holds the flushes back; null when commit flushes.
  std::shared_ptr<LockStateCell> batch_state_;
  bool ends_line_ = true;  // whether the bytes written so far end in a line feed
};

// The log of one store. Cheap to make: a path and the index memo it shares with its handle family
// (a log made from a bare path has a memo of its own). Appends are made under the store lock,
// which they take as an argument; nothing here takes it.
class RecordLog {
 public:
  explicit RecordLog(fs::path store);
  RecordLog(fs::path store, std::shared_ptr<IndexMemo> index_memo);

  const fs::path& store() const { return store_; }

  fs::path segment_path() const;
  // The log's length; 0 when it has no metadata (missing).
  std::uint64_t segment_len() const;
  // "failed to stat {}" when missing.
  Result<platform::FileStamp> segment_stamp() const;
  // Lower-case hex BLAKE3 of the min(n, 4096) bytes before byte n; the hash of nothing for n = 0,
  // without opening the log.
  Result<std::string> segment_tail_blake3(std::uint64_t n) const;

  // Appends one record's compact line; durable on return. A failed write or flush leaves the log
  // as it was before the call. A last line left unterminated by an earlier failed append (never
  // acknowledged) is cut off first.
  Status append_record(const StoreLock& lock, const tessal_core::model::StoreRecord& record) const;
  // Appends complete record lines (without line feeds), in one write and one flush. No lines: the
  // log is not touched (a missing log is not created). A line holding a line feed is refused.
  Status append_segment_lines(const StoreLock& lock, std::span<const std::string> lines) const;
  // Starts an append written in pieces (see SegmentAppend): a last line left unterminated by an
  // earlier failed append is cut off first, and the log is created when missing.
  Result<SegmentAppend> begin_append(const StoreLock& lock) const;
  // Replaces the file at target by the records' lines (unknown records byte for byte), atomically.
  static Status write_segment_lines(const fs::path& target,
                                    std::span<const tessal_core::model::SegmentRecord> records);

  // Every record of the log in file order. Blank lines are skipped (but counted in line numbers);
  // a last line without its line feed is not yet written and is left out. Code `corrupt` with
  // "failed to parse segment record at {}:{}: {}" for a line that does not parse.
  Result<std::vector<tessal_core::model::SegmentRecord>> segment_records() const;
  // The texts of the indexed lines, in the order given.
  Result<std::vector<std::string>> read_segment_lines_at(
      std::span<const SegmentIndexEntry* const> entries) const;
  Result<std::vector<std::string>> read_segment_lines_at(
      std::span<const SegmentIndexEntry> entries) const;
  // The known record of an indexed line. Code `corrupt` for an unknown kind, or for a line that
  // holds another record than the index says.
  static Result<tessal_core::model::StoreRecord> parse_known_record(const SegmentIndexEntry& entry,
                                                                    std::string_view line);

  // The index of the log as it is now: from the memo while the log's stamp is unchanged, else from
  // the cache file extended by the lines appended since, else built from the whole log. A cache
  // that cannot be read, does not match, or cannot be rewritten is never an error.
  Result<std::shared_ptr<const SegmentIndex>> segment_index() const;
  // The entries of the log's complete lines from byte start to its current end.
  Result<std::vector<SegmentIndexCacheEntry>> parse_segment_index_from(std::uint64_t start) const;
  // The private binary form of the index, derived from the log and mapped by readers; deleting it
  // only costs the next reader a rebuild.
  fs::path segment_index_sidecar_path() const;

 private:
  // Whole lines in one append; nothing for no bytes.
  Status append_log_bytes(const StoreLock& lock, std::string_view bytes) const;
  // The index past a prior one that covers a prefix of the open log: the prior's base is shared,
  // the lines since are indexed, and the caches are rewritten when their turn has come (or at
  // once, with `rewrite_sidecar`).
  Result<std::shared_ptr<const SegmentIndex>> extend_index(int fd, std::uint64_t n,
                                                           const SegmentIndex& prior,
                                                           bool rewrite_sidecar = false) const;
  // The index from an older build's JSON copy extended by the lines since, or from the whole log;
  // the sidecar is written anew.
  Result<std::shared_ptr<const SegmentIndex>> rebuild_index(int fd, std::uint64_t n) const;
  // The sidecar as written; none where it was not (or someone replaced it at once).
  std::optional<CacheFileState> write_sidecar(const segment_sidecar::Image& image) const;
  // Builds the sorted base image of entries (in log order) and writes the sidecar.
  SegmentIndex::Built build_base(std::span<const SegmentIndexEntry> entries, std::uint64_t covered,
                                 const std::string& tail) const;
  // The sidecar of entries written a window at a time and mapped as written; none where it could
  // not be (the base is then built in memory).
  std::optional<SegmentIndex::Built> write_and_map_base(std::span<const SegmentIndexEntry> entries,
                                                        std::uint64_t covered,
                                                        const std::string& tail) const;
  // Builds the base of a mapped sidecar again from the log's lines, when a lookup finds it
  // damaged, and writes a sound sidecar in its place.
  SegmentIndex::Repair repair_from_log(const segment_sidecar::Image& image) const;

  fs::path store_;
  std::shared_ptr<IndexMemo> index_memo_;
};

// Appends to the record log made under one store lock that are acknowledged together (a git
// import records a change per commit, and the import is done only once all are in): while the
// batch is open the appends are written but not flushed one by one, and finish() flushes the log
// once. Every append still writes whole lines, so a process that dies mid-batch leaves a log whose
// lines are all complete but perhaps the last, which the next append cuts off; only appends that
// were never acknowledged can be lost to a power cut. A batch dropped without finish() flushes
// what it wrote, ignoring a failure. Batches do not nest: one opened inside another does nothing.
class LogAppendBatch {
 public:
  LogAppendBatch(const RecordLog& log, const StoreLock& lock);
  LogAppendBatch(const LogAppendBatch&) = delete;
  LogAppendBatch& operator=(const LogAppendBatch&) = delete;
  ~LogAppendBatch();

  // Flushes the appends of the batch (one flush of the log, none when nothing was appended) and
  // ends it: later appends under the lock are flushed one by one again. When the flush fails the
  // log is cut back to its length when the batch began, as a single failed append is.
  Status finish();

 private:
  fs::path segment_;
  std::uint64_t start_len_ = 0;
  const StoreLock& lock_;
  bool owner_ = false;
};

// Every change record, in log order.
Result<std::vector<tessal_core::model::ChangeEnvelope>> list_change_envelopes(
    const Repository& repo);

// The change record at this index entry of the log open at fd, read and parsed. An entry whose
// line holds another kind fails with code `corrupt`.
Result<tessal_core::model::ChangeEnvelope> read_change_envelope_at(int fd,
                                                                   const SegmentIndexEntry& entry);

// The change records at these index entries, read and parsed, in the order given. An entry whose
// line holds another kind fails with code `corrupt`.
Result<std::vector<tessal_core::model::ChangeEnvelope>> read_change_envelopes(
    const RecordLog& log, std::span<const SegmentIndexEntry* const> entries);

// Whether a parsed line holds a content record (plain, deflated or delta), and its envelope.
inline bool is_content_record(const tessal_core::model::SegmentRecord& record) {
  return record.index() <= tessal_core::model::SegmentRecord::Kind::kContentDelta;
}
// The envelope of a content record of any of the three kinds; the record must be one.
inline const tessal_core::model::ContentEnvelope& content_envelope(
    const tessal_core::model::SegmentRecord& record) {
  using Kind = tessal_core::model::SegmentRecord::Kind;
  switch (record.index()) {
    case Kind::kContent:
      return std::get<Kind::kContent>(record);
    case Kind::kContentDeflate:
      return std::get<Kind::kContentDeflate>(record);
    default:
      return std::get<Kind::kContentDelta>(record);
  }
}

// The first content record (plain, deflated or delta) with this id, or none.
Result<std::optional<tessal_core::model::StoreRecord>> content_record_by_id(const Repository& repo,
                                                                            std::string_view id);

// Every content record by id (a later occurrence of an id replaces an earlier one).
Result<std::map<std::string, tessal_core::model::StoreRecord>> content_index(const fs::path& store);

// The ids of all records.
Result<std::set<std::string>> record_ids(const Repository& repo);

// The one record id that a full id or an id prefix names: code `not_found` for none, `conflict`
// when it names several distinct ids (one id stored twice is one id).
Result<std::string> resolve_store_record_ref(const Repository& repo, std::string_view reference);

// The realm the record with this full id is filed in (the first with that id in the log); none
// for an id the log does not hold.
Result<std::optional<std::string>> record_realm_id(const Repository& repo, std::string_view id);

}  // namespace txq::repo
