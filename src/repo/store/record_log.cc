// The record log: one compact JSON record per line, append-only, flushed after every append.
#include "repo/store/record_log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "core/crypto/blake3.h"
#include "core/json/json.h"
#include "core/json/schema.h"
#include "core_aliases.h"
#include "platform/fd.h"
#include "repo/store/helper_thread.h"
#include "repo/store/paths.h"
#include "repo/store/segment_io.h"

namespace txq::repo {

namespace {

using platform::FileOp;
using platform::UniqueFd;

template <std::size_t... I>
StoreRecord to_store_record(SegmentRecord&& record, std::index_sequence<I...>) {
  StoreRecord out;
  ((record.index() == I
        ? (void)(out = StoreRecord(std::in_place_index<I>, std::get<I>(std::move(record))))
        : (void)0),
   ...);
  return out;
}

// The record of a known kind as the StoreRecord of the same kind.
StoreRecord to_store_record(SegmentRecord&& record) {
  return to_store_record(std::move(record), std::make_index_sequence<SegmentRecord::kUnknown>());
}

// Cuts off a last line that has no line feed. Appends write whole lines and a failed one is cut
// back, so such a fragment was never acknowledged to anyone; gluing the next record onto it would
// make every later read of the log fail. Called under the store lock.
Status cut_unterminated_tail(const fs::path& log) {
  UniqueFd fd(::open(log.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return {};
    return platform::file_error(FileOp::kOpen, log, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return platform::file_error(FileOp::kAppend, log, errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) return {};
  const std::string append_text = platform::file_error_text(FileOp::kAppend, log);
  std::string last = TRY(platform::read_exact_at(fd.get(), size - 1, 1).context(append_text));
  if (last[0] == '\n') return {};

  // The last line feed is looked for backwards in 64 KiB steps, so a short fragment costs one read
  // whatever the size of the log.
  constexpr std::uint64_t kChunk = 64 * 1024;
  std::uint64_t keep = 0;
  for (std::uint64_t pos = size; pos > 0;) {
    const std::uint64_t n = std::min(kChunk, pos);
    std::string chunk = TRY(platform::read_exact_at(fd.get(), pos - n, n).context(append_text));
    if (std::size_t at = chunk.rfind('\n'); at != std::string::npos) {
      // at counts from the start of the chunk. In a file of 100000 bytes the first chunk read
      // starts at 34464; a line feed at 65000 in it gives keep = 99465, just past that line feed.
      // If no chunk holds a line feed, keep stays 0 and the file is emptied.
      keep = pos - n + at + 1;
      break;
    }
    pos -= n;
  }
  if (::ftruncate(fd.get(), static_cast<off_t>(keep)) != 0) {
    return platform::file_error(FileOp::kAppend, log, errno);
  }
  if (::fdatasync(fd.get()) != 0) return platform::file_error(FileOp::kSync, log, errno);
  return {};
}

}  // namespace

// A line may arrive in several pieces; the last byte of the latest nonempty piece decides
// ends_line_. An empty piece returns early, which leaves the flag as it was and keeps back() off
// an empty view.
Status SegmentAppend::write(std::string_view bytes) {
  if (bytes.empty()) return {};
  TRY(file_.write(bytes));
  ends_line_ = bytes.back() == '\n';
  return {};
}

Status SegmentAppend::commit() {
  // The next append would cut off a last line without its line feed as never acknowledged: so
  // it never is.
  if (!ends_line_) {
    return file_.cancel(Error("refusing to append record lines without their last line feed to " +
                              display_path(log_)));
  }
  // Without a batch the append is flushed here. In a batch the flag below passes that duty to
  // LogAppendBatch::finish, and it is set only after this call succeeded, since TRY returns on
  // failure.
  TRY(file_.finish(batch_state_ == nullptr));
  if (batch_state_ != nullptr) {
    std::lock_guard guard(batch_state_->mutex);
    batch_state_->value.appends_unflushed = true;
  }
  return {};
}

Result<SegmentAppend> RecordLog::begin_append(const StoreLock& lock) const {
  fs::path log = segment_path();
  TRY(cut_unterminated_tail(log));
  std::shared_ptr<LockStateCell> batch_state;
  // Whether to flush is settled here, not in commit. The shared pointer keeps the state alive for
  // the append and stays null outside a batch. An append begun in a batch has to commit before
  // that batch finishes, because finish reads and clears the flag the commit sets.
  if (lock.state_) {
    std::lock_guard guard(lock.state_->mutex);
    if (lock.state_->value.batching_appends) batch_state = lock.state_;
  }
  platform::FileAppend file = TRY(platform::FileAppend::open(log, platform::kFileMode));
  return SegmentAppend(std::move(file), std::move(log), std::move(batch_state));
}

// Appends whole lines, flushed unless a batch holds the flush back.
Status RecordLog::append_log_bytes(const StoreLock& lock, std::string_view bytes) const {
  if (bytes.empty()) return {};
  SegmentAppend append = TRY(begin_append(lock));
  TRY(append.write(bytes));
  return append.commit();
}

LogAppendBatch::LogAppendBatch(const RecordLog& log, const StoreLock& lock)
    : segment_(log.segment_path()), lock_(lock) {
  if (!lock_.state_) return;
  std::lock_guard guard(lock_.state_->mutex);
  LockState& state = lock_.state_->value;
  // A batch inside another on the same lock stays without owner_: its finish does nothing, and the
  // outer one flushes for both.
  if (state.batching_appends) return;
  state.batching_appends = true;
  state.appends_unflushed = false;
  owner_ = true;
  // The length before the batch's first append; finish cuts the log back to it when the flush
  // fails. A log of 500 bytes that grew to 800 returns to 500.
  start_len_ = log.segment_len();
}

// The result is dropped here, so a caller that has to know whether the records reached the disk
// calls finish itself; the later call from the destructor then finds owner_ false.
LogAppendBatch::~LogAppendBatch() { (void)finish(); }

Status LogAppendBatch::finish() {
  if (!owner_) return {};
  owner_ = false;
  bool unflushed = false;
  {
    // Batching ends in the same locked step that reads the flag, so an append begun later flushes
    // itself. The flush below runs without the mutex.
    std::lock_guard guard(lock_.state_->mutex);
    LockState& state = lock_.state_->value;
    unflushed = state.appends_unflushed;
    state.batching_appends = false;
    state.appends_unflushed = false;
  }
  if (!unflushed) return {};
  Status synced = platform::sync_file(segment_);
  if (!synced.ok()) {
    // Nothing of the batch was acknowledged: it goes, as a failed single append does.
    if (::truncate(segment_.c_str(), static_cast<off_t>(start_len_)) != 0) {
      return std::move(synced).error().context(
          display_path(segment_) +
          " may end with records of a failed batch: cutting them back also failed");
    }
    (void)platform::sync_file(segment_);
  }
  return synced;
}

RecordLog::RecordLog(fs::path store) : RecordLog(std::move(store), std::make_shared<IndexMemo>()) {}

RecordLog::RecordLog(fs::path store, std::shared_ptr<IndexMemo> index_memo)
    : store_(std::move(store)), index_memo_(std::move(index_memo)) {}

fs::path RecordLog::segment_path() const { return store_ / kSegmentsDirName / kSegmentFileName; }

std::uint64_t RecordLog::segment_len() const {
  // A length that cannot be read counts as 0, so a log that does not exist yet looks like an empty
  // one.
  return platform::file_length(segment_path()).value_or(0);
}

Result<FileStamp> RecordLog::segment_stamp() const { return platform::file_stamp(segment_path()); }

Result<std::string> RecordLog::segment_tail_blake3(std::uint64_t n) const {
  if (n == 0) return segment_io::tail_blake3(-1, 0);
  UniqueFd fd(::open(segment_path().c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return platform::system_error(errno);
  return segment_io::tail_blake3(fd.get(), n);
}

// ---- Appending and rewriting -------------------------------------------------------------------

Status RecordLog::append_record(const StoreLock& lock, const StoreRecord& record) const {
  std::string line;
  // Encoding into a local string first means a failure leaves the log untouched. JSON escapes line
  // feeds inside strings, so the one added below is the only one in the line.
  TRY(tessal_core::json::append_compact(line, record));
  line += '\n';
  return append_log_bytes(lock, line);
}

Status RecordLog::append_segment_lines(const StoreLock& lock,
                                       std::span<const std::string> lines) const {
  std::size_t total = 0;
  for (const std::string& line : lines) {
    // A line feed inside would turn one record into two lines. The lines are all checked before
    // anything is written, so one bad line refuses the whole call.
    if (line.find('\n') != std::string::npos) {
      return Error("refusing to append a record line that holds a line feed to " +
                   display_path(segment_path()));
    }
    total += line.size() + 1;
  }
  std::string buffer;
  buffer.reserve(total);
  for (const std::string& line : lines) {
    buffer += line;
    buffer += '\n';
  }
  // One append for the lot means one commit, and a call with no lines ends in append_log_bytes
  // without touching the file.
  return append_log_bytes(lock, buffer);
}

Status RecordLog::write_segment_lines(const fs::path& target,
                                      std::span<const SegmentRecord> records) {
  std::string buffer;
  for (const SegmentRecord& record : records) {
    // The records are all encoded in memory first, so a failure here returns before target is
    // touched.
    TRY(tessal_core::model::append_segment_line(buffer, record));
    buffer += '\n';
  }
  return platform::write_atomic(target, buffer);
}

// ---- Reading -----------------------------------------------------------------------------------

Result<std::vector<SegmentRecord>> RecordLog::segment_records() const {
  const fs::path log = segment_path();
  UniqueFd fd = TRY(platform::open_for_read(log));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return platform::system_error(errno);
  std::vector<SegmentRecord> records;
  std::uint64_t line_number = 0;
  // The range ends at the size taken above, so lines appended during the read are left out.
  Result<std::uint64_t> read = segment_io::for_each_complete_line(
      fd.get(), 0, static_cast<std::uint64_t>(st.st_size),
      [&](std::uint64_t, std::string_view line) -> Status {
        ++line_number;
        if (segment_io::is_blank_line(line)) return {};
        Result<SegmentRecord> record = tessal_core::model::parse_segment_line(line);
        if (!record.ok()) {
          return Error(ErrorCode::Corrupt,
                       "failed to parse segment record at " + display_path(log) + ":" +
                           std::to_string(line_number) + ": " + record.error().message());
        }
        records.push_back(std::move(record).value());
        return {};
      });
  if (!read.ok()) return segment_io::in_log(std::move(read).error(), display_path(log));
  return records;
}

namespace {

// The text of one indexed line.
Result<std::string> read_line_at(int fd, const SegmentIndexEntry& entry) {
  // Offset and length come from the index, with no search for the line's end, so the bytes are
  // only as right as the entry. Callers that need the record pass the text to parse_known_record,
  // which compares the ids.
  std::string line = TRY(platform::read_exact_at(fd, entry.offset, entry.len)
                             .context("failed to read record " + std::string(entry.id) +
                                      " at byte " + std::to_string(entry.offset)));
  if (!tessal_core::json::is_valid_utf8(line)) {
    return Error("record " + std::string(entry.id) + " is not valid UTF-8");
  }
  return line;
}

}  // namespace

Result<ChangeEnvelope> read_change_envelope_at(int fd, const SegmentIndexEntry& entry) {
  const std::string line = TRY(read_line_at(fd, entry));
  StoreRecord record = TRY(RecordLog::parse_known_record(entry, line));
  if (record.index() != StoreRecord::kChange) {
    return Error(ErrorCode::Corrupt, "record " + std::string(entry.id) +
                                         " is indexed as a change but parses as another kind");
  }
  return std::get<StoreRecord::kChange>(std::move(record));
}

Result<std::vector<std::string>> RecordLog::read_segment_lines_at(
    std::span<const SegmentIndexEntry* const> entries) const {
  // One descriptor serves the whole call, so the lines come from the same file even if another is
  // renamed over the log meanwhile. They keep the order of entries, and one failure gives up the
  // whole result.
  UniqueFd fd = TRY(platform::open_for_read(segment_path()));
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (const SegmentIndexEntry* entry : entries) {
    lines.push_back(TRY(read_line_at(fd.get(), *entry)));
  }
  return lines;
}

Result<std::vector<std::string>> RecordLog::read_segment_lines_at(
    std::span<const SegmentIndexEntry> entries) const {
  std::vector<const SegmentIndexEntry*> pointers;
  pointers.reserve(entries.size());
  for (const SegmentIndexEntry& entry : entries) pointers.push_back(&entry);
  return read_segment_lines_at(pointers);
}

Result<StoreRecord> RecordLog::parse_known_record(const SegmentIndexEntry& entry,
                                                  std::string_view line) {
  SegmentRecord record = TRY(tessal_core::model::parse_segment_line(line));
  if (record.is_unknown()) {
    return Error(ErrorCode::Corrupt, "record " + std::string(entry.id) + " has kind " +
                                         tessal_core::json::debug_quote(record.record_type()) +
                                         " where an interpreted kind was indexed");
  }
  // A cache whose tail still matched can describe bytes that were rewritten further back; never
  // hand out another record than the one asked for.
  if (record.id() != entry.id) {
    return Error(ErrorCode::Corrupt, "record " + std::string(entry.id) + " is indexed at byte " +
                                         std::to_string(entry.offset) +
                                         " but the line there holds record " +
                                         std::string(record.id()) +
                                         "; remove the store's cache directory to rebuild the "
                                         "index");
  }
  return to_store_record(std::move(record));
}

// ---- Lookups through the index -----------------------------------------------------------------

Result<std::vector<ChangeEnvelope>> read_change_envelopes(
    const RecordLog& log, std::span<const SegmentIndexEntry* const> entries) {
  UniqueFd fd = TRY(platform::open_for_read(log.segment_path()));
  // Reading and parsing many lines is shared with helper threads; the first failure in the order
  // given is the one reported, as if they were read one by one.
  std::vector<ChangeEnvelope> out(entries.size());
  // Each call writes only slot i of out and read, so the threads need no lock, and a default
  // Status counts as success. If entry 7 fails first and entry 3 later, the loop below still
  // reports 3.
  std::vector<Status> read(entries.size());
  for_each_shared(entries.size(), [&](std::size_t i) {
    Result<ChangeEnvelope> envelope = read_change_envelope_at(fd.get(), *entries[i]);
    if (envelope.ok()) {
      out[i] = std::move(envelope).value();
    } else {
      read[i] = std::move(envelope).error();
    }
  });
  for (Status& status : read) TRY(std::move(status));
  return out;
}

Result<std::vector<ChangeEnvelope>> list_change_envelopes(const Repository& repo) {
  std::shared_ptr<const SegmentIndex> index = TRY(repo.log().segment_index());
  // These pointers lead into the index, which the local shared pointer keeps alive until the
  // envelopes are read.
  std::vector<const SegmentIndexEntry*> changes;
  for (const SegmentIndexEntry& entry : index->entries()) {
    if (entry.kind == "change") changes.push_back(&entry);
  }
  return read_change_envelopes(repo.log(), changes);
}

Result<std::optional<StoreRecord>> content_record_by_id(const Repository& repo,
                                                        std::string_view id) {
  std::shared_ptr<const SegmentIndex> index = TRY(repo.log().segment_index());
  const SegmentIndexEntry* entry = index->first_content(id);
  // An unknown id is an empty optional, not an error; errors are kept for a log that cannot be
  // read or does not match the index.
  if (entry == nullptr) return std::optional<StoreRecord>();
  std::vector<std::string> lines =
      TRY(repo.log().read_segment_lines_at(std::span<const SegmentIndexEntry* const>(&entry, 1)));
  StoreRecord record = TRY(RecordLog::parse_known_record(*entry, lines[0]));
  // Relies on the content kinds coming first in StoreRecord, with kContentDelta the last of them.
  if (record.index() > StoreRecord::kContentDelta) {
    return Error(ErrorCode::Corrupt,
                 "record " + std::string(id) + " is indexed as content but parses as another kind");
  }
  return std::optional<StoreRecord>(std::move(record));
}

Result<std::map<std::string, StoreRecord>> content_index(const fs::path& store) {
  std::vector<SegmentRecord> records = TRY(RecordLog(store).segment_records());
  std::map<std::string, StoreRecord> out;
  for (SegmentRecord& record : records) {
    if (record.index() > StoreRecord::kContentDelta) continue;
    // The id is copied before the next statement moves the record away. There a later record with
    // the same id replaces an earlier one.
    std::string id(record.id());
    out.insert_or_assign(std::move(id), to_store_record(std::move(record)));
  }
  return out;
}

Result<std::set<std::string>> record_ids(const Repository& repo) {
  std::shared_ptr<const SegmentIndex> index = TRY(repo.log().segment_index());
  std::set<std::string> ids;
  for (const SegmentIndexEntry& entry : index->entries()) ids.emplace(entry.id);
  return ids;
}

Result<std::string> resolve_store_record_ref(const Repository& repo, std::string_view reference) {
  std::shared_ptr<const SegmentIndex> index = TRY(repo.log().segment_index());
  // Two matches are enough to tell an ambiguous reference from a unique one, so no more are asked
  // for.
  std::vector<std::string_view> ids = index->ids_with_prefix(reference, 2);
  if (ids.empty()) return Error(ErrorCode::NotFound, "unknown record " + std::string(reference));
  if (ids.size() > 1) {
    return Error(ErrorCode::Conflict,
                 "record reference " + std::string(reference) + " is ambiguous");
  }
  // Copied, because the views belong to the index and this function's hold on it ends here.
  return std::string(ids[0]);
}

Result<std::optional<std::string>> record_realm_id(const Repository& repo, std::string_view id) {
  std::shared_ptr<const SegmentIndex> index = TRY(repo.log().segment_index());
  const SegmentIndexEntry* entry = index->first_with_id(id);
  if (entry == nullptr) return std::optional<std::string>();
  return std::optional<std::string>(std::string(entry->realm_id));
}

}  // namespace txq::repo
