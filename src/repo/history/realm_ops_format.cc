/*
 * Turns the realm operations table into compact bytes and back. A writer calls append_head, then
 * for each realm append_realm followed by append_part for its runs of changes; decode walks the
 * same sequence through one Reader. Both sides carry matching state within a part (the paths met
 * so far, the last recorded time, the previous change's id), so the order in which fields are
 * written and read must change in step. A failed read only sets a flag in the Reader, which decode
 * turns into one error at the end.
 */
#include "repo/history/realm_ops_format.h"

#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace txq::repo::ops_format {

namespace {

using tessal_core::Error;
using tessal_core::model::ChangeOp;

// These values are stored in the file, so renumbering them changes how existing bytes are read.
enum TextTag : std::uint8_t { kRaw = 0, kRecordId = 1, kHash = 2, kPrevious = 3 };
constexpr std::string_view kIdPrefix = "txq-";
constexpr std::size_t kHexLen = 64;
// Bits of a change's flags byte; the three constants after these two belong to an operation's kind
// byte, so equal values do not clash.
constexpr std::uint8_t kFirstOfPart = 1;
constexpr std::uint8_t kListsParents = 2;
constexpr std::uint8_t kPut = 1;
constexpr std::uint8_t kExecutable = 2;
constexpr std::uint8_t kRenamed = 4;

// Low seven bits go first, with the top bit set while more follow: 300 becomes 0xAC 0x02, and zero
// is still one byte.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Capitals give -1, which keeps text holding them raw: the reader spells bytes back in lower case
// and would return a different string.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool is_lower_hex(std::string_view text) {
  if (text.size() != kHexLen) return false;
  for (char c : text) {
    if (hex_value(c) < 0) return false;
  }
  return true;
}

// Needs text that is_lower_hex accepted: an odd length would read past the end and a -1 digit
// would spoil the byte.
void put_hex_bytes(std::string& out, std::string_view hex) {
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<char>(hex_value(hex[i]) << 4 | hex_value(hex[i + 1])));
  }
}

// Picks the shortest form that reads back exactly: a 68-character record id takes 33 bytes, or one
// when it equals `previous_id`. An empty `previous_id` means there is none to refer to, and the
// reader must be given the same one.
void put_text(std::string& out, std::string_view text, std::string_view previous_id = {}) {
  if (!previous_id.empty() && text == previous_id) {
    out.push_back(static_cast<char>(kPrevious));
  } else if (text.size() == kIdPrefix.size() + kHexLen && text.starts_with(kIdPrefix) &&
             is_lower_hex(text.substr(kIdPrefix.size()))) {
    out.push_back(static_cast<char>(kRecordId));
    put_hex_bytes(out, text.substr(kIdPrefix.size()));
  } else if (is_lower_hex(text)) {
    out.push_back(static_cast<char>(kHash));
    put_hex_bytes(out, text);
  } else {
    out.push_back(static_cast<char>(kRaw));
    put_varint(out, text.size());
    out.append(text);
  }
}

// The paths of one part, each numbered by its first appearance.
class PathNumbers {
 public:
  void put(std::string& out, const std::string& path) {
    // The size is taken before the insertion, so numbers start at 1 and 0 stays free to announce a
    // new path. Paths a, b, a are written as 0 1 a, 0 1 b, 1.
    auto [it, added] = numbers_.emplace(path, numbers_.size() + 1);
    if (!added) {
      put_varint(out, it->second);
      return;
    }
    put_varint(out, 0);
    put_varint(out, path.size());
    out.append(path);
  }

 private:
  std::unordered_map<std::string, std::uint64_t> numbers_;
};

void put_op(std::string& out, const ChangeOp& op, PathNumbers& paths) {
  if (const auto* del = std::get_if<ChangeOp::DeleteFile>(&op)) {
    out.push_back(0);
    paths.put(out, del->path);
    return;
  }
  const auto& put = std::get<ChangeOp::PutFile>(op);
  out.push_back(static_cast<char>(kPut | (put.executable ? kExecutable : 0) |
                                  (put.renamed_from ? kRenamed : 0)));
  paths.put(out, put.path);
  put_text(out, put.content_id);
  put_text(out, put.plaintext_blake3);
  put_varint(out, put.byte_len);
  // Comes after the put's own path, and read_op keeps that order; swapping them on one side would
  // number new paths differently.
  if (put.renamed_from) paths.put(out, *put.renamed_from);
}

