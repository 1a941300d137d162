#include "server/root/realm_index.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_set>

#include "core/binary_fields.h"
#include "core/crypto/blake3.h"
#include "core/table/builder.h"
#include "core/table/format.h"
#include "core/table/reader.h"
#include "server/root/id_order.h"

namespace tessal_server {

namespace bin = tessal_core::binary;

// The file, all integers little-endian:
//   header (kHeaderSize bytes): magic, version u32, block size u32, covered length u64, tail hash
//     (64 hex digits), lines u64, distinct ids u64, manifest digest (64 hex digits), attestation
//     lines u64, id blob length u64, the header checksum u32, four zero bytes
//   records: per distinct id, ascending: its first line's offset u64 and length u64, where its id
//     starts in the blob u64, the id's length u32, four zero bytes
//   attestations: per attestation line, in file order: offset u64, length u64
//   blob: every id in ascending order, each followed by one NUL byte, which is the text the
//     manifest digest hashes
//   checks: the block checksums of the records, attestations and blob and their chunk sums
//     (core/table/format.h)
//   blocks, each a frame of kBlockMagic (core/table/format.h)
//     The payload: the covered length and tail hash it extends, those it reaches, the lines,
//     distinct ids and manifest digest after it (64 '-' when it is left unknown), and its lines: a
//     count u32, then per line the id (length u32 and bytes), offset u64, length u64 and one byte
//     of flags: 1 when it is an attestation, 2 when it is the first line of an id the index lacked
//     before it (so that a reader takes the block without searching the body for each of its ids).
namespace {

constexpr std::string_view kMagic("txqsrix\0", 8);
constexpr std::string_view kBlockMagic("txqsrib\0", 8);
constexpr std::uint32_t kVersion = 4;
using tessal_core::table::kBlockSize;
constexpr std::size_t kHeaderSize = 192;
constexpr std::size_t kRecordSize = 32;
constexpr std::size_t kApartSize = 16;
constexpr std::size_t kHexLen = 64;
constexpr std::uint8_t kLineAttestation = 1;
constexpr std::uint8_t kLineNewId = 2;

constexpr std::size_t kVersionAt = 8;
constexpr std::size_t kBlockSizeAt = 12;
constexpr std::size_t kCoveredAt = 16;
constexpr std::size_t kTailAt = 24;
constexpr std::size_t kLinesAt = 88;
constexpr std::size_t kCountAt = 96;
constexpr std::size_t kManifestAt = 104;
constexpr std::size_t kApartAt = 168;
constexpr std::size_t kBlobLenAt = 176;
constexpr std::size_t kChecksumAt = 184;

// The lines beyond the body are held in memory by every reader and walked by every full read.
constexpr tessal_core::table::RewritePolicy kRewrite{.min_tail = 1024, .max_tail = 65536};

bool is_hex(std::string_view s) {
  return s.size() == kHexLen && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The header checksum, over the header and the chunk sums of the checks of a body of body_len
// bytes.
std::uint32_t header_checksum(const char* header, const char* checks, std::uint64_t body_len) {
  return tessal_core::table::header_sum(std::string_view(header, kHeaderSize), kChecksumAt,
                                        tessal_core::table::chunk_sums(checks, body_len));
}

using bin::put_u32;
using bin::put_u64;

void put_hex(std::string& out, std::string_view hex) {
  std::string field(hex.substr(0, kHexLen));
  field.resize(kHexLen, '0');
  out += field;
}

// A hash field of kHexLen hex digits.
bool read_hex(bin::ByteReader& in, std::string& v) {
  std::string_view field;
  if (!in.bytes(kHexLen, field)) return false;
  v.assign(field);
  return is_hex(v);
}

// The manifest digest of a block: 64 hex digits, or 64 '-' for one left unknown (read as empty).
void put_manifest(std::string& out, std::string_view hex) {
  if (hex.empty()) {
    out.append(kHexLen, '-');
  } else {
    put_hex(out, hex);
  }
}

bool read_manifest(bin::ByteReader& in, std::string& v) {
  std::string_view field;
  if (!in.bytes(kHexLen, field)) return false;
  if (field.find_first_not_of('-') == std::string_view::npos) {
    v.clear();
    return true;
  }
  v.assign(field);
  return is_hex(v);
}

}  // namespace

void IndexedLines::add(std::string_view id, LineSpan line, bool attestation) {
  // Arenas never move once made (entries point into them); each is twice the last, up to a
  // megabyte, so a small realm takes little and a large one few pieces.
  constexpr std::size_t kFirstArena = std::size_t{4} << 10, kArena = std::size_t{1} << 20;
  if (arenas_.empty() || arenas_.back().size() + id.size() > arenas_.back().capacity()) {
    const std::size_t size =
        arenas_.empty() ? kFirstArena : std::min(kArena, 2 * arenas_.back().capacity());
    arenas_.emplace_back().reserve(std::max(size, id.size()));
  }
  std::string& arena = arenas_.back();
  entries_.push_back(Entry{static_cast<std::uint32_t>(arenas_.size() - 1),
                           static_cast<std::uint32_t>(arena.size()),
                           static_cast<std::uint32_t>(id.size()), attestation, line});
  arena.append(id);
}

// The body's bytes and which of its blocks checked out, shared by an index and those extended
// from it.
struct RealmIndex::Body {
  std::shared_ptr<const FileView> file;
  std::string owned;
  std::string_view bytes;
  tessal_core::table::BlockChecks checks;
  std::atomic<bool> damaged = false;
};

RealmIndex::~RealmIndex() = default;

namespace {

// Hands the bytes of a fresh file to `sink` in order, a megabyte at a time, so that rewriting a
// large index never holds a second copy of it: the header, then `count` records in ascending id
// order with the attestation lines and the id text (the body), then the checks. The header
// names the chunk sums' checksum and the id text's digest, so the body is made twice: once to learn
// them, once to send it. `walk(f)` calls f(id, line) for each record in ascending id order, and
// may be called more than once.
template <typename Walk>
void stream_image(std::size_t count, std::uint64_t blob_len, std::span<const LineSpan> apart,
                  std::uint64_t covered_len, std::string_view tail_blake3, std::uint64_t lines,
                  const Walk& walk, const std::function<void(std::string_view)>& sink) {
  const std::uint64_t body_len = count * kRecordSize + apart.size() * kApartSize + blob_len;
  const auto make_body = [&](auto&& out, tessal_core::crypto::Blake3AlignedHasher* digest) {
    char record[kRecordSize] = {};
    std::uint64_t at = 0;
    walk([&](std::string_view id, LineSpan line) {
      bin::store_le64(record, line.offset);
      bin::store_le64(record + 8, line.len);
      bin::store_le64(record + 16, at);
      bin::store_le32(record + 24, static_cast<std::uint32_t>(id.size()));
      out(std::string_view(record, kRecordSize));
      at += id.size() + 1;
    });
    for (const LineSpan& a : apart) {
      char pair[kApartSize];
      bin::store_le64(pair, a.offset);
      bin::store_le64(pair + 8, a.len);
      out(std::string_view(pair, kApartSize));
    }
    walk([&](std::string_view id, LineSpan) {
      out(id);
      out(std::string_view("\0", 1));
      if (digest != nullptr) {
        digest->update(id);
        digest->update(std::string_view("\0", 1));
      }
    });
  };

  std::string table(tessal_core::table::checks_len(body_len), '\0');
  tessal_core::crypto::Blake3AlignedHasher digest;
  tessal_core::table::ChecksWriter sums(table.data());
  make_body(sums, &digest);
  sums.finish();

  char p[kHeaderSize] = {};
  std::memcpy(p, kMagic.data(), kMagic.size());
  bin::store_le32(p + kVersionAt, kVersion);
  bin::store_le32(p + kBlockSizeAt, kBlockSize);
  bin::store_le64(p + kCoveredAt, covered_len);
  std::string tail(tail_blake3.substr(0, kHexLen));
  tail.resize(kHexLen, '0');
  std::memcpy(p + kTailAt, tail.data(), kHexLen);
  bin::store_le64(p + kLinesAt, lines);
  bin::store_le64(p + kCountAt, count);
  const std::string manifest = digest.finalize_hex();
  std::memcpy(p + kManifestAt, manifest.data(), kHexLen);
  bin::store_le64(p + kApartAt, apart.size());
  bin::store_le64(p + kBlobLenAt, blob_len);
  bin::store_le64(p + kChecksumAt, header_checksum(p, table.data(), body_len));

  constexpr std::size_t kPiece = 1 << 20;
  // The piece grows to a megabyte and is then reused: a small index takes only its size.
  std::string piece(p, kHeaderSize);
  const auto out = [&](std::string_view bytes) {
    if (piece.size() + bytes.size() > kPiece) {
      sink(piece);
      piece.clear();
    }
    piece.append(bytes);
  };
  make_body(out, nullptr);
  out(table);
  sink(piece);
}

// The whole of a fresh file in memory, made as stream_image makes it.
template <typename Walk>
std::string write_image(std::size_t count, std::uint64_t blob_len, std::span<const LineSpan> apart,
                        std::uint64_t covered_len, std::string_view tail_blake3,
                        std::uint64_t lines, const Walk& walk) {
  const std::uint64_t body_len = count * kRecordSize + apart.size() * kApartSize + blob_len;
  std::string image;
  image.reserve(kHeaderSize + body_len + tessal_core::table::checks_len(body_len));
  stream_image(count, blob_len, apart, covered_len, tail_blake3, lines, walk,
               [&](std::string_view piece) { image.append(piece); });
  return image;
}

}  // namespace

bool RealmIndex::read_header(std::string_view bytes, bool all_checked) {
  if (bytes.size() < kHeaderSize || bytes.substr(0, kMagic.size()) != kMagic) return false;
  const char* p = bytes.data();
  if (bin::load_le32(p + kVersionAt) != kVersion ||
      bin::load_le32(p + kBlockSizeAt) != kBlockSize) {
    return false;
  }
  const std::uint64_t count = bin::load_le64(p + kCountAt);
  const std::uint64_t apart = bin::load_le64(p + kApartAt);
  const std::uint64_t blob_len = bin::load_le64(p + kBlobLenAt);
  const std::uint64_t room = bytes.size() - kHeaderSize;
  if (count > room / kRecordSize || apart > room / kApartSize || blob_len > room) return false;
  const std::uint64_t body_len = count * kRecordSize + apart * kApartSize + blob_len;
  if (body_len > room) return false;
  const std::uint64_t checks_len = tessal_core::table::checks_len(body_len);
  if (checks_len > room - body_len) return false;
  const char* table = p + kHeaderSize + body_len;
  if (bin::load_le64(p + kChecksumAt) != header_checksum(p, table, body_len)) return false;
  const std::string_view tail(p + kTailAt, kHexLen);
  const std::string_view manifest(p + kManifestAt, kHexLen);
  if (!is_hex(tail) || !is_hex(manifest)) return false;
  // Every id is at least one byte and its NUL.
  if (blob_len < 2 * count) return false;

  body_count_ = static_cast<std::size_t>(count);
  body_apart_ = static_cast<std::size_t>(apart);
  body_len_ = body_len;
  records_ = p + kHeaderSize;
  apart_ = records_ + count * kRecordSize;
  blob_ = apart_ + apart * kApartSize;
  blob_len_ = blob_len;
  body_->checks.reset(std::string_view(records_, body_len), table, all_checked);
  state_.covered_len = bin::load_le64(p + kCoveredAt);
  state_.tail_blake3 = std::string(tail);
  state_.lines = bin::load_le64(p + kLinesAt);
  state_.count = count;
  state_.manifest_blake3 = std::string(manifest);
  file_len_ = kHeaderSize + body_len + checks_len;
  return true;
}

std::shared_ptr<const RealmIndex> RealmIndex::parse(std::shared_ptr<const FileView> file) {
  if (!file) return nullptr;
  std::shared_ptr<RealmIndex> index(new RealmIndex());
  index->body_ = std::make_shared<Body>();
  index->body_->file = file;
  index->body_->bytes = file->bytes();
  if (!index->read_header(file->bytes())) return nullptr;
  std::string_view rest = file->bytes().substr(index->file_len_);
  // The new ids of the blocks are gathered and sorted into the tail once, after the last block:
  // merging them block by block would cost the tail's length for every block.
  BlockIds gathered;
  while (const std::optional<std::string_view> block =
             tessal_core::table::next_frame(kBlockMagic, rest)) {
    if (!index->apply_block(tessal_core::table::frame_payload(*block), gathered)) break;
    index->file_len_ += block->size();
    rest.remove_prefix(block->size());
  }
  std::sort(gathered.fresh.begin(), gathered.fresh.end(),
            [](const TailEntry& a, const TailEntry& b) { return a.id < b.id; });
  index->tail_ = std::move(gathered.fresh);
  if (index->damaged()) return nullptr;
  index->appended_in_file_ = index->appended_.size();
  index->file_state_ = index->state_;
  return index;
}

bool RealmIndex::apply_block(std::string_view payload, BlockIds& gathered) {
  bin::ByteReader in(payload);
  std::uint64_t from_len = 0, to_len = 0, lines_after = 0, count_after = 0;
  std::string from_tail, to_tail, manifest_after;
  std::uint32_t n = 0;
  if (!in.u64(from_len) || !read_hex(in, from_tail) || !in.u64(to_len) || !read_hex(in, to_tail) ||
      !in.u64(lines_after) || !in.u64(count_after) || !read_manifest(in, manifest_after) ||
      !in.u32(n)) {
    return false;
  }
  if (from_len != state_.covered_len || from_tail != state_.tail_blake3 || to_len < from_len) {
    return false;
  }
  IndexedLines lines;
  std::vector<TailEntry> fresh;
  std::uint64_t end = from_len;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::string_view id;
    std::uint64_t offset = 0, len = 0;
    std::uint8_t flags = 0;
    if (!in.str(id) || id.empty() || !in.u64(offset) || !in.u64(len) || !in.byte(flags) ||
        flags > (kLineAttestation | kLineNewId) || offset < end || len > to_len ||
        offset > to_len - len) {
      return false;
    }
    end = offset + len;
    lines.add(id, LineSpan{offset, len}, (flags & kLineAttestation) != 0);
    if ((flags & kLineNewId) != 0)
      fresh.push_back(TailEntry{std::string(id), LineSpan{offset, len}});
  }
  if (!in.done() || lines_after != state_.lines + n) return false;
  // The ids the block names new are taken as such, but only when each is named once and none is
  // beyond the body already; the count after the block holds them to the body's side.
  std::sort(fresh.begin(), fresh.end(),
            [](const TailEntry& a, const TailEntry& b) { return a.id < b.id; });
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    if ((i > 0 && fresh[i - 1].id == fresh[i].id) || gathered.ids.contains(fresh[i].id)) {
      return false;
    }
  }
  if (body_count_ + gathered.fresh.size() + fresh.size() != count_after) return false;
  for (const TailEntry& e : fresh) gathered.ids.insert(e.id);
  take_lines(lines, std::move(fresh), &gathered.fresh);
  state_.covered_len = to_len;
  state_.tail_blake3 = std::move(to_tail);
  state_.lines = lines_after;
  state_.count = count_after;
  state_.manifest_blake3 = std::move(manifest_after);
  return true;
}

