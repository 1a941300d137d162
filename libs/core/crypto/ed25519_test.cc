/*
 * Checks Ed25519 key decoding, signing and verification against the RFC's vectors and hand-made
 * edge cases. Hex texts become keys, messages and signatures, and verdicts come back through
 * verify_chain as lists of error texts, so a case pins which check refused it and not just that it
 * was refused. A scalar out of range must give kScalarFault, while one in range that does not fit
 * must give kEquationFault. TwoPassSigner is held to the very bytes that SigningKey::sign gives
 * for the same key and message.
 */
#include "core/crypto/ed25519.h"

#include <gtest/gtest.h>

#include "core/crypto/hex.h"
#include "core/crypto/keys.h"
#include "core/crypto/two_pass_signer.h"
#include "core/testing/crypto_test_util.h"

namespace tessal_core::crypto {
namespace {

using testing::chain;
using testing::unhex;
using testing::unhex_array;

// The fields are hex text: a 32-byte seed and public key, a message that may be empty, and a
// 64-byte signature whose first half is R and second half the little-endian scalar S.
struct Rfc8032Vector {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032, section 7.1: TEST 1, 2, 3 and SHA(abc).
const Rfc8032Vector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
     "f9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0"
     "f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f76098"
     "4dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3"
     "feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c664"
     "31e0303dca179c138ac17ad9bef1177331a704"},
};

// The expected lists run from the outer error to its cause, so a change in either the wrapping
// text or the fault beneath it fails the comparison.
const std::vector<std::string> kEquationFault = {"signature error: " + std::string(kFaultEquation),
                                                 kFaultEquation};
const std::vector<std::string> kScalarFault = {
    "signature error: " + std::string(kFaultScalarFormat), kFaultScalarFormat};
const std::vector<std::string> kDecompressFault = {
    "signature error: " + std::string(kFaultPointDecompression), kFaultPointDecompression};

// VerifyingKey has no default constructor and EXPECT_TRUE does not leave the function, so a text
// that is no key yields a valid key from a fixed seed. The test is marked failed by then and goes
// on without reading an empty result.
VerifyingKey key_of(std::string_view hex) {
  auto key = VerifyingKey::from_bytes(unhex_array<32>(hex));
  EXPECT_TRUE(key.ok()) << hex;
  return key.ok() ? *key : SigningKey::from_seed(std::array<std::uint8_t, 32>{}).verifying_key();
}

// An accepted signature gives an empty list, which is how the tables below write a valid case.
std::vector<std::string> verify_chain(const VerifyingKey& key, ByteView message,
                                      const Ed25519Signature& signature) {
  return chain(ed25519_verify(key, message, signature));
}

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : kRfc8032) {
    SigningKey key = SigningKey::from_seed(unhex_array<32>(v.seed));
    EXPECT_EQ(hex_encode(key.verifying_key().bytes()), v.public_key);
    Bytes message = unhex(v.message);
    Ed25519Signature signature = key.sign(message);
    // Ed25519 derives its nonce from the seed and the message, not from a random source, so the
    // signature can be compared byte for byte.
    EXPECT_EQ(hex_encode(signature), v.signature);
    EXPECT_TRUE(ed25519_verify(key_of(v.public_key), message, signature).ok()) << v.message;
    // One more byte changes the hash k but leaves R and S alone, so the scalar check still passes
    // and the equation is what fails.
    message.push_back(0);
    EXPECT_EQ(verify_chain(key.verifying_key(), message, signature), kEquationFault);
  }
}

