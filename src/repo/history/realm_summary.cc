#include "repo/history/realm_summary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <ranges>
#include <set>
#include <tuple>
#include <utility>

#include "core/binary_fields.h"
#include "core/crypto/blake3.h"
#include "core/model/documents.h"
#include "core_aliases.h"
#include "repo/realms/realms.h"
#include "repo/store/cache_files.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"

namespace txq::repo {

using tessal_core::binary::block_checksum;
using tessal_core::binary::load_le32;
using tessal_core::binary::load_le64;
using tessal_core::binary::store_le32;
using tessal_core::binary::store_le64;

namespace {

// The first of n positions whose key (read by key_at, ascending) is not below `key`.
template <typename Key, typename KeyAt>
std::size_t first_not_below(std::size_t n, const Key& key, KeyAt key_at) {
  const auto positions = std::views::iota(std::size_t{0}, n);
  return static_cast<std::size_t>(std::ranges::lower_bound(positions, key, {}, key_at) -
                                  positions.begin());
}

// The value paired with `key` in n (key, value) pairs sorted by key and read by pair_at.
template <typename PairAt>
std::optional<std::string_view> find_sorted(std::size_t n, std::string_view key, PairAt pair_at) {
  const std::size_t at = first_not_below(n, key, [&](std::size_t i) { return pair_at(i).first; });
  if (at == n || pair_at(at).first != key) return std::nullopt;
  return pair_at(at).second;
}

// The body's layout, all integers little-endian:
//   header (176 bytes): magic, flags u32, 4 zero bytes, segment_len u64, tail hash (64 hex),
//     change count u64, head count u64, dangling count u64, content count u64, path count u64,
//     history count u64, path text length u64, BLAKE3 of the check table (32 bytes)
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
//   check table: per kCheckBlock bytes of the sections above (the last block may be shorter) the
//     block's checksum (core/binary_fields.h), which names its number
// Each appended block: magic, payload length u64, payload, BLAKE3 of all before it (32 bytes).
// The payload (strings are a u32 length and the bytes): the log length and tail hash it extends,
// those it reaches, the flags after it, its changes (id, position u64, recorded_at i64, puts as
// hash and content id, path operations as path, a kind byte and for a put the content id, and
// whether its only parent is the change before it as a byte), and the heads and dangling ids after
// it.
constexpr std::string_view kMagic("txqrsum\x05", 8);
constexpr std::string_view kBlockMagic("txqrblk\x02", 8);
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
constexpr std::size_t kBodyHashAt = 144;
constexpr std::size_t kHashLen = 32;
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
constexpr std::size_t kCheckBlock = 4096;
constexpr std::size_t kCheckWholeBelow = 64 * 1024;

std::uint64_t check_blocks(std::uint64_t sections_len) {
  return (sections_len + kCheckBlock - 1) / kCheckBlock;
}

// The length of the sections for the header's counts (each already bounded by the file's size).
std::uint64_t sections_length(const std::uint64_t (&counts)[kCountFields]) {
  return counts[0] * (kChangeSize + 3 * kRankSize) + (counts[1] + counts[2]) * kIdLen +
         counts[3] * kContentSize + counts[4] * kPathSize + counts[5] * kRankSize + counts[6];
}

std::uint64_t block_check(std::uint64_t block, std::string_view bytes) {
  return block_checksum(static_cast<std::size_t>(block), bytes.data(), bytes.size());
}

// Entries scanned past a summary's end before a call rewrites it though nothing of its realm was
// added: the records of other realms would otherwise be walked again by every call.
constexpr std::size_t kRewriteAfterScanned = 4096;

// The blocks are merged into a fresh body once they hold more changes than the square root of the
// body's (within these bounds), or more bytes than a quarter of the body: every process reads the
// blocks into maps, while a rewrite costs the whole body. With n changes in the body, a tail of
// about sqrt(n) changes balances the two (each recording pays for the tail it reads and a
// sqrt(n)-th of a rewrite).
constexpr std::size_t kMaxTailChanges = 1024;
constexpr std::size_t kMinTailChanges = 16;
constexpr std::size_t kMinTailBytes = 64 * 1024;

void put_u64(std::string& out, std::uint64_t v) {
  char bytes[8];
  store_le64(bytes, v);
  out.append(bytes, sizeof bytes);
}

void put_u32(std::string& out, std::uint32_t v) {
  char bytes[4];
  store_le32(bytes, v);
  out.append(bytes, sizeof bytes);
}

void put_str(std::string& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

bool fits(std::string_view id) {
  return id.size() <= kIdLen && id.find('\0') == std::string_view::npos;
}

// A field's text: up to its first zero byte.
std::string_view field(const char* p) { return std::string_view(p, ::strnlen(p, kIdLen)); }

void put_field(std::string& out, std::string_view text) {
  text = text.substr(0, kIdLen);
  out.append(text);
  out.append(kIdLen - text.size(), '\0');
}

// Reads a block's payload; every read is bounded by what is left.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool u64(std::uint64_t& v) {
    if (in_.size() < 8) return fail();
    v = load_le64(in_.data());
    in_.remove_prefix(8);
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (in_.size() < 4) return fail();
    v = load_le32(in_.data());
    in_.remove_prefix(4);
    return true;
  }
  bool byte(std::uint8_t& v) {
    if (in_.empty()) return fail();
    v = static_cast<std::uint8_t>(in_[0]);
    in_.remove_prefix(1);
    return true;
  }
  bool str(std::string_view& v) {
    std::uint32_t n = 0;
    if (!u32(n) || in_.size() < n) return fail();
    v = in_.substr(0, n);
    in_.remove_prefix(n);
    return true;
  }
  // A count of items each at least `min_size` bytes long, bounded by what is left.
  bool count(std::uint32_t& n, std::size_t min_size) {
    return u32(n) && static_cast<std::uint64_t>(n) * min_size <= in_.size() ? true : fail();
  }
  bool done() const { return ok_ && in_.empty(); }

