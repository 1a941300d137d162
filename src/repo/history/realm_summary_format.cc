#include "repo/history/realm_summary_format.h"

#include <algorithm>
#include <cstring>

#include "core/binary_fields.h"
#include "core/table/format.h"
#include "core_aliases.h"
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
  return counts[0] * (kChangeSize + 3 * kRankSize) + (counts[1] + counts[2]) * kIdLen +
         counts[3] * kContentSize + counts[4] * kPathSize + counts[5] * kRankSize + counts[6];
}

void put_field(std::string& out, std::string_view text) {
  text = text.substr(0, kIdLen);
  out.append(text);
  out.append(kIdLen - text.size(), '\0');
}

// Appends the sections of the body (everything between the header and the check table).
void append_sections(std::string& body, const BodyParts& parts) {
  for (const RealmSummaryChange& c : parts.changes) {
    put_field(body, c.id);
    put_u64(body, c.position);
    put_u64(body, static_cast<std::uint64_t>(c.recorded_at));
  }
  for (const std::vector<std::uint32_t>* order : {&parts.ranks, &parts.times, &parts.runs}) {
    for (std::uint32_t r : *order) put_u32(body, r);
  }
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
}

}  // namespace

std::string trimmed_tail(std::string_view tail_blake3) {
  std::string tail(tail_blake3.substr(0, kTailLen));
  tail.resize(std::min(tail.find('\0'), tail.size()));
  return tail;
}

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
    if (out.counts[i] > bytes.size()) return std::nullopt;
  }
  out.sections_len = sections_length(out.counts);
  out.body_len = kHeaderSize + out.sections_len + tessal_core::table::checks_len(out.sections_len);
  if (out.body_len > bytes.size()) return std::nullopt;
  return out;
}

std::string write_body(const BodyParts& parts) {
  std::uint64_t text_len = 0;
  std::uint64_t history_len = 0;
  for (const BodyParts::Path& p : parts.paths) {
    text_len += p.path.size() + (p.content ? p.content->size() : 0);
    history_len += p.history.size();
  }
  const std::uint64_t counts[kCountFields] = {parts.changes.size(),
                                              parts.heads.size(),
                                              parts.dangling.size(),
                                              parts.contents.size(),
                                              parts.paths.size(),
                                              history_len,
                                              text_len};
  const std::uint64_t sections_len = sections_length(counts);
  const std::uint64_t checks_len = tessal_core::table::checks_len(sections_len);
  // Written in place, in one buffer: a long history's body runs to tens of megabytes.
  std::string out;
  platform::reserve_huge(out, kHeaderSize + sections_len + checks_len);
  out += kMagic;
  put_u32(out, parts.flags);
  put_u32(out, 0);
  put_u64(out, parts.segment_len);
  out += parts.tail_blake3.substr(0, kTailLen);
  out.append(kTailLen - std::min(parts.tail_blake3.size(), kTailLen), '\0');
  for (const std::uint64_t count : counts) put_u64(out, count);
  out.append(kHeaderSize - kSumAt, '\0');  // the checksum, once the check table is written
  append_sections(out, parts);
  out.append(checks_len, '\0');
  char* const sections = out.data() + kHeaderSize;
  write_checks_shared(std::string_view(sections, sections_len), sections + sections_len);
  tessal_core::binary::store_le32(
      out.data() + kSumAt,
      tessal_core::table::header_sum(std::string_view(out.data(), kHeaderSize), kSumAt,
                                     std::string_view(sections + sections_len, checks_len)));
  return out;
}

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
  for (std::span<const std::string> ids : {source.heads, source.dangling}) {
    put_u32(payload, static_cast<std::uint32_t>(ids.size()));
    for (const std::string& id : ids) put_str(payload, id);
  }
  return tessal_core::table::frame(kBlockMagic, payload);
}

namespace {

// One change of a block: its fields, its puts and its path operations.
bool decode_change(ByteReader& in, Block& out) {
  BlockChange c;
  std::uint64_t at = 0;
  std::uint8_t continues = 0;
  if (!in.str(c.id) || !in.u64(c.position) || !in.u64(at) || !in.byte(continues) || continues > 1) {
    return false;
  }
  c.recorded_at = static_cast<std::int64_t>(at);
  c.continues = continues == 1;
  const auto index = static_cast<std::uint32_t>(out.changes.size());
  out.changes.push_back(c);
  std::uint32_t m = 0;
  if (!in.count(m, 8)) return false;
  for (std::uint32_t k = 0; k < m; ++k) {
    std::string_view hash;
    std::string_view content;
    if (!in.str(hash) || !in.str(content)) return false;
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
  for (std::vector<std::string_view>* list : {&out.heads, &out.dangling}) {
    if (!in.count(n, 4)) return std::nullopt;
    for (std::uint32_t i = 0; i < n; ++i) {
      std::string_view id;
      if (!in.str(id)) return std::nullopt;
      list->push_back(id);
    }
  }
  if (!in.done()) return std::nullopt;
  return out;
}

}  // namespace txq::repo::summary_format
