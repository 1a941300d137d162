// Key texts and the rules of the age container that the community vectors do not reach:
// Bech32, the X25519 key texts, and recipients that refuse to be mixed.
#include "core/age/age.h"

#include <gtest/gtest.h>

#include "core/age/bech32.h"
#include "core/age/recipients.h"

namespace tessal_core::age {
namespace {

TEST(Bech32, ChecksumsCaseAndPadding) {
  // BIP 173's examples.
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"A12UEL5L", true},
      {"a12uel5l", true},
      {"abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw", true},
      {"pzry9x8gf2tvdw0s3jn54khce6mua7l", false},   // no separator
      {"1pzry9x8gf2tvdw0s3jn54khce6mua7l", false},  // empty prefix
      {"x1b4n0q5v", false},                         // "b" is not in the alphabet
      {"li1dgmt3", false},                          // checksum too short
      {"A1G7SGD8", false},                          // checksum of the upper-case prefix
      {"a12UEL5L", false},                          // mixed case
      {"a12uel5m", false},                          // checksum altered
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bech32_decode(c.text).ok(), c.valid);
  }
  auto round = bech32_decode(bech32_encode("age", "\x01\x02\xff"));
  ASSERT_TRUE(round.ok());
  EXPECT_EQ(round->hrp, "age");
  EXPECT_EQ(round->data, (tessal_core::crypto::Bytes{1, 2, 0xff}));
}

TEST(X25519Keys, TextsRoundTripAndStrayFormsAreRefused) {
  X25519Identity id = X25519Identity::generate();
  const std::string secret(id.text().view());
  std::string recipient = id.recipient().text();
  ASSERT_TRUE(secret.starts_with("AGE-SECRET-KEY-1"));
  ASSERT_TRUE(recipient.starts_with("age1"));
  auto again = X25519Identity::parse(secret);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->recipient().text(), recipient);

  std::string lower_secret = secret;
  for (char& ch : lower_secret) ch = static_cast<char>(std::tolower(ch));
  std::string upper_recipient = recipient;
  for (char& ch : upper_recipient) ch = static_cast<char>(std::toupper(ch));
  for (const std::string& bad : {lower_secret, recipient, std::string("AGE-SECRET-KEY-1")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(X25519Identity::parse(bad).ok());
  }
  for (const std::string& bad : {upper_recipient, bech32_encode("age", "short"),
                                 bech32_encode("agf", std::string(32, 'x'))}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(X25519Recipient::parse(bad).ok());
  }
}

TEST(AgeEncrypt, APassphraseMustBeTheOnlyRecipient) {
  ScopedScryptWorkFactorForTesting fast(2);
  ScryptRecipient passphrase("pw");
  X25519Recipient device = X25519Identity::generate().recipient();
  auto mixed = age_encrypt({&device, &passphrase}, "x");
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error().message(),
            "a passphrase recipient cannot be combined with other recipients");
  EXPECT_FALSE(age_encrypt({}, "x").ok());
  auto alone = age_encrypt({&passphrase}, "x");
  ASSERT_TRUE(alone.ok());
  ScryptIdentity identity("pw");
  auto plain = age_decrypt(*alone, {&identity});
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(plain->view().text(), "x");
}

TEST(AgeDecrypt, EveryAlteredByteIsCaught) {
  // The MAC covers the header, the stanza body authenticates the file key and the chunks their
  // text: no single altered byte may give a plaintext. Each byte of the header and nonce, and
  // bytes spread over both chunks, are altered in turn.
  X25519Identity id = X25519Identity::generate();
  X25519Recipient recipient = id.recipient();
  std::string plain(70000, 'p');
  auto file = age_encrypt({&recipient}, plain);
  ASSERT_TRUE(file.ok());
  auto header = age_read_header(*file);
  ASSERT_TRUE(header.ok());
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < header->payload_offset; ++i) positions.push_back(i);
  for (std::size_t i = header->payload_offset; i < file->size(); i += 997) positions.push_back(i);
  positions.push_back(file->size() - 1);
  for (std::size_t at : positions) {
    for (std::uint8_t flip : {0x01, 0x80}) {
      tessal_core::crypto::Bytes altered = *file;
      altered[at] ^= flip;
      auto out = age_decrypt(altered, {&id});
      EXPECT_FALSE(out.ok()) << "byte " << at << " altered by " << int(flip) << " went unnoticed";
    }
  }
  auto intact = age_decrypt(*file, {&id});
  ASSERT_TRUE(intact.ok());
  EXPECT_EQ(intact->view().text(), plain);
}

}  // namespace
}  // namespace tessal_core::age