// Reads what the writer above wrote; every read is bounded by what is left, and the first that
// does not fit leaves the reader failed.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  bool ok() const { return ok_; }
  bool done() const { return ok_ && in_.empty(); }
  std::size_t left() const { return in_.size(); }

  std::uint8_t byte() {
    if (in_.empty()) return fail(), 0;
    const auto v = static_cast<std::uint8_t>(in_[0]);
    in_.remove_prefix(1);
    return v;
  }
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const std::uint8_t b = byte();
      if (!ok_) return 0;
      // The tenth byte has room for bit 63 alone; anything above 1 would overflow 64 bits or ask
      // for an eleventh byte.
      if (shift == 63 && b > 1) return fail(), 0;
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    return fail(), 0;
  }
  std::string_view raw(std::uint64_t n) {
    // Compared in 64 bits before narrowing, so a huge length is refused and not cut down to a
    // small one.
    if (in_.size() < n) return fail(), std::string_view();
    const std::string_view v = in_.substr(0, static_cast<std::size_t>(n));
    in_.remove_prefix(static_cast<std::size_t>(n));
    return v;
  }
  std::string text(const std::string* previous_id = nullptr) {
    const std::uint8_t tag = byte();
    switch (tag) {
      case kRaw:
        return std::string(raw(varint()));
      case kRecordId:
        return std::string(kIdPrefix) + hex(raw(kHexLen / 2));
      case kHash:
        return hex(raw(kHexLen / 2));
      case kPrevious:
        if (previous_id == nullptr || previous_id->empty()) fail();
        return previous_id != nullptr ? *previous_id : std::string();
      default:
        fail();
        return {};
    }
  }
  // A count of items each at least `min_size` bytes long, bounded by what is left.
  std::size_t count(std::size_t min_size) {
    // Dividing avoids the overflow that multiplying the count could cause. With 10 bytes left and
    // a minimum of 4, at most 2 items pass, so a damaged count cannot make the caller reserve vast
    // memory. `min_size` must not be zero.
    const std::uint64_t n = varint();
    if (n > in_.size() / min_size) return fail(), 0;
    return static_cast<std::size_t>(n);
  }
  void fail() { ok_ = false; }

 private:
  static std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
      // Without the unsigned cast, bytes from 0x80 up could be negative and index outside the
      // digits.
      const auto b = static_cast<unsigned char>(c);
      out.push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 0xf]);
    }
    return out;
  }

  std::string_view in_;
  bool ok_ = true;
};

// The part's paths, as the reader meets them.
std::string read_path(Reader& in, std::vector<std::string>& paths) {
  const std::uint64_t k = in.varint();
  if (k == 0) {
    paths.emplace_back(in.raw(in.varint()));
    return paths.back();
  }
  if (k > paths.size()) {
    in.fail();
    return {};
  }
  return paths[static_cast<std::size_t>(k - 1)];
}

ChangeOp read_op(Reader& in, std::vector<std::string>& paths) {
  const std::uint8_t kind = in.byte();
  if (kind == 0) return ChangeOp::DeleteFile{read_path(in, paths)};
  // Refuses unknown bits, and also executable or renamed without the put bit. The empty delete
  // returned is a placeholder for a reader that has already failed.
  if ((kind & kPut) == 0 || (kind & ~(kPut | kExecutable | kRenamed)) != 0) {
    in.fail();
    return ChangeOp::DeleteFile{};
  }
  ChangeOp::PutFile put;
  put.path = read_path(in, paths);
  put.content_id = in.text();
  put.plaintext_blake3 = in.text();
  put.byte_len = in.varint();
  put.executable = (kind & kExecutable) != 0;
  if ((kind & kRenamed) != 0) put.renamed_from = read_path(in, paths);
  return put;
}

