#include "core/delta.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "core/encoding.h"

namespace tessal_core::delta {

namespace {

constexpr std::uint8_t kOpInsert = 0x00;
constexpr std::uint8_t kOpCopy = 0x01;

// The encoder's constants are part of the format: changing any of them changes the op streams.
constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kMaxOffsetsPerHash = 64;
constexpr std::size_t kMinCopy = 24;

constexpr int kMaxVarintBytes = 10;

// 64-bit FNV-1a over one block.
std::uint64_t block_hash(const std::uint8_t* p) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::size_t k = 0; k < kBlockSize; ++k) {
    h ^= p[k];
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Length of the common prefix of a and b, at most n bytes.
std::size_t common_prefix(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::size_t k = 0;
  while (k + 8 <= n) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a + k, 8);
    std::memcpy(&y, b + k, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        return k + static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
      } else {
        return k + static_cast<std::size_t>(std::countl_zero(x ^ y)) / 8;
      }
    }
    k += 8;
  }
  while (k < n && a[k] == b[k]) ++k;
  return k;
}

// The base's blocks at offsets 0, 16, 32, ... grouped by block hash, each group holding at most
// 64 block numbers in ascending order. Blocks with equal hashes share a group even when their
// bytes differ. An open-addressing table keyed by the hash holds each group's place in one flat
// array of block numbers. `Index` is the integer type of block and slot numbers: 32 bits whenever
// they fit, to keep the table small.
template <typename Index>
class BlockIndex {
 public:
  explicit BlockIndex(std::span<const std::uint8_t> base) {
    const std::size_t blocks = base.size() / kBlockSize;
    std::size_t slot_count = 16;
    while (slot_count < blocks * 2) slot_count *= 2;
    mask_ = slot_count - 1;
    shift_ = 64 - std::countr_zero(slot_count);
    slots_.assign(slot_count, Slot{});

    // The table is far larger than the caches for a large base, so both passes below look a
    // few blocks ahead and prefetch the slots they will need.
    constexpr std::size_t kAhead = 16;
    std::vector<std::uint64_t> slot_of_block(blocks);
    for (std::size_t k = 0; k < blocks; ++k) {
      slot_of_block[k] = block_hash(base.data() + k * kBlockSize);
    }
    // First pass: each block's slot, and each group's size, capped.
    for (std::size_t k = 0; k < blocks; ++k) {
      if (k + kAhead < blocks) __builtin_prefetch(&slots_[home(slot_of_block[k + kAhead])]);
      const std::uint64_t h = slot_of_block[k];
      std::size_t s = home(h);
      while (slots_[s].count != 0 && slots_[s].hash != h) s = (s + 1) & mask_;
      Slot& slot = slots_[s];
      slot.hash = h;
      if (slot.count < kMaxOffsetsPerHash) ++slot.count;
      slot_of_block[k] = s;
    }
    // The groups one after another in the flat array.
    std::size_t next = 0;
    for (Slot& slot : slots_) {
      slot.start = static_cast<Index>(next);
      next += slot.count;
    }
    // Second pass: fill the groups in block order, so that each keeps its first blocks,
    // ascending.
    blocks_.resize(next);
    for (std::size_t k = 0; k < blocks; ++k) {
      if (k + kAhead < blocks) __builtin_prefetch(&slots_[slot_of_block[k + kAhead]]);
      Slot& slot = slots_[slot_of_block[k]];
      if (slot.filled < slot.count) blocks_[slot.start + slot.filled++] = static_cast<Index>(k);
    }
  }

  // The block numbers whose hash is h, ascending; empty when there are none.
  std::span<const Index> find(std::uint64_t h) const {
    for (std::size_t s = home(h); slots_[s].count != 0; s = (s + 1) & mask_) {
      if (slots_[s].hash == h) return {blocks_.data() + slots_[s].start, slots_[s].count};
    }
    return {};
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    Index start = 0;
    std::uint8_t count = 0;  // 0: an empty slot
    std::uint8_t filled = 0;
  };
  static_assert(kMaxOffsetsPerHash <= UINT8_MAX);

  // FNV-1a's low bits mix poorly, so the table position takes the top bits of a multiplied hash.
  std::size_t home(std::uint64_t h) const {
    return static_cast<std::size_t>((h * 0x9e3779b97f4a7c15ULL) >> shift_) & mask_;
  }

  std::size_t mask_ = 0;
  int shift_ = 0;
  std::vector<Slot> slots_;
  std::vector<Index> blocks_;
};

void emit_insert(std::vector<std::uint8_t>& out, const std::uint8_t* p, std::size_t n) {
  out.push_back(kOpInsert);
  write_varint(out, n);
  out.insert(out.end(), p, p + n);
}

void emit_copy(std::vector<std::uint8_t>& out, std::size_t offset, std::size_t length) {
  out.push_back(kOpCopy);
  write_varint(out, offset);
  write_varint(out, length);
}

