// A realm's summary: what most commands need of the realm operations table without its
// operations. For each change in log order its id, line offset and recorded time; the realm's
// heads; and for every plaintext hash the realm ever put, the content id of its latest put.
//
// It also answers each path's current content id, so that choosing delta bases needs no operations,
// and which changes operated on each path, with where each change's line of descent stops running
// straight back through the change before it, so that a file's state at an old change is found by
// opening the one change that last wrote it.
// It is kept in a private binary file per realm beside the other caches (fixed-width entries,
// sorted tables for lookups, a checksum per block of the body, blocks appended per record),
// derived from the operations table and the log, recognised by the log's length and tail hash
// like the table, extended by opening only the realm's change records appended since, and rebuilt
// when missing, damaged or stale. It is never trusted over the log: a summary that does not
// describe a prefix of the log is not used.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/model/change.h"
#include "core/model/keychain.h"
#include "core/table/reader.h"
#include "repo/history/realm_ops.h"
#include "repo/store/layout.h"
#include "repo/store/repository.h"

namespace txq::repo {

// Every id, hash and content id the summary holds fits in a field of this many bytes (padded with
// zero bytes); a realm whose records name anything longer is summarised without the part that
// would need it.
inline constexpr std::size_t kSummaryFieldLength = 72;

// The summary's file in the cache directory is this prefix, the realm id and ".bin".

struct RealmSummaryChange {
  std::string_view id;
  std::uint64_t position = 0;
  std::int64_t recorded_at = 0;
};

class RealmSummary;
namespace summary_format {
struct BodyParts;
}
using RealmSummaryPtr = std::shared_ptr<const RealmSummary>;

// The summary's file is a sorted body followed by appended blocks. The body holds the changes,
// their ids sorted and their times sorted, the heads, and the contents and paths tables sorted for
// lookups, with a checksum per 4 KiB block under one hash: reading the file checks that hash and
// the heads, and every other block is checked the first time a lookup reads it, so that a command
// pays for what it looks up, not for the length of the history. A record appends one block for its
// changes (their ids, times, puts and path operations, and the heads after them) under the block's
// own hash, chained to the log length it extends, so that a block cut short or damaged is seen and
// the summary taken for the prefix before it. Nothing is rewritten in place: once the blocks grow
// past a share of the body the whole is written afresh, sorted, through a temporary file and a
// rename. Lookups consult the blocks (held in small maps) and then the body (read in place).
class RealmSummary {
 public:
  // An empty summary of the log's first segment_len bytes.
  static RealmSummaryPtr empty(std::uint64_t segment_len, std::string_view tail_blake3);
  // The summary held in `bytes` (the file's layout), or null when its body is not one. Appended
  // blocks after the first one that is cut, damaged or does not continue the one before are left
  // out: the summary then describes the log as far as the last good block.
  static RealmSummaryPtr parse(std::string bytes);
  // The same for bytes that `owner` keeps alive: the body is read where it lies, not copied.
  static RealmSummaryPtr parse(std::shared_ptr<const void> owner, std::string_view bytes);

  std::uint64_t segment_len() const { return segment_len_; }
  std::string_view tail_blake3() const { return tail_blake3_; }

  // The changes in log order (an id stored twice is listed twice).
  std::size_t size() const { return body_changes_ + tail_changes_.size(); }
  RealmSummaryChange change(std::size_t i) const;
  // The index of the first change whose line starts at or after position.
  std::size_t lower_bound_position(std::uint64_t position) const;
  // The indexes of the changes recorded within the bounds (both inclusive), ascending: found in
  // the body's time order, so the cost is what they are, not the history.
  std::vector<std::size_t> changes_in_time(std::optional<std::int64_t> since,
                                           std::optional<std::int64_t> until) const;
  // Whether some change has this id.
  bool has_change(std::string_view id) const;
  // Whether the change whose line starts at `position` is the one with this id. The summary takes
  // in only changes whose signatures were checked (or that were signed here): where this holds,
  // an envelope read there whose fields still name the id is one whose signature was checked.
  bool took_in(std::uint64_t position, std::string_view id) const;