 private:
  bool fail() {
    ok_ = false;
    return false;
  }
  std::string_view in_;
  bool ok_ = true;
};

// A realm id safe to put in a file name.
bool file_name_safe(std::string_view realm_id) {
  if (realm_id.empty() || realm_id.size() > 128) return false;
  return std::all_of(realm_id.begin(), realm_id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::string trimmed_tail(std::string_view tail_blake3) {
  std::string tail(tail_blake3.substr(0, kTailLen));
  tail.resize(std::min(tail.find('\0'), tail.size()));
  return tail;
}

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
};

std::string write_body(const BodyParts& parts) {
  std::size_t text_len = 0;
  std::size_t history_len = 0;
  for (const BodyParts::Path& p : parts.paths) {
    text_len += p.path.size() + (p.content ? p.content->size() : 0);
    history_len += p.history.size();
  }
  std::string body;
  body.reserve(parts.changes.size() * (kChangeSize + 3 * kRankSize) +
               (parts.heads.size() + parts.dangling.size()) * kIdLen +
               parts.contents.size() * kContentSize + parts.paths.size() * kPathSize +
               history_len * kRankSize + text_len);
  for (const RealmSummaryChange& c : parts.changes) {
    put_field(body, c.id);
    put_u64(body, c.position);
    put_u64(body, static_cast<std::uint64_t>(c.recorded_at));
  }
  for (std::uint32_t r : parts.ranks) put_u32(body, r);
  for (std::uint32_t r : parts.times) put_u32(body, r);
  for (std::uint32_t r : parts.runs) put_u32(body, r);
  for (const std::string& head : parts.heads) put_field(body, head);
  for (const std::string& parent : parts.dangling) put_field(body, parent);
  for (const auto& [hash, id] : parts.contents) {
    put_field(body, hash);
    put_field(body, id);
  }
  std::uint64_t at = 0;
  std::uint64_t history_at = 0;
  for (const BodyParts::Path& p : parts.paths) {
    put_u64(body, at);
    put_u32(body, static_cast<std::uint32_t>(p.path.size()));
    put_u32(body, p.content ? static_cast<std::uint32_t>(p.content->size()) : kDeletedPath);
    put_u64(body, history_at);
    put_u32(body, static_cast<std::uint32_t>(p.history.size()));
    put_u32(body, 0);
    at += p.path.size() + (p.content ? p.content->size() : 0);
    history_at += p.history.size();
  }
  for (const BodyParts::Path& p : parts.paths) {
    for (std::uint32_t change : p.history) put_u32(body, change);
  }
  for (const BodyParts::Path& p : parts.paths) {
    body.append(p.path);
    if (p.content) body.append(*p.content);
  }

  std::string out(kMagic);
  put_u32(out, parts.flags);
  put_u32(out, 0);
  put_u64(out, parts.segment_len);
  std::string tail = parts.tail_blake3;
  tail.resize(kTailLen, '\0');
  out += tail;
  put_u64(out, parts.changes.size());
  put_u64(out, parts.heads.size());
  put_u64(out, parts.dangling.size());
  put_u64(out, parts.contents.size());
  put_u64(out, parts.paths.size());
  put_u64(out, history_len);
  put_u64(out, text_len);
  std::string table;
  const std::uint64_t blocks = check_blocks(body.size());
  table.reserve(blocks * 8);
  for (std::uint64_t b = 0; b < blocks; ++b) {
    put_u64(table, block_check(b, std::string_view(body).substr(b * kCheckBlock, kCheckBlock)));
  }
  const tessal_core::crypto::Blake3Digest hash = tessal_core::crypto::blake3(table);
  out.append(reinterpret_cast<const char*>(hash.data()), hash.size());
  out += body;
  out += table;
  return out;
}

}  // namespace

RealmSummaryPtr RealmSummary::empty(std::uint64_t segment_len, std::string_view tail_blake3) {
  BodyParts parts;
  parts.flags = kHeadsKnown | kContentsKnown;
  parts.segment_len = segment_len;
  parts.tail_blake3 = trimmed_tail(tail_blake3);
  std::shared_ptr<RealmSummary> out(new RealmSummary());
  auto body = std::make_shared<const std::string>(write_body(parts));
  out->read_body(*body, /*written_here=*/true);
  out->body_owner_ = std::move(body);
  return out;
}

std::size_t RealmSummary::section(int which) const {
  std::size_t at = kHeaderSize;
  const std::size_t sizes[] = {
      body_changes_ * kChangeSize,   body_changes_ * kRankSize, body_changes_ * kRankSize,
      body_changes_ * kRankSize,     body_heads_ * kIdLen,      body_dangling_ * kIdLen,
      body_contents_ * kContentSize, body_paths_ * kPathSize,   body_history_ * kRankSize};
  for (int i = 0; i < which; ++i) at += sizes[i];
  return at;
}

const char* RealmSummary::body_at(std::size_t at, std::size_t n) const {
  if (at < kHeaderSize || at > kHeaderSize + sections_len_ ||
      n > kHeaderSize + sections_len_ - at) {
    mark_damaged();
    return nullptr;
  }
  if (n == 0) return body_.data() + at;
  const std::size_t first = (at - kHeaderSize) / kCheckBlock;
  const std::size_t last = (at - kHeaderSize + n - 1) / kCheckBlock;
  for (std::size_t b = first; b <= last; ++b) {
    std::atomic<std::uint64_t>& word = check_->bits[b / 64];
    const std::uint64_t bit = std::uint64_t{1} << (b % 64);
    if ((word.load(std::memory_order_acquire) & bit) != 0) continue;
    const std::string_view block =
        body_.substr(kHeaderSize + b * kCheckBlock,
                     std::min<std::size_t>(kCheckBlock, sections_len_ - b * kCheckBlock));
    if (block_check(b, block) != load_le64(body_.data() + kHeaderSize + sections_len_ + b * 8)) {
      mark_damaged();
      return nullptr;
    }
    word.fetch_or(bit, std::memory_order_acq_rel);
  }
  return body_.data() + at;
}

bool RealmSummary::damaged() const {
  return check_ != nullptr && check_->damaged.load(std::memory_order_acquire);
}

void RealmSummary::mark_damaged() const {
  // The file is removed, so that the next process builds it afresh instead of meeting the same
  // damage; this one answers around it.
  if (!check_->damaged.exchange(true) && !check_->file.empty()) {
    (void)::unlink(check_->file.c_str());
  }
}

// Reads the header, checks the check table, and reads the heads; the other sections are checked
// a block at a time as lookups read them (all at once when the body is small).
bool RealmSummary::read_body(std::string_view body, bool written_here) {
  body_ = body;
  if (body_.size() < kHeaderSize || body_.substr(0, 8) != kMagic) return false;
  const char* p = body_.data();
  flags_ = load_le32(p + kFlagsAt);
  segment_len_ = load_le64(p + kSegmentLenAt);
  tail_blake3_ = trimmed_tail(body_.substr(kTailAt, kTailLen));
  std::uint64_t counts[kCountFields];
  // Every count is bounded by the file's size before any product is formed.
  for (std::size_t i = 0; i < kCountFields; ++i) {
    counts[i] = load_le64(p + kCountsAt + 8 * i);
    if (counts[i] > body_.size()) return false;
  }
  body_changes_ = counts[0];
  body_heads_ = counts[1];
  body_dangling_ = counts[2];
  body_contents_ = counts[3];
  body_paths_ = counts[4];
  body_history_ = counts[5];
  body_blob_ = counts[6];
  const std::uint64_t sections = sections_length(counts);
  const std::uint64_t blocks = check_blocks(sections);
  if (kHeaderSize + sections + blocks * 8 != body_.size()) return false;
  sections_len_ = static_cast<std::size_t>(sections);
  const std::string_view table = body_.substr(kHeaderSize + sections_len_);
  const tessal_core::crypto::Blake3Digest hash = tessal_core::crypto::blake3(table);
  if (std::memcmp(hash.data(), p + kBodyHashAt, hash.size()) != 0) return false;
  check_ = std::make_shared<BodyCheck>();
  const std::size_t words = static_cast<std::size_t>((blocks + 63) / 64);
  check_->bits = std::make_unique<std::atomic<std::uint64_t>[]>(words);
  for (std::size_t w = 0; w < words; ++w) {
    check_->bits[w].store(written_here ? ~std::uint64_t{0} : 0, std::memory_order_relaxed);
  }
  if (sections_len_ < kCheckWholeBelow && body_at(kHeaderSize, sections_len_) == nullptr) {
    return false;
  }
  heads_.clear();
  dangling_.clear();
  const char* heads = body_at(section(kHeadsSection), (body_heads_ + body_dangling_) * kIdLen);
  if (heads == nullptr) return false;
  for (std::size_t i = 0; i < body_heads_; ++i) heads_.emplace_back(field(heads + i * kIdLen));
  for (std::size_t i = 0; i < body_dangling_; ++i) {
    dangling_.emplace_back(field(heads + (body_heads_ + i) * kIdLen));
  }
  return true;
}

bool RealmSummary::apply_block(std::string_view block) {
  Reader in(block);
  std::uint64_t from_len = 0;
  std::uint64_t to_len = 0;
  std::string_view from_tail;
  std::string_view to_tail;
  std::uint32_t flags = 0;
  if (!in.u64(from_len) || !in.str(from_tail) || !in.u64(to_len) || !in.str(to_tail) ||
      !in.u32(flags)) {
    return false;
  }
  // A block continues exactly the state before it and reaches further into the log.
  if (from_len != segment_len_ || from_tail != tail_blake3_ || to_len <= from_len ||
      (flags & ~(kHeadsKnown | kContentsKnown)) != 0 || (flags & ~flags_) != 0) {
    return false;
  }
  std::vector<TailChange> changes;
  std::vector<std::pair<std::string_view, std::string_view>> puts;
  struct PathOp {
    std::string_view path;
    std::optional<std::string_view> content;
    std::uint32_t change = 0;
  };
  std::vector<PathOp> path_ops;
  std::uint32_t n = 0;
  if (!in.count(n, 25)) return false;
  std::uint64_t last = size() == 0 ? 0 : change(size() - 1).position;
  for (std::uint32_t i = 0; i < n; ++i) {
    TailChange c;
    std::string_view id;
    std::uint64_t at = 0;
    std::uint8_t continues = 0;
    std::uint32_t m = 0;
    if (!in.str(id) || !in.u64(c.position) || !in.u64(at) || !in.byte(continues)) return false;
    const std::size_t index = size() + changes.size();
    if (c.position < from_len || c.position >= to_len || (index > 0 && c.position <= last) ||
        continues > 1 || (continues == 1 && index == 0) ||
        index >= std::numeric_limits<std::uint32_t>::max()) {
      return false;
    }
    last = c.position;
    c.id = std::string(id);
    c.recorded_at = static_cast<std::int64_t>(at);
    if (continues == 0) {
      c.run_start = index;
    } else {
      c.run_start = changes.empty() ? run_start(index - 1) : changes.back().run_start;
    }
    changes.push_back(std::move(c));
    if (!in.count(m, 8)) return false;
    for (std::uint32_t k = 0; k < m; ++k) {
      std::string_view hash;
      std::string_view content;
      if (!in.str(hash) || !in.str(content)) return false;
      puts.emplace_back(hash, content);
    }
    if (!in.count(m, 5)) return false;
    for (std::uint32_t k = 0; k < m; ++k) {
      std::string_view path;
      std::uint8_t kind = 0;
      if (!in.str(path) || !in.byte(kind)) return false;
      const auto index = static_cast<std::uint32_t>(size() + changes.size() - 1);
      if (kind == 0) {
        path_ops.push_back(PathOp{path, std::nullopt, index});
      } else if (std::string_view content; kind == 1 && in.str(content)) {
        path_ops.push_back(PathOp{path, content, index});
      } else {
        return false;
      }
    }
  }
  std::vector<std::string> heads;
  std::vector<std::string> dangling;
  for (std::vector<std::string>* list : {&heads, &dangling}) {
    if (!in.count(n, 4)) return false;
    for (std::uint32_t i = 0; i < n; ++i) {
      std::string_view id;
      if (!in.str(id)) return false;
      list->emplace_back(id);
    }
  }
  if (!in.done()) return false;

  flags_ = flags;
  segment_len_ = to_len;
  tail_blake3_ = std::string(to_tail);
  for (TailChange& c : changes) {
    tail_ids_.insert(c.id);
    tail_changes_.push_back(std::move(c));
  }
  if (flags_ & kContentsKnown) {
    for (const auto& [hash, content] : puts) {
      tail_contents_.insert_or_assign(std::string(hash), std::string(content));
    }
  } else {
    tail_contents_.clear();
  }
  for (const PathOp& op : path_ops) {
    auto it = tail_paths_.find(op.path);
    if (it == tail_paths_.end()) it = tail_paths_.emplace(std::string(op.path), TailPath{}).first;
    it->second.content =
        op.content ? std::optional<std::string>(*op.content) : std::optional<std::string>();
    if (it->second.changes.empty() || it->second.changes.back() != op.change) {
      it->second.changes.push_back(op.change);
    }
  }
  heads_ = std::move(heads);
  dangling_ = std::move(dangling);
  return true;
}

RealmSummaryPtr RealmSummary::parse(std::string bytes) {
  auto owner = std::make_shared<const std::string>(std::move(bytes));
  const std::string_view view = *owner;
  return parse(std::move(owner), view);
}

RealmSummaryPtr RealmSummary::parse(std::shared_ptr<const void> owner, std::string_view bytes) {
  std::shared_ptr<RealmSummary> out(new RealmSummary());
  // The body's length comes from its header; the blocks follow it.
  if (bytes.size() < kHeaderSize || bytes.substr(0, 8) != kMagic) return nullptr;
  std::uint64_t body_len = kHeaderSize;
  {
    const char* p = bytes.data();
    std::uint64_t counts[kCountFields];
    for (std::size_t i = 0; i < kCountFields; ++i) {
      counts[i] = load_le64(p + kCountsAt + 8 * i);
      if (counts[i] > bytes.size()) return nullptr;
    }
    const std::uint64_t sections = sections_length(counts);
    body_len += sections + check_blocks(sections) * 8;
    if (body_len > bytes.size()) return nullptr;
  }
  const std::string_view tail = bytes.substr(body_len);
  out->body_owner_ = std::move(owner);
  if (!out->read_body(bytes.substr(0, body_len), /*written_here=*/false)) return nullptr;
  std::string_view rest = tail;
  while (rest.size() >= kBlockMagic.size() + 8 + kHashLen && rest.substr(0, 8) == kBlockMagic) {
    const std::uint64_t len = load_le64(rest.data() + 8);
    if (len > rest.size() - 16 - kHashLen) break;
    const std::string_view block = rest.substr(0, 16 + len + kHashLen);
    const tessal_core::crypto::Blake3Digest hash =
        tessal_core::crypto::blake3(block.substr(0, 16 + len));
    if (std::memcmp(hash.data(), block.data() + 16 + len, kHashLen) != 0) break;
    if (!out->apply_block(block.substr(16, len))) break;
    out->last_block_at_ = out->tail_.size();
    out->tail_.append(block);
    ++out->block_count_;
    rest.remove_prefix(block.size());
  }
  return out;
}

std::string RealmSummary::bytes() const { return std::string(body_) + tail_; }

void RealmSummary::unlink_when_damaged(std::string path) const { check_->file = std::move(path); }

RealmSummaryChange RealmSummary::body_change(std::size_t i) const {
  const char* p = body_at(section(0) + i * kChangeSize, kChangeSize);
  if (p == nullptr) return {};
  return RealmSummaryChange{field(p), load_le64(p + kIdLen),
                            static_cast<std::int64_t>(load_le64(p + kIdLen + 8))};
}

RealmSummaryChange RealmSummary::change(std::size_t i) const {
  if (i < body_changes_) return body_change(i);
  const TailChange& c = tail_changes_[i - body_changes_];
  return RealmSummaryChange{c.id, c.position, c.recorded_at};
}

std::uint32_t RealmSummary::body_rank(std::size_t k, int table) const {
  const char* p = body_at(section(table) + k * kRankSize, kRankSize);
  const std::uint32_t i = p != nullptr ? load_le32(p) : 0;
  if (p == nullptr || i >= body_changes_) {
    mark_damaged();
    return 0;
  }
  return i;
}

std::string_view RealmSummary::body_id_at_rank(std::size_t rank) const {
  const std::uint32_t i = body_rank(rank, kIdOrder);
  return damaged() ? std::string_view() : body_change(i).id;
}

std::vector<std::size_t> RealmSummary::changes_in_time(std::optional<std::int64_t> since,
                                                       std::optional<std::int64_t> until) const {
  std::vector<std::size_t> out;
  auto time_at = [&](std::size_t k) { return body_change(body_rank(k, kTimeOrder)).recorded_at; };
  std::size_t k = since ? first_not_below(body_changes_, *since, time_at) : 0;
  for (; k < body_changes_ && !damaged(); ++k) {
    const std::uint32_t i = body_rank(k, kTimeOrder);
    if (until && body_change(i).recorded_at > *until) break;
    out.push_back(i);
  }
  for (std::size_t i = 0; i < tail_changes_.size(); ++i) {
    const std::int64_t at = tail_changes_[i].recorded_at;
    if ((!since || at >= *since) && (!until || at <= *until)) out.push_back(body_changes_ + i);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t RealmSummary::lower_bound_position(std::uint64_t position) const {
  return first_not_below(size(), position, [&](std::size_t i) { return change(i).position; });
}

bool RealmSummary::body_has_change(std::string_view id) const {
  auto id_at = [&](std::size_t rank) { return body_id_at_rank(rank); };
  const std::size_t at = first_not_below(body_changes_, id, id_at);
  return at < body_changes_ && id_at(at) == id;
}

bool RealmSummary::has_change(std::string_view id) const {
  return tail_ids_.contains(id) || body_has_change(id);
}

std::optional<std::vector<std::string>> RealmSummary::heads() const {
  if ((flags_ & kHeadsKnown) == 0) return std::nullopt;
  return heads_;
}

std::pair<std::string_view, std::string_view> RealmSummary::body_content(std::size_t i) const {
  const char* p = body_at(section(kContentsSection) + i * kContentSize, kContentSize);
  if (p == nullptr) return {};
  return {field(p), field(p + kIdLen)};
}

RealmSummary::BodyPath RealmSummary::body_path(std::size_t i) const {
  const char* e = body_at(section(kPathsSection) + i * kPathSize, kPathSize);
  if (e == nullptr) return {};
  const std::uint64_t at = load_le64(e);
  const std::uint64_t path_len = load_le32(e + 8);
  const std::uint32_t id_field = load_le32(e + 12);
  const std::uint64_t id_len = id_field == kDeletedPath ? 0 : id_field;
  BodyPath out;
  out.history_at = load_le64(e + 16);
  out.history_count = load_le32(e + 24);
  if (at > body_blob_ || path_len + id_len > body_blob_ - at || out.history_at > body_history_ ||
      out.history_count > body_history_ - out.history_at) {
    mark_damaged();
    return {};
  }
  const char* text = body_at(section(kTextSection) + at, path_len + id_len);
  if (text == nullptr) return {};
  out.path = std::string_view(text, path_len);
  if (id_field != kDeletedPath) out.content = std::string_view(text + path_len, id_len);
  return out;
}

std::optional<RealmSummary::BodyPath> RealmSummary::find_body_path(std::string_view path) const {
  const std::size_t at =
      first_not_below(body_paths_, path, [&](std::size_t i) { return body_path(i).path; });
  if (at == body_paths_) return std::nullopt;
  BodyPath found = body_path(at);
  if (found.path != path || damaged()) return std::nullopt;
  return found;
}

std::optional<std::string_view> RealmSummary::body_content_for(std::string_view hash) const {
  return find_sorted(body_contents_, hash, [&](std::size_t i) { return body_content(i); });
}

std::optional<std::string_view> RealmSummary::content_for(std::string_view hash) const {
  if (!contents_known() || !fits(hash)) return std::nullopt;
  if (auto it = tail_contents_.find(hash); it != tail_contents_.end()) {
    return std::string_view(it->second);
  }
  return body_content_for(hash);
}

std::vector<std::pair<std::string_view, std::string_view>> RealmSummary::contents() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  if (!contents_known()) return out;
  out.reserve(body_contents_ + tail_contents_.size());
  auto it = tail_contents_.begin();
  std::size_t a = 0;
  while (a < body_contents_ || it != tail_contents_.end()) {
    if (it == tail_contents_.end() ||
        (a < body_contents_ && body_content(a).first < std::string_view(it->first))) {
      out.push_back(body_content(a++));
    } else {
      if (a < body_contents_ && body_content(a).first == std::string_view(it->first)) ++a;
      out.emplace_back(it->first, it->second);
      ++it;
    }
  }
  return out;
}

std::optional<std::string_view> RealmSummary::body_path_content(std::string_view path) const {
  const std::optional<BodyPath> found = find_body_path(path);
  return found ? found->content : std::nullopt;
}

std::optional<std::string_view> RealmSummary::path_content(std::string_view path) const {
  if (auto it = tail_paths_.find(path); it != tail_paths_.end()) {
    if (!it->second.content) return std::nullopt;
    return std::string_view(*it->second.content);
  }
  return body_path_content(path);
}

// Visits every path in order, merging the body's with the appended ones: each with its body row
// and its appended state where it has them.
template <typename Visit>
void RealmSummary::for_each_path(Visit visit) const {
  auto it = tail_paths_.begin();
  std::size_t a = 0;
  while (a < body_paths_ || it != tail_paths_.end()) {
    const bool in_body = a < body_paths_;
    const BodyPath body = in_body ? body_path(a) : BodyPath{};
    if (it == tail_paths_.end() || (in_body && body.path < std::string_view(it->first))) {
      visit(body.path, &body, nullptr);
      ++a;
    } else {
      const bool both = in_body && body.path == std::string_view(it->first);
      visit(std::string_view(it->first), both ? &body : nullptr, &it->second);
      if (both) ++a;
      ++it;
    }
  }
}

std::vector<std::pair<std::string_view, std::string_view>> RealmSummary::path_contents() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  out.reserve(body_paths_ + tail_paths_.size());
  for_each_path([&](std::string_view path, const BodyPath* body, const TailPath* tail) {
    if (tail != nullptr) {
      if (tail->content) out.emplace_back(path, *tail->content);
    } else if (body->content) {
      out.emplace_back(path, *body->content);
    }
  });
  return out;
}

std::optional<std::size_t> RealmSummary::last_change_on(std::string_view path,
                                                        std::size_t i) const {
  if (auto it = tail_paths_.find(path); it != tail_paths_.end()) {
    const std::vector<std::uint32_t>& changes = it->second.changes;
    auto after = std::upper_bound(changes.begin(), changes.end(), i);
    if (after != changes.begin()) return *(after - 1);
  }
  const std::optional<BodyPath> found = find_body_path(path);
  if (!found) return std::nullopt;
  // The last of the path's changes that is not past i.
  const auto positions = std::views::iota(std::uint64_t{0}, std::uint64_t{found->history_count});
  const auto after = std::ranges::upper_bound(positions, i, {}, [&](std::uint64_t k) {
    return body_rank(found->history_at + k, kHistorySection);
  });
  if (after == positions.begin() || damaged()) return std::nullopt;
  return body_rank(found->history_at + *(after - 1), kHistorySection);
}

std::size_t RealmSummary::run_start(std::size_t i) const {
  if (i >= body_changes_) return tail_changes_[i - body_changes_].run_start;
  const std::uint32_t start = body_rank(i, kRunsSection);
  if (start > i) {
    mark_damaged();
    return i;
  }
  return start;
}

// The heads follow the graph's rule: a change is a head while no change names it as a parent
// (its given parents, else the change before it). `dangling` keeps the parent ids named before
// any change had them, so that a change arriving after its child is not taken for a head.
RealmSummaryPtr RealmSummary::extended(std::span<const CachedChangeOps> changes,
                                       std::uint64_t segment_len,
                                       std::string_view tail_blake3) const {
  std::uint32_t flags = flags_;
  std::vector<std::string> heads = heads_;
  std::set<std::string, std::less<>> dangling(dangling_.begin(), dangling_.end());
  std::set<std::string_view> added;  // ids of `changes`
  std::string_view previous = size() > 0 ? change(size() - 1).id : std::string_view();
  // Per change, whether its only parent is the change before it (absent parents name that one; a
  // first change continues nothing).
  std::vector<bool> continues;
  continues.reserve(changes.size());
  for (const CachedChangeOps& c : changes) {
    continues.push_back(!previous.empty() &&
                        (!c.parents || (c.parents->size() == 1 && c.parents->front() == previous)));
    for (const ChangeOp& op : c.ops) {
      const auto* put = std::get_if<PutFile>(&op);
      if (put == nullptr) continue;
      if (!fits(put->plaintext_blake3) || !fits(put->content_id)) flags &= ~kContentsKnown;
    }
    if (!fits(c.id)) flags &= ~kHeadsKnown;
    if (flags & kHeadsKnown) {
      if (has_change(c.id) || added.contains(c.id)) {
        flags &= ~kHeadsKnown;  // a repeated id replaces its earlier entry: leave it to the graph
      } else {
        added.insert(c.id);
        if (dangling.erase(c.id) == 0) heads.push_back(c.id);
        std::vector<std::string_view> parents;
        if (c.parents) {
          parents.assign(c.parents->begin(), c.parents->end());
        } else if (!previous.empty()) {
          parents.push_back(previous);
        }
        for (std::string_view parent : parents) {
          if (!fits(parent)) {
            flags &= ~kHeadsKnown;
            break;
          }
          if (has_change(parent) || added.contains(parent)) {
            std::erase(heads, parent);
          } else {
            dangling.emplace(parent);
          }
        }
      }
    }
    previous = c.id;
  }
  if ((flags & kHeadsKnown) == 0) {
    heads.clear();
    dangling.clear();
  }

  std::string payload;
  put_u64(payload, segment_len_);
  put_str(payload, tail_blake3_);
  put_u64(payload, segment_len);
  put_str(payload, trimmed_tail(tail_blake3));
  put_u32(payload, flags);
  put_u32(payload, static_cast<std::uint32_t>(changes.size()));
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const CachedChangeOps& c = changes[i];
    put_str(payload, c.id);
    put_u64(payload, c.position);
    put_u64(payload, static_cast<std::uint64_t>(c.recorded_at));
    payload += continues[i] ? '\x01' : '\x00';
    std::uint32_t puts = 0;
    for (const ChangeOp& op : c.ops) puts += std::holds_alternative<PutFile>(op) ? 1 : 0;
    put_u32(payload, puts);
    for (const ChangeOp& op : c.ops) {
      if (const auto* put = std::get_if<PutFile>(&op)) {
        put_str(payload, put->plaintext_blake3);
        put_str(payload, put->content_id);
      }
    }
    put_u32(payload, static_cast<std::uint32_t>(c.ops.size()));
    for (const ChangeOp& op : c.ops) {
      if (const auto* put = std::get_if<PutFile>(&op)) {
        put_str(payload, put->path);
        payload += '\x01';
        put_str(payload, put->content_id);
      } else {
        put_str(payload, std::get<DeleteFile>(op).path);
        payload += '\x00';
      }
    }
  }
  put_u32(payload, static_cast<std::uint32_t>(heads.size()));
  for (const std::string& head : heads) put_str(payload, head);
  put_u32(payload, static_cast<std::uint32_t>(dangling.size()));
  for (const std::string& parent : dangling) put_str(payload, parent);

