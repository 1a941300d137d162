// The byte kernels: both paths against a byte-at-a-time reference, exhaustively over short texts
// (every length up to past four blocks, every alignment, every byte value in every position) and
// over seeded random texts, scan starts and byte classes.
#include "core/bytescan.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tessal_core::bytescan {
namespace {

// Tests each byte with stops_at, the header's own definition of a class, so the expected answer
// uses no word or block arithmetic. An empty text, or a start at the end, gives s.size().
std::size_t reference_find_stop(std::string_view s, std::size_t at, const Stops& stops) {
  for (; at < s.size(); ++at) {
    if (stops_at(stops, static_cast<unsigned char>(s[at]))) return at;
  }
  return s.size();
}

// Returns `at` itself when nothing is skipped. That equals s.size() at the end of the text only
// because the callers here never start past the end.
std::size_t reference_skip_pair(std::string_view s, std::size_t at, char a, char b) {
  while (at < s.size() && (s[at] == a || s[at] == b)) ++at;
  return at;
}

std::size_t reference_count_byte(std::string_view s, char b) {
  std::size_t n = 0;
  for (char c : s) n += c == b ? 1 : 0;
  return n;
}

// Every kernel on both paths against the reference, for one text and scan start.
void expect_kernels_agree(std::string_view s, std::size_t at, const Stops& stops, char a, char b,
                          const std::string& where) {
  const std::size_t stop = reference_find_stop(s, at, stops);
  EXPECT_EQ(portable::find_stop(s, at, stops), stop) << where;
  EXPECT_EQ(fast::find_stop(s, at, stops), stop) << where;
  const std::size_t skipped = reference_skip_pair(s, at, a, b);
  EXPECT_EQ(portable::skip_pair(s, at, a, b), skipped) << where;
  EXPECT_EQ(fast::skip_pair(s, at, a, b), skipped) << where;
  // count_byte takes no start, so the text is cut at `at` instead, which also moves the alignment
  // the kernels see. substr throws if `at` is past s.size(); `at` equal to it gives an empty view
  // and a count of 0.
  const std::size_t count = reference_count_byte(s.substr(at), a);
  EXPECT_EQ(portable::count_byte(s.substr(at), a), count) << where;
  EXPECT_EQ(fast::count_byte(s.substr(at), a), count) << where;
}

std::string describe(std::size_t len, std::size_t align, std::size_t pos, unsigned c) {
  return "length " + std::to_string(len) + ", alignment " + std::to_string(align) + ", byte " +
         std::to_string(c) + " at " + std::to_string(pos);
}

TEST(ByteScan, KnownAnswers) {
  const Stops json{0x20, 0x7f, '"', '\\'};
  // The range lets only digits through and the mark takes '5' out of it, so "1234567" stops at 4.
  // '/' and ':' are the bytes just below '0' and just above '9', and test both edges of the range.
  const Stops digits{'0', '9', '5', 0x80};
  struct Case {
    std::string_view text;
    std::size_t at;
    Stops stops;
    std::size_t stop;
  };
  const Case cases[] = {
      {"", 0, json, 0},
      {"plain text, no stop at all here", 0, json, 31},
      {"a\"b", 0, json, 1},
      {"0123456789abcdef\\", 0, json, 16},
      {"0123456789abcdef\\", 17, json, 17},
      {"del \x7f is plain; tab\there", 0, json, 19},
      {"caf\xc3\xa9", 0, json, 3},
      {"caf\xc3\xa9", 0, Stops{}, 3},
      {"1234", 0, digits, 4},
      {"1234567", 0, digits, 4},
      {"12/4", 0, digits, 2},
      {"12:4", 0, digits, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_stop(c.text, c.at, c.stops), c.stop) << c.text;
  }
  EXPECT_EQ(find_non_ascii("ascii only, then \x80", 0), 17u);
  EXPECT_EQ(skip_pair("  \n  \n\n   x  ", 0, ' ', '\n'), 10u);
  // The answer is a position in the whole text, not the number of bytes skipped: 34 spaces scanned
  // from 3 give 34, not 31.
  EXPECT_EQ(skip_pair("                                  ", 3, ' ', '\n'), 34u);
  EXPECT_EQ(count_byte(std::string(1000, '\n') + "x\n", '\n'), 1001u);
}

TEST(ByteScan, EveryByteInEveryPositionOfShortTexts) {
  // Each class with a byte it does not stop at to fill the text around the byte under test.
  struct Class {
    Stops stops;
    char fill;
  };
  const Class classes[] = {
      {Stops{0x20, 0x7f, '"', '\\'}, 'a'},
      {Stops{}, '\0'},
      {Stops{'0', '9', '5', '5'}, '7'},
  };
  // Room for every alignment of the longest text.
  std::vector<char> buffer(16 + 80);
  // 66 is four 16-byte blocks and two bytes over. With the largest alignment, 15, the text ends at
  // 81, inside the buffer's 96 bytes.
  for (std::size_t len = 0; len <= 66; ++len) {
    for (std::size_t pos = 0; pos < len; ++pos) {
      for (unsigned c = 0; c < 256; ++c) {
        // Alignment turns with c rather than having a loop of its own: for a fixed length and
        // position, the 256 values of c meet each of the 16 alignments 16 times.
        const std::size_t align = (len + pos + c) % 16;
        for (const Class& k : classes) {
          // Refilling everything clears the previous byte under test, so the only possible answers
          // are pos, when c is in the class, and len, when it is not.
          std::fill(buffer.begin(), buffer.end(), k.fill);
          buffer[align + pos] = static_cast<char>(c);
          const std::string_view s(buffer.data() + align, len);
          const std::size_t stop = reference_find_stop(s, 0, k.stops);
          ASSERT_EQ(portable::find_stop(s, 0, k.stops), stop) << describe(len, align, pos, c);
          ASSERT_EQ(fast::find_stop(s, 0, k.stops), stop) << describe(len, align, pos, c);
        }
        std::fill(buffer.begin(), buffer.end(), ' ');
        buffer[align + pos] = static_cast<char>(c);
        const std::string_view s(buffer.data() + align, len);
        const std::size_t skipped = reference_skip_pair(s, 0, ' ', '\n');
        ASSERT_EQ(portable::skip_pair(s, 0, ' ', '\n'), skipped) << describe(len, align, pos, c);
        ASSERT_EQ(fast::skip_pair(s, 0, ' ', '\n'), skipped) << describe(len, align, pos, c);
        // The count is 1 except when c is the space that fills the text; then every byte matches
        // and it is len.
        const std::size_t count = reference_count_byte(s, static_cast<char>(c));
        ASSERT_EQ(portable::count_byte(s, static_cast<char>(c)), count);
        ASSERT_EQ(fast::count_byte(s, static_cast<char>(c)), count);
      }
    }
  }
}

TEST(ByteScan, RandomTextsStartsAndClasses) {
  const std::uint32_t seed = std::random_device{}();
  // The seed differs on each run, so it is attached to every failure message; putting it in place
  // of the random one replays the same texts.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Draws from 0 to n - 1, both included. n must be at least 1, since n - 1 would wrap around at
  // 0; hence the + 1 where a length or a bound may be 0.
  const auto below = [&](std::size_t n) {
    return static_cast<std::size_t>(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng));
  };
  std::string text;
  for (int round = 0; round < 20000; ++round) {
    // A small alphabet, so that runs, marks and count matches are common, with any byte now and
    // then.
    std::string alphabet;
    for (int k = 0; k < 4; ++k) alphabet.push_back(static_cast<char>(below(256)));
    const std::size_t len = below(300);
    text.assign(len + 16, '\0');
    const std::size_t align = below(16);
    for (std::size_t i = 0; i < len; ++i) {
      text[align + i] =
          below(8) == 0 ? static_cast<char>(below(256)) : alphabet[below(alphabet.size())];
    }
    Stops stops;
    // `high` is drawn first and stays within ASCII, then `low` from 0 up to it, so the range is
    // never empty: a high of 0x10 allows lows 0x00 to 0x10.
    stops.high = static_cast<unsigned char>(below(0x80));
    stops.low = static_cast<unsigned char>(below(stops.high + 1u));
    stops.mark_a = static_cast<unsigned char>(alphabet[below(alphabet.size())]);
    stops.mark_b = static_cast<unsigned char>(below(256));
    const std::string_view s(text.data() + align, len);
    expect_kernels_agree(s, below(len + 1), stops, alphabet[0], alphabet[1],
                         "round " + std::to_string(round));
    // The EXPECT checks do not end the test by themselves; this stops at the first failing round
    // instead of repeating the failure for thousands more.
    if (HasFailure()) return;
  }
}