  // The realm's heads in log order, as the change graph finds them; none when the summary cannot
  // tell (an id stored twice, or a parent id of another length).
  std::optional<std::vector<std::string>> heads() const;
  // Whether content_for answers; false when some put names a hash or content id of another
  // length.
  bool contents_known() const { return (flags_ & kContentsKnown) != 0; }
  // The content id of the latest put of this plaintext hash in log order, if any.
  std::optional<std::string_view> content_for(std::string_view plaintext_blake3) const;
  // Every (plaintext hash, content id) pair, by hash.
  std::vector<std::pair<std::string_view, std::string_view>> contents() const;
  std::size_t content_count() const { return contents().size(); }

  // A path's current content id by log order (not by the change graph): the content id of its
  // last `put_file` unless a `delete_file` of it came later, else none.
  std::optional<std::string_view> path_content(std::string_view path) const;
  // Every path with a current content id, by path.
  std::vector<std::pair<std::string_view, std::string_view>> path_contents() const;

  // Whether the two lookups below answer for the change graph: false where the heads are unknown
  // (an id stored twice, or an id too long to keep).
  bool history_known() const { return (flags_ & kHeadsKnown) != 0; }
  // The latest change at or before change i, in log order, that puts or deletes path; none when
  // no such change exists.
  std::optional<std::size_t> last_change_on(std::string_view path, std::size_t i) const;
  // The first change of the straight run that ends at change i: each change after it, up to i,
  // has the realm's change before it (in log order) as its only parent, so its ancestors after
  // the run's start are exactly the changes between them.
  std::size_t run_start(std::size_t i) const;

  // Another summary: this one with `changes` appended (the realm's changes after segment_len, in
  // log order, opened) as one more block, describing the log's first segment_len bytes.
  RealmSummaryPtr extended(std::span<const CachedChangeOps> changes, std::uint64_t segment_len,
                           std::string_view tail_blake3) const;
  // The summary of a realm whose changes are exactly these (in log order, opened), describing the
  // log's first segment_len bytes: the bytes that extending an empty summary by them and
  // compacting it gives, written straight into a sorted body.
  static RealmSummaryPtr built(std::span<const CachedChangeOps> changes, std::uint64_t segment_len,
                               std::string_view tail_blake3);
  // The same summary's bytes written as the file at `path` (through a temporary and a rename),
  // never held whole: a first recording of a large tree makes a body of hundreds of megabytes.
  static Status write_built(const fs::path& path, std::span<const CachedChangeOps> changes,
                            std::uint64_t segment_len, std::string_view tail_blake3);
  // The same summary with everything in a sorted body and no blocks; equal summaries of one log
  // compact to equal bytes however they were built.
  // None when a block of the body turned out damaged on the way.
  RealmSummaryPtr compacted() const;
  // Whether the appended blocks have grown enough that rewriting the whole is due.
  bool wants_compaction() const;

  // The file's bytes (the body, then the good blocks).
  std::string bytes() const;
  // The same as the pieces this summary holds, for writing without a copy.
  std::vector<std::string_view> byte_pieces() const;
  std::size_t file_size() const { return body_.size() + tail_size_; }
  // The last appended block's bytes (empty when there is none).
  std::string_view last_block() const { return last_block_; }
  std::size_t block_count() const { return block_count_; }

  // Whether a lookup met a block of the body that does not check out. The lookups then answer as
  // if the entries there were absent (no change, content or path), so a caller that must not miss
  // any (the time filters, extending, compacting) looks here afterwards and builds the summary
  // afresh. Once set it stays set, for every summary sharing the body.
  bool damaged() const;
  // The file this summary was read from, removed when damage is found in it.
  void unlink_when_damaged(std::string path) const;

