// The layout of a realm summary's file, shared by its builder, its reader and its checks: the
// body's header and sections, and the appended blocks' framing and payload.
//
// The body's layout, all integers little-endian:
//   header (176 bytes): magic, flags u32, 4 zero bytes, segment_len u64, tail hash (64 hex),
//     change count u64, head count u64, dangling count u64, content count u64, path count u64,
//     history count u64, path text length u64, the header checksum u32, 28 zero bytes
//   changes: per change id (72), position u64, recorded_at i64, in log order
//   ranks: per change a u32 index into the changes, sorted by id (then by index)
//   times: per change a u32 index into the changes, sorted by recorded time (then by index)
//   runs: per change the u32 index of the first change of its straight run
//   heads: ids (72) in log order
//   dangling: parent ids (72) that name no change of the realm, sorted
//   contents: per plaintext hash the hash (72) and the content id (72), sorted by hash
//   paths: per path ever operated on its offset u64 into the path text, its length u32, its
//     content id's length u32 (the content id follows the path there; all ones where the path is
//     deleted), and where its changes start in the history u64 and how many there are u32, then
//     4 zero bytes; sorted by path
//   history: per path its changes' u32 indexes, ascending
//   path text
//   checks: the sections' block checksums and their chunk sums (core/table/format.h)
// Each appended block is a frame of kBlockMagic (core/table/format.h). Its payload (strings are a
// u32 length and the bytes): the log length and tail hash it extends, those it reaches, the flags
// after it, its changes (id, position u64, recorded_at i64, puts as hash and content id, path
// operations as path, a kind byte and for a put the content id, and whether its only parent is the
// change before it as a byte), and the heads and dangling ids after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/table/format.h"
#include "repo/history/realm_summary.h"

namespace txq::repo::summary_format {

constexpr std::string_view kMagic("txqrsum\x07", 8);
constexpr std::string_view kBlockMagic("txqrblk\x03", 8);
constexpr std::size_t kHeaderSize = 176;
constexpr std::size_t kIdLen = kSummaryFieldLength;
constexpr std::size_t kTailLen = 64;
constexpr std::size_t kChangeSize = kIdLen + 16;
constexpr std::size_t kRankSize = 4;
constexpr std::size_t kContentSize = 2 * kIdLen;
constexpr std::size_t kPathSize = 32;
constexpr std::uint32_t kDeletedPath = 0xffffffff;
constexpr std::size_t kFlagsAt = 8;
constexpr std::size_t kSegmentLenAt = 16;
constexpr std::size_t kTailAt = 24;
constexpr std::size_t kCountsAt = 88;
constexpr std::size_t kCountFields = 7;
constexpr std::size_t kSumAt = 144;
// The sections in their order (the orders by id and by time are 1 and 2).
constexpr int kRunsSection = 3;
constexpr int kHeadsSection = 4;
constexpr int kContentsSection = 6;
constexpr int kPathsSection = 7;
constexpr int kHistorySection = 8;
constexpr int kTextSection = 9;

// The body is checked a block at a time, the first time a lookup reads from the block: reading a
// summary then costs what its lookups touch, not the length of the history. A small body is
// checked whole when read.
constexpr std::size_t kCheckWholeBelow = 64 * 1024;

// The blocks are merged into a fresh body once they hold more changes than the square root of the
// body's (within these bounds), or more bytes than a quarter of the body: every process reads the
// blocks into maps.
constexpr tessal_core::table::RewritePolicy kRewrite{.min_tail = 16, .max_tail = 1024};
constexpr std::size_t kMinTailBytes = 64 * 1024;

// Whether an id, hash or content id fits a field.
inline bool fits(std::string_view id) {
  return id.size() <= kIdLen && id.find('\0') == std::string_view::npos;
}

// A field's text: up to its first zero byte.
inline std::string_view field(const char* p) { return std::string_view(p, ::strnlen(p, kIdLen)); }

// A tail hash as the header holds it: at most 64 bytes, up to its first zero byte.
std::string trimmed_tail(std::string_view tail_blake3);

// The body's header fields; the counts are each bounded by the bytes the header was read from.
struct Header {
  std::uint32_t flags = 0;
  std::uint64_t segment_len = 0;
  std::string tail_blake3;
  std::uint64_t counts[kCountFields] = {};
  std::uint64_t sections_len = 0;  // the sections' bytes, between the header and the checks
  std::uint64_t body_len = 0;      // the header, the sections and the checks
};

// The header at the start of bytes; none where it is not one or the body it describes runs past
// the bytes.
std::optional<Header> read_header(std::string_view bytes);

// What a body is made of, in the order it is written.
struct BodyParts {
  std::uint32_t flags = 0;
  std::uint64_t segment_len = 0;
  std::string tail_blake3;
  std::vector<RealmSummaryChange> changes;
  std::vector<std::uint32_t> ranks;
  std::vector<std::uint32_t> times;
  std::vector<std::uint32_t> runs;
  std::span<const std::string> heads;
  std::span<const std::string> dangling;
  std::vector<std::pair<std::string_view, std::string_view>> contents;
  // Each path, its content id (none: deleted) and its changes' indexes.
  struct Path {
    std::string_view path;
    std::optional<std::string_view> content;
    std::span<const std::uint32_t> history;
  };
  std::vector<Path> paths;