// A message given twice in pieces signs to the signature of the message held whole: the RFC's
// vectors and longer messages, cut at every length from one byte to past the message's own.
TEST(Ed25519, TwoPassSignatureIsTheWholeMessagesSignature) {
  // Feeds the message through both passes in pieces of the given sizes, the last piece being
  // whatever is left: 5000 bytes cut at 333 make 15 full pieces and one of 5. A cut must be above
  // zero or the loops would not advance. For an empty message neither loop runs, and finish must
  // still give the right signature.
  const auto two_pass = [](const SigningKey& key, ByteView message, std::size_t first_cut,
                           std::size_t second_cut) {
    TwoPassSigner signer(key);
    for (std::size_t at = 0; at < message.size(); at += first_cut) {
      signer.nonce_part(ByteView(message.data() + at, std::min(first_cut, message.size() - at)));
    }
    // The challenge hash takes in R, which depends on a nonce hashed from the whole message, so
    // this pass can start only after the first has seen every byte.
    for (std::size_t at = 0; at < message.size(); at += second_cut) {
      signer.challenge_part(
          ByteView(message.data() + at, std::min(second_cut, message.size() - at)));
    }
    return signer.finish();
  };
  for (const auto& v : kRfc8032) {
    SigningKey key = SigningKey::from_seed(unhex_array<32>(v.seed));
    const Bytes message = unhex(v.message);
    // The longest vector message is 64 bytes, so the cut of 1000 gives it in one piece.
    for (std::size_t cut : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
      EXPECT_EQ(hex_encode(two_pass(key, message, cut, 3)), v.signature) << v.message;
    }
  }
  SigningKey key = SigningKey::from_seed(unhex_array<32>(kRfc8032[1].seed));
  Bytes message;
  // 131 is odd, so the byte values run through all 256 before repeating; a piece that is dropped,
  // doubled or swapped is then likely to change the hash.
  for (std::size_t i = 0; i < 5000; ++i) message.push_back(static_cast<std::uint8_t>(i * 131 + 7));
  // 127, 128 and 129 lie around the 128-byte block of SHA-512, and 5000 is long enough for the
  // 4096 cut below to split it into 4096 and 904.
  for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{127}, std::size_t{128},
                          std::size_t{129}, std::size_t{5000}}) {
    const ByteView part(message.data(), len);
    const Ed25519Signature whole = key.sign(part);
    for (std::size_t cut : {std::size_t{1}, std::size_t{64}, std::size_t{333}}) {
      // One pass keeps the cut of 4096 while the other varies, since the two passes need not
      // divide the message alike.
      EXPECT_EQ(two_pass(key, part, cut, 4096), whole) << len << " cut " << cut;
      EXPECT_EQ(two_pass(key, part, 4096, cut), whole) << len << " cut " << cut;
    }
  }
}

// The scalar must be below the group order; the recomputed R must be the signature's R, byte for
// byte; nothing else is asked of the key.
TEST(Ed25519, VerificationRuleAndFaults) {
  const auto& v = kRfc8032[1];
  const VerifyingKey key = key_of(v.public_key);
  const Bytes message = unhex(v.message);
  const Ed25519Signature good = unhex_array<64>(v.signature);

  // Keeps the good R and replaces S, the last 32 bytes, so the verdict turns on the scalar alone.
  auto with_s = [&](std::string_view s_hex) {
    Ed25519Signature sig = good;
    auto s = unhex_array<32>(s_hex);
    std::copy(s.begin(), s.end(), sig.begin() + 32);
    return sig;
  };
  // S + L: the same point, so the equation would hold; only the scalar check refuses it.
  Ed25519Signature s_plus_l = good;
  {
    // The group order L, least significant byte first.
    auto l = unhex_array<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    unsigned carry = 0;
    // Adds L to S byte by byte, carrying upwards. Byte 0 is 0x08 + 0xed = 0xf5 with no carry; byte
    // 1 is 0x5a + 0xd3 = 0x12d, which stores 0x2d and carries 1. The top byte becomes 0x10, so
    // nothing overflows and the three highest bits stay clear: a check of those bits alone would
    // let this scalar through.
    for (int i = 0; i < 32; ++i) {
      unsigned sum = unsigned{s_plus_l[32 + i]} + l[i] + carry;
      s_plus_l[32 + i] = static_cast<std::uint8_t>(sum);
      carry = sum >> 8;
    }
  }
  Ed25519Signature high_bit = good;
  // Byte 63 is the top byte of S, so this adds 2^255 to the scalar and puts it far above L.
  high_bit[63] |= 0x80;
  Ed25519Signature other_r = good;
  other_r[0] ^= 1;
  Bytes other_message = message;
  other_message[0] ^= 1;

  struct Case {
    const char* name;
    VerifyingKey key;
    Bytes message;
    Ed25519Signature signature;
    std::vector<std::string> want;  // empty: valid
  };
  // L and L - 1 differ by one in the first byte, 0xed against 0xec, and pin the bound exactly: L
  // is refused as a scalar, while L - 1 passes that check and reaches the equation, which it does
  // not satisfy.
  const Case cases[] = {
      {"valid", key, message, good, {}},
      {"S + L", key, message, s_plus_l, kScalarFault},
      {"high bit of S", key, message, high_bit, kScalarFault},
      {"S = L", key, message,
       with_s("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010"), kScalarFault},
      {"S = 2^256 - 1", key, message,
       with_s("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"), kScalarFault},
      {"S = L - 1 is in range", key, message,
       with_s("ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010"), kEquationFault},
      {"altered R", key, message, other_r, kEquationFault},
      {"altered message", key, other_message, good, kEquationFault},
      {"another key", key_of(kRfc8032[0].public_key), message, good, kEquationFault},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_chain(c.key, c.message, c.signature), c.want) << c.name;
  }
}

