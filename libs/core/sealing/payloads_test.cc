/*
 * Pins the exact bytes of associated data, signature payloads and record ids by comparing them
 * with written-out literals, with a direct BLAKE3 hash and with the output of the b3sum program. A
 * failure here means that the bytes changed, so data bound to the earlier ones would no longer
 * match.
 */
#include "core/sealing/payloads.h"

#include <gtest/gtest.h>

#include "core/crypto/blake3.h"
#include "core/testing/crypto_test_util.h"

namespace tessal_core::sealing {

using crypto::blake3_hex;

namespace {

using namespace std::string_literals;

TEST(AssociatedData, GenerationSuffixOnlyAboveZero) {
  EXPECT_EQ(change_aad("realm-1", 0), "tessal-change-v1:realm-1");
  EXPECT_EQ(change_aad("realm-1", 2), "tessal-change-v1:realm-1:g2");
  EXPECT_EQ(review_aad("realm-1", 0), "tessal-review-v1:realm-1");
  EXPECT_EQ(content_aad("realm-1", 12), "tessal-content-v1:realm-1:g12");
  EXPECT_EQ(content_deflate_aad("r", 0), "tessal-content-deflate-v1:r");
  // The largest 32-bit generation gives the longest suffix, ten digits after ":g".
  EXPECT_EQ(content_delta_aad("r", 4294967295u), "tessal-content-delta-v1:r:g4294967295");
}

// The s suffix builds each expected text with its full length. A plain literal would be compared
// only up to its first NUL.
TEST(SignaturePayloads, ExactBytes) {
  EXPECT_EQ(change_signature_payload("realm-1", "NONCE", "CT", "VK", 0),
            "tessal-change-signature-v1\0realm-1\0NONCE\0CT\0VK"s);
  EXPECT_EQ(change_signature_payload("realm-1", "NONCE", "CT", "VK", 5),
            "tessal-change-signature-v1\0realm-1\0NONCE\0CT\0VK\0g5"s);
  EXPECT_EQ(review_signature_payload("r", "n", "c", "k", 1),
            "tessal-review-signature-v1\0r\0n\0c\0k\0g1"s);
  const std::vector<std::string> keys = {"k1", "k2", "k3"};
  // The extremes show that the sequence is printed as unsigned and the time as signed. The literal
  // is split after "\0" because the digits that follow would otherwise be read as part of the
  // octal escape.
  EXPECT_EQ(attestation_signature_payload("r", 18446744073709551615ull, keys, -5, "vk"),
            "tessal-attestation-signature-v1\0r\0"
            "18446744073709551615\0k1,k2,k3\0-5\0vk"s);
  // No push keys leave an empty field, hence two NULs in a row. Without the split before the 7,
  // "\07" would be a single byte of value 7.
  EXPECT_EQ(attestation_signature_payload("r", 0, {}, 7, "vk"),
            "tessal-attestation-signature-v1\0r\0"
            "0\0\0"
            "7\0vk"s);
  EXPECT_EQ(realm_intro_signature_payload("realm-9", "local", "CB", -1),
            "tessal-realm-intro-v1\0realm-9\0local\0CB\0-1"s);
  // Empty texts still get their NUL.
  EXPECT_EQ(change_signature_payload("", "", "", "", 0), "tessal-change-signature-v1\0\0\0\0"s);
}

TEST(RecordId, TagPartsAndGeneration) {
  const std::vector<std::string> parts = {"realm-a", "nonce", "ct"};
  const std::string id = record_id("tessal-content-id-v1", parts);
  EXPECT_EQ(id, "txq-" + blake3_hex("tessal-content-id-v1\0realm-a\0nonce\0ct"s));
  // Four characters of prefix and two hex digits for each of the 32 hash bytes.
  ASSERT_EQ(id.size(), 68u);
  // The search starts at 4 because the prefix itself is not made of hex digits.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);

  EXPECT_EQ(id_parts(parts, 0), parts);
  EXPECT_EQ(id_parts(parts, 1), (std::vector<std::string>{"realm-a", "nonce", "ct", "g1"}));
  EXPECT_NE(record_id("tessal-content-id-v1", id_parts(parts, 1)), id);
  EXPECT_NE(record_id("tessal-content-deflate-id-v1", parts), id);
  // With no parts the hash covers the tag alone, with no NUL after it.
  EXPECT_EQ(record_id("t", {}), "txq-" + blake3_hex("t"));
}

// Debian's b3sum over the same bytes written by printf: the id is the hash of exactly the tag and
// the NUL-led parts.
TEST(RecordId, AgreesWithB3sumOverPrintfBytes) {
  // A missing program fails the test instead of skipping it, so the comparison cannot drop out
  // unnoticed.
  if (!crypto::testing::program_exists("/usr/bin/b3sum")) {
    GTEST_FAIL() << "b3sum is not installed (scripts/setup.sh)";
  }
  // The doubled backslashes reach printf as \0, which it writes as a NUL. None of the parts begins
  // with a digit, which printf could take as part of the escape.
  auto out = crypto::testing::run_command(
      "printf 'tessal-change-id-v1\\0realm-1\\0AAAAAAAAAAAAAAAA\\0Y3Q\\0dms\\0c2ln\\0g3' | "
      "/usr/bin/b3sum --no-names");
  ASSERT_EQ(out.status, 0);
  const std::vector<std::string> parts = {"realm-1", "AAAAAAAAAAAAAAAA", "Y3Q", "dms", "c2ln"};
  // The program ends its line with a newline, so the expected text gets one too.
  EXPECT_EQ("txq-" + out.out, record_id("tessal-change-id-v1", id_parts(parts, 3)) + "\n");
}

}  // namespace
}  // namespace tessal_core::sealing