 private:
  static constexpr std::uint32_t kHeadsKnown = 1;
  static constexpr std::uint32_t kContentsKnown = 2;

  // What the appended blocks add views their bytes, which the summary keeps (tail_owners_).
  struct TailChange {
    std::string_view id;
    std::uint64_t position = 0;
    std::int64_t recorded_at = 0;
    std::size_t run_start = 0;
  };
  // An appended path: its content id (none where its last operation deleted it) and the changes
  // that operated on it, ascending.
  struct TailPath {
    std::optional<std::string_view> content;
    std::vector<std::uint32_t> changes;
  };
  // What the appended blocks add by id, content hash and path.
  struct TailMaps {
    std::set<std::string_view, std::less<>> ids;
    std::map<std::string_view, std::string_view, std::less<>> contents;
    std::map<std::string_view, TailPath, std::less<>> paths;
  };
  // The maps are made from the blocks when first asked for, once, whichever thread asks: most
  // commands that read a summary (`log --since`) ask only for its changes, and taking in every
  // block's contents and paths is most of the cost of reading its appended blocks.
  class LazyTailMaps {
   public:
    LazyTailMaps() = default;
    LazyTailMaps(const LazyTailMaps& other);
    LazyTailMaps& operator=(const LazyTailMaps&) = delete;
    // What an applied block adds, in order; only while the summary is being made, before it is
    // shared, each block's after `add_block`. Its changes are the summary's own, taken from it by
    // `get`.
    void add_block();
    void add_put(std::string_view hash, std::string_view content);
    // A block that cannot tell the contents: no put before it holds.
    void forget_puts();
    void add_path_op(std::string_view path, std::optional<std::string_view> content,
                     std::uint32_t change);
    // The maps with everything added so far taken in, and the ids of `changes` (the summary's
    // appended changes, which only grow).
    const TailMaps& get(std::span<const TailChange> changes) const;

   private:
    struct PathOp {
      std::string_view path;
      std::optional<std::string_view> content;
      std::uint32_t change = 0;
    };
    mutable std::mutex mutex_;
    mutable std::atomic<bool> ready_ = true;
    std::vector<std::pair<std::string_view, std::string_view>> puts_;
    std::vector<PathOp> path_ops_;
    // What the maps hold of the above.
    mutable bool puts_forgotten_ = false;
    mutable std::size_t ids_taken_ = 0;
    mutable std::size_t puts_taken_ = 0;
    mutable std::size_t path_ops_taken_ = 0;
    mutable TailMaps maps_;
  };
  const TailMaps& tail_maps() const;

  // A path of the body: the history entries are `history_count` change indexes from
  // `history_at` in the history section.
  struct BodyPath {
    std::string_view path;
    std::optional<std::string_view> content;
    std::uint64_t history_at = 0;
    std::uint32_t history_count = 0;
  };

  RealmSummary() = default;
  // The body's state: which blocks checked out, whether one did not, and the file to remove then;
  // shared by the summaries extended from one body.
  struct BodyCheck {
    tessal_core::table::BlockChecks blocks;
    std::atomic<bool> damaged = false;
    std::string file;
  };

  // A summary whose body is written from the parts.
  static RealmSummaryPtr from_parts(const summary_format::BodyParts& parts);
  // Makes the parts of the body `built` writes and hands them to `use`, whose call they last.
  static void with_built_parts(std::span<const CachedChangeOps> changes, std::uint64_t segment_len,
                               std::string_view tail_blake3,
                               const std::function<void(const summary_format::BodyParts&)>& use);
  bool read_body(std::string_view body, bool written_here);
  const char* body_at(std::size_t at, std::size_t n) const;
  void mark_damaged() const;
  // The k-th entry of one of the body's tables of change indexes: its orders by id and by time,
  // the runs, and the paths' histories.
  static constexpr int kIdOrder = 1;
  static constexpr int kTimeOrder = 2;
  std::uint32_t body_rank(std::size_t k, int table) const;
  bool apply_block(std::string_view block);
  std::size_t section(int which) const;
  RealmSummaryChange body_change(std::size_t i) const;
  std::string_view body_id_at_rank(std::size_t rank) const;
  bool body_has_change(std::string_view id) const;
  std::pair<std::string_view, std::string_view> body_content(std::size_t i) const;
  BodyPath body_path(std::size_t i) const;
  std::optional<BodyPath> find_body_path(std::string_view path) const;
  template <typename Visit>
  void for_each_path(Visit visit) const;
  std::optional<std::string_view> body_content_for(std::string_view hash) const;
  std::optional<std::string_view> body_path_content(std::string_view path) const;