  std::string block(kBlockMagic);
  put_u64(block, payload.size());
  block += payload;
  const tessal_core::crypto::Blake3Digest hash = tessal_core::crypto::blake3(block);
  block.append(reinterpret_cast<const char*>(hash.data()), hash.size());

  std::shared_ptr<RealmSummary> out(new RealmSummary(*this));
  const bool applied = out->apply_block(std::string_view(block).substr(16, payload.size()));
  (void)applied;  // the block was just made from a summary it continues
  out->last_block_at_ = out->tail_.size();
  out->tail_ += block;
  ++out->block_count_;
  return out;
}

bool RealmSummary::wants_compaction() const {
  const auto root = static_cast<std::size_t>(std::sqrt(static_cast<double>(body_changes_)));
  const std::size_t limit = std::clamp(root, kMinTailChanges, kMaxTailChanges);
  return tail_changes_.size() > limit || tail_.size() > std::max(kMinTailBytes, body_.size() / 4);
}

RealmSummaryPtr RealmSummary::compacted() const {
  BodyParts parts;
  parts.flags = flags_;
  parts.segment_len = segment_len_;
  parts.tail_blake3 = tail_blake3_;
  const std::size_t n = size();
  parts.changes.reserve(n);
  parts.runs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    parts.changes.push_back(change(i));
    parts.runs.push_back(static_cast<std::uint32_t>(run_start(i)));
  }
  // Ranks: the body's order merged with the appended changes' order.
  // Both orders: the body's merged with the appended changes'.
  auto merged = [&](int table, auto before) {
    std::vector<std::uint32_t> order;
    order.reserve(n);
    for (std::size_t k = 0; k < body_changes_; ++k) order.push_back(body_rank(k, table));
    for (std::size_t i = body_changes_; i < n; ++i) order.push_back(static_cast<std::uint32_t>(i));
    const auto middle = order.begin() + static_cast<std::ptrdiff_t>(body_changes_);
    std::stable_sort(middle, order.end(), before);
    std::inplace_merge(order.begin(), middle, order.end(), before);
    return order;
  };
  if (damaged()) return nullptr;
  parts.ranks = merged(kIdOrder, [&](std::uint32_t a, std::uint32_t b) {
    return parts.changes[a].id < parts.changes[b].id;
  });
  parts.times = merged(kTimeOrder, [&](std::uint32_t a, std::uint32_t b) {
    return parts.changes[a].recorded_at < parts.changes[b].recorded_at;
  });
  if (damaged()) return nullptr;
  if (flags_ & kHeadsKnown) {
    parts.heads = heads_;
    parts.dangling = dangling_;
  }
  parts.contents = contents();
  // Each path's changes: the body's, then the appended ones (all later).
  std::vector<std::uint32_t> history;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for_each_path([&](std::string_view path, const BodyPath* body, const TailPath* tail) {
    const std::size_t from = history.size();
    if (body != nullptr) {
      for (std::uint32_t k = 0; k < body->history_count; ++k) {
        history.push_back(body_rank(body->history_at + k, kHistorySection));
      }
    }
    if (tail != nullptr) history.insert(history.end(), tail->changes.begin(), tail->changes.end());
    std::optional<std::string_view> content = body != nullptr ? body->content : std::nullopt;
    if (tail != nullptr) {
      content = tail->content ? std::optional<std::string_view>(*tail->content) : std::nullopt;
    }
    parts.paths.push_back(BodyParts::Path{path, content, {}});
    spans.emplace_back(from, history.size() - from);
  });
  for (std::size_t k = 0; k < parts.paths.size(); ++k) {
    parts.paths[k].history = std::span(history).subspan(spans[k].first, spans[k].second);
  }
  if (damaged()) return nullptr;
  std::shared_ptr<RealmSummary> out(new RealmSummary());
  auto body = std::make_shared<const std::string>(write_body(parts));
  out->read_body(*body, /*written_here=*/true);
  out->body_owner_ = std::move(body);
  return out;
}

