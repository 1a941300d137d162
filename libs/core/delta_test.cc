/*
 * Pins down the delta format from both sides: the encoder's exact bytes, the applier's results and
 * error texts, and the varints beneath them. Small helpers build op streams by hand for the fixed
 * cases. For random inputs, a plain second encoder computes the expected stream, which must equal
 * encode's output byte for byte before apply turns it back into the target. The last test covers
 * the JSON form of DeltaHeader.
 */
#include "core/delta.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/encoding.h"
#include "core/json/schema.h"

namespace tessal_core::delta {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Values wrap after 255, so up to 256 bytes are all distinct. A block cut from such a run then
// occurs at one offset only, which makes the expected copy unambiguous.
Bytes iota_bytes(std::size_t n, std::uint8_t first = 0) {
  Bytes b(n);
  for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<std::uint8_t>(first + k);
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Half-open range [from, to). The caller must keep from <= to <= b.size(), as nothing is checked
// here.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + from, b.begin() + to);
}

// A byte string of the op stream's own shape: op bytes, varints and literals.
Bytes insert_op(const Bytes& literal) {
  // An empty literal would give 00 00, which apply refuses, so reference_encode calls this only
  // with at least one byte to insert.
  Bytes out{0x00};
  write_varint(out, literal.size());
  out.insert(out.end(), literal.begin(), literal.end());
  return out;
}

// Offset and length are not checked against a base, so failing streams can be built too:
// copy_op(5, 6) reaches byte 11 of a 10-byte base.
Bytes copy_op(std::uint64_t offset, std::uint64_t length) {
  Bytes out{0x01};
  write_varint(out, offset);
  write_varint(out, length);
  return out;
}

// The encoder's steps followed literally, with no index tricks and no early exit: the encoder
// under test must produce the same bytes.
Bytes reference_encode(const Bytes& base, const Bytes& target) {
  // Must stay the same function as block_hash. Colliding blocks share one list and its cap of 64,
  // so another hash could keep different candidates and change the output.
  auto hash = [](const std::uint8_t* p) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (int k = 0; k < 16; ++k) h = (h ^ p[k]) * 0x100000001b3ULL;
    return h;
  };
  if (target.empty()) return {};
  if (base.size() < 16 || target.size() < 16) return insert_op(target);
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> index;
  // Only whole blocks on the 16-byte grid are indexed. A 40-byte base gives offsets 0 and 16, and
  // its last 8 bytes are reachable only by extending a match forwards.
  for (std::size_t k = 0; k + 16 <= base.size(); k += 16) {
    auto& list = index[hash(&base[k])];
    // Offsets arrive in ascending order, so the cap keeps the 64 lowest.
    if (list.size() < 64) list.push_back(k);
  }
  Bytes out;
  // i is the position being tried and e the end of what the ops already cover. e <= i holds
  // throughout, and target[e, i) waits to be inserted or taken by a backward extension.
  std::size_t i = 0, e = 0;
  while (i + 16 <= target.size()) {
    auto it = index.find(hash(&target[i]));
    std::size_t best = 0, best_b = 0, best_o = 0;
    if (it != index.end()) {
      for (std::size_t o : it->second) {
        // The match may run past its block, up to the end of the base or the target, whichever
        // comes first.
        std::size_t f = 0;
        while (o + f < base.size() && i + f < target.size() && base[o + f] == target[i + f]) ++f;
        // Fewer than 16 equal bytes means that two different blocks share a hash.
        if (f < 16) continue;
        // Extending backwards stops at e, since earlier target bytes are already written, and at
        // the start of the base. With base 0..47 and target 8..47, the first hit is i = 8, o = 16,
        // f = 32. Then b = 8 makes it a copy of 40 bytes from offset 8.
        std::size_t b = 0;
        while (b + 1 <= i - e && b + 1 <= o && base[o - b - 1] == target[i - b - 1]) ++b;
        // Strictly greater, so the lowest offset wins a tie. The commas keep the three assignments
        // in one statement under the if.
        if (f + b > best) best = f + b, best_b = b, best_o = o;
      }
    }
    // A match of 16 to 23 bytes is passed over: i moves one byte on and the bytes stay pending for
    // a later insert.
    if (best >= 24) {
      const std::size_t s = i - best_b;
      // The pending literal must precede the copy, because apply only appends. When the match
      // reaches back to e there is nothing to insert, and a zero-length insert would be invalid.
      if (s > e) out = concat({out, insert_op(slice(target, e, s))});
      out = concat({out, copy_op(best_o - best_b, best)});
      // Scanning resumes after the copied bytes. The next match cannot extend back into them, as e
      // has moved too.
      e = i = s + best;
    } else {
      ++i;
    }
  }
  // What is left is either unmatched or the last bytes, too few to fill a block.
  if (e < target.size()) out = concat({out, insert_op(slice(target, e, target.size()))});
  return out;
}