template <typename Index>
std::vector<std::uint8_t> encode_indexed(std::span<const std::uint8_t> base,
                                         std::span<const std::uint8_t> target) {
  const BlockIndex<Index> index(base);
  const std::uint8_t* b = base.data();
  const std::uint8_t* t = target.data();
  const std::size_t n = target.size();
  std::vector<std::uint8_t> out;
  std::size_t e = 0;  // target bytes before e are covered by ops already
  std::size_t i = 0;
  while (i + kBlockSize <= n) {
    std::size_t best_len = 0;
    std::size_t best_back = 0;
    std::size_t best_offset = 0;
    // No candidate can cover more than target[e, n): once one does, later ones cannot win.
    const std::size_t longest_possible = n - e;
    for (Index block : index.find(block_hash(t + i))) {
      const std::size_t o = static_cast<std::size_t>(block) * kBlockSize;
      const std::size_t f = common_prefix(b + o, t + i, std::min(base.size() - o, n - i));
      if (f < kBlockSize) continue;  // a hash collision, not a match
      const std::size_t back_bound = std::min(i - e, o);
      std::size_t back = 0;
      while (back < back_bound && b[o - back - 1] == t[i - back - 1]) ++back;
      // The first candidate wins ties: only a strictly longer one replaces it.
      if (f + back > best_len) {
        best_len = f + back;
        best_back = back;
        best_offset = o;
        if (best_len == longest_possible) break;
      }
    }
    if (best_len >= kMinCopy) {
      const std::size_t start = i - best_back;
      if (start > e) emit_insert(out, t + e, start - e);
      emit_copy(out, best_offset - best_back, best_len);
      e = i = start + best_len;
    } else {
      ++i;
    }
  }
  if (e < n) emit_insert(out, t + e, n - e);
  return out;
}

std::string hex_byte(std::uint8_t v) {
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02x", v);
  return buf;
}

}  // namespace

void write_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

Result<std::uint64_t> read_varint(std::span<const std::uint8_t> data, std::size_t& cursor) {
  std::uint64_t value = 0;
  for (int k = 0; k < kMaxVarintBytes; ++k) {
    if (cursor >= data.size()) return Error("delta truncated inside a varint");
    const std::uint8_t byte = data[cursor];
    if (k == kMaxVarintBytes - 1) {
      if (byte & 0x80) {
        // Ten continuation bytes: a varint cannot go on, but at the very end of the data the
        // stream was cut short rather than malformed.
        if (cursor + 1 == data.size()) return Error("delta truncated inside a varint");
        return Error("delta varint overflows");
      }
      ++cursor;
      return value | (static_cast<std::uint64_t>(byte & 0x01) << 63);
    }
    ++cursor;
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * k);
    if (!(byte & 0x80)) return value;
  }
  return value;  // not reached: the tenth byte always returns
}

std::vector<std::uint8_t> encode(std::span<const std::uint8_t> base,
                                 std::span<const std::uint8_t> target) {
  std::vector<std::uint8_t> out;
  if (target.empty()) return out;
  if (base.size() < kBlockSize || target.size() < kBlockSize) {
    emit_insert(out, target.data(), target.size());
    return out;
  }
  // Block numbers and table slots stay below twice the block count, so 32 bits serve every base
  // shorter than 32 GiB.
  if (base.size() / kBlockSize < std::numeric_limits<std::uint32_t>::max() / 4) {
    return encode_indexed<std::uint32_t>(base, target);
  }
  return encode_indexed<std::uint64_t>(base, target);
}

Result<std::vector<std::uint8_t>> apply(std::span<const std::uint8_t> base,
                                        std::span<const std::uint8_t> delta,
                                        std::uint64_t target_len) {
  return apply_with_limit(base, delta, target_len, encoding::kContentSizeCap);
}

Result<std::vector<std::uint8_t>> apply_with_limit(std::span<const std::uint8_t> base,
                                                   std::span<const std::uint8_t> delta,
                                                   std::uint64_t target_len, std::uint64_t limit) {
  // Checked before the reservation below, so a forged header cannot make us reserve more.
  if (target_len > limit || target_len > std::numeric_limits<std::size_t>::max()) {
    return Error("delta target length exceeds the content size cap");
  }
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(target_len));
  std::size_t cursor = 0;
  while (cursor < delta.size()) {
    const std::uint8_t op = delta[cursor++];
    if (op == kOpInsert) {
      const std::uint64_t n = TRY(read_varint(delta, cursor));
      if (n == 0) return Error("delta insert of zero bytes");
      if (n > delta.size() - cursor) return Error("delta insert overruns the delta");
      if (n > target_len - out.size()) return Error("delta output exceeds its declared length");
      out.insert(out.end(), delta.begin() + cursor, delta.begin() + cursor + n);
      cursor += n;
    } else if (op == kOpCopy) {
      const std::uint64_t offset = TRY(read_varint(delta, cursor));
      const std::uint64_t length = TRY(read_varint(delta, cursor));
      if (length == 0) return Error("delta copy of zero bytes");
      if (length > base.size() || offset > base.size() - length) {
        return Error("delta copy overruns the base");
      }
      if (length > target_len - out.size()) {
        return Error("delta output exceeds its declared length");
      }
      out.insert(out.end(), base.begin() + offset, base.begin() + offset + length);
    } else {
      return Error("unknown delta op 0x" + hex_byte(op));
    }
  }
  if (out.size() != target_len) {
    return Error("delta produced " + std::to_string(out.size()) + " byte(s), declared " +
                 std::to_string(target_len));
  }
  return out;
}

}  // namespace tessal_core::delta