// One realm's changes, `n` of them.
std::vector<CachedChangeOps> read_changes(Reader& in, std::size_t n) {
  std::vector<CachedChangeOps> out;
  out.reserve(n);
  std::vector<std::string> paths;
  std::int64_t time = 0;
  for (std::size_t i = 0; i < n && in.ok(); ++i) {
    const std::uint8_t flags = in.byte();
    // The first change has to open a part, which also guarantees that `out.back()` below exists
    // whenever it is used.
    if ((flags & ~(kFirstOfPart | kListsParents)) != 0 || (i == 0 && (flags & kFirstOfPart) == 0)) {
      in.fail();
      break;
    }
    if ((flags & kFirstOfPart) != 0) {
      paths.clear();
      time = 0;
    }
    // Points into `out`, which is not added to until this change's parents are read. It is null at
    // the start of a part, where a reference to the previous id therefore fails.
    const std::string* previous = (flags & kFirstOfPart) != 0 ? nullptr : &out.back().id;
    CachedChangeOps change;
    change.id = in.text();
    change.position = in.varint();
    // Summed as unsigned (wrapping) numbers: a difference the writer never made must not
    // overflow a signed one.
    const std::uint64_t zigzag = in.varint();
    // Undoes the zigzag: the low bit becomes a mask of all zeros or all ones, so 5 gives 2 ^ ~0 =
    // -3 and 6 gives 3.
    time = static_cast<std::int64_t>(static_cast<std::uint64_t>(time) +
                                     ((zigzag >> 1) ^ (~(zigzag & 1) + 1)));
    change.recorded_at = time;
    if ((flags & kListsParents) != 0) {
      // One byte is the least a parent takes (a bare tag). An empty list is kept distinct from
      // parents not being listed.
      std::vector<std::string> parents(in.count(1));
      for (std::string& parent : parents) parent = in.text(previous);
      change.parents = std::move(parents);
    }
    // An operation takes at least two bytes, its kind and a path number.
    change.ops.resize(in.count(2));
    for (ChangeOp& op : change.ops) op = read_op(in, paths);
    out.push_back(std::move(change));
  }
  return out;
}

}  // namespace

// `realms` must equal the number of append_realm calls that follow, or decode refuses the bytes.
void append_head(std::string& out, std::uint64_t segment_len, std::string_view tail_blake3,
                 std::size_t realms) {
  out.append(kMagic);
  put_varint(out, segment_len);
  put_text(out, tail_blake3);
  put_varint(out, realms);
}

// `changes` is the realm's total over all its parts, since parts carry no count of their own.
void append_realm(std::string& out, std::string_view realm_id, std::size_t changes) {
  put_text(out, realm_id);
  put_varint(out, changes);
}

// Paths and time are local, so a part's bytes do not depend on other parts and can be built
// separately, then joined in log order. An empty span writes nothing.
void append_part(std::string& out, std::span<const CachedChangeOps> changes) {
  PathNumbers paths;
  std::int64_t time = 0;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const CachedChangeOps& change = changes[i];
    out.push_back(
        static_cast<char>((i == 0 ? kFirstOfPart : 0) | (change.parents ? kListsParents : 0)));
    put_text(out, change.id);
    put_varint(out, change.position);
    // Unsigned subtraction wraps where a signed one could overflow, and the reader's wrapping sum
    // restores the exact time. Going from 100 to 97 gives -3, written as 5; from 100 to 103 gives
    // 6.
    const std::uint64_t step =
        static_cast<std::uint64_t>(change.recorded_at) - static_cast<std::uint64_t>(time);
    put_varint(out, (step << 1) ^ (static_cast<std::int64_t>(step) < 0 ? ~std::uint64_t{0} : 0));
    time = change.recorded_at;
    if (change.parents) {
      put_varint(out, change.parents->size());
      // Empty for a part's first change, matching the reader, which has no previous id there.
      const std::string_view previous = i > 0 ? std::string_view(changes[i - 1].id) : "";
      for (const std::string& parent : *change.parents) put_text(out, parent, previous);
    }
    put_varint(out, change.ops.size());
    for (const ChangeOp& op : change.ops) put_op(out, op, paths);
  }
}

tessal_core::Result<RealmOpsCache> decode(std::string_view bytes) {
  const auto refused = [] { return Error("not a realm operations table of this build"); };
  if (!bytes.starts_with(kMagic)) return refused();
  Reader in(bytes.substr(kMagic.size()));
  RealmOpsCache table;
  // The version is not among the bytes; the magic alone identifies the format.
  table.version = kRealmOpsCacheVersion;
  table.segment_len = in.varint();
  table.tail_blake3 = in.text();
  const std::size_t realms = in.count(2);
  for (std::size_t r = 0; r < realms && in.ok(); ++r) {
    std::string realm = in.text();
    const std::size_t n = in.count(4);
    std::vector<CachedChangeOps> changes = read_changes(in, n);
    if (!in.ok() || changes.size() != n) break;
    // A realm listed twice fails the whole table, so neither list silently wins.
    if (!table.realms.emplace(std::move(realm), std::move(changes)).second) in.fail();
  }
  // Catches both a failure anywhere above and bytes left over after the last realm.
  if (!in.done()) return refused();
  return table;
}

}  // namespace txq::repo::ops_format