fs::path realm_summary_path(const Repository& repo, std::string_view realm_id) {
  return repo.store() / kCacheDirName /
         (std::string(kRealmSummaryCachePrefix) + std::string(realm_id) + ".bin");
}

namespace {

// The file a summary was read from or last written to, and how long it was then; a summary
// extended from it may append its last block there while the file is still exactly that.
struct SummaryFile {
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Summaries this process read or wrote, by file path: a command asks for one realm's summary
// several times, and the file is never changed in place but by appending, which changes its size.
struct SummaryMemo {
  std::mutex mutex;
  std::map<std::string, std::pair<SummaryFile, RealmSummaryPtr>, std::less<>> entries;
};

SummaryMemo& summary_memo() {
  static SummaryMemo* memo = new SummaryMemo();
  return *memo;
}

void remember(const fs::path& path, const SummaryFile& file, RealmSummaryPtr summary) {
  SummaryMemo& memo = summary_memo();
  std::lock_guard guard(memo.mutex);
  memo.entries.insert_or_assign(path.string(), std::pair(file, std::move(summary)));
}

void forget(const fs::path& path) {
  SummaryMemo& memo = summary_memo();
  std::lock_guard guard(memo.mutex);
  memo.entries.erase(path.string());
}

// The summary in the file at path, through the memo; null when there is none or it is not one.
RealmSummaryPtr load_summary(const fs::path& path, SummaryFile& file) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  {
    SummaryMemo& memo = summary_memo();
    std::lock_guard guard(memo.mutex);
    auto it = memo.entries.find(path.string());
    if (it != memo.entries.end() && it->second.first.dev == st.st_dev &&
        it->second.first.ino == st.st_ino &&
        it->second.first.size == static_cast<std::uint64_t>(st.st_size) &&
        it->second.first.mtime_ns == mtime_ns(st) && !it->second.second->damaged()) {
      file = it->second.first;
      return it->second.second;
    }
  }
  // The file is appended to or replaced by a rename, never cut in place: a large one is mapped.
  constexpr std::size_t kMapAtLeast = std::size_t{1} << 20;
  Result<CacheFileBytes> read = map_cache_file(path, kMapAtLeast);
  if (!read.ok()) return nullptr;
  auto held = std::make_shared<const CacheFileBytes>(std::move(read).value());
  RealmSummaryPtr summary = RealmSummary::parse(held, held->bytes());
  if (summary == nullptr) return nullptr;
  summary->unlink_when_damaged(path.string());
  file = SummaryFile{held->st.st_dev, held->st.st_ino, static_cast<std::uint64_t>(held->st.st_size),
                     mtime_ns(held->st)};
  // Only a file that holds nothing past its good blocks is remembered (and later appended to).
  if (file.size == summary->file_size()) {
    remember(path, file, summary);
  } else {
    file = SummaryFile{};
  }
  return summary;
}

// Appends the summary's last block to the file at path when the file is still exactly the one
// the block continues. A block cut short by a crash is seen as such by every reader, which then
// takes the summary for the log as far as the block before.
bool append_block(const fs::path& path, const SummaryFile& from, const RealmSummaryPtr& base) {
  const RealmSummary& summary = *base;
  const std::string_view block = summary.last_block();
  if (from.size == 0 || block.empty() || from.size + block.size() != summary.file_size()) {
    return false;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && st.st_dev == from.dev && st.st_ino == from.ino &&
            static_cast<std::uint64_t>(st.st_size) == from.size && mtime_ns(st) == from.mtime_ns;
  std::size_t done = 0;
  while (ok && done < block.size()) {
    const ssize_t n = ::write(fd, block.data() + done, block.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (ok && ::fstat(fd, &st) == 0 &&
      static_cast<std::uint64_t>(st.st_size) == summary.file_size()) {
    remember(path, SummaryFile{st.st_dev, st.st_ino, summary.file_size(), mtime_ns(st)}, base);
  } else {
    ok = false;
    forget(path);
  }
  ::close(fd);
  return ok;
}

}  // namespace

namespace {

// The realm's change records at these index entries, opened (in the order given); those sealed
// under a generation the keychain lacks are left out and counted in `withheld`.
Result<std::vector<CachedChangeOps>> open_realm_changes(
    const Repository& repo, std::string_view realm_id,
    const std::vector<const SegmentIndexEntry*>& selected, WithheldChanges& withheld) {
  const tessal_core::model::RealmKeys keys = TRY(realm_keys(repo, realm_id));
  return open_indexed_changes(repo, selected, keys, &withheld);
}

// The summary as realm_summary makes it; with `stored_only`, null instead of one built afresh.
Result<RealmSummaryPtr> settled_summary(const Repository& repo, std::string_view realm_id,
                                        RealmSummaryPtr known, RealmSummaryStats* stats,
                                        bool stored_only) {
  RealmSummaryStats unused;
  RealmSummaryStats& stat = stats != nullptr ? *stats : unused;
  stat = {};
  const bool on_disk = file_name_safe(realm_id);
  const fs::path path = on_disk ? realm_summary_path(repo, realm_id) : fs::path();
  std::shared_ptr<const SegmentIndex> index = TRY(repo.log().segment_index());
  const std::uint64_t cut = index->covered_len();

  // A summary is used only while it describes a prefix of the log as it is now.
  auto describes_log = [&](const RealmSummaryPtr& s) -> Result<bool> {
    if (s == nullptr || s->segment_len() > cut) return false;
    if (s->segment_len() == cut) return s->tail_blake3() == index->tail_blake3();
    return TRY(repo.log().segment_tail_blake3(s->segment_len())) == s->tail_blake3();
  };
  // The file as the summary being extended found it (none: the file is replaced when written).
  SummaryFile file;
  RealmSummaryPtr base;
  if (on_disk) {
    base = load_summary(path, file);
    // A summary of this process that reaches further than the file is extended instead.
    if (known != nullptr && !known->damaged() &&
        (base == nullptr || known->segment_len() > base->segment_len()) &&
        TRY(describes_log(known))) {
      base = std::move(known);
      file = SummaryFile{};
    }
    if (!TRY(describes_log(base))) {
      base = nullptr;
      file = SummaryFile{};
    }
    stat.loaded = base != nullptr;
  } else if (known != nullptr && !known->damaged() && TRY(describes_log(known))) {
    base = std::move(known);
  }
  if (stored_only && base == nullptr) return RealmSummaryPtr();

  // A summary that lacks changes for want of their key generation serves this process only: the
  // file would claim them read, and a clone that later gets the key would never look again.
  bool withheld = false;
  // Built from the operations table, which has its own cache and opens what it lacks.
  auto rebuild = [&]() -> Result<RealmSummaryPtr> {
    RealmOpsStats ops_stats;
    const RealmOpsList ops = TRY(realm_ops(repo, realm_id, &ops_stats));
    withheld = withheld || !ops_stats.withheld.empty();
    stat.opened += ops_stats.opened;
    stat.rebuilt = true;
    const RealmSummaryPtr start =
        RealmSummary::empty(0, tessal_core::crypto::blake3_hex(std::string_view()));
    if (ops_stats.covered_len <= cut) {
      return start->extended(*ops, ops_stats.covered_len, ops_stats.tail_blake3)->compacted();
    }
    auto end = std::partition_point(ops->begin(), ops->end(),
                                    [&](const CachedChangeOps& c) { return c.position < cut; });
    return start->extended(std::span(ops->begin(), end), cut, index->tail_blake3())->compacted();
  };

  // The summary brought up to the index's cut, and whether it differs from the file; none when a
  // block of the body read on the way turned out damaged.
  auto settle = [&](RealmSummaryPtr s) -> Result<std::pair<RealmSummaryPtr, bool>> {
    bool changed = false;
    if (s == nullptr) {
      s = TRY(rebuild());
      changed = true;
    }
    if (s->segment_len() < cut) {
      std::vector<CachedChangeOps> appended;
      const std::vector<SegmentIndexEntry> tail = index->entries_from(s->segment_len());
      std::vector<const SegmentIndexEntry*> selected;
      for (const SegmentIndexEntry& entry : tail) {
        if (entry.kind == "change" && entry.realm_id == realm_id) selected.push_back(&entry);
      }
      if (!selected.empty()) {
        WithheldChanges left_out;
        appended = TRY(open_realm_changes(repo, realm_id, selected, left_out));
        if (!left_out.empty()) {
          withheld = true;
          const std::map<std::string, RealmManifest> manifests = TRY(realms_by_id(repo));
          auto manifest = manifests.find(std::string(realm_id));
          repo.add_warning(withheld_warning(
              manifest == manifests.end() ? realm_id : std::string_view(manifest->second.name),
              left_out));
        }
      }
      stat.opened += appended.size();
      // Records of other realms alone leave the summary true for the longer log; it is carried
      // forward only when it is written anyway or the walk past its end grows long.
      if (changed || !selected.empty() || tail.size() >= kRewriteAfterScanned) {
        RealmSummaryPtr next = s->extended(appended, cut, index->tail_blake3());
        if (changed && next != nullptr) next = next->compacted();
        if (next == nullptr || s->damaged()) return std::pair(RealmSummaryPtr(), false);
        s = std::move(next);
        changed = true;
      }
    }
    if (changed && on_disk && (s->wants_compaction() || file.size == 0) && s->block_count() > 0) {
      // Written whole: compacted first (which reads every block of the body).
      RealmSummaryPtr whole = s->compacted();
      if (whole == nullptr) return std::pair(RealmSummaryPtr(), false);
      s = std::move(whole);
    }
    return std::pair(std::move(s), changed);
  };

  auto [settled, changed] = TRY(settle(std::move(base)));
  if (settled == nullptr && stored_only) {
    if (on_disk) forget(path);
    return RealmSummaryPtr();
  }
  if (settled == nullptr) {
    // Damage met on the way: the file is gone already; the summary is built afresh.
    if (on_disk) forget(path);
    file = SummaryFile{};
    stat.loaded = false;
    std::tie(settled, changed) = TRY(settle(nullptr));
    if (settled == nullptr) {
      return Error(ErrorCode::Corrupt, "the summary of realm " + std::string(realm_id) +
                                           " could not be built; delete .txq/cache and run the "
                                           "command again");
    }
  }
  base = std::move(settled);
  stat.withheld = withheld;
  if (changed && on_disk && !withheld) {
    // A summary that cannot be written only costs a later call the same work again.
    if (!base->wants_compaction() && append_block(path, file, base)) {
      stat.file_written = true;
      stat.appended = true;
    } else if (create_cache_dir(repo.store()).ok()) {
      forget(path);
      stat.file_written = platform::write_atomic_cache(path, base->bytes()).ok();
      struct stat st {};
      if (stat.file_written && ::stat(path.c_str(), &st) == 0 &&
          static_cast<std::uint64_t>(st.st_size) == base->file_size()) {
        remember(path, SummaryFile{st.st_dev, st.st_ino, base->file_size(), mtime_ns(st)}, base);
      }
    }
  }
  return base;
}

}  // namespace

Result<RealmSummaryPtr> realm_summary(const Repository& repo, std::string_view realm_id,
                                      RealmSummaryPtr known, RealmSummaryStats* stats) {
  return settled_summary(repo, realm_id, std::move(known), stats, /*stored_only=*/false);
}

Result<RealmSummaryPtr> stored_realm_summary(const Repository& repo, std::string_view realm_id) {
  return settled_summary(repo, realm_id, nullptr, nullptr, /*stored_only=*/true);
}

}  // namespace txq::repo