  // A body built from changes names its contents and paths by the operations that hold their
  // texts, which are read from them as the body is written: a first recording of a large tree puts
  // a file at every path, and a view of each hash, id and path beside the operations weighed about
  // as much as the operations' own entries and texts. Either these or the lists above are given.
  struct OpRef {
    std::uint32_t change = 0;  // into `built_from`
    std::uint32_t op = 0;      // into that change's operations
    auto operator<=>(const OpRef&) const = default;
  };
  struct OpPath {
    OpRef last;  // the path's last operation
    std::uint32_t history_at = 0;
    std::uint32_t history_count = 0;
  };
  std::span<const CachedChangeOps> built_from;
  std::vector<OpRef> content_puts;  // each hash's last put, in hash order
  std::vector<OpPath> op_paths;     // in path order
  std::span<const std::uint32_t> op_history;

  std::size_t content_count() const { return contents.size() + content_puts.size(); }
  std::size_t path_count() const { return paths.size() + op_paths.size(); }
  OpView op_at(OpRef at) const { return ops_of(built_from[at.change])[at.op]; }
  // The i-th content's hash and content id; an operation they are read from is held in `scratch`.
  std::pair<std::string_view, std::string_view> content(std::size_t i, OpView& scratch) const {
    if (content_puts.empty()) return contents[i];
    scratch = op_at(content_puts[i]);
    return {scratch.plaintext_blake3(), scratch.content_id()};
  }
  // The i-th path, as content() gives its texts.
  Path path(std::size_t i, OpView& scratch) const {
    if (op_paths.empty()) return paths[i];
    const OpPath& at = op_paths[i];
    scratch = op_at(at.last);
    return Path{scratch.path,
                scratch.put ? std::optional<std::string_view>(scratch.content_id()) : std::nullopt,
                op_history.subspan(at.history_at, at.history_count)};
  }
};

// A body's bytes, written once and then only read. The room is not cleared first: every byte is
// written by write_body, each section by the thread that fills it.
class BodyBytes {
 public:
  explicit BodyBytes(std::size_t size);
  char* data() { return bytes_.get(); }
  std::string_view view() const { return std::string_view(bytes_.get(), size_); }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
};

// The body's bytes: header, sections and checks, the sections filled side by side.
BodyBytes write_body(const BodyParts& parts);

// The same bytes handed to `sink` in pieces as they are made, for a body written to its file
// without being held whole (a first recording of a large tree makes one of hundreds of
// megabytes). The header's checksum covers the chunk sums, which cover the sections, so the
// sections are made twice: once to learn their checks, once to send them. The first failure of
// the sink is returned.
tessal_core::Status stream_body(const BodyParts& parts,
                                const std::function<tessal_core::Status(std::string_view)>& sink);

// An appended block's content, as written and as read back (the texts point into the changes
// given or the payload read).
struct BlockChange {
  std::string_view id;
  std::uint64_t position = 0;
  std::int64_t recorded_at = 0;
  bool continues = false;  // its only parent is the change before it
};
struct BlockPathOp {
  std::string_view path;
  std::optional<std::string_view> content;  // none: deleted
  std::uint32_t change = 0;                 // the change's index within the block
};
struct Block {
  std::uint64_t from_len = 0;
  std::string_view from_tail;
  std::uint64_t to_len = 0;
  std::string_view to_tail;
  std::uint32_t flags = 0;
  std::vector<BlockChange> changes;
  // Per change, its puts (hash, content id) and its path operations, in order.
  std::vector<std::pair<std::string_view, std::string_view>> puts;
  std::vector<BlockPathOp> path_ops;
  std::vector<std::string_view> heads;
  std::vector<std::string_view> dangling;
};

// What a block is written from: the state it continues and reaches, and the changes it adds (in
// log order, opened), each with whether its only parent is the change before it.
struct BlockSource {
  std::uint64_t from_len = 0;
  std::string_view from_tail;
  std::uint64_t to_len = 0;
  std::string_view to_tail;
  std::uint32_t flags = 0;
  std::span<const CachedChangeOps> changes;
  std::span<const std::uint8_t> continues;
  std::span<const std::string> heads;
  std::span<const std::string> dangling;
};

// The framed block.
std::string encode_block(const BlockSource& source);

// A block's payload read into its parts; none where it is not one. Whether it continues a given
// summary is for the caller to check.
std::optional<Block> decode_block(std::string_view payload);

}  // namespace txq::repo::summary_format

namespace txq::repo {

// Visits every path in order, merging the body's with the appended ones: each with its body row
// and its appended state where it has them.
template <typename Visit>
void RealmSummary::for_each_path(Visit visit) const {
  const auto& tail = tail_maps().paths;
  auto it = tail.begin();
  std::size_t a = 0;
  while (a < body_paths_ || it != tail.end()) {
    const bool in_body = a < body_paths_;
    const BodyPath body = in_body ? body_path(a) : BodyPath{};
    if (it == tail.end() || (in_body && body.path < it->first)) {
      visit(body.path, &body, nullptr);
      ++a;
    } else {
      const bool both = in_body && body.path == it->first;
      visit(it->first, both ? &body : nullptr, &it->second);
      if (both) ++a;
      ++it;
    }
  }
}

}  // namespace txq::repo