  // The body, shared by a summary and those extended from it.
  std::shared_ptr<const void> body_owner_;
  std::string_view body_;
  std::size_t body_changes_ = 0;
  std::size_t body_heads_ = 0;
  std::size_t body_dangling_ = 0;
  std::size_t body_contents_ = 0;
  std::size_t body_paths_ = 0;
  std::size_t body_history_ = 0;
  std::size_t body_blob_ = 0;
  std::size_t sections_len_ = 0;
  std::shared_ptr<BodyCheck> check_;

  // The appended blocks, in order, where they lie: after the body in the file's bytes, or in
  // blocks made in this process, which tail_owners_ keeps alive; and what they add.
  std::vector<std::string_view> tail_;
  std::vector<std::shared_ptr<const std::string>> tail_owners_;
  std::size_t tail_size_ = 0;
  std::string_view last_block_;
  std::size_t block_count_ = 0;
  std::vector<TailChange> tail_changes_;
  LazyTailMaps tail_maps_;

  // The state after the body and every block.
  std::uint32_t flags_ = 0;
  std::uint64_t segment_len_ = 0;
  std::string tail_blake3_;
  std::vector<std::string> heads_;
  std::vector<std::string> dangling_;  // sorted
};

// What one realm_summary call did, for tests and benchmarks.
struct RealmSummaryStats {
  bool loaded = false;        // a summary file describing a prefix of the log was read
  bool rebuilt = false;       // built afresh from the realm operations table
  std::size_t opened = 0;     // change records read from the log and opened
  bool file_written = false;  // the summary file was replaced or appended to
  bool appended = false;      // one block was appended to the file in place
  // Changes sealed under a key generation the keychain lacks were left out (the summary then
  // serves this process only, as it does when changes that do not open under a generation the
  // keychain holds were left out).
  bool withheld = false;
};

fs::path realm_summary_path(const Repository& repo, std::string_view realm_id);

// Whether a summary file written afresh may be written beside the caller: the handle family waits
// for the write when it goes, and a later call for the same realm waits for it first. Off unless a
// program that closes every handle before it ends turns it on.
void write_summaries_beside(bool on);

// The realm's summary of the log as the record log's index now covers it. `known`, when given, is
// an earlier summary of this process to extend instead of reading the file. Fails only where
// opening the realm's appended changes fails (which needs the realm's key).
Result<RealmSummaryPtr> realm_summary(const Repository& repo, std::string_view realm_id,
                                      RealmSummaryPtr known = nullptr,
                                      RealmSummaryStats* stats = nullptr);

// The same after this process appended `recorded`, a change of the realm it signed: where it is
// the only change of the realm appended since the summary, its operations are taken as they are
// (its position set from the index) instead of the change being read and opened again.
Result<RealmSummaryPtr> realm_summary_after_record(const Repository& repo,
                                                   std::string_view realm_id, RealmSummaryPtr known,
                                                   CachedChangeOps& recorded);

// The same where the realm's summary file describes a prefix of the log: extended by the changes
// appended since, but never built afresh. Null where there is no such file (or it turns out
// damaged), for a command that has a cheaper way than building the whole summary.
Result<RealmSummaryPtr> stored_realm_summary(const Repository& repo, std::string_view realm_id);

}  // namespace txq::repo