std::vector<RealmIndex::TailEntry> RealmIndex::new_entries(
    const IndexedLines& lines, const std::vector<std::uint32_t>* by_id) const {
  std::vector<std::uint32_t> sorted;
  if (by_id == nullptr || by_id->size() != lines.size()) {
    sorted = order_by_id(lines.size(), [&](std::size_t i) { return lines.id(i); });
    by_id = &sorted;
  }
  // Ascending, each id once with its first line, and only those held nowhere.
  std::vector<TailEntry> fresh;
  fresh.reserve(lines.size());
  for (std::uint32_t i : *by_id) {
    const std::string_view id = lines.id(i);
    if (!fresh.empty() && fresh.back().id == id) continue;
    fresh.push_back(TailEntry{std::string(id), lines.line(i)});
  }
  // One walk beside the index, not a search of it for every id: a first push of a long history
  // brings a million of them.
  std::vector<std::string_view> ids;
  ids.reserve(fresh.size());
  for (const TailEntry& e : fresh) ids.push_back(e.id);
  const std::vector<bool> held = holds(ids);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    if (held[i]) continue;
    if (kept != i) fresh[kept] = std::move(fresh[i]);
    ++kept;
  }
  fresh.resize(kept);
  return fresh;
}

void RealmIndex::take_lines(const IndexedLines& lines, std::vector<TailEntry> fresh,
                            std::vector<TailEntry>* gather) {
  // Which of the lines is the first of a new id: its own line is among the fresh entries'.
  std::vector<std::uint64_t> firsts;
  firsts.reserve(fresh.size());
  for (const TailEntry& e : fresh) firsts.push_back(e.line.offset);
  std::sort(firsts.begin(), firsts.end());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    appended_.add(lines.id(i), lines.line(i), lines.attestation(i));
    appended_new_.push_back(std::binary_search(firsts.begin(), firsts.end(), lines.line(i).offset));
    if (lines.attestation(i)) tail_apart_.push_back(lines.line(i));
  }
  if (gather != nullptr) {
    gather->insert(gather->end(), std::make_move_iterator(fresh.begin()),
                   std::make_move_iterator(fresh.end()));
    return;
  }
  if (fresh.empty()) return;
  std::vector<TailEntry> merged;
  merged.reserve(tail_.size() + fresh.size());
  std::merge(std::make_move_iterator(tail_.begin()), std::make_move_iterator(tail_.end()),
             std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()),
             std::back_inserter(merged),
             [](const TailEntry& a, const TailEntry& b) { return a.id < b.id; });
  tail_ = std::move(merged);
}

