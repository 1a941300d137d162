// A realm's summary: what most commands need of the realm operations table without its
// operations. For each change in log order its id, line offset and recorded time; the realm's
// heads; and for every plaintext hash the realm ever put, the content id of its latest put.
//
// It is kept in a private binary file per realm beside the other caches (fixed-width entries,
// sorted tables for lookups, a hash of the body), derived from the operations table and the log,
// recognised by the log's length and tail hash like the table, extended by opening only the
// realm's change records appended since, and rebuilt when missing, damaged or stale. It is never
// trusted over the log: a summary that does not describe a prefix of the log is not used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/model/change.h"
#include "core/model/keychain.h"
#include "repo/history/realm_ops.h"
#include "repo/store/repository.h"

namespace txq::repo {

// Every id, hash and content id the summary holds fits in a field of this many bytes (padded with
// zero bytes); a realm whose records name anything longer is summarised without the part that
// would need it.
inline constexpr std::size_t kSummaryFieldLength = 72;

// The summary's file in the cache directory is this prefix, the realm id and ".bin".
inline constexpr std::string_view kRealmSummaryCachePrefix = "realm-summary-";

struct RealmSummaryChange {
  std::string_view id;
  std::uint64_t position = 0;
  std::int64_t recorded_at = 0;
};

class RealmSummary;
using RealmSummaryPtr = std::shared_ptr<const RealmSummary>;

// The summary lives in one buffer laid out as its file is: lookups read the buffer in place, and
// extending a summary copies its sections and merges the new entries into them.
class RealmSummary {
 public:
  // An empty summary of the log's first segment_len bytes.
  static RealmSummaryPtr empty(std::uint64_t segment_len, std::string_view tail_blake3);
  // The summary held in `bytes` (the file's layout), or null when they are not one.
  static RealmSummaryPtr parse(std::string bytes);

  std::uint64_t segment_len() const { return segment_len_; }
  std::string_view tail_blake3() const;

  // The changes in log order (an id stored twice is listed twice).
  std::size_t size() const { return change_count_; }
  RealmSummaryChange change(std::size_t i) const;
  // The index of the first change whose line starts at or after position.
  std::size_t lower_bound_position(std::uint64_t position) const;
  // Whether some change has this id.
  bool has_change(std::string_view id) const;

  // The realm's heads in log order, as the change graph finds them; none when the summary cannot
  // tell (an id stored twice, or a parent id of another length).
  std::optional<std::vector<std::string>> heads() const;
  // Whether content_for answers; false when some put names a hash or content id of another
  // length.
  bool contents_known() const { return (flags_ & kContentsKnown) != 0; }
  // The content id of the latest put of this plaintext hash in log order, if any.
  std::optional<std::string_view> content_for(std::string_view plaintext_blake3) const;
  std::size_t content_count() const { return content_count_; }
  // Every (plaintext hash, content id) pair, by hash.
  std::pair<std::string_view, std::string_view> content(std::size_t i) const;

  // Another summary: this one with `changes` appended (the realm's changes after segment_len, in
  // log order, opened), describing the log's first segment_len bytes.
  RealmSummaryPtr extended(std::span<const CachedChangeOps> changes, std::uint64_t segment_len,
                           std::string_view tail_blake3) const;

  // The file's bytes.
  const std::string& bytes() const { return bytes_; }

 private:
  static constexpr std::uint32_t kHeadsKnown = 1;
  static constexpr std::uint32_t kContentsKnown = 2;

  explicit RealmSummary(std::string bytes) : bytes_(std::move(bytes)) {}
  bool read_header();
  std::string_view id_at_rank(std::size_t rank) const;

  std::string bytes_;
  std::uint32_t flags_ = 0;
  std::uint64_t segment_len_ = 0;
  std::size_t change_count_ = 0;
  std::size_t head_count_ = 0;
  std::size_t dangling_count_ = 0;
  std::size_t content_count_ = 0;
};

// What one realm_summary call did, for tests and benchmarks.
struct RealmSummaryStats {
  bool loaded = false;        // a summary file describing a prefix of the log was read
  bool rebuilt = false;       // built afresh from the realm operations table
  std::size_t opened = 0;     // change records read from the log and opened
  bool file_written = false;  // the summary file was replaced
};

fs::path realm_summary_path(const Repository& repo, std::string_view realm_id);

// The realm's summary of the log as the record log's index now covers it. `known`, when given, is
// an earlier summary of this process to extend instead of reading the file. Fails only where
// opening the realm's appended changes fails (which needs the realm's key).
Result<RealmSummaryPtr> realm_summary(const Repository& repo, std::string_view realm_id,
                                      RealmSummaryPtr known = nullptr,
                                      RealmSummaryStats* stats = nullptr);

}  // namespace txq::repo
