/*
 * Checks the key readers from both sides: a table of texts pins the exact error chain each reader
 * gives, and a second test sends fresh keys through base64 and back. In the table, chain() turns a
 * reader's result into its messages, outermost first, and an empty list stands for a successful
 * read. The expected strings are compared whole, so rewording an error or reordering the checks
 * fails here.
 */
#include "core/crypto/keys.h"

#include <gtest/gtest.h>

#include "core/crypto/base64.h"
#include "core/testing/crypto_test_util.h"

namespace tessal_core::crypto {
namespace {

using testing::chain;
using testing::unhex;

using Chain = std::vector<std::string>;

// The three key readers: base64 first, then length, then (verify keys only) the curve point.
TEST(KeyReaders, MessagesAndCauses) {
  // 32 bytes encode to 44 characters, the last one "=", so the cases that append another "=" carry
  // one pad too many.
  const std::string k32 = encode(Bytes(32, 0x42));
  const std::string point_y2 = encode(
      unhex("0200000000000000000000000000000000000000000000000000000000000000"));  // no curve point
  // The encoding is little-endian: this is y = 1, the neutral point, while the text above is y =
  // 2.
  const std::string identity =
      encode(unhex("0100000000000000000000000000000000000000000000000000000000000000"));
  const Chain decompress = {"invalid verify key",
                            "signature error: Cannot decompress Edwards point",
                            "Cannot decompress Edwards point"};
  enum Reader { kRealm, kSigning, kVerify };
  struct Case {
    Reader reader;
    std::string text;
    Chain want;  // empty: read
  };
  // Empty text is valid base64 for zero bytes, so it fails on length, not on decoding.
  const Case cases[] = {
      {kRealm, k32, {}},
      {kRealm, k32 + "=", {"invalid base64 data", "Invalid padding"}},
      {kRealm, encode(Bytes(31, 1)), {"realm key must be 32 bytes"}},
      {kRealm, encode(Bytes(33, 1)), {"realm key must be 32 bytes"}},
      {kRealm, "", {"realm key must be 32 bytes"}},
      {kRealm,
       k32.substr(0, 20) + "\n" + k32.substr(20),
       {"invalid base64 data", "Invalid symbol 10, offset 20."}},
      {kSigning, k32, {}},
      {kSigning, k32 + "=", {"invalid base64 data", "Invalid padding"}},
      {kSigning, encode(Bytes(64, 1)), {"signing key must be 32 bytes"}},
      {kSigning, "", {"signing key must be 32 bytes"}},
      {kVerify, identity, {}},  // small order, yet a point: no further test
      {kVerify, encode(new_signing_key().verifying_key().bytes()), {}},
      {kVerify, point_y2, decompress},
      {kVerify, identity + "=", {"invalid base64 data", "Invalid padding"}},
      {kVerify, encode(Bytes(31, 1)), {"verify key must be 32 bytes"}},
      {kVerify, "", {"verify key must be 32 bytes"}},
      {kVerify, "not base64!", {"invalid base64 data", "Invalid symbol 32, offset 3."}},
  };
  for (const auto& c : cases) {
    // Starts empty for each case, so a reader added without a branch below would look like a
    // successful read.
    Chain got;
    switch (c.reader) {
      case kRealm:
        got = chain(realm_key_from_b64(c.text));
        break;
      case kSigning:
        got = chain(signing_key_from_b64(c.text));
        break;
      case kVerify:
        got = chain(verifying_key_from_b64(c.text));
        break;
    }
    // The reader prints as its number: 0 realm, 1 signing, 2 verify.
    EXPECT_EQ(got, c.want) << "reader " << c.reader << ", text \"" << c.text << "\"";
  }
}

TEST(KeyReaders, RoundTripsAndDerivesThePublicKey) {
  SymmetricKey realm = random_key();
  auto read = realm_key_from_b64(encode(realm.span()));
  // Stops the test here, since the next line dereferences the result.
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(*read == realm);

  SigningKey signing = new_signing_key();
  auto again = signing_key_from_b64(encode(signing.seed().span()));
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->seed() == signing.seed());
  // The text holds only the seed, so an equal verify key shows it was derived again from that
  // seed.
  EXPECT_EQ(again->verifying_key(), signing.verifying_key());

  auto verify = verifying_key_from_b64(encode(signing.verifying_key().bytes()));
  ASSERT_TRUE(verify.ok());
  EXPECT_EQ(*verify, signing.verifying_key());
  // Two fresh seeds match with a chance of 2^-256, so equality would mean a constant source.
  EXPECT_FALSE(new_signing_key().seed() == signing.seed());
}

}  // namespace
}  // namespace tessal_core::crypto
