/*
 * Exercises sealing and signing through their text forms, with fresh random keys in each test.
 * Every test first makes a genuine sealed text or signature; the two failure tables then change
 * one input at a time and compare the whole error chain, outermost message first. An empty chain
 * stands for success.
 */
#include "core/crypto/seal.h"

#include <gtest/gtest.h>

#include "core/crypto/base64.h"
#include "core/crypto/keys.h"
#include "core/testing/crypto_test_util.h"

namespace tessal_core::crypto {
namespace {

using testing::as_text;
using testing::chain;
using Chain = std::vector<std::string>;

// Associated data that differs by realm and generation, as a sealed record's does.
std::string record_aad(std::string_view realm, std::uint32_t generation) {
  // The zero byte keeps the two parts apart: without it, realm "a1" with generation 0 and realm
  // "a" with generation 10 would give the same bytes.
  return std::string(realm) + '\0' + std::to_string(generation);
}

TEST(Encrypt, FreshNonceEveryCallAndBothOpen) {
  SymmetricKey key = random_key();
  const std::string aad = record_aad("realm-a", 0);
  auto a = encrypt(key, aad, "same plaintext");
  auto b = encrypt(key, aad, "same plaintext");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->nonce.size(), 16u);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  EXPECT_EQ(as_text(decrypt(key, aad, a->nonce, a->ciphertext).value_or({})), "same plaintext");
  EXPECT_EQ(as_text(decrypt(key, aad, b->nonce, b->ciphertext).value_or({})), "same plaintext");
}

TEST(Encrypt, EmptyPlaintextIsTheTagAlone) {
  SymmetricKey key = random_key();
  auto sealed = encrypt(key, "", "");
  ASSERT_TRUE(sealed.ok());
  // The 16 tag bytes make five groups of three, which take 20 characters, and one byte left over,
  // which takes two more without padding.
  EXPECT_EQ(sealed->ciphertext.size(), 22u);
  // The fallback is deliberately not empty, so a failed opening cannot pass for an empty
  // plaintext.
  EXPECT_EQ(decrypt(key, "", sealed->nonce, sealed->ciphertext).value_or({1}), Bytes{});
}

// The checks of decrypt in their order: nonce text, nonce length, ciphertext text, tag.
TEST(Decrypt, FailuresInOrder) {
  SymmetricKey key = random_key();
  const std::string aad0 = record_aad("realm-a", 0);
  auto sealed = encrypt(key, aad0, "secret");
  ASSERT_TRUE(sealed.ok());
  const std::string& n = sealed->nonce;
  const std::string& c = sealed->ciphertext;
  SymmetricKey other = random_key();
  Bytes raw = decode(c).value_or({});
  // Six bytes of plaintext and the tag make 22; dropping three leaves 19, still enough to hold a
  // tag, so the tag check itself must refuse it.
  const std::string truncated = encode(Bytes(raw.begin(), raw.end() - 3));
  struct Case {
    const char* name;
    const SymmetricKey* key;
    std::string aad;
    std::string nonce;
    std::string ciphertext;
    Chain want;
  };
  // The nonce text has 16 characters, so an added "=" (code 61) is reported at offset 16. The
  // 11-byte nonce comes with a ciphertext that is not base64 either: getting the nonce's message
  // shows that its length is checked first. An empty nonce is valid base64 for zero bytes, so it
  // fails on length, not on decoding.
  const Case cases[] = {
      {"opens", &key, aad0, n, c, {}},
      {"generation 1 associated data", &key, record_aad("realm-a", 1), n, c, {"decryption failed"}},
      {"another realm", &key, record_aad("realm-b", 0), n, c, {"decryption failed"}},
      {"another key", &other, aad0, n, c, {"decryption failed"}},
      {"truncated ciphertext", &key, aad0, n, truncated, {"decryption failed"}},
      {"padded nonce",
       &key,
       aad0,
       n + "=",
       c,
       {"invalid base64 data", "Invalid symbol 61, offset 16."}},
      {"nonce of 11 bytes, bad ciphertext unseen",
       &key,
       aad0,
       encode(Bytes(11, 1)),
       "!!",
       {"nonce must be 12 bytes"}},
      {"nonce of 13 bytes", &key, aad0, encode(Bytes(13, 1)), c, {"nonce must be 12 bytes"}},
      {"empty nonce", &key, aad0, "", c, {"nonce must be 12 bytes"}},
      {"ciphertext with white space",
       &key,
       aad0,
       n,
       " " + c,
       {"invalid base64 data", "Invalid symbol 32, offset 0."}},
  };
  for (const auto& cs : cases) {
    auto opened = decrypt(*cs.key, cs.aad, cs.nonce, cs.ciphertext);
    EXPECT_EQ(chain(opened), cs.want) << cs.name;
    // The table also holds failing cases, which have no value to read.
    if (opened.ok()) {
      EXPECT_EQ(as_text(*opened), "secret");
    }
  }
}

TEST(SignVerify, RoundTripAndFailures) {
  SigningKey signer = new_signing_key();
  const VerifyingKey& key = signer.verifying_key();
  const std::string payload = std::string("a signed payload over realm-a");
  const std::string sig = sign(signer, payload);
  EXPECT_EQ(sig.size(), 86u);
  EXPECT_TRUE(verify(key, payload, sig).ok());

  Bytes raw = decode(sig).value_or({});
  // Stops the test here if decoding failed, since the next steps index byte 63.
  ASSERT_EQ(raw.size(), 64u);
  Bytes high = raw;
  // The second half of a signature is a little-endian scalar below the group order, about 2^252,
  // so the top bit of its last byte is clear in a genuine signature. Setting it puts the scalar
  // out of range, which is refused with its own message, not as a failed equation.
  high[63] |= 0x80;
  const std::string failed = "change signature verification failed";
  struct Case {
    const char* name;
    VerifyingKey key;
    std::string payload;
    std::string signature;
    Chain want;
  };
  // Failures of the signature itself carry the outer message and its causes, while bad base64 or a
  // wrong length returns before that context is added. The padded case has the right 64 bytes
  // behind it and is still refused.
  const Case cases[] = {
      {"other payload",
       key,
       payload + "x",
       sig,
       {failed, "signature error: Verification equation was not satisfied",
        "Verification equation was not satisfied"}},
      {"other key",
       new_signing_key().verifying_key(),
       payload,
       sig,
       {failed, "signature error: Verification equation was not satisfied",
        "Verification equation was not satisfied"}},
      {"scalar with high bit",
       key,
       payload,
       encode(high),
       {failed, "signature error: Cannot use scalar with high-bit set",
        "Cannot use scalar with high-bit set"}},
      {"63 bytes (84 characters)",
       key,
       payload,
       encode(Bytes(raw.begin(), raw.end() - 1)),
       {"signature must be 64 bytes"}},
      {"65 bytes (87 characters)",
       key,
       payload,
       encode(Bytes(65, 0)),
       {"signature must be 64 bytes"}},
      {"padded", key, payload, sig + "==", {"invalid base64 data", "Invalid padding"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chain(verify(c.key, c.payload, c.signature)), c.want) << c.name;
  }
  // Confirms the lengths quoted in the case names: 63 bytes are 21 whole groups, and the two
  // further bytes of 65 add three characters.
  EXPECT_EQ(encode(Bytes(63, 0)).size(), 84u);
  EXPECT_EQ(encode(Bytes(65, 0)).size(), 87u);
}

}  // namespace
}  // namespace tessal_core::crypto
