// The private index of one realm's segment, realm-index.bin beside it: the realm's distinct
// record ids in ascending byte order, each with the offset and length of its first line, the
// lines of its attestations, the number of lines and of distinct ids, and the realm's manifest
// digest. With it a push, a fetch and a summary read what they need of a realm instead of parsing
// its whole segment.
//
// The file is derived from the segment and private to this build; the segment stays the truth.
// It names the segment length it describes and the hash of the bytes just before that length, so
// that a reader recognises a segment that has only grown since (and reads just the lines appended
// since) and any other segment (and builds the index afresh). A fresh index is written whole
// through a temporary file and a rename; a commit adds one checksummed block at its end for the
// lines it appended, chained to the state it extends, so that a block cut short by a crash, or
// one that does not continue the index before it, is seen and left out. Once the blocks hold more
// than about the square root of the ids, the next commit writes the whole afresh.
//
// The body (ids, lines, attestations) is checked a block of 4 KiB at a time, the first time a
// read reaches the block; the header and the table of block checksums are checked when the file
// is opened, the appended blocks as they are read. A read that meets a block that does not check
// out marks the index damaged and returns nothing from it: the caller looks at damaged() and
// builds the index again from the segment. Nothing here reads the segment or writes a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "server/root/layout.h"
#include "server/root/root_files.h"

namespace tessal_server {

// The number of bytes before a covered length whose hash recognises the segment.
inline constexpr std::uint64_t kIndexTailWindow = 4096;

// One line of a segment: where it starts and how long it is without its "\n".
struct LineSpan {
  std::uint64_t offset = 0;
  std::uint64_t len = 0;

  friend bool operator==(const LineSpan&, const LineSpan&) = default;
};

// Non-blank lines of a segment in file order, their ids kept in arenas of a megabyte. Neither
// the ids nor the entries are ever moved as they grow: the lines of a segment of a million
// records are held once, not twice while a vector doubles.
class IndexedLines {
 public:
  void add(std::string_view id, LineSpan line, bool attestation);
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::string_view id(std::size_t i) const {
    const Entry& e = entries_[i];
    return std::string_view(arenas_[e.arena]).substr(e.id_at, e.id_len);
  }
  LineSpan line(std::size_t i) const { return entries_[i].line; }
  bool attestation(std::size_t i) const { return entries_[i].attestation; }

 private:
  struct Entry {
    std::uint32_t arena = 0;
    std::uint32_t id_at = 0;
    std::uint32_t id_len = 0;
    bool attestation = false;
    LineSpan line;
  };
  std::deque<std::string> arenas_;
  std::deque<Entry> entries_;
};

// What an index describes: the segment's first `covered_len` bytes (always the end of a line),
// recognised by the hash of the bytes before that length.
struct IndexState {
  std::uint64_t covered_len = 0;
  std::string tail_blake3;  // 64 hex digits
  std::uint64_t lines = 0;  // non-blank lines
  std::uint64_t count = 0;  // distinct ids
  // The flat manifest digest; empty when a push that concluded with bucketed digests left it
  // unknown (RealmIndex::manifest() computes it then).
  std::string manifest_blake3;

  friend bool operator==(const IndexState&, const IndexState&) = default;
};

class RealmIndex {
 public:
  // The index held in a file's bytes; null when they are not one (magic, version, header or
  // chunk sums). Appended blocks after the first one that is cut, damaged or does not continue
  // the index before it are left out: the index then describes the segment that far.
  static std::shared_ptr<const RealmIndex> parse(std::shared_ptr<const FileView> file);
  // An index of these lines (every non-blank line of the segment's first covered_len bytes, in
  // file order), built in memory; bytes() is its file.
  static std::shared_ptr<const RealmIndex> build(const IndexedLines& lines,
                                                 std::uint64_t covered_len,
                                                 std::string_view tail_blake3);
  // The bytes of build(lines, covered_len, tail_blake3)'s file handed to sink in order, a
  // megabyte at a time, never held whole: a fresh index of a large segment goes to its file so.
  static void write_fresh(const IndexedLines& lines, std::uint64_t covered_len,
                          std::string_view tail_blake3,
                          const std::function<void(std::string_view)>& sink);

  RealmIndex(const RealmIndex&) = delete;
  RealmIndex& operator=(const RealmIndex&) = delete;
  ~RealmIndex();

  const IndexState& state() const { return state_; }
  // Distinct ids.
  std::size_t size() const { return static_cast<std::size_t>(state_.count); }

  // Each distinct id in ascending byte order with its first line, until f returns false. Reads
  // the whole body: false when it turned out damaged (and then nothing was handed out).
  bool for_each(const std::function<bool(std::string_view id, LineSpan line)>& f) const;
  // The id text of the ids above `after` (all of them when it is empty): each id followed by one
  // NUL, in ascending order, handed to f a piece of up to a few hundred kilobytes at a time, each
  // piece holding whole ids, until f returns false. Each piece's blocks are checked just before
  // it is handed out, so the text is read once: false (and damaged) when one does not check out,
  // and then every piece handed out before it was sound.
  bool for_each_id_text(std::string_view after,
                        const std::function<bool(std::string_view text)>& f) const;
  // How many ids lie above `after` and at or below `upto` (above `after` when there is no
  // `upto`); none when the body turned out damaged. Looked up, not walked.
  std::optional<std::uint64_t> count_between(std::string_view after,
                                             std::optional<std::string_view> upto) const;
  // The ids in ascending order, each once (empty when the body turned out damaged).
  std::vector<std::string> ids() const;
  // The first line of the record with this id, if the realm holds it.
  std::optional<LineSpan> find(std::string_view id) const;
  // Whether the realm holds each of these ids (ascending, each once), in their order: one walk
  // through the index beside the list, each step a gallop from where the last one stopped, so a
  // large pack costs one pass and a small one a few searches. An id read after the body turned
  // out damaged counts as not held, as find gives it.
  std::vector<bool> holds(std::span<const std::string_view> ascending) const;
  // The attestation lines in file order.
  std::vector<LineSpan> attestations() const;
  // The manifest digest of the realm's ids together with `adding` (ascending, distinct, none of
  // them held): the hash of every id followed by one NUL byte, in ascending order. Empty when the
  // body turned out damaged.
  std::string manifest_with(std::span<const std::string_view> adding) const;
  // The flat manifest digest of the realm's ids: the state's, or computed when it is unknown.
  // Empty when the body turned out damaged.
  std::string manifest() const;
  // The id text of the ids at or above `from` and below `below` (to the last when `below` is
  // empty): each id followed by one NUL, ascending, read with one look-up at each end. False
  // (and damaged) when a block it reads does not check out.
  bool id_text_between(std::string_view from, std::string_view below, std::string& out) const;