// The checksum is zlib's CRC-32 whichever way it is computed: every length around the folding
// steps (16-byte lanes, 64-byte rounds, a table block), any alignment and any seed.
TEST(Crc32, IsZlibsAtEveryLengthAlignmentAndSeed) {
  // A fixed seed gives the same bytes on every run, so length, offset and CRC seed are enough to
  // find a failure again.
  std::mt19937 random(7);
  std::string bytes(4096 + 200, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  for (const std::uint32_t seed : {0u, 1u, 0xffffffffu, 0x9e3779b9u}) {
    for (std::size_t offset = 0; offset < 3; ++offset) {
      // Every length up to 300, then steps of 61. As 61 is odd, the 66 longer lengths still leave
      // every remainder modulo 64, so tails of each size follow long runs too.
      for (std::size_t n = 0; n + offset <= bytes.size(); n += n < 300 ? 1 : 61) {
        const std::string_view piece = std::string_view(bytes).substr(offset, n);
        // zlib returns an unsigned long, which can be wider than 32 bits, hence the cast. At n = 0
        // the expected value is the seed unchanged.
        const auto expected = static_cast<std::uint32_t>(
            ::crc32_z(seed, reinterpret_cast<const Bytef*>(piece.data()), piece.size()));
        ASSERT_EQ(crc32(piece, seed), expected) << "length " << n << " offset " << offset;
      }
    }
  }
  const std::string_view block(bytes.data(), 4096);
  // The CRC of the first 100 bytes seeds the other 3996. The cut is not a multiple of 16, so the
  // join falls inside a lane of the whole block.
  EXPECT_EQ(crc32(block.substr(100), crc32(block.substr(0, 100))), crc32(block)) << "chained";
}

}  // namespace
}  // namespace tessal_core::bytescan
