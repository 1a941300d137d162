/*
 * Turns the parts of a realm summary into a body's bytes, reads a body's header back, and encodes
 * and decodes the appended blocks. For a body, body_counts first totals the parts, which fixes
 * where each section starts. write_body then fills one buffer, with threads when it is large,
 * while stream_body makes the same bytes in order for a sink. Both go from sections to checks to
 * the header's checksum, each computed from the one before. A layout change has to reach
 * sections_length, write_sections and make_sections together, just as encode_block and
 * decode_block must keep one field order.
 */
#include "repo/history/realm_summary_format.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "core/binary_fields.h"
#include "core/table/builder.h"
#include "core/table/format.h"
#include "core_aliases.h"
#include "platform/helper_thread.h"
#include "platform/huge_pages.h"
#include "repo/store/table_checks.h"

namespace txq::repo::summary_format {

using tessal_core::binary::ByteReader;
using tessal_core::binary::load_le32;
using tessal_core::binary::load_le64;
using tessal_core::binary::put_str;
using tessal_core::binary::put_u32;
using tessal_core::binary::put_u64;

namespace {

// The length of the sections for the header's counts (each already bounded by the file's size).
std::uint64_t sections_length(const std::uint64_t (&counts)[kCountFields]) {
  // With 72-byte ids a change takes 88 bytes plus 12 in the three orders. So 2 changes, 1 head, 1
  // content, 1 path, 2 history entries and 10 bytes of text give 200 + 72 + 144 + 32 + 8 + 10 =
  // 466.
  return counts[0] * (kChangeSize + 3 * kRankSize) + (counts[1] + counts[2]) * kIdLen +
         counts[3] * kContentSize + counts[4] * kPathSize + counts[5] * kRankSize + counts[6];
}

// A field of kIdLen bytes: the text, then zero bytes.
char* put_field(char* at, std::string_view text) {
  // A longer text is cut to the field. One of exactly kIdLen bytes leaves no zero byte after it,
  // which is why field() reads with a bounded length.
  text = text.substr(0, kIdLen);
  std::memcpy(at, text.data(), text.size());
  std::memset(at + text.size(), 0, kIdLen - text.size());
  return at + kIdLen;
}

char* put_le32(char* at, std::uint32_t v) {
  tessal_core::binary::store_le32(at, v);
  return at + 4;
}

char* put_le64(char* at, std::uint64_t v) {
  tessal_core::binary::store_le64(at, v);
  return at + 8;
}

// Writes the sections of the body (everything between the header and the checks) at `at`,
// each section (the changes and the contents in runs of them) by a thread of its own: a long
// history's body runs to tens of megabytes, and each of its pages is first touched here. The sizes
// are the counts the header gives, so every byte of the sections is written.
void write_sections(char* at, const BodyParts& parts, std::uint64_t history_len,
                    std::uint64_t text_len) {
  // Each section starts where the one before it ends, so these sums must follow the same order and
  // sizes as sections_length.
  const std::size_t n = parts.changes.size();
  char* const orders = at + n * kChangeSize;
  char* const heads = orders + 3 * n * kRankSize;
  char* const contents = heads + (parts.heads.size() + parts.dangling.size()) * kIdLen;
  char* const paths = contents + parts.content_count() * kContentSize;
  char* const history = paths + parts.path_count() * kPathSize;
  char* const text = history + history_len * kRankSize;
  // The changes and the contents, the longest sections, are written in runs.
  constexpr std::size_t kMinRun = 16384;
  // The pieces refer to this call's locals, so they must all have run before it returns. They
  // write to disjoint ranges, so they can run in any order.
  std::vector<std::function<void()>> work;
  for (const auto& [first, end] : platform::shared_parts(n, kMinRun)) {
    // The bounds are copied into the piece, since the loop's own variables are gone by the time it
    // runs.
    work.emplace_back([&, first = first, end = end] {
      // Records have a fixed size, so a run finds its place without the runs before it: one
      // starting at change 16384 begins 16384 * 88 = 1441792 bytes in.
      char* p = at + first * kChangeSize;
      for (std::size_t i = first; i < end; ++i) {
        const RealmSummaryChange& c = parts.changes[i];
        p = put_field(p, c.id);
        p = put_le64(p, c.position);
        // The cast keeps the bits of a negative time; a reader gets it back by casting to the
        // signed type.
        p = put_le64(p, static_cast<std::uint64_t>(c.recorded_at));
      }
    });
  }
  // The order of this list is the order of the sections in the file: ranks, times, runs.
  const std::vector<std::uint32_t>* const order_of[] = {&parts.ranks, &parts.times, &parts.runs};
  for (std::size_t k = 0; k < 3; ++k) {
    work.emplace_back([&, k] {
      // Each order lists every change once; anything short of that is written as zeros rather
      // than past its section.
      const std::vector<std::uint32_t>& order = *order_of[k];
      // Bounded both ways: a longer order is cut at n entries, and a shorter one leaves n - have
      // entries for the memset below.
      const std::size_t have = std::min(order.size(), n);
      char* p = orders + k * n * kRankSize;
      for (std::size_t i = 0; i < have; ++i) p = put_le32(p, order[i]);
      std::memset(p, 0, (n - have) * kRankSize);
    });
  }
  work.emplace_back([&] {
    char* p = heads;
    for (const std::string& head : parts.heads) p = put_field(p, head);
    for (const std::string& parent : parts.dangling) p = put_field(p, parent);
  });
  for (const auto& [first, end] : platform::shared_parts(parts.content_count(), kMinRun)) {
    work.emplace_back([&, first = first, end = end] {
      char* p = contents + first * kContentSize;
      // Each piece needs a scratch of its own: content() may overwrite it at every call, and the
      // pieces may run at the same time.
      OpView scratch;
      for (std::size_t i = first; i < end; ++i) {
        const auto [hash, content] = parts.content(i, scratch);
        p = put_field(put_field(p, hash), content);
      }
    });
  }
  work.emplace_back([&] {
    char* p = paths;
    // Offsets are running sums over all earlier paths, so this section is written as one piece and
    // not in runs. A 3-byte path with a 64-byte content id at offset 0 puts the next path's text
    // at 67.
    std::uint64_t text_at = 0;
    std::uint64_t history_at = 0;
    OpView scratch;
    for (std::size_t i = 0; i < parts.path_count(); ++i) {
      const BodyParts::Path path = parts.path(i, scratch);
      p = put_le64(p, text_at);
      p = put_le32(p, static_cast<std::uint32_t>(path.path.size()));
      // The marker keeps a deleted path apart from one whose content id is empty, which would have
      // length 0.
      p = put_le32(p,
                   path.content ? static_cast<std::uint32_t>(path.content->size()) : kDeletedPath);
      p = put_le64(p, history_at);
      p = put_le32(p, static_cast<std::uint32_t>(path.history.size()));
      // Fills the row to kPathSize: 8 + 4 + 4 + 8 + 4 + 4 = 32 bytes.
      p = put_le32(p, 0);
      text_at += path.path.size() + (path.content ? path.content->size() : 0);
      history_at += path.history.size();
    }
  });
  // Goes through the paths in the same order as the piece above, so the entries land at the
  // history offsets that piece recorded.
  work.emplace_back([&] {
    char* p = history;
    OpView scratch;
    for (std::size_t i = 0; i < parts.path_count(); ++i) {
      const std::span<const std::uint32_t> changes = parts.path(i, scratch).history;
      for (std::uint32_t change : changes) p = put_le32(p, change);
    }
  });
  // Writes each path with its content id right behind it and no separator; the offsets and lengths
  // in the path rows are what tell them apart.
  work.emplace_back([&] {
    char* p = text;
    OpView scratch;
    for (std::size_t i = 0; i < parts.path_count(); ++i) {
      const BodyParts::Path path = parts.path(i, scratch);
      std::memcpy(p, path.path.data(), path.path.size());
      p += path.path.size();
      if (path.content) {
        std::memcpy(p, path.content->data(), path.content->size());
        p += path.content->size();
      }
    }
  });
  // A small body is written faster than helper threads start (and many are made, one per record).
  constexpr std::size_t kShareAbove = std::size_t{4} << 20;
  // The text is the last section, so this difference is the length of all sections together. At
  // exactly 4 MiB the work is already shared.
  if (static_cast<std::size_t>(text + text_len - at) < kShareAbove) {
    for (const std::function<void()>& piece : work) piece();
    return;
  }
  platform::for_each_part(work.size(), [&](std::size_t k) { work[k](); });
}

}  // namespace

// Without a zero byte find() gives npos, and the minimum then keeps the whole text. A tail of
// "ab", a zero byte and "cd" becomes "ab".
std::string trimmed_tail(std::string_view tail_blake3) {
  std::string tail(tail_blake3.substr(0, kTailLen));
  tail.resize(std::min(tail.find('\0'), tail.size()));
  return tail;
}

// Success means that the magic matches and the lengths fit; the checksum at kSumAt is not looked
// at here.
std::optional<Header> read_header(std::string_view bytes) {
  if (bytes.size() < kHeaderSize || bytes.substr(0, 8) != kMagic) return std::nullopt;
  const char* p = bytes.data();
  Header out;
  out.flags = load_le32(p + kFlagsAt);
  out.segment_len = load_le64(p + kSegmentLenAt);
  out.tail_blake3 = trimmed_tail(bytes.substr(kTailAt, kTailLen));
  // Every count is bounded by the file's size before any product is formed.
  for (std::size_t i = 0; i < kCountFields; ++i) {
    out.counts[i] = load_le64(p + kCountsAt + 8 * i);
    // Keeps the sum in sections_length from wrapping: with each count at most the file's size, the
    // total is at most 425 times that size, far below what 64 bits hold.
    if (out.counts[i] > bytes.size()) return std::nullopt;
  }
  out.sections_len = sections_length(out.counts);
  out.body_len = kHeaderSize + out.sections_len + tessal_core::table::checks_len(out.sections_len);
  // Bytes beyond the body are accepted, since appended blocks may follow it.
  if (out.body_len > bytes.size()) return std::nullopt;
  return out;
}

// Plain new leaves the chars unset; std::make_unique would zero them, touching every page here
// before the section threads do.
BodyBytes::BodyBytes(std::size_t size) : bytes_(new char[size]), size_(size) {}

namespace {

// The header's counts of a body made from parts, and the lengths they give.
struct BodyCounts {
  std::uint64_t counts[kCountFields] = {};
  std::uint64_t history_len = 0;
  std::uint64_t text_len = 0;
  std::uint64_t sections_len = 0;
  std::uint64_t checks_len = 0;
};

// Walks the paths to total their text and history, the two counts the parts do not hold as list
// sizes. The sums must count exactly what the writers emit, as the section positions and the
// buffer's size come from them.
BodyCounts body_counts(const BodyParts& parts) {
  BodyCounts out;
  OpView scratch;
  for (std::size_t i = 0; i < parts.path_count(); ++i) {
    const BodyParts::Path p = parts.path(i, scratch);
    out.text_len += p.path.size() + (p.content ? p.content->size() : 0);
    out.history_len += p.history.size();
  }
  // In the header's order, which sections_length also reads by index.
  const std::uint64_t counts[kCountFields] = {
      parts.changes.size(), parts.heads.size(), parts.dangling.size(), parts.content_count(),
      parts.path_count(),   out.history_len,    out.text_len};
  std::copy(std::begin(counts), std::end(counts), out.counts);
  out.sections_len = sections_length(out.counts);
  out.checks_len = tessal_core::table::checks_len(out.sections_len);
  return out;
}

// Writes the header at p (kHeaderSize bytes), its checksum zero.
void put_header(char* p, const BodyParts& parts, const BodyCounts& counts) {
  // The fields are written one after another, and p must end up at kSumAt: 8 + 4 + 4 + 8 + 64 + 56
  // = 144. Changing a field means changing the offsets read_header uses.
  std::memcpy(p, kMagic.data(), kMagic.size());
  p = put_le32(p + kMagic.size(), parts.flags);
  p = put_le32(p, 0);
  p = put_le64(p, parts.segment_len);
  const std::string_view tail = std::string_view(parts.tail_blake3).substr(0, kTailLen);
  std::memcpy(p, tail.data(), tail.size());
  std::memset(p + tail.size(), 0, kTailLen - tail.size());
  p += kTailLen;
  for (const std::uint64_t count : counts.counts) p = put_le64(p, count);
  std::memset(p, 0, kHeaderSize - kSumAt);  // the checksum, once the checks are written
}

// Hands the sections write_sections writes to `out` in order, a record or a text at a time.
template <typename Out>
void make_sections(const BodyParts& parts, Out&& out) {
  // Sized for a content, the longest of the fixed records; paths' texts are handed over directly.
  char row[kContentSize];
  for (const RealmSummaryChange& c : parts.changes) {
    put_le64(put_le64(put_field(row, c.id), c.position), static_cast<std::uint64_t>(c.recorded_at));
    out(std::string_view(row, kChangeSize));
  }
  const std::size_t n = parts.changes.size();
  for (const std::vector<std::uint32_t>* order : {&parts.ranks, &parts.times, &parts.runs}) {
    const std::size_t have = std::min(order->size(), n);
    for (std::size_t i = 0; i < have; ++i) {
      put_le32(row, (*order)[i]);
      out(std::string_view(row, kRankSize));
    }
    // One zeroed entry is handed out for each missing one, matching the memset in write_sections.
    std::memset(row, 0, kRankSize);
    for (std::size_t i = have; i < n; ++i) out(std::string_view(row, kRankSize));
  }
  for (std::span<const std::string> ids : {parts.heads, parts.dangling}) {
    for (const std::string& id : ids) {
      put_field(row, id);
      out(std::string_view(row, kIdLen));
    }
  }
  // One scratch is enough here because each result is used up before the next call. It also means
  // `out` must take in the bytes before it returns and not keep the view.
  OpView scratch;
  for (std::size_t i = 0; i < parts.content_count(); ++i) {
    const auto [hash, content] = parts.content(i, scratch);
    put_field(put_field(row, hash), content);
    out(std::string_view(row, kContentSize));
  }
  std::uint64_t text_at = 0;
  std::uint64_t history_at = 0;
  for (std::size_t i = 0; i < parts.path_count(); ++i) {
    const BodyParts::Path path = parts.path(i, scratch);
    char* p = put_le64(row, text_at);
    p = put_le32(p, static_cast<std::uint32_t>(path.path.size()));
    p = put_le32(p, path.content ? static_cast<std::uint32_t>(path.content->size()) : kDeletedPath);
    p = put_le64(p, history_at);
    p = put_le32(p, static_cast<std::uint32_t>(path.history.size()));
    put_le32(p, 0);
    out(std::string_view(row, kPathSize));
    text_at += path.path.size() + (path.content ? path.content->size() : 0);
    history_at += path.history.size();
  }
  for (std::size_t i = 0; i < parts.path_count(); ++i) {
    const std::span<const std::uint32_t> changes = parts.path(i, scratch).history;
    for (std::uint32_t change : changes) {
      put_le32(row, change);
      out(std::string_view(row, kRankSize));
    }
  }
  for (std::size_t i = 0; i < parts.path_count(); ++i) {
    const BodyParts::Path path = parts.path(i, scratch);
    out(path.path);
    if (path.content) out(*path.content);
  }
}

}  // namespace

BodyBytes write_body(const BodyParts& parts) {
  const BodyCounts counts = body_counts(parts);
  const std::uint64_t sections_len = counts.sections_len;
  const std::uint64_t checks_len = counts.checks_len;
  BodyBytes out(kHeaderSize + sections_len + checks_len);
  // Asked for before the first write, since memory gets its pages when it is first touched.
  platform::prefer_huge_pages(out.data(), out.view().size());
  put_header(out.data(), parts, counts);
  char* const sections = out.data() + kHeaderSize;
  write_sections(sections, parts, counts.history_len, counts.text_len);
  // The buffer starts unset, so the checks are cleared first, as stream_body does with its string;
  // otherwise a byte the next call left alone would be arbitrary.
  std::memset(sections + sections_len, 0, checks_len);
  write_checks_shared(std::string_view(sections, sections_len), sections + sections_len);
  // Comes last, when the header's other fields and the chunk sums it covers are in place.
  tessal_core::binary::store_le32(
      out.data() + kSumAt,
      tessal_core::table::header_sum(
          std::string_view(out.data(), kHeaderSize), kSumAt,
          tessal_core::table::chunk_sums(sections + sections_len, sections_len)));
  return out;
}

Status stream_body(const BodyParts& parts, const std::function<Status(std::string_view)>& sink) {
  const BodyCounts counts = body_counts(parts);
  // Given its full length at once, because the writer below is handed a pointer into it.
  std::string checks(counts.checks_len, '\0');
  tessal_core::table::ChecksWriter sums(checks.data());
  // The first pass only feeds the checks. The parts must stay unchanged until the second pass, or
  // the checks would not match the bytes sent.
  make_sections(parts, sums);
  sums.finish();
  char header[kHeaderSize];
  put_header(header, parts, counts);
  tessal_core::binary::store_le32(
      header + kSumAt, tessal_core::table::header_sum(
                           std::string_view(header, kHeaderSize), kSumAt,
                           tessal_core::table::chunk_sums(checks.data(), counts.sections_len)));
  // Sent a megabyte at a time; the first failure of the sink stops the sending.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  // Starting with the header makes it the front of the first piece sent.
  std::string piece(header, kHeaderSize);
  piece.reserve(kPiece);
  Status sent;
  const auto out = [&](std::string_view bytes) {
    // A record is not split between pieces: with 1048500 bytes waiting, an 88-byte change would
    // pass 1048576, so the waiting bytes go first. A text longer than kPiece makes one oversized
    // piece.
    if (piece.size() + bytes.size() > kPiece) {
      // After a failure the sections are still made to the end, but the pieces are dropped, so the
      // memory held does not grow.
      if (sent.ok()) sent = sink(piece);
      piece.clear();
    }
    piece.append(bytes);
  };
  make_sections(parts, out);
  out(checks);
  // Sends what is left over, which no later record would push out.
  if (sent.ok()) sent = sink(piece);
  return sent;
}

// `continues` must hold an entry for each change, as it is read by the same index.
std::string encode_block(const BlockSource& source) {
  std::string payload;
  put_u64(payload, source.from_len);
  put_str(payload, source.from_tail);
  put_u64(payload, source.to_len);
  put_str(payload, trimmed_tail(source.to_tail));
  put_u32(payload, source.flags);
  put_u32(payload, static_cast<std::uint32_t>(source.changes.size()));
  for (std::size_t i = 0; i < source.changes.size(); ++i) {
    const CachedChangeOps& c = source.changes[i];
    put_str(payload, c.id);
    put_u64(payload, c.position);
    put_u64(payload, static_cast<std::uint64_t>(c.recorded_at));
    payload += source.continues[i] != 0 ? '\x01' : '\x00';
    const OpsView ops = ops_of(c);
    // The count goes ahead of the entries, so the puts are counted in a pass of their own. A
    // change that puts one path and deletes another writes 1 put here and 2 operations below.
    std::uint32_t puts = 0;
    for (const OpView op : ops) puts += op.put ? 1 : 0;
    put_u32(payload, puts);
    for (const OpView op : ops) {
      if (op.put) {
        put_str(payload, op.plaintext_blake3());
        put_str(payload, op.content_id());
      }
    }
    put_u32(payload, static_cast<std::uint32_t>(ops.size()));
    for (const OpView op : ops) {
      put_str(payload, op.path);
      // A deletion ends with its kind byte; a put goes on with the content id, repeated from the
      // list above so that each operation can be read alone.
      payload += op.put ? '\x01' : '\x00';
      if (op.put) put_str(payload, op.content_id());
    }
  }
  for (std::span<const std::string> ids : {source.heads, source.dangling}) {
    put_u32(payload, static_cast<std::uint32_t>(ids.size()));
    for (const std::string& id : ids) put_str(payload, id);
  }
  return tessal_core::table::frame(kBlockMagic, payload);
}

namespace {

// One change of a block: its fields, its puts and its path operations.
bool decode_change(ByteReader& in, Block& out) {
  // Appends to `out` as it reads, so after a false result `out` holds part of a change and has to
  // be dropped, as decode_block does.
  BlockChange c;
  std::uint64_t at = 0;
  std::uint8_t continues = 0;
  // The flag byte must be 0 or 1; any other value rejects the whole block.
  if (!in.str(c.id) || !in.u64(c.position) || !in.u64(at) || !in.byte(continues) || continues > 1) {
    return false;
  }
  c.recorded_at = static_cast<std::int64_t>(at);
  c.continues = continues == 1;
  // Taken before the change is added, so the block's first change has index 0.
  const auto index = static_cast<std::uint32_t>(out.changes.size());
  out.changes.push_back(c);
  std::uint32_t m = 0;
  // Even with both texts empty a put takes 8 bytes, two u32 lengths; an operation below takes at
  // least 5, a length and the kind byte.
  if (!in.count(m, 8)) return false;
  for (std::uint32_t k = 0; k < m; ++k) {
    std::string_view hash;
    std::string_view content;
    if (!in.str(hash) || !in.str(content)) return false;
    // The puts of all changes go into one list without a change index, while path operations carry
    // theirs.
    out.puts.emplace_back(hash, content);
  }
  if (!in.count(m, 5)) return false;
  for (std::uint32_t k = 0; k < m; ++k) {
    std::string_view path;
    std::uint8_t kind = 0;
    if (!in.str(path) || !in.byte(kind)) return false;
    if (kind == 0) {
      out.path_ops.push_back(BlockPathOp{path, std::nullopt, index});
    } else if (std::string_view content; kind == 1 && in.str(content)) {
      out.path_ops.push_back(BlockPathOp{path, content, index});
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// The payload must outlive the returned block, whose texts are views into it.
std::optional<Block> decode_block(std::string_view payload) {
  ByteReader in(payload);
  Block out;
  if (!in.u64(out.from_len) || !in.str(out.from_tail) || !in.u64(out.to_len) ||
      !in.str(out.to_tail) || !in.u32(out.flags)) {
    return std::nullopt;
  }
  std::uint32_t n = 0;
  if (!in.count(n, 25)) return std::nullopt;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!decode_change(in, out)) return std::nullopt;
  }
  // Heads come before dangling ids, as encode_block writes them.
  for (std::vector<std::string_view>* list : {&out.heads, &out.dangling}) {
    if (!in.count(n, 4)) return std::nullopt;
    for (std::uint32_t i = 0; i < n; ++i) {
      std::string_view id;
      if (!in.str(id)) return std::nullopt;
      list->push_back(id);
    }
  }
  // Bytes left after the last list make the payload invalid, even when every field before them was
  // read.
  if (!in.done()) return std::nullopt;
  return out;
}

}  // namespace txq::repo::summary_format
