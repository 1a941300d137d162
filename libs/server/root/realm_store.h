// The realm files of a repository as readers see them. Nothing here takes the repository lock:
// the sync session and the web host read while another process may be appending, so each call
// reads each file once, in its state at that moment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/schema.h"
#include "server/root/root_files.h"
#include "server/root/server_root.h"
#include "sync/manifest_buckets.h"
#include "sync/messages.h"

namespace tessal_server {

// summary-cache.json of a realm: its count and manifest digest as computed when segment.txqs had
// this length and modification time, in either form as it was asked for (an empty flat digest:
// not computed).
struct SummaryCache {
  std::uint64_t segment_len = 0;
  unsigned __int128 segment_mtime_nanos = 0;
  std::uint64_t count = 0;
  std::string manifest_blake3;
  std::optional<std::string> buckets_blake3;
  // The records the push log certifies (certified_records) in its first `log_len` bytes, which
  // end a whole line: a log that grew is counted from there on. Kept when the segment changes.
  std::optional<std::uint64_t> log_len;
  std::optional<std::uint64_t> certified;
};
TXQ_JSON_STRUCT(SummaryCache, "SummaryCache", TXQ_REQ(segment_len), TXQ_REQ(segment_mtime_nanos),
                TXQ_REQ(count), TXQ_REQ(manifest_blake3), TXQ_OMIT(buckets_blake3),
                TXQ_OMIT(log_len), TXQ_OMIT(certified));

// One record line of a segment, without its "\n", and the byte offset of its first byte.
struct RecordLine {
  std::uint64_t offset = 0;
  std::string line;

  friend bool operator==(const RecordLine&, const RecordLine&) = default;
};

bool repo_exists(const RootView& root, std::string_view repo_id);
// The repository directories under repos/ whose names are repository ids, ascending; empty
// when there is no repos/ directory.
Result<std::vector<std::string>> repo_ids(const RootView& root);

// The names of the realm directories of the repository, ascending; empty without realms.
Result<std::vector<std::string>> realm_ids(const RootView& root, std::string_view repo_id);
// realm.json. "failed to read realm metadata {}" when it cannot be read.
Result<tessal_sync::RealmIntro> read_realm_intro(const RootView& root, std::string_view repo_id,
                                                 std::string_view realm_id);
// The record lines of segment.txqs in file order with their offsets; blank lines are skipped
// (their bytes still count). A missing segment has no lines; one that is not UTF-8 fails.
Result<std::vector<RecordLine>> record_lines_with_offsets(const RootView& root,
                                                          std::string_view repo_id,
                                                          std::string_view realm_id);
Result<std::vector<std::string>> record_lines(const RootView& root, std::string_view repo_id,
                                              std::string_view realm_id);
// The distinct record ids of the realm in ascending byte order; a line that does not parse
// fails the call.
Result<std::vector<std::string>> sorted_ids(const RootView& root, std::string_view repo_id,
                                            std::string_view realm_id);
// The length of the realm's segment.txqs; 0 when it does not exist.
Result<std::uint64_t> realm_stored_bytes(const RootView& root, std::string_view repo_id,
                                         std::string_view realm_id);
// The push log in file order; empty when log.jsonl does not exist.
Result<std::vector<tessal_sync::LogEntry>> log_entries(const RootView& root,
                                                       std::string_view repo_id,
                                                       std::string_view realm_id);
// The push log's last entry, read from the end of log.jsonl (a push reads no more of it); none
// when the log is missing or blank. A last line that does not parse fails, as in log_entries.
Result<std::optional<tessal_sync::LogEntry>> last_log_entry(const RootView& root,
                                                            std::string_view repo_id,
                                                            std::string_view realm_id);
// The records the realm's push log certifies (tessal_sync::certified_records), kept in
// summary-cache.json so that only the entries appended since the last count are read. Read it
// before the realm's count: a push appends its records before its entry.
Result<std::uint64_t> certified_record_count(const RootView& root, std::string_view repo_id,
                                             std::string_view realm_id);
// Refuses (code `corrupt`, short_realm_problem's text) a realm that holds `count` distinct records
// where its push log certifies more.
Status check_realm_not_short(std::string_view realm_id, std::uint64_t count,
                             std::uint64_t certified);
// One summary per realm in realm_ids order, its digest in the form asked for, from
// summary-cache.json when its stamp matches the segment, else computed and cached. One unreadable
// realm, or one that holds fewer records than its push log certifies, fails the whole call.
Result<std::vector<tessal_sync::RealmSummary>> realm_summaries(
    const RootView& root, std::string_view repo_id,
    tessal_sync::ManifestForm form = tessal_sync::ManifestForm::kFlat);

}  // namespace tessal_server