TEST(DeltaEncode, ExactOpStreams) {
  const Bytes distinct64 = iota_bytes(64);
  const Bytes distinct48 = iota_bytes(48);
  // Two identical blocks, so offsets 0 and 16 are both candidates. For 40 bytes of 'z', offset 0
  // matches 32 and offset 16 only 16.
  const Bytes same32(32, 'z');
  // Four blocks: X, Q+R1, X, Q+R2. X followed by Q occurs twice, each 24 bytes long.
  const Bytes x = iota_bytes(16, 100);
  const Bytes q = iota_bytes(8, 150);
  const Bytes r1 = iota_bytes(8, 170);
  const Bytes r2 = iota_bytes(8, 190);
  // Filler whose values 210 to 217 occur in neither distinct64 nor tie_base, so matches there end
  // exactly where it begins.
  const Bytes s = iota_bytes(8, 210);
  const Bytes tie_base = concat({x, q, r1, x, q, r2});
  // Sixty-five X blocks and then X+U: the block after the 64th X is never indexed.
  const Bytes u = iota_bytes(16, 40);
  Bytes crowded_base;
  // Only the 65th X, at offset 1024, is followed by U and would match 24 bytes. The 64 indexed
  // ones match 16, below the shortest copy, so the whole target becomes one insert.
  for (int k = 0; k < 65; ++k) crowded_base = concat({crowded_base, x});
  crowded_base = concat({crowded_base, u});
  const Bytes crowded_target = concat({x, slice(u, 0, 8), s});
  struct Case {
    const char* name;
    Bytes base;
    Bytes target;
    Bytes want;
  };
  const Case cases[] = {
      {"empty target, empty base", {}, {}, {}},
      {"empty target, long base", distinct64, {}, {}},
      {"15-byte base", iota_bytes(15), distinct64, insert_op(distinct64)},
      {"15-byte target", distinct64, iota_bytes(15), insert_op(iota_bytes(15))},
      {"target equals a 64-byte base", distinct64, distinct64, {0x01, 0x00, 0x40}},
      {"one new byte, then the base",
       iota_bytes(32),
       concat({{0xEE}, iota_bytes(32)}),
       {0x00, 0x01, 0xEE, 0x01, 0x00, 0x20}},
      {"match found at a later block extends backwards",
       distinct48,
       slice(distinct48, 8, 48),
       {0x01, 0x08, 0x28}},
      {"longer candidate wins, tail past the last block is inserted", same32, Bytes(40, 'z'),
       concat({{0x01, 0x00, 0x20}, insert_op(Bytes(8, 'z'))})},
      {"23-byte match is no copy", distinct64, concat({s, slice(distinct64, 16, 39), s}),
       insert_op(concat({s, slice(distinct64, 16, 39), s}))},
      {"24-byte match is a copy", distinct64, concat({s, slice(distinct64, 16, 40), s}),
       concat({insert_op(s), copy_op(16, 24), insert_op(s)})},
      {"equally long candidates: the lowest base offset wins", tie_base, concat({x, q, s}),
       concat({copy_op(0, 24), insert_op(s)})},
      {"a strictly longer later candidate replaces the first", concat({x, q, r1, x, q, s}),
       concat({x, q, s}), copy_op(32, 32)},
      {"at most 64 offsets are kept per block hash", crowded_base, crowded_target,
       insert_op(crowded_target)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode(c.base, c.target), c.want) << c.name;
    // Applies the handwritten stream rather than the encoder's, so a mistake in the table itself
    // shows up as well.
    auto rebuilt = apply(c.base, c.want, c.target.size());
    ASSERT_TRUE(rebuilt.ok()) << c.name << ": " << rebuilt.error().message();
    EXPECT_EQ(*rebuilt, c.target) << c.name;
  }
}