namespace {

// What a fresh index of these lines is made of: the positions of each id's first line in
// ascending id order, the id text's length and the attestation lines in file order.
struct FreshParts {
  std::vector<std::uint32_t> order;
  std::uint64_t blob_len = 0;
  std::vector<LineSpan> apart;
};

FreshParts fresh_parts(const IndexedLines& lines) {
  FreshParts parts;
  // Positions sorted by id, the first line of an id first; then each id once.
  std::vector<std::uint32_t>& order = parts.order;
  order = order_by_id(lines.size(), [&](std::size_t i) { return lines.id(i); });
  order.erase(
      std::unique(order.begin(), order.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return lines.id(a) == lines.id(b); }),
      order.end());
  for (std::uint32_t i : order) parts.blob_len += lines.id(i).size() + 1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines.attestation(i)) parts.apart.push_back(lines.line(i));
  }
  return parts;
}

}  // namespace

void RealmIndex::write_fresh(const IndexedLines& lines, std::uint64_t covered_len,
                             std::string_view tail_blake3,
                             const std::function<void(std::string_view)>& sink) {
  const FreshParts parts = fresh_parts(lines);
  stream_image(
      parts.order.size(), parts.blob_len, parts.apart, covered_len, tail_blake3, lines.size(),
      [&](const auto& f) {
        for (std::uint32_t i : parts.order) f(lines.id(i), lines.line(i));
      },
      sink);
}

