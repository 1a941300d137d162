#include "core/crypto/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/hex.h"
#include "core/testing/crypto_test_util.h"

namespace tessal_core::crypto {
namespace {

using testing::chain;
using testing::unhex;

TEST(Base64, EncodesWithoutPaddingInBothAlphabets) {
  struct Case {
    const char* hex;
    const char* standard;
    const char* url_safe;
  };
  const Case cases[] = {
      {"", "", ""},
      {"66", "Zg", "Zg"},
      {"666f", "Zm8", "Zm8"},
      {"666f6f", "Zm9v", "Zm9v"},
      {"666f6f626172", "Zm9vYmFy", "Zm9vYmFy"},
      {"fbff", "+/8", "-_8"},
      {"fbefbe", "++++", "----"},
      {"ffffff", "////", "____"},
  };
  for (const auto& c : cases) {
    Bytes bytes = unhex(c.hex);
    EXPECT_EQ(encode(bytes), c.standard) << c.hex;
    EXPECT_EQ(encode_url_safe(bytes), c.url_safe) << c.hex;
    EXPECT_EQ(decode(c.standard).value_or({0xEE}), bytes) << c.standard;
    EXPECT_EQ(decode_url_safe(c.url_safe).value_or({0xEE}), bytes) << c.url_safe;
  }
}

TEST(Base64, LengthsOfKeysNoncesAndSignatures) {
  EXPECT_EQ(encode(Bytes(12, 7)).size(), 16u);
  EXPECT_EQ(encode(Bytes(16, 7)).size(), 22u);
  EXPECT_EQ(encode(Bytes(32, 7)).size(), 43u);
  EXPECT_EQ(encode(Bytes(64, 7)).size(), 86u);
  for (std::size_t n = 0; n < 70; ++n) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + n);
    std::string text = encode(bytes);
    EXPECT_EQ(text.size(), encoded_length(n));
    EXPECT_EQ(decode(text).value_or({}), bytes) << n;
  }
}