TEST(Varint, WritesShortestForm) {
  struct Case {
    std::uint64_t value;
    Bytes want;
  };
  // 300 is 2 * 128 + 44. The low group 0x2C goes first with the continuation bit set, giving 0xAC,
  // and then 0x02.
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {std::uint64_t{1} << 63, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
      {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const Case& c : cases) {
    Bytes out;
    write_varint(out, c.value);
    EXPECT_EQ(out, c.want) << c.value;
    std::size_t cursor = 0;
    auto back = read_varint(out, cursor);
    ASSERT_TRUE(back.ok()) << c.value;
    EXPECT_EQ(*back, c.value);
    EXPECT_EQ(cursor, out.size());
  }
}

TEST(Varint, Reads) {
  // Nine groups of zero bits that all say "more follows", so the value read depends on the tenth
  // byte alone.
  const Bytes nine_cont(9, 0x80);
  struct Case {
    const char* name;
    Bytes data;
    std::size_t start;
    std::uint64_t want;  // when `error` is empty
    // Compared only on success, because the cursor is unspecified after a failure.
    std::size_t end;
    std::string error;
  };
  const Case cases[] = {
      {"second varint of two", {0xAC, 0x02, 0x05}, 2, 5, 3, ""},
      {"non-shortest form reads", {0x81, 0x00}, 0, 1, 2, ""},
      {"tenth byte adds bit 63", concat({nine_cont, {0x01}}), 0, std::uint64_t{1} << 63, 10, ""},
      {"tenth byte's other bits are ignored", concat({nine_cont, {0x7F}}), 0,
       std::uint64_t{1} << 63, 10, ""},
      {"nine bytes of ones and 0x00", concat({Bytes(9, 0xFF), {0x00}}), 0, INT64_MAX, 10, ""},
      {"no byte at the cursor", {}, 0, 0, 0, "delta truncated inside a varint"},
      {"cursor past the end", {0x01}, 1, 0, 0, "delta truncated inside a varint"},
      {"data ends inside", {0x80, 0x80}, 0, 0, 0, "delta truncated inside a varint"},
      {"ten continuation bytes end the data", Bytes(10, 0x80), 0, 0, 0,
       "delta truncated inside a varint"},
      {"ten continuation bytes and more", concat({Bytes(10, 0x80), {0x00}}), 0, 0, 0,
       "delta varint overflows"},
  };
  for (const Case& c : cases) {
    std::size_t cursor = c.start;
    auto got = read_varint(c.data, cursor);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
      EXPECT_EQ(cursor, c.end) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      EXPECT_EQ(error_code(got.error()), ErrorCode::Error) << c.name;
    }
  }
}

TEST(DeltaApply, FailureMessages) {
  const Bytes base = iota_bytes(10);
  // 2^64 - 1. As a copy offset with length 2, a plain sum would wrap round to 1 and seem to fit
  // the 10-byte base. Comparing the offset with base size minus length, 8, rejects it.
  const Bytes max_varint = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  struct Case {
    const char* name;
    Bytes delta;
    std::uint64_t target_len;
    std::uint64_t limit;
    std::string want;
  };
  const std::uint64_t cap = encoding::kContentSizeCap;
  // Where a stream breaks several rules, the expected text also fixes which check comes first. An
  // unknown op, for example, is reported before the output's wrong length.
  const Case cases[] = {
      {"declared length above the cap",
       {},
       cap + 1,
       cap,
       "delta target length exceeds the content size cap"},
      {"above a caller's cap, bad ops unread",
       {0x02},
       6,
       5,
       "delta target length exceeds the content size cap"},
      {"unknown op", {0x02}, 5, cap, "unknown delta op 0x02"},
      {"unknown op after a good one", concat({insert_op({'a'}), {0xAB}}), 5, cap,
       "unknown delta op 0xab"},
      {"short of the declared length", insert_op({'a', 'b', 'c'}), 5, cap,
       "delta produced 3 byte(s), declared 5"},
      {"empty stream, non-zero length", {}, 7, cap, "delta produced 0 byte(s), declared 7"},
      {"insert of zero bytes", {0x00, 0x00}, 5, cap, "delta insert of zero bytes"},
      {"insert past the delta", {0x00, 0x05, 'a', 'b'}, 5, cap, "delta insert overruns the delta"},
      {"insert of 2^64-1 bytes", concat({{0x00}, max_varint}), 5, cap,
       "delta insert overruns the delta"},
      {"insert past the declared length", insert_op({'a', 'b', 'c'}), 2, cap,
       "delta output exceeds its declared length"},
      {"insert length truncated", {0x00}, 5, cap, "delta truncated inside a varint"},
      {"copy of zero bytes", {0x01, 0x00, 0x00}, 5, cap, "delta copy of zero bytes"},
      {"copy past the base", copy_op(5, 6), 11, cap, "delta copy overruns the base"},
      {"copy longer than the base", copy_op(0, 11), 11, cap, "delta copy overruns the base"},
      {"copy whose end overflows 64 bits", concat({{0x01}, max_varint, {0x02}}), 5, cap,
       "delta copy overruns the base"},
      {"copy past the declared length", copy_op(0, 4), 3, cap,
       "delta output exceeds its declared length"},
      {"copy offset truncated", {0x01, 0x80}, 5, cap, "delta truncated inside a varint"},
      {"copy length missing", {0x01, 0x00}, 5, cap, "delta truncated inside a varint"},
      {"copy length overflows", concat({{0x01, 0x00}, Bytes(10, 0x80), {0x00}}), 5, cap,
       "delta varint overflows"},
  };
  for (const Case& c : cases) {
    auto got = apply_with_limit(base, c.delta, c.target_len, c.limit);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
    EXPECT_EQ(error_code(got.error()), ErrorCode::Error) << c.name;
  }
}