std::shared_ptr<const RealmIndex> RealmIndex::build(const IndexedLines& lines,
                                                    std::uint64_t covered_len,
                                                    std::string_view tail_blake3) {
  const FreshParts parts = fresh_parts(lines);
  std::string image = write_image(parts.order.size(), parts.blob_len, parts.apart, covered_len,
                                  tail_blake3, lines.size(), [&](const auto& f) {
                                    for (std::uint32_t i : parts.order) {
                                      f(lines.id(i), lines.line(i));
                                    }
                                  });
  std::shared_ptr<RealmIndex> index(new RealmIndex());
  index->body_ = std::make_shared<Body>();
  index->body_->owned = std::move(image);
  index->body_->bytes = index->body_->owned;
  // Made here from these lines: its blocks need no checking.
  index->read_header(index->body_->bytes, /*all_checked=*/true);
  index->file_len_ = 0;
  return index;
}

std::shared_ptr<RealmIndex> RealmIndex::copy() const {
  std::shared_ptr<RealmIndex> out(new RealmIndex());
  out->body_ = body_;
  out->body_count_ = body_count_;
  out->body_apart_ = body_apart_;
  out->body_len_ = body_len_;
  out->records_ = records_;
  out->apart_ = apart_;
  out->blob_ = blob_;
  out->blob_len_ = blob_len_;
  out->tail_ = tail_;
  out->tail_apart_ = tail_apart_;
  for (std::size_t i = 0; i < appended_.size(); ++i) {
    out->appended_.add(appended_.id(i), appended_.line(i), appended_.attestation(i));
  }
  out->appended_new_ = appended_new_;
  out->appended_in_file_ = appended_in_file_;
  out->state_ = state_;
  out->file_state_ = file_state_;
  out->file_len_ = file_len_;
  return out;
}

