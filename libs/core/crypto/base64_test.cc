#include "core/crypto/base64.h"

#include <gtest/gtest.h>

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