TEST(DeltaApply, Successes) {
  // Each byte equals its own offset, so the expected output can be read straight off the copy
  // ranges.
  const Bytes base = iota_bytes(10);
  EXPECT_EQ(*apply(base, {}, 0), Bytes{});
  // The declared length may equal the cap.
  EXPECT_EQ(*apply_with_limit(base, copy_op(0, 10), 10, 10), base);
  // Overlapping and repeated copies, and a copy of the base's last byte.
  EXPECT_EQ(*apply(base, concat({copy_op(2, 3), copy_op(3, 2), copy_op(9, 1)}), 6),
            (Bytes{2, 3, 4, 3, 4, 9}));
}

// Ops of a stream the encoder wrote, checked against the shape the encoder promises.
void expect_encoder_shape(const Bytes& ops, const std::string& what) {
  std::size_t cursor = 0;
  bool last_was_insert = false;
  while (cursor < ops.size()) {
    const std::uint8_t op = ops[cursor++];
    ASSERT_TRUE(op == 0x00 || op == 0x01) << what;
    if (op == 0x00) {
      // Adjacent literals must be merged into one insert. Two copies in a row are allowed.
      ASSERT_FALSE(last_was_insert) << what << ": two inserts in a row";
      const std::uint64_t n = *read_varint(ops, cursor);
      ASSERT_GT(n, 0u) << what;
      cursor += n;
    } else {
      // The offset is read only to move the cursor to the length. Its range is tested when the
      // caller applies the stream.
      read_varint(ops, cursor).value();
      ASSERT_GE(*read_varint(ops, cursor), 24u) << what << ": copy shorter than 24 bytes";
    }
    last_was_insert = op == 0x00;
  }
}

// A target made from the base by a few random edits of random sizes.
Bytes edited(const Bytes& base, std::mt19937_64& rng) {
  Bytes t = base;
  // Zero edits is possible and leaves the target equal to the base.
  const int edits = static_cast<int>(rng() % 6);
  for (int k = 0; k < edits; ++k) {
    // The position may equal t.size(), which means appending.
    const std::size_t at = t.empty() ? 0 : rng() % (t.size() + 1);
    const std::size_t len = rng() % 48;
    switch (rng() % 4) {
      case 0:  // insert random bytes
        for (std::size_t q = 0; q < len; ++q)
          t.insert(t.begin() + at, static_cast<std::uint8_t>(rng()));
        break;
      case 1:  // delete
        t.erase(t.begin() + at, t.begin() + std::min(t.size(), at + len));
        break;
      case 2: {  // duplicate a range of the base elsewhere
        // Without this, the modulo below would divide by zero.
        if (base.empty()) break;
        const std::size_t from = rng() % base.size();
        const std::size_t to = std::min(base.size(), from + len * 4);
        t.insert(t.begin() + at, base.begin() + from, base.begin() + to);
        break;
      }
      default:  // overwrite bytes
        // XOR with a non-zero constant changes each byte it touches, so an overwrite cannot leave
        // a byte as it was.
        for (std::size_t q = at; q < std::min(t.size(), at + len); ++q) t[q] ^= 0x5A;
    }
  }
  return t;
}