std::shared_ptr<const RealmIndex> RealmIndex::extended(
    const IndexedLines& lines, std::uint64_t covered_len, std::string_view tail_blake3,
    std::optional<std::string_view> manifest_blake3,
    const std::vector<std::uint32_t>* by_id) const {
  std::shared_ptr<RealmIndex> out = copy();
  std::vector<TailEntry> fresh = new_entries(lines, by_id);
  std::string digest;
  if (manifest_blake3) {
    digest = std::string(*manifest_blake3);
  } else {
    std::vector<std::string_view> ids;
    ids.reserve(fresh.size());
    for (const TailEntry& e : fresh) ids.push_back(e.id);
    digest = manifest_with(ids);
  }
  out->take_lines(lines, std::move(fresh));
  out->state_.covered_len = covered_len;
  out->state_.tail_blake3 = std::string(tail_blake3);
  out->state_.lines += lines.size();
  out->state_.count = out->body_count_ + out->tail_.size();
  out->state_.manifest_blake3 = std::move(digest);
  return out;
}

std::optional<std::string> RealmIndex::block_since_file() const {
  if (file_len_ == 0 || appended_.size() == appended_in_file_) return std::nullopt;
  std::string payload;
  put_u64(payload, file_state_.covered_len);
  put_hex(payload, file_state_.tail_blake3);
  put_u64(payload, state_.covered_len);
  put_hex(payload, state_.tail_blake3);
  put_u64(payload, state_.lines);
  put_u64(payload, state_.count);
  put_manifest(payload, state_.manifest_blake3);
  put_u32(payload, static_cast<std::uint32_t>(appended_.size() - appended_in_file_));
  for (std::size_t i = appended_in_file_; i < appended_.size(); ++i) {
    const std::string_view id = appended_.id(i);
    put_u32(payload, static_cast<std::uint32_t>(id.size()));
    payload.append(id);
    put_u64(payload, appended_.line(i).offset);
    put_u64(payload, appended_.line(i).len);
    payload.push_back(static_cast<char>((appended_.attestation(i) ? kLineAttestation : 0) |
                                        (appended_new_[i] ? kLineNewId : 0)));
  }
  return tessal_core::table::frame(kBlockMagic, payload);
}

bool RealmIndex::wants_rewrite() const { return kRewrite.due(body_count_, appended_.size()); }

std::string RealmIndex::bytes() const {
  std::string out;
  if (!write_to([&](std::string_view piece) { out.append(piece); })) return {};
  return out;
}