// With the identity as verify key, [S]B = R + [k]A holds for S = 0 and R = the identity, whatever
// the message: a small-order key is not refused. R must be the canonical encoding, though.
TEST(Ed25519, SmallOrderKeysAreAcceptedAndRMustBeCanonical) {
  // The identity is the point x = 0, y = 1, so its encoding is a little-endian 1 with the sign bit
  // clear.
  const std::string identity = "0100000000000000000000000000000000000000000000000000000000000000";
  const VerifyingKey key = key_of(identity);
  // The braces zero the whole signature, which leaves S = 0 after R is copied over the first half.
  auto sig_with_r = [](std::string_view r_hex) {
    Ed25519Signature sig{};
    auto r = unhex_array<32>(r_hex);
    std::copy(r.begin(), r.end(), sig.begin());
    return sig;
  };
  for (const char* message : {"", "any message", "another"}) {
    EXPECT_TRUE(ed25519_verify(key, message, sig_with_r(identity)).ok()) << message;
    // y = p + 1, the identity's unreduced encoding, and the identity with the sign bit set.
    EXPECT_EQ(verify_chain(
                  key, message,
                  sig_with_r("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")),
              kEquationFault);
    EXPECT_EQ(verify_chain(
                  key, message,
                  sig_with_r("0100000000000000000000000000000000000000000000000000000000000080")),
              kEquationFault);
  }

  // The point of order 2, A: with S = 0 and R the identity the equation holds when [k]A is the
  // identity, that is for even k = H(R, A, M). Without a cofactor about half of all messages
  // verify; with one, all would. (The peer test checks each verdict against a reference.)
  const VerifyingKey a = key_of("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  int accepted = 0;
  const int kMessages = 32;
  for (int i = 0; i < kMessages; ++i) {
    // S, R and the key are fixed here, so the verdict depends on the parity of k alone, which
    // changes with the message.
    accepted += ed25519_verify(a, "m" + std::to_string(i), sig_with_r(identity)).ok() ? 1 : 0;
  }
  // Both verdicts must occur: no acceptance would mean the key is refused for its small order, and
  // no refusal would mean a cofactor is applied. The messages are fixed, so the count is the same
  // on every run.
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, kMessages);
}

// Decoding as RFC 8032 does: y below p, x recoverable, no sign bit on x = 0.
TEST(Ed25519, PointDecoding) {
  struct Case {
    const char* name;
    const char* hex;
    bool decodes;
  };
  // With p = 2^255 - 19, the little-endian p starts with 0xed and ends with 0x7f. The order 2
  // point has y = p - 1 and x = 0, so setting its sign bit turns the last byte into 0xff and must
  // be refused, as for the identity.
  const Case cases[] = {
      {"base point", "5866666666666666666666666666666666666666666666666666666666666666", true},
      {"RFC key", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", true},
      {"y = 2 is on no point", "0200000000000000000000000000000000000000000000000000000000000000",
       false},
      {"identity with sign bit", "0100000000000000000000000000000000000000000000000000000000000080",
       false},
      {"order 2 with sign bit", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       false},
      {"y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = 2^255 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
  };
  for (const auto& hex : testing::kSmallOrderPoints) {
    EXPECT_TRUE(VerifyingKey::from_bytes(unhex_array<32>(hex)).ok()) << hex;
  }
  for (const auto& c : cases) {
    auto bytes = unhex_array<32>(c.hex);
    // The bare check and the key constructor are asked about the same bytes, so they cannot drift
    // apart unnoticed.
    EXPECT_EQ(ed25519_point_decodes(bytes), c.decodes) << c.name;
    auto key = VerifyingKey::from_bytes(bytes);
    EXPECT_EQ(chain(key), c.decodes ? std::vector<std::string>{} : kDecompressFault) << c.name;
  }
  // Every public key made from a seed decodes.
  for (int i = 0; i < 200; ++i) {
    SigningKey key = new_signing_key();
    EXPECT_TRUE(ed25519_point_decodes(key.verifying_key().bytes()));
  }
}

// Besides L - 1 and L, two values show that the highest bytes decide. The one ending in 0f is
// 2^252 - 1, below L although its low bytes exceed L's; the one ending in 11 is 2^252 + 2^248,
// above L although its other bytes are zero.
TEST(Ed25519, ScalarRange) {
  EXPECT_TRUE(ed25519_scalar_is_canonical(std::array<std::uint8_t, 32>{}));
  EXPECT_TRUE(ed25519_scalar_is_canonical(
      unhex_array<32>("ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010")));
  EXPECT_FALSE(ed25519_scalar_is_canonical(
      unhex_array<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010")));
  EXPECT_TRUE(ed25519_scalar_is_canonical(
      unhex_array<32>("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff0f")));
  EXPECT_FALSE(ed25519_scalar_is_canonical(
      unhex_array<32>("0000000000000000000000000000000000000000000000000000000000000011")));
}

}  // namespace
}  // namespace tessal_core::crypto