Bytes random_bytes(std::size_t n, std::mt19937_64& rng, int alphabet) {
  Bytes b(n);
  for (auto& v : b) v = static_cast<std::uint8_t>(rng() % alphabet);
  return b;
}

TEST(DeltaRoundTrip, RandomAndEditedInputs) {
  // The fixed seed gives the same inputs on each run, so a size and round named in a failure can
  // be reproduced.
  std::mt19937_64 rng(20240611);
  // Sizes around the block size, the shortest copy and their multiples, then larger ones.
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 72; ++n) sizes.push_back(n);
  for (std::size_t n : {127, 128, 129, 255, 256, 257, 1023, 1024, 1025, 4096, 20000}) {
    sizes.push_back(n);
  }
  int iterations = 0;
  for (std::size_t size : sizes) {
    for (int round = 0; round < 12; ++round) {
      // Small alphabets make repeated blocks, hash-list crowding and long backward extensions.
      const int alphabet = (round % 3 == 0) ? 2 : (round % 3 == 1) ? 7 : 256;
      Bytes base = random_bytes(size, rng, alphabet);
      if (round % 6 == 5) {
        // A periodic run: its blocks hash alike, so their offset list fills up.
        const std::size_t period = std::size_t{1} << (rng() % 7);
        const std::size_t run_end = size == 0 ? 0 : rng() % size;
        // Reads bytes this loop has already written, so the first `period` bytes repeat up to
        // run_end. The period is a power of two from 1 to 64, giving at most four different whole
        // blocks within the run.
        for (std::size_t k = period; k < run_end; ++k) base[k] = base[k - period];
      }
      const Bytes target =
          (round % 4 == 3) ? random_bytes(rng() % (size + 40), rng, alphabet) : edited(base, rng);
      const std::string what = "size " + std::to_string(size) + " round " + std::to_string(round);
      const Bytes ops = encode(base, target);
      // A round trip alone would accept many different streams. Equality with the reference also
      // pins tie-breaking, the 64-offset cap and the shortest copy.
      ASSERT_EQ(ops, reference_encode(base, target)) << what;
      expect_encoder_shape(ops, what);
      auto rebuilt = apply(base, ops, target.size());
      ASSERT_TRUE(rebuilt.ok()) << what << ": " << rebuilt.error().message();
      ASSERT_EQ(*rebuilt, target) << what;
      ++iterations;
    }
  }
  // 73 small sizes and 11 larger ones, 12 rounds each, make 1008. This catches a shortened size
  // list or round count.
  EXPECT_GT(iterations, 1000);
}

TEST(DeltaRoundTrip, SmallEditOfALargeFileIsSmall) {
  std::mt19937_64 rng(7);
  const Bytes base = random_bytes(1 << 20, rng, 256);
  Bytes target = base;
  target[500000] ^= 1;
  // Shifts everything after it by three bytes, off the base's 16-byte grid. The encoder still
  // finds it, because it tries each target position against the indexed blocks.
  target.insert(target.begin() + 800000, {'n', 'e', 'w'});
  const Bytes ops = encode(base, target);
  // Three copies and two short inserts are enough, about 27 bytes: offsets and lengths below 2^21
  // take at most three varint bytes each.
  EXPECT_LT(ops.size(), 100u);
  EXPECT_EQ(*apply(base, ops, target.size()), target);
}

}  // namespace
}  // namespace tessal_core::delta

namespace tessal_core::read {
namespace {

TEST(DeltaHeaderForm, CompactObjectOrArray) {
  DeltaHeader h{"txq-00", 3, 10};
  EXPECT_EQ(json::to_compact(h).value(), R"({"base":"txq-00","depth":3,"target_len":10})");
  // The array form carries no names, so its values are matched to the fields by declaration order.
  EXPECT_EQ(json::from_str<DeltaHeader>(R"(["txq-00",3,10])").value(), h);
  auto missing = json::from_str<DeltaHeader>(R"({"base":"b","depth":1})");
  ASSERT_FALSE(missing.ok());
  // Column 22 is the closing brace, where it becomes certain that the field is absent.
  EXPECT_EQ(missing.error().message(), "missing field `target_len` at line 1 column 22");
  auto wrong = json::from_str<DeltaHeader>("7");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(),
            "invalid type: integer `7`, expected struct DeltaHeader at line 1 column 1");
}

}  // namespace
}  // namespace tessal_core::read