bool RealmIndex::write_to(const std::function<void(std::string_view)>& sink) const {
  if (!check_all()) return false;
  std::uint64_t blob_len = blob_len_;
  for (const TailEntry& e : tail_) blob_len += e.id.size() + 1;
  std::vector<LineSpan> apart = attestations();
  // The body's records and the tail's, merged in id order.
  const auto walk = [&](const auto& f) {
    for_each([&](std::string_view id, LineSpan line) {
      f(id, line);
      return true;
    });
  };
  stream_image(body_count_ + tail_.size(), blob_len, apart, state_.covered_len, state_.tail_blake3,
               state_.lines, walk, sink);
  // A record whose fields point outside the body stops the walk: what was handed out is no index.
  return !damaged();
}

// ---- Reading the body ----

bool RealmIndex::damaged() const { return body_->damaged.load(std::memory_order_acquire); }

bool RealmIndex::body_ok(std::uint64_t at, std::uint64_t n) const {
  if (!body_->checks.range_ok(at, n)) {
    body_->damaged.store(true, std::memory_order_release);
    return false;
  }
  return true;
}

std::optional<std::string_view> RealmIndex::read_body(std::uint64_t at, std::uint64_t n,
                                                      std::string& buf) const {
  const char* body = body_->bytes.data() + kHeaderSize;
  if (at > body_len_ || n > body_len_ - at) {
    body_->damaged.store(true, std::memory_order_release);
    return std::nullopt;
  }
  const std::uint64_t from = at / kBlockSize * kBlockSize;
  const std::uint64_t to = std::min(body_len_, (at + n + kBlockSize - 1) / kBlockSize * kBlockSize);
  if (body_->file == nullptr || n == 0) {
    if (!body_ok(at, n)) return std::nullopt;
    return std::string_view(body + at, static_cast<std::size_t>(n));
  }
  buf.resize(static_cast<std::size_t>(to - from));
  if (!body_->file->read_at(kHeaderSize + from, buf.data(), buf.size())) {
    if (!body_ok(at, n)) return std::nullopt;
    return std::string_view(body + at, static_cast<std::size_t>(n));
  }
  if (!body_->checks.copy_ok(static_cast<std::size_t>(from / kBlockSize), buf)) {
    body_->damaged.store(true, std::memory_order_release);
    return std::nullopt;
  }
  return std::string_view(buf).substr(static_cast<std::size_t>(at - from),
                                      static_cast<std::size_t>(n));
}

bool RealmIndex::check_all() const { return body_ok(0, body_len_) && !damaged(); }

std::uint64_t RealmIndex::body_id_at(std::size_t k) const {
  if (k >= body_count_) return blob_len_;
  if (!body_ok(k * kRecordSize, kRecordSize)) return blob_len_;
  return bin::load_le64(records_ + k * kRecordSize + 16);
}

std::string_view RealmIndex::body_id(std::size_t k) const {
  if (k >= body_count_ || !body_ok(k * kRecordSize, kRecordSize)) return {};
  const char* r = records_ + k * kRecordSize;
  const std::uint64_t at = bin::load_le64(r + 16);
  const std::uint32_t len = bin::load_le32(r + 24);
  const auto blob_from = static_cast<std::uint64_t>(blob_ - records_);
  if (len == 0 || at > blob_len_ || len >= blob_len_ - at || !body_ok(blob_from + at, len + 1) ||
      blob_[at + len] != '\0') {
    body_->damaged.store(true, std::memory_order_release);
    return {};
  }
  return std::string_view(blob_ + at, len);
}

LineSpan RealmIndex::body_line(std::size_t k) const {
  if (k >= body_count_ || !body_ok(k * kRecordSize, kRecordSize)) return {};
  const char* r = records_ + k * kRecordSize;
  return LineSpan{bin::load_le64(r), bin::load_le64(r + 8)};
}