// Strict reading: every refusal is "invalid base64 data" over the decoder's description, and
// when a text has several faults the order of the checks decides which one is named.
TEST(Base64, RefusesWithExactCause) {
  struct Case {
    std::string text;
    std::string cause;
  };
  const Case cases[] = {
      // Padding, also where a key text would otherwise decode.
      {"AA==", "Invalid padding"},
      {"AAA=", "Invalid padding"},
      {"Zm9vYmE=", "Invalid padding"},
      {std::string(42, 'A') + "A=", "Invalid padding"},
      // Padding too early in the final group or spilling into a new one.
      {"A===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"AAAA=", "Invalid symbol 61, offset 4."},
      {"AAAAA=", "Invalid symbol 61, offset 5."},
      {"AA==AAAA", "Invalid symbol 61, offset 2."},
      // A symbol after padding names the first padding character.
      {"AA=A", "Invalid symbol 61, offset 2."},
      // Foreign characters, white space included.
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
      {"Zm9-", "Invalid symbol 45, offset 3."},
      {"Zm9_YmFy", "Invalid symbol 95, offset 3."},
      {" Zm9v", "Invalid symbol 32, offset 0."},
      {"Zm9vYm\xc3\xa9", "Invalid symbol 195, offset 6."},
      // A foreign last character of a text one character over a group is named before an
      // earlier foreign character.
      {"A AA\n", "Invalid symbol 10, offset 4."},
      {"Zm9vYmF\xc3\xa9", "Invalid symbol 169, offset 8."},
      // Lengths that leave a single character over.
      {"A", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      {std::string(45, 'A'), "Invalid input length: 45"},
      // Non-zero unused bits of the last character.
      {"Zh", "Invalid last symbol 104, offset 1."},
      {"/x", "Invalid last symbol 120, offset 1."},
      {"Zm9vYmB", "Invalid last symbol 66, offset 6."},
      {"AAB", "Invalid last symbol 66, offset 2."},
  };
  for (const auto& c : cases) {
    auto result = decode(c.text);
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_EQ(chain(result), (std::vector<std::string>{"invalid base64 data", c.cause}))
        << "text: " << c.text;
    EXPECT_EQ(error_code(result.error()), ErrorCode::Error);
  }
}

TEST(Base64, EachAlphabetRefusesTheOthersSymbols) {
  EXPECT_EQ(chain(decode_url_safe("ab+/")),
            (std::vector<std::string>{"invalid base64 data", "Invalid symbol 43, offset 2."}));
  EXPECT_EQ(chain(decode("ab-_")),
            (std::vector<std::string>{"invalid base64 data", "Invalid symbol 45, offset 2."}));
  EXPECT_EQ(chain(decode_url_safe("AA==")),
            (std::vector<std::string>{"invalid base64 data", "Invalid padding"}));
  EXPECT_EQ(
      chain(decode_url_safe("_x")),
      (std::vector<std::string>{"invalid base64 data", "Invalid last symbol 120, offset 1."}));
}

// The decoder as it read before the kernels, one character at a time, written plainly: the
// reference every kernel is held to, bytes and faults alike ("bytes HEX", or the error's chain).
std::string careful_decode(std::string_view text, std::string_view symbols) {
  auto value = [&](unsigned char c) {
    const std::size_t at = symbols.find(static_cast<char>(c));
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
  };
  auto fault = [](const std::string& cause) { return "invalid base64 data / " + cause; };
  auto symbol = [&](std::size_t offset, unsigned char c) {
    return fault("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(offset) +
                 ".");
  };
  const std::size_t len = text.size();
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (len == 0) return std::string("bytes ");
  if (len % 4 == 1 && at(len - 1) != '=' && value(at(len - 1)) < 0)
    return symbol(len - 1, at(len - 1));
  std::size_t body = len - len % 4;
  if (len % 4 == 0) body -= 4;
  Bytes out;
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t n = 0;
    for (std::size_t j = i; j < i + 4; ++j) {
      if (value(at(j)) < 0) return symbol(j, at(j));
      n = n << 6 | static_cast<std::uint32_t>(value(at(j)));
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  std::vector<int> values;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  for (std::size_t i = body; i < len; ++i) {
    if (at(i) == '=') {
      if (i - body < 2) return symbol(i, '=');
      if (pads++ == 0) first_pad = i;
    } else if (pads > 0) {
      return symbol(first_pad, '=');
    } else if (value(at(i)) < 0) {
      return symbol(i, at(i));
    } else {
      values.push_back(value(at(i)));
    }
  }
  if (values.size() < 2)
    return fault("Invalid input length: " + std::to_string(body + values.size()));
  if (pads > 0) return fault("Invalid padding");
  std::uint32_t n = 0;
  for (std::size_t k = 0; k < 4; ++k)
    n = n << 6 | static_cast<std::uint32_t>(k < values.size() ? values[k] : 0);
  const std::size_t produced = values.size() * 6 / 8;
  const std::size_t last = body + values.size() - 1;
  if ((n & ((1u << (24 - 8 * produced)) - 1)) != 0)
    return fault("Invalid last symbol " + std::to_string(at(last)) + ", offset " +
                 std::to_string(last) + ".");
  for (std::size_t k = 0; k < produced; ++k)
    out.push_back(static_cast<std::uint8_t>(n >> (16 - 8 * k)));
  return "bytes " + hex_encode(out);
}

template <typename T>
std::string outcome(const Result<T>& result) {
  if (result.ok()) return "bytes " + hex_encode(ByteView(result->data(), result->size()));
  std::string out;
  for (const auto& message : chain(result)) out += (out.empty() ? "" : " / ") + message;
  return out;
}

using base64_kernels::Kernel;

struct Alphabet {
  const char* name;
  std::string_view symbols;
  std::string (*encode)(ByteView);
  Result<Bytes> (*decode)(std::string_view);
  Result<Bytes> (*decode_by)(Kernel, std::string_view);
  // Characters of no group: the other alphabet's two, padding, a space, a control byte and one
  // from 0x80 up (these two picked at random per use).
  std::string foreign;
};

const Alphabet kAlphabets[] = {
    {"standard", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", encode, decode,
     base64_kernels::decode, "-_= \x01\x80"},
    {"url-safe", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
     encode_url_safe, decode_url_safe, base64_kernels::decode_url_safe, "+/= \x01\x80"},
};

// Every way of decoding `text` gives `want`: each kernel this processor runs, the public decoder
// of the alphabet, and for the standard one the decoder of secrets.
::testing::AssertionResult decodes_everywhere_as(const Alphabet& a, std::string_view text,
                                                 const std::string& want) {
  auto mismatch = [&](std::string_view way, const std::string& got) {
    return ::testing::AssertionFailure()
           << a.name << " " << way << " of a text of " << text.size() << " characters gave\n  "
           << got.substr(0, 200) << "\nnot\n  " << want.substr(0, 200)
           << "\ntext: " << std::string(text.substr(0, 200));
  };
  const std::pair<Kernel, const char*> kernels[] = {{Kernel::portable, "portable kernel"},
                                                    {Kernel::sse41, "SSE4.1 kernel"},
                                                    {Kernel::avx2, "AVX2 kernel"}};
  for (const auto& [kernel, name] : kernels) {
    if (!base64_kernels::available(kernel)) continue;
    if (auto got = outcome(a.decode_by(kernel, text)); got != want) return mismatch(name, got);
  }
  if (auto got = outcome(a.decode(text)); got != want) return mismatch("decoder", got);
  if (a.decode == decode) {
    if (auto got = outcome(decode_secret(text)); got != want)
      return mismatch("secret decoder", got);
  }
  return ::testing::AssertionSuccess();
}

std::string random_symbols(const Alphabet& a, std::size_t n, std::mt19937_64& rng) {
  std::string text(n, 'A');
  for (auto& c : text) c = a.symbols[rng() % 64];
  return text;
}

// The alphabet's foreign character of class `k`; a control byte or one from 0x80 up is picked
// at random.
char foreign(const Alphabet& a, std::size_t k, std::mt19937_64& rng) {
  const char c = a.foreign[k];
  if (c == '\x01') return static_cast<char>(rng() % 2 ? rng() % 32 : 0x7f);
  if (c == '\x80') return static_cast<char>(0x80 + rng() % 128);
  return c;
}

// Lengths up to a few hundred bytes and texts long enough to cross every block of the widest
// kernel many times, the 46 KB of a large sealed change among them.
TEST(Base64Kernels, RandomBytesRoundTripInEveryWay) {
  std::mt19937_64 rng(92);
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 300; ++n) sizes.push_back(n);
  for (std::size_t n : {4096, 4097, 4098, 12345, 34816, 65536 + 2}) sizes.push_back(n);
  for (const auto& a : kAlphabets) {
    for (std::size_t n : sizes) {
      Bytes bytes(n);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
      ASSERT_TRUE(decodes_everywhere_as(a, a.encode(bytes), "bytes " + hex_encode(bytes)));
    }
  }
}

// A foreign character at every place of texts of every length up to a few blocks, and at random
// places of long texts, alone and with a second one: whichever group, final group or length the
// fault lies in, each way names the fault the careful decoder names. The texts are random
// symbols, so the last group's unused bits, the length and padding all have their turn.
TEST(Base64Kernels, FaultsAreNamedAsByTheCarefulDecoder) {
  std::mt19937_64 rng(93);
  for (const auto& a : kAlphabets) {
    auto as_careful = [&](const std::string& text) {
      return decodes_everywhere_as(a, text, careful_decode(text, a.symbols));
    };
    auto with_second_fault = [&](std::string text) {
      text[rng() % text.size()] = foreign(a, rng() % a.foreign.size(), rng);
      return as_careful(text);
    };
    for (std::size_t n = 0; n <= 100; ++n) {
      const std::string text = random_symbols(a, n, rng);
      ASSERT_TRUE(as_careful(text));
      for (std::size_t at = 0; at < n; ++at) {
        std::string bad = text;
        for (std::size_t k = 0; k < a.foreign.size(); ++k) {
          bad[at] = foreign(a, k, rng);
          ASSERT_TRUE(as_careful(bad)) << "at " << at;
        }
        ASSERT_TRUE(with_second_fault(bad)) << "at " << at;
      }
    }
    for (std::size_t n : {1001, 4098, 47107}) {
      const std::string text = random_symbols(a, n, rng);
      for (std::size_t k = 0; k < 40; ++k) {
        std::string bad = text;
        bad[k < 8 ? n - 1 - k : rng() % n] = foreign(a, rng() % a.foreign.size(), rng);
        ASSERT_TRUE(as_careful(bad));
        ASSERT_TRUE(with_second_fault(bad));
      }
    }
  }
}

// Every byte value at every place of a text whose complete groups the widest kernel, the
// narrower and the portable one each take a share of: a character the vector kernels' nibble
// classes let through, or refuse, wrongly shows here.
TEST(Base64Kernels, EveryByteAtEveryPlaceIsReadAsByTheCarefulDecoder) {
  for (const auto& a : kAlphabets) {
    const std::string text = a.encode(Bytes(74, 0x5a));
    ASSERT_EQ(text.size(), 99u);
    for (std::size_t at = 0; at < text.size(); ++at) {
      for (int c = 0; c < 256; ++c) {
        std::string changed = text;
        changed[at] = static_cast<char>(c);
        ASSERT_TRUE(decodes_everywhere_as(a, changed, careful_decode(changed, a.symbols)));
      }
    }
  }
}

TEST(Hex, EncodesLowerCaseAndReadsStrictly) {
  EXPECT_EQ(hex_encode(unhex("00ff10AB")), "00ff10ab");
  EXPECT_EQ(hex_encode(Bytes{}), "");
  EXPECT_FALSE(hex_decode("abc").ok());
  EXPECT_FALSE(hex_decode("zz").ok());
  EXPECT_FALSE(hex_decode("0g").ok());
  EXPECT_EQ(hex_decode("").value_or({1}), Bytes{});
}

}  // namespace
}  // namespace tessal_core::crypto
