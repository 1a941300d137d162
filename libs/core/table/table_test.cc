#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/binary_fields.h"
#include "core/table/builder.h"
#include "core/table/format.h"
#include "core/table/reader.h"

namespace tessal_core::table {
namespace {

// A body (by default of three blocks, the last one short) and its checks: the check table and its
// chunk sums.
struct Fixture {
  static constexpr std::size_t kLen = 2 * kBlockSize + 100;
  std::string body;
  std::string checks;
  explicit Fixture(std::size_t len = kLen) : body(len, 'x'), checks(checks_len(len), '\0') {
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    write_checks(body, checks.data(), 0, block_count(len));
    write_chunk_sums(checks.data(), len);
  }
};

TEST(BlockChecks, ChecksOnlyTheBlocksARangeTouches) {
  constexpr std::uint64_t B = kBlockSize, kLen = Fixture::kLen;
  struct Case {
    const char* name;
    std::size_t flip;  // the byte changed after the check table was written
    std::uint64_t at, n;
    bool ok;
  };
  const Case cases[] = {
      {"intact block before the damage", B + 20, 0, B, true},
      {"range into the damaged block", B + 20, B - 10, 12, false},
      {"short last block damaged", kLen - 1, 2 * B, 100, false},
      {"empty range at the end", kLen - 1, kLen, 0, true},
      {"range past the end", 0, 2 * B, 101, false},
      {"start past the end", 0, kLen + 1, 0, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.body[c.flip] ^= 1;
    BlockChecks checks;
    checks.reset(f.body, f.checks.data(), false);
    EXPECT_EQ(checks.range_ok(c.at, c.n), c.ok) << c.name;
  }
}

// With two chunks of block sums (the second one short), a byte flipped in a block, in a block's
// sum or in a chunk sum fails the reads that depend on it, and only those: a block sum is trusted
// only once its chunk checked out, and the header sum sees every flip in the chunk sums.
TEST(BlockChecks, ABlockSumIsTrustedOnlyOnceItsChunkChecksOut) {
  constexpr std::size_t kBlocks = kChunkBlocks + 3;
  constexpr std::size_t kLen = (kBlocks - 1) * kBlockSize + 100;
  const Fixture sound(kLen);
  const std::size_t table = 0, sums = chunk_sums_at(kLen);
  const std::size_t read[] = {0, 5, kChunkBlocks - 1, kChunkBlocks, kBlocks - 1};
  struct Case {
    const char* name;
    bool in_body;          // the flip is in the body, else in the checks
    std::size_t at;        // where
    std::vector<bool> ok;  // per block read
  };
  const Case cases[] = {
      {"nothing flipped", false, checks_len(kLen), {true, true, true, true, true}},
      {"a body block", true, 5 * kBlockSize + 7, {true, false, true, true, true}},
      {"a block's sum", false, table + 5 * kSumSize + 1, {false, false, false, true, true}},
      {"the last sum of the first chunk",
       false,
       table + (kChunkBlocks - 1) * kSumSize,
       {false, false, false, true, true}},
      {"a sum in the short chunk",
       false,
       table + (kBlocks - 1) * kSumSize + 3,
       {true, true, true, false, false}},
      {"the first chunk sum", false, sums + 2, {false, false, false, true, true}},
      {"the short chunk's sum", false, sums + kSumSize, {true, true, true, false, false}},
  };
  const std::string header(64, 'h');
  const std::uint32_t sound_header = header_sum(header, 8, chunk_sums(sound.checks.data(), kLen));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f = sound;
    std::string& bytes = c.in_body ? f.body : f.checks;
    if (c.at < bytes.size()) bytes[c.at] ^= 1;
    BlockChecks checks;
    checks.reset(f.body, f.checks.data(), false);
    for (std::size_t k = 0; k < std::size(read); ++k) {
      EXPECT_EQ(checks.block_ok(read[k]), c.ok[k]) << "block " << read[k];
      // Asked again, a failed block or chunk is checked again and fails again.
      EXPECT_EQ(checks.block_ok(read[k]), c.ok[k]) << "block " << read[k] << " again";
    }
    const bool in_sums = !c.in_body && c.at >= sums && c.at < f.checks.size();
    EXPECT_EQ(header_sum(header, 8, chunk_sums(f.checks.data(), kLen)) != sound_header, in_sums);
  }
}

TEST(BlockChecks, BlocksSwappedOrPassedBeforeDoNotCheckOut) {
  Fixture f;
  // Equal bytes in two places still check out only in their own place.
  f.body.replace(0, kBlockSize, f.body.substr(kBlockSize, kBlockSize));
  f.checks.replace(0, kSumSize, f.checks.substr(kSumSize, kSumSize));
  write_chunk_sums(f.checks.data(), Fixture::kLen);
  BlockChecks checks;
  checks.reset(f.body, f.checks.data(), false);
  EXPECT_FALSE(checks.block_ok(0));
  EXPECT_TRUE(checks.block_ok(1));

  // A block that checked out once is not read again; one taken as written is never read.
  Fixture g;
  checks.reset(g.body, g.checks.data(), false);
  EXPECT_TRUE(checks.block_ok(2));
  g.body.back() ^= 1;
  EXPECT_TRUE(checks.block_ok(2));
  checks.reset(g.body, g.checks.data(), true);
  EXPECT_TRUE(checks.range_ok(0, Fixture::kLen));
}

TEST(BlockChecks, ACopyIsCheckedAsReadNotTheBytesBehindIt) {
  Fixture f;
  BlockChecks checks;
  checks.reset(f.body, f.checks.data(), false);
  std::string copy = f.body.substr(kBlockSize);
  copy[5] ^= 1;
  EXPECT_FALSE(checks.copy_ok(1, copy)) << "a damaged copy of sound bytes";
  EXPECT_FALSE(checks.copy_ok(1, f.body.substr(kBlockSize, kBlockSize + 50)))
      << "a copy cut inside the last block";
  EXPECT_FALSE(checks.copy_ok(3, "x")) << "a copy past the body's last block";
  EXPECT_TRUE(checks.copy_ok(1, f.body.substr(kBlockSize)));
}

// Streamed in pieces that cut blocks, a body of one chunk, of two (the second short), and an empty
// one get the checks of the whole.
TEST(ChecksWriter, StreamedPiecesWriteTheChecksOfTheWhole) {
  for (const std::size_t len :
       {Fixture::kLen, (kChunkBlocks + 2) * kBlockSize + 1, std::size_t{0}}) {
    SCOPED_TRACE(len);
    const Fixture f(len);
    std::string streamed(f.checks.size(), '\0');
    ChecksWriter writer(streamed.data());
    for (std::size_t at = 0; at < f.body.size(); at += 1000) writer(f.body.substr(at, 1000));
    writer.finish();
    EXPECT_EQ(streamed, f.checks);
  }
}

TEST(Frames, OnlyAWholeIntactFrameOfTheMagicIsRead) {
  const std::string magic("txqtest\0", 8);
  const std::string whole = frame(magic, "payload");
  ASSERT_EQ(next_frame(magic, whole + "next"), whole);
  EXPECT_EQ(frame_payload(whole), "payload");

  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string flipped = whole;
  flipped[kFrameHead + 2] ^= 1;
  std::string longer = whole;
  binary::store_le64(longer.data() + kFrameMagicSize, 1000);
  const Case bad[] = {
      {"cut by a crash", whole.substr(0, whole.size() - 1)},
      {"payload damaged", flipped},
      {"length past the end", longer},
      {"another magic", frame(std::string("txqelse\0", 8), "payload")},
      {"nothing", ""},
  };
  for (const Case& c : bad) EXPECT_FALSE(next_frame(magic, c.bytes)) << c.name;
}

// The search from the end answers as the plain one for every key around every run of equal keys
// (sizes 0 to 40, seeded random tables), and for a key among the newest of a large table reads
// only positions near the end.
// Seeded ascending tables of 0 to 40 keys with repeats, `runs` of each size: `each(keys, key)`
// for every key from below the first to above the last.
template <typename Each>
void each_small_table_and_key(std::uint32_t seed, int runs, Each each) {
  std::mt19937 rng(seed);
  for (std::size_t n = 0; n <= 40; ++n) {
    for (int run = 0; run < runs; ++run) {
      std::vector<int> keys(n);
      int at = 0;
      for (int& k : keys) k = at += static_cast<int>(rng() % 3);
      for (int key = -1; key <= at + 1; ++key) each(keys, key);
    }
  }
}

TEST(SortedSearch, FromTheEndAnswersAsThePlainSearch) {
  each_small_table_and_key(20261216, 20, [](const std::vector<int>& keys, int key) {
    const auto key_at = [&](std::size_t i) { return keys.at(i); };
    ASSERT_EQ(tessal_core::table::first_not_below_from_end(keys.size(), key, key_at),
              tessal_core::table::first_not_below(keys.size(), key, key_at))
        << "n " << keys.size() << " key " << key;
  });
  const std::size_t n = 1'000'000;
  std::size_t lowest = n;
  const auto value_at = [&](std::size_t i) {
    lowest = std::min(lowest, i);
    return i;
  };
  EXPECT_EQ(tessal_core::table::first_not_below_from_end(n, n - 10, value_at), n - 10);
  EXPECT_GE(lowest, n - 16);
}

// The search outward from a guess answers as the plain one for every key and every guess (in the
// table and past it), and for a good guess in a large table reads only positions near it.
TEST(SortedSearch, NearAGuessAnswersAsThePlainSearch) {
  each_small_table_and_key(20261226, 10, [](const std::vector<int>& keys, int key) {
    const std::size_t n = keys.size();
    const auto key_at = [&](std::size_t i) { return keys.at(i); };
    for (std::size_t guess = 0; guess <= n + 1; ++guess) {
      ASSERT_EQ(tessal_core::table::first_not_below_near(n, key, key_at, guess),
                tessal_core::table::first_not_below(n, key, key_at))
          << "n " << n << " key " << key << " guess " << guess;
    }
  });
  const std::size_t n = 1'000'000;
  std::size_t lowest = n, highest = 0;
  const auto value_at = [&](std::size_t i) {
    lowest = std::min(lowest, i);
    highest = std::max(highest, i);
    return i * 3;
  };
  EXPECT_EQ(tessal_core::table::first_not_below_near(n, std::size_t{1500}, value_at, 497), 500u);
  EXPECT_GE(lowest, 490u);
  EXPECT_LE(highest, 510u);
}

TEST(ByteReader, EveryReadIsBoundedByWhatIsLeft) {
  using namespace binary;
  std::string bytes;
  put_u64(bytes, 7);
  put_str(bytes, "abc");
  put_u32(bytes, 2);
  ByteReader in(bytes);
  std::uint64_t v = 0;
  std::string_view s;
  std::uint32_t n = 0;
  ASSERT_TRUE(in.u64(v) && in.str(s));
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(s, "abc");
  EXPECT_FALSE(in.count(n, 1));  // two items of a byte each where none is left
  EXPECT_FALSE(in.done());

  struct Case {
    const char* name;
    std::string bytes;
    bool as_text;
  };
  const Case cut[] = {{"u64 cut", std::string(7, '\0'), false},
                      {"text longer than what is left", std::string("\x05\0\0\0abcd", 8), true}};
  for (const Case& c : cut) {
    ByteReader r(c.bytes);
    EXPECT_FALSE(c.as_text ? r.str(s) : r.u64(v)) << c.name;
    EXPECT_FALSE(r.done()) << c.name;
  }
}

}  // namespace
}  // namespace tessal_core::table