  // This index with the lines appended to the segment after its covered length (in file order),
  // covering the segment's first covered_len bytes: the ids it lacked join it. `manifest_blake3`,
  // when given, is the digest after them (empty: left unknown); otherwise it is computed.
  // `by_id`, when given, is the places of the lines in ascending id order, equal ids in line
  // order (a caller that sorted them already); otherwise they are sorted here.
  std::shared_ptr<const RealmIndex> extended(
      const IndexedLines& lines, std::uint64_t covered_len, std::string_view tail_blake3,
      std::optional<std::string_view> manifest_blake3 = std::nullopt,
      const std::vector<std::uint32_t>* by_id = nullptr) const;

  // How many leading bytes of the file this index was read from are good (its body and the
  // blocks it kept), and the state they describe; zero and empty for an index built here.
  std::uint64_t file_len() const { return file_len_; }
  const IndexState& file_state() const { return file_state_; }
  // The block that, appended to the file this index was read from (or extended from), makes that
  // file describe this index; none when there is no such file or nothing to add.
  std::optional<std::string> block_since_file() const;
  // The bytes of a fresh file of this index: the whole, sorted, without blocks.
  std::string bytes() const;
  // The same bytes handed to sink in order, a megabyte at a time; false when the body turned out
  // damaged (and what sink was given is no index).
  bool write_to(const std::function<void(std::string_view)>& sink) const;
  // Whether the lines beyond the body have grown enough that writing the whole afresh is due.
  bool wants_rewrite() const;

  // Whether a read met a block of the body that does not check out; once set it stays set.
  bool damaged() const;
  // Checks every block of the body not checked yet; false (and damaged) when one does not.
  bool check_all() const;

 private:
  RealmIndex() = default;
  struct Body;
  struct TailEntry {
    std::string id;
    LineSpan line;
  };

  // Reads the header and checks it and the chunk sums; with `all_checked` the body was just
  // written here and its blocks need no checking.
  bool read_header(std::string_view bytes, bool all_checked = false);
  // The new ids of the blocks read so far, in block order, and the set of them.
  struct BlockIds {
    std::vector<TailEntry> fresh;
    std::unordered_set<std::string> ids;
  };
  // Applies one appended block to the state, its new ids gathered rather than merged into the
  // tail; false when it does not continue the state or is not one.
  bool apply_block(std::string_view payload, BlockIds& gathered);
  // The entries of the ids among these lines that the index lacks: ascending, each with its
  // first line. `by_id` as extended takes it.
  std::vector<TailEntry> new_entries(const IndexedLines& lines,
                                     const std::vector<std::uint32_t>* by_id) const;
  // Adds lines beyond the body (in file order) and their new entries: merged into the tail, or
  // left in `gather` for the caller to sort in.
  void take_lines(const IndexedLines& lines, std::vector<TailEntry> fresh,
                  std::vector<TailEntry>* gather = nullptr);
  bool body_ok(std::uint64_t at, std::uint64_t n) const;
  // The body's bytes [at, at + n), checked: read through the file's descriptor into `buf` (the
  // blocks they lie in, in one read) when it has one, else seen where they lie. None (and
  // damaged) when a block does not check out.
  std::optional<std::string_view> read_body(std::uint64_t at, std::uint64_t n,
                                            std::string& buf) const;
  std::string_view body_id(std::size_t k) const;
  LineSpan body_line(std::size_t k) const;
  std::uint64_t body_id_at(std::size_t k) const;
  std::size_t body_lower_bound(std::string_view id) const;
  const TailEntry* tail_find(std::string_view id) const;
  std::shared_ptr<RealmIndex> copy() const;

  std::shared_ptr<Body> body_;
  std::size_t body_count_ = 0;
  std::size_t body_apart_ = 0;
  std::uint64_t body_len_ = 0;
  const char* records_ = nullptr;
  const char* apart_ = nullptr;
  const char* blob_ = nullptr;
  std::uint64_t blob_len_ = 0;

  // Beyond the body: the ids it lacks, ascending; the attestation lines, in file order; and every
  // line as the blocks and extensions added them, in file order (what a block carries).
  std::vector<TailEntry> tail_;
  std::vector<LineSpan> tail_apart_;
  IndexedLines appended_;
  std::vector<bool> appended_new_;  // per appended line: the first line of an id new to the index
  std::size_t appended_in_file_ = 0;

  IndexState state_;
  IndexState file_state_;
  std::uint64_t file_len_ = 0;
};

}  // namespace tessal_server