std::size_t RealmIndex::body_lower_bound(std::string_view id) const {
  std::size_t lo = 0, hi = body_count_;
  while (lo < hi && !damaged()) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (body_id(mid) < id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

std::optional<std::uint64_t> RealmIndex::count_between(std::string_view after,
                                                       std::optional<std::string_view> upto) const {
  // The ids at or below a bound: in the body, and beyond it.
  const auto at_or_below = [&](std::string_view bound) -> std::uint64_t {
    std::size_t k = body_lower_bound(bound);
    if (k < body_count_ && body_id(k) == bound) ++k;
    const auto t =
        std::upper_bound(tail_.begin(), tail_.end(), bound,
                         [](std::string_view v, const TailEntry& e) { return v < e.id; });
    return k + static_cast<std::uint64_t>(t - tail_.begin());
  };
  const std::uint64_t low = after.empty() ? 0 : at_or_below(after);
  const std::uint64_t high = upto ? at_or_below(*upto) : size();
  if (damaged()) return std::nullopt;
  return high > low ? high - low : 0;
}

const RealmIndex::TailEntry* RealmIndex::tail_find(std::string_view id) const {
  auto it = std::lower_bound(tail_.begin(), tail_.end(), id,
                             [](const TailEntry& e, std::string_view v) { return e.id < v; });
  return it != tail_.end() && it->id == id ? &*it : nullptr;
}

std::optional<LineSpan> RealmIndex::find(std::string_view id) const {
  if (const TailEntry* e = tail_find(id)) return e->line;
  const std::size_t k = body_lower_bound(id);
  if (k < body_count_ && body_id(k) == id && !damaged()) return body_line(k);
  return std::nullopt;
}

std::vector<bool> RealmIndex::holds(std::span<const std::string_view> ascending) const {
  std::vector<bool> out(ascending.size(), false);
  std::size_t k = 0;       // the body's first id not below the last id looked at
  auto t = tail_.begin();  // the same in the tail
  for (std::size_t i = 0; i < ascending.size() && !damaged(); ++i) {
    const std::string_view id = ascending[i];
    // Gallop: steps doubling until an id not below this one, then a search inside the last step.
    std::size_t step = 1, lo = k;
    while (lo + step <= body_count_ && body_id(lo + step - 1) < id && !damaged()) {
      lo += step;
      step *= 2;
    }
    std::size_t hi = std::min(body_count_, lo + step - 1);
    while (lo < hi && !damaged()) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (body_id(mid) < id) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    k = lo;
    t = std::lower_bound(t, tail_.end(), id,
                         [](const TailEntry& e, std::string_view v) { return e.id < v; });
    out[i] =
        (t != tail_.end() && t->id == id) || (k < body_count_ && body_id(k) == id && !damaged());
  }
  if (damaged()) std::fill(out.begin(), out.end(), false);
  return out;
}

bool RealmIndex::for_each(const std::function<bool(std::string_view, LineSpan)>& f) const {
  if (!check_all()) return false;
  // Every block checked out above: each record is read without asking again, its fields still
  // held to the bounds of the body.
  const auto record_id = [&](std::size_t k) -> std::string_view {
    const char* r = records_ + k * kRecordSize;
    const std::uint64_t at = bin::load_le64(r + 16);
    const std::uint32_t len = bin::load_le32(r + 24);
    if (len == 0 || at > blob_len_ || len >= blob_len_ - at || blob_[at + len] != '\0') {
      body_->damaged.store(true, std::memory_order_release);
      return {};
    }
    return std::string_view(blob_ + at, len);
  };
  std::size_t k = 0, t = 0;
  std::string_view next = k < body_count_ ? record_id(k) : std::string_view();
  while ((k < body_count_ || t < tail_.size()) && !damaged()) {
    if (t < tail_.size() && (k == body_count_ || tail_[t].id < next)) {
      if (!f(tail_[t].id, tail_[t].line)) break;
      ++t;
    } else {
      const char* r = records_ + k * kRecordSize;
      const LineSpan line{bin::load_le64(r), bin::load_le64(r + 8)};
      const std::string_view id = next;
      if (++k < body_count_) next = record_id(k);
      if (!f(id, line)) break;
    }
  }
  return !damaged();
}

namespace {

// Where in `text` (whole ids, each followed by a NUL, ascending) the first id not below `key`
// begins; text.size() when there is none. A search by byte offset, each probe moved on to the
// start of an id.
std::size_t text_lower_bound(std::string_view text, std::string_view key) {
  std::size_t lo = 0, hi = text.size();  // ids before lo sort below key, those from hi do not
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    std::size_t at = mid == lo ? lo : text.find('\0', mid - 1) + 1;
    if (at >= hi) at = lo;  // no id begins between mid and hi: the one at lo decides
    const std::size_t end = text.find('\0', at);
    if (text.substr(at, end - at) < key) {
      lo = end + 1;
    } else {
      hi = at;
    }
  }
  return lo;
}

}  // namespace

bool RealmIndex::for_each_id_text(std::string_view after,
                                  const std::function<bool(std::string_view)>& f) const {
  constexpr std::uint64_t kPiece = std::uint64_t{1} << 18;
  const auto blob_from = static_cast<std::uint64_t>(blob_ - records_);
  // Where the ids above `after` begin: in the body and beyond it.
  std::uint64_t pos = 0;
  if (!after.empty()) {
    std::size_t k = body_lower_bound(after);
    if (k < body_count_ && body_id(k) == after) ++k;
    pos = body_id_at(k);
  }
  auto t = static_cast<std::size_t>(
      std::upper_bound(tail_.begin(), tail_.end(), after,
                       [](std::string_view v, const TailEntry& e) { return v < e.id; }) -
      tail_.begin());
  if (damaged() || pos > blob_len_) return false;
  std::string beyond, buf;
  const auto hand_beyond = [&] {
    beyond.assign(tail_[t++].id);
    beyond.push_back('\0');
    return f(beyond);
  };
  while (pos < blob_len_) {
    // A piece ends after the last NUL it holds; an id longer than a piece makes it longer.
    std::uint64_t n = std::min(kPiece, blob_len_ - pos);
    std::string_view read;
    std::size_t len = std::string_view::npos;
    for (;;) {
      std::optional<std::string_view> bytes = read_body(blob_from + pos, n, buf);
      if (!bytes) return false;
      read = *bytes;
      len = read.rfind('\0');
      if (len != std::string_view::npos || pos + n == blob_len_) break;
      n = std::min(2 * n, blob_len_ - pos);
    }
    if (len == std::string_view::npos) {
      // Checksums that pass over text of another shape: the file was not written by this code.
      body_->damaged.store(true, std::memory_order_release);
      return false;
    }
    std::string_view piece = read.substr(0, len + 1);
    pos += piece.size();
    // The ids beyond the body that sort inside the piece go in between where they sort.
    while (t < tail_.size()) {
      const std::size_t cut = text_lower_bound(piece, tail_[t].id);
      if (cut == piece.size()) break;
      if (cut > 0 && !f(piece.substr(0, cut))) return true;
      piece.remove_prefix(cut);
      if (!hand_beyond()) return true;
    }
    if (!piece.empty() && !f(piece)) return true;
  }
  while (t < tail_.size()) {
    if (!hand_beyond()) return true;
  }
  return true;
}

std::vector<std::string> RealmIndex::ids() const {
  std::vector<std::string> out;
  out.reserve(size());
  if (!for_each([&](std::string_view id, LineSpan) {
        out.emplace_back(id);
        return true;
      })) {
    return {};
  }
  return out;
}

std::vector<LineSpan> RealmIndex::attestations() const {
  std::vector<LineSpan> out;
  out.reserve(body_apart_ + tail_apart_.size());
  const auto apart_from = static_cast<std::uint64_t>(apart_ - records_);
  for (std::size_t i = 0; i < body_apart_; ++i) {
    if (!body_ok(apart_from + i * kApartSize, kApartSize)) return {};
    const char* a = apart_ + i * kApartSize;
    out.push_back(LineSpan{bin::load_le64(a), bin::load_le64(a + 8)});
  }
  out.insert(out.end(), tail_apart_.begin(), tail_apart_.end());
  return out;
}

std::string RealmIndex::manifest_with(std::span<const std::string_view> adding) const {
  // The id text is read once, checked as it is, the added ids put in between where they sort;
  // of the records nothing is read.
  tessal_core::crypto::Blake3AlignedHasher hasher;
  std::size_t a = 0;
  const auto add = [&] {
    hasher.update(adding[a++]);
    hasher.update(std::string_view("\0", 1));
  };
  const bool whole = for_each_id_text({}, [&](std::string_view piece) {
    while (a < adding.size()) {
      const std::size_t cut = text_lower_bound(piece, adding[a]);
      if (cut == piece.size()) break;
      hasher.update(piece.substr(0, cut));
      piece.remove_prefix(cut);
      add();
    }
    hasher.update(piece);
    return true;
  });
  if (!whole || damaged()) return {};
  while (a < adding.size()) add();
  return hasher.finalize_hex();
}

std::string RealmIndex::manifest() const {
  if (!state_.manifest_blake3.empty()) return state_.manifest_blake3;
  return manifest_with({});
}

bool RealmIndex::id_text_between(std::string_view from, std::string_view below,
                                 std::string& out) const {
  out.clear();
  if (!below.empty() && below <= from) return !damaged();
  const std::size_t k0 = from.empty() ? 0 : body_lower_bound(from);
  const std::size_t k1 = below.empty() ? body_count_ : body_lower_bound(below);
  const std::uint64_t p0 = body_id_at(k0), p1 = body_id_at(k1);
  if (damaged() || p1 < p0) return false;
  std::string buf;
  std::string_view text;
  if (p1 > p0) {
    std::optional<std::string_view> bytes =
        read_body(static_cast<std::uint64_t>(blob_ - records_) + p0, p1 - p0, buf);
    if (!bytes) return false;
    text = *bytes;
  }
  // The ids beyond the body go in between where they sort.
  const auto by_id = [](const TailEntry& e, std::string_view v) { return e.id < v; };
  auto t = std::lower_bound(tail_.begin(), tail_.end(), from, by_id);
  const auto t_end =
      below.empty() ? tail_.end() : std::lower_bound(tail_.begin(), tail_.end(), below, by_id);
  out.reserve(text.size() + static_cast<std::size_t>(t_end - t) * 72);
  for (; t < t_end; ++t) {
    const std::size_t cut = text_lower_bound(text, t->id);
    out.append(text.substr(0, cut));
    text.remove_prefix(cut);
    out.append(t->id);
    out.push_back('\0');
  }
  out.append(text);
  return !damaged();
}

}  // namespace tessal_server
