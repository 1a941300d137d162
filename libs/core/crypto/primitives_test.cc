#include "core/crypto/primitives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "core/crypto/clock.h"
#include "core/crypto/hex.h"
#include "core/crypto/keys.h"
#include "core/crypto/open_stream.h"
#include "core/crypto/random.h"
#include "core/testing/crypto_test_util.h"

namespace tessal_core::crypto {
namespace {

using testing::chain;
using testing::unhex;
using testing::unhex_array;

// RFC 8439, section 2.8.2.
struct AeadVector {
  std::array<std::uint8_t, 32> key =
      unhex_array<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  std::array<std::uint8_t, 12> nonce = unhex_array<12>("070000004041424344454647");
  Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
  std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  Bytes sealed = unhex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
      "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594"
      "5585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
};

TEST(ChaCha20Poly1305, Rfc8439Vector) {
  AeadVector v;
  auto sealed = chacha20poly1305_seal(v.key, v.nonce, v.aad, v.plaintext);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(hex_encode(*sealed), hex_encode(v.sealed));
  auto opened = chacha20poly1305_open(v.key, v.nonce, v.aad, v.sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(testing::as_text(*opened), v.plaintext);
}

// Every change to what was sealed is the same single failure.
TEST(ChaCha20Poly1305, AnyAlterationFailsAlike) {
  AeadVector v;
  auto other_key = v.key;
  other_key[0] ^= 1;
  auto other_nonce = v.nonce;
  other_nonce[11] ^= 1;
  Bytes other_aad = v.aad;
  other_aad.push_back(0);
  Bytes flipped_body = v.sealed;
  flipped_body[5] ^= 0x80;
  Bytes flipped_tag = v.sealed;
  flipped_tag.back() ^= 1;
  Bytes truncated(v.sealed.begin(), v.sealed.end() - 1);
  Bytes tag_only_short(v.sealed.end() - 15, v.sealed.end());
  struct Case {
    const char* name;
    std::array<std::uint8_t, 32> key;
    std::array<std::uint8_t, 12> nonce;
    Bytes aad;
    Bytes sealed;
  };
  const Case cases[] = {
      {"key", other_key, v.nonce, v.aad, v.sealed},
      {"nonce", v.key, other_nonce, v.aad, v.sealed},
      {"associated data", v.key, v.nonce, other_aad, v.sealed},
      {"no associated data", v.key, v.nonce, {}, v.sealed},
      {"ciphertext bit", v.key, v.nonce, v.aad, flipped_body},
      {"tag bit", v.key, v.nonce, v.aad, flipped_tag},
      {"truncated", v.key, v.nonce, v.aad, truncated},
      {"shorter than a tag", v.key, v.nonce, v.aad, tag_only_short},
      {"empty", v.key, v.nonce, v.aad, {}},
  };
  for (const auto& c : cases) {
    auto opened = chacha20poly1305_open(c.key, c.nonce, c.aad, c.sealed);
    EXPECT_EQ(chain(opened), (std::vector<std::string>{"decryption failed"})) << c.name;
  }
}

TEST(ChaCha20Poly1305, EmptyAndLargePlaintexts) {
  AeadVector v;
  auto empty = chacha20poly1305_seal(v.key, v.nonce, "", Bytes{});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), kTagLength);
  EXPECT_EQ(chacha20poly1305_open(v.key, v.nonce, "", *empty).value_or({1}), Bytes{});

  Bytes big((1 << 20) + 7);
  random_bytes(big);
  auto sealed = chacha20poly1305_seal(v.key, v.nonce, v.aad, big);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->size(), big.size() + kTagLength);
  EXPECT_EQ(chacha20poly1305_open(v.key, v.nonce, v.aad, *sealed).value_or({}), big);
}

// Sealing in pieces, from a text held or from one produced as it is sealed, gives the one-shot
// output whatever the length falls on, and opening in place gives the plaintext back where the
// ciphertext lay.
TEST(ChaCha20Poly1305, PiecesAndInPlaceMatchTheOneShotForms) {
  AeadVector v;
  for (std::size_t len : {std::size_t{0}, std::size_t{1}, kSealPieceLength - 1, kSealPieceLength,
                          kSealPieceLength + 1, 2 * kSealPieceLength + 5}) {
    SCOPED_TRACE(len);
    Bytes plaintext(len);
    random_bytes(plaintext);
    const Bytes whole = chacha20poly1305_seal(v.key, v.nonce, v.aad, plaintext).value();
    Bytes joined;
    std::vector<std::size_t> sizes;
    ASSERT_TRUE(chacha20poly1305_seal_pieces(v.key, v.nonce, v.aad, plaintext, [&](ByteView piece) {
                  sizes.push_back(piece.size());
                  joined.insert(joined.end(), piece.begin(), piece.end());
                  return Status();
                }).ok());
    EXPECT_EQ(joined, whole);
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], kSealPieceLength);
    EXPECT_GE(sizes.back(), kTagLength);

    // Produced as it is sealed, in runs of a length that divides nothing above.
    Bytes streamed;
    sizes.clear();
    std::size_t given = 0;
    const PlaintextFill fill = [&](std::span<std::uint8_t> out) -> Result<std::size_t> {
      const std::size_t n = std::min({out.size(), plaintext.size() - given, std::size_t{1001}});
      std::copy_n(plaintext.begin() + static_cast<std::ptrdiff_t>(given), n, out.begin());
      given += n;
      return n;
    };
    ASSERT_TRUE(chacha20poly1305_seal_stream(v.key, v.nonce, v.aad, fill, [&](ByteView piece) {
                  sizes.push_back(piece.size());
                  streamed.insert(streamed.end(), piece.begin(), piece.end());
                  return Status();
                }).ok());
    EXPECT_EQ(streamed, whole);
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], kSealPieceLength);

    ASSERT_TRUE(chacha20poly1305_open_to(v.key, v.nonce, v.aad, joined, joined.data()).ok());
    EXPECT_TRUE(std::equal(plaintext.begin(), plaintext.end(), joined.begin()));
  }
}

// Opening as the ciphertext is read gives the one-shot opening in pieces, whatever the length and
// the runs the ciphertext comes in fall on; a ciphertext altered anywhere (tag included) or cut
// short is refused once it has been read.
TEST(ChaCha20Poly1305, OpeningAsItIsReadMatchesTheOneShotForm) {
  AeadVector v;
  const auto open_in_runs = [&](const Bytes& sealed, std::size_t run, Bytes& opened) {
    std::size_t given = 0;
    const PlaintextFill fill = [&](std::span<std::uint8_t> out) -> Result<std::size_t> {
      const std::size_t n = std::min({out.size(), sealed.size() - given, run});
      std::copy_n(sealed.begin() + static_cast<std::ptrdiff_t>(given), n, out.begin());
      given += n;
      return n;
    };
    return chacha20poly1305_open_stream(v.key, v.nonce, v.aad, fill, [&](ByteView piece) {
      EXPECT_LE(piece.size(), kSealPieceLength);
      opened.insert(opened.end(), piece.begin(), piece.end());
      return Status();
    });
  };
  for (std::size_t len :
       {std::size_t{0}, std::size_t{1}, kTagLength, kSealPieceLength - 1, kSealPieceLength,
        kSealPieceLength + kTagLength + 1, 2 * kSealPieceLength + 5}) {
    for (std::size_t run : {std::size_t{7}, std::size_t{1001}, kSealPieceLength + 3}) {
      SCOPED_TRACE(std::to_string(len) + " bytes in runs of " + std::to_string(run));
      Bytes plaintext(len);
      random_bytes(plaintext);
      const Bytes sealed = chacha20poly1305_seal(v.key, v.nonce, v.aad, plaintext).value();
      Bytes opened;
      ASSERT_TRUE(open_in_runs(sealed, run, opened).ok());
      EXPECT_EQ(opened, plaintext);
      if (run != 1001) continue;
      for (std::size_t at : {std::size_t{0}, len, sealed.size() - 1}) {
        if (at >= sealed.size()) continue;
        Bytes altered = sealed;
        altered[at] ^= 0x20;
        opened.clear();
        const Status refused = open_in_runs(altered, run, opened);
        ASSERT_FALSE(refused.ok()) << "altered at " << at;
        EXPECT_EQ(refused.error().message(), "decryption failed");
      }
      const Bytes cut(sealed.begin(), sealed.end() - 1);
      opened.clear();
      EXPECT_FALSE(open_in_runs(cut, run, opened).ok());
    }
  }
}

// The programs' backend seals and opens texts with one library until a process has passed
// enough through it, and with another after: what a text seals to, whole or in pieces, what it
// opens to and every refusal are the same early and late, and each side opens what the other
// sealed. The lengths
// straddle the blocks the vector routines of the first take at a time (64 bytes, 4 and 8 of them).
TEST(ChaCha20Poly1305, TextsSealAlikeEarlyAndLateInAProcess) {
  AeadVector v;
  std::vector<Bytes> texts;
  for (std::size_t len :
       {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17},
        std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{255}, std::size_t{256},
        std::size_t{257}, std::size_t{511}, std::size_t{512}, std::size_t{513}, std::size_t{1000},
        std::size_t{16 << 10}, std::size_t{(16 << 10) + 1}, std::size_t{100000},
        std::size_t{(1 << 20) + 3}}) {
    Bytes text(len);
    random_bytes(text);
    texts.push_back(std::move(text));
  }
  texts.emplace_back(v.plaintext.begin(), v.plaintext.end());
  struct Round {
    std::vector<Bytes> sealed;
    std::vector<bool> refused_and_cleared;  // a flipped tag fails and leaves no plaintext
  };
  auto round = [&] {
    Round r;
    for (const Bytes& text : texts) {
      Bytes sealed(text.size() + kTagLength);
      EXPECT_TRUE(chacha20poly1305_seal_to(v.key, v.nonce, v.aad, text, sealed.data()).ok());
      Bytes joined;
      EXPECT_TRUE(chacha20poly1305_seal_pieces(v.key, v.nonce, v.aad, text, [&](ByteView piece) {
                    joined.insert(joined.end(), piece.begin(), piece.end());
                    return Status();
                  }).ok());
      EXPECT_EQ(joined, sealed);
      Bytes flipped = sealed;
      flipped.back() ^= 1;
      Bytes out(text.size(), 0xAA);
      const bool refused =
          !chacha20poly1305_open_to(v.key, v.nonce, v.aad, flipped, out.data()).ok();
      r.refused_and_cleared.push_back(
          refused && std::all_of(out.begin(), out.end(), [](auto b) { return b == 0; }));
      r.sealed.push_back(std::move(sealed));
    }
    return r;
  };
  const Round early = round();
  EXPECT_EQ(hex_encode(early.sealed.back()), hex_encode(v.sealed));
  // More than the first library's share (16 MiB) of texts, through both directions.
  Bytes filler(256 << 10);
  for (int i = 0; i < 80; ++i) {
    Bytes sealed = chacha20poly1305_seal(v.key, v.nonce, v.aad, filler).value();
    ASSERT_EQ(chacha20poly1305_open(v.key, v.nonce, v.aad, sealed).value_or({}), filler);
  }
  const Round late = round();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i].size());
    EXPECT_EQ(early.sealed[i], late.sealed[i]);
    EXPECT_TRUE(early.refused_and_cleared[i]);
    EXPECT_TRUE(late.refused_and_cleared[i]);
    EXPECT_EQ(chacha20poly1305_open(v.key, v.nonce, v.aad, early.sealed[i]).value_or({1}),
              texts[i]);
  }
}

TEST(Sha2, KnownDigests) {
  EXPECT_EQ(hex_encode(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_encode(sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_encode(sha512("abc")),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

TEST(HmacSha256, Rfc4231Case2) {
  EXPECT_EQ(hex_encode(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(HkdfSha256, Rfc5869Vectors) {
  Bytes ikm(22, 0x0b);
  auto okm1 =
      hkdf_sha256(ikm, unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm1.ok());
  EXPECT_EQ(hex_encode(okm1->view()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Empty salt and info.
  auto okm3 = hkdf_sha256(ikm, Bytes{}, Bytes{}, 42);
  ASSERT_TRUE(okm3.ok());
  EXPECT_EQ(hex_encode(okm3->view()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  EXPECT_FALSE(hkdf_sha256(ikm, Bytes{}, Bytes{}, 0).ok());
  EXPECT_FALSE(hkdf_sha256(ikm, Bytes{}, Bytes{}, 255 * 32 + 1).ok());
  EXPECT_TRUE(hkdf_sha256(ikm, Bytes{}, Bytes{}, 255 * 32).ok());
}

TEST(Scrypt, Rfc7914Vectors) {
  auto a = scrypt("", "", 16, 1, 1, 64);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(hex_encode(a->view()),
            "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
            "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906");
  auto b = scrypt("password", "NaCl", 1024, 8, 16, 64);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(hex_encode(b->view()),
            "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
            "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640");
  EXPECT_FALSE(scrypt("p", "s", 1000, 8, 1, 32).ok());  // not a power of two
  EXPECT_FALSE(scrypt("p", "s", 1, 8, 1, 32).ok());
  EXPECT_FALSE(scrypt("p", "s", 16, 0, 1, 32).ok());
}

TEST(X25519, Rfc7748Vectors) {
  auto scalar = unhex_array<32>("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  auto u = unhex_array<32>("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  auto out = x25519(scalar, u);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(hex_encode(out->span()),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  auto alice = unhex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bob = unhex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = x25519_public_from_private(alice);
  auto bob_pub = x25519_public_from_private(bob);
  EXPECT_EQ(hex_encode(alice_pub),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_encode(bob_pub),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto ab = x25519(alice, bob_pub);
  auto ba = x25519(bob, alice_pub);
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_EQ(hex_encode(ab->span()),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_TRUE(*ab == *ba);
}

TEST(X25519, SmallOrderPeerIsRefused) {
  auto alice = unhex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  std::array<std::uint8_t, 32> zero{};
  std::array<std::uint8_t, 32> one{1};
  for (const auto& peer : {zero, one}) {
    auto out = x25519(alice, peer);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(),
              "X25519 key agreement failed: the peer's public key is of small order");
  }
}

TEST(HkdfSha256, EmptyInputKeyIsExtractedLikeAnyOther) {
  // HKDF-Extract of an empty key is HMAC(salt, ""); OpenSSL must not refuse it as "missing".
  Sha256Digest prk = hmac_sha256("salt", Bytes{});
  Sha256Digest t1 = hmac_sha256(prk, std::string("info\x01", 5));
  auto okm = hkdf_sha256(Bytes{}, "salt", "info", 32);
  ASSERT_TRUE(okm.ok()) << okm.error().message();
  EXPECT_EQ(hex_encode(okm->view()), hex_encode(t1));
}

TEST(Ed25519ToX25519, PublicKeyMapsToTheX25519KeyOfTheSameSecret) {
  for (int i = 0; i < 8; ++i) {
    SecretArray<32> seed;
    random_bytes(seed.span());
    Sha512Digest h = sha512(seed.span());
    auto scalar = std::span<const std::uint8_t, 32>(h.data(), 32);
    std::array<std::uint8_t, 32> key = ed25519_public_from_seed(seed);
    auto mapped = ed25519_public_to_x25519(key);
    ASSERT_TRUE(mapped.ok()) << mapped.error().message();
    EXPECT_EQ(*mapped, x25519_public_from_private(scalar));
    key[31] ^= 0x80;  // the point of the other sign has the same u
    EXPECT_EQ(ed25519_public_to_x25519(key).value_or({}), *mapped);
  }
  // Known answers of u = (1 + y) / (1 - y) modulo 2^255 - 19, worked out with Python's integers:
  // the sign bit is ignored, y is taken modulo the prime, and points of small order map as any.
  struct Case {
    const char* key;
    const char* want;  // the u, or the refusal
  };
  for (const Case& c : {
           Case{"0000000000000000000000000000000000000000000000000000000000000000",
                "0100000000000000000000000000000000000000000000000000000000000000"},
           Case{"0300000000000000000000000000000000000000000000000000000000000000",
                "ebffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
           Case{"0400000000000000000000000000000000000000000000000000000000000080",
                "4755555555555555555555555555555555555555555555555555555555555555"},
           // y = p - 1, the point of order two; y = p, a second spelling of 0.
           Case{"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                "0000000000000000000000000000000000000000000000000000000000000000"},
           Case{"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                "0100000000000000000000000000000000000000000000000000000000000000"},
           Case{"0200000000000000000000000000000000000000000000000000000000000000",
                "the Ed25519 public key is not a point of the curve"},
           Case{"0100000000000000000000000000000000000000000000000000000000000000",
                "the Ed25519 public key is the neutral point"},
           // y = p + 1, the neutral point spelled above the prime.
           Case{"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                "the Ed25519 public key is the neutral point"},
       }) {
    SCOPED_TRACE(c.key);
    auto mapped = ed25519_public_to_x25519(unhex_array<32>(c.key));
    if (std::string_view(c.want).starts_with("the ")) {
      ASSERT_FALSE(mapped.ok());
      EXPECT_EQ(mapped.error().message(), c.want);
    } else {
      ASSERT_TRUE(mapped.ok()) << mapped.error().message();
      EXPECT_EQ(hex_encode(*mapped), c.want);
    }
  }
}

TEST(Aes256, ModesOfOpenSshKeyFiles) {
  // Known answers from Python's cryptography package (the first block is NIST SP 800-38A's).
  auto key = unhex_array<32>("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  Bytes plain = unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  auto ctr_iv = unhex_array<16>("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  auto ctr = aes256_ctr(key, ctr_iv,
                        unhex("601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"));
  ASSERT_TRUE(ctr.ok());
  EXPECT_EQ(hex_encode(ctr->view()), hex_encode(plain));

  auto cbc_iv = unhex_array<16>("000102030405060708090a0b0c0d0e0f");
  Bytes cbc_text = unhex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d");
  auto cbc = aes256_cbc_decrypt(key, cbc_iv, cbc_text);
  ASSERT_TRUE(cbc.ok());
  EXPECT_EQ(hex_encode(cbc->view()), hex_encode(plain));
  EXPECT_FALSE(aes256_cbc_decrypt(key, cbc_iv, ByteView(cbc_text.data(), 20)).ok());

  auto gcm_iv = unhex_array<12>("cafebabefacedbaddecaf888");
  Bytes sealed = unhex(
      "cce65692c1064eed7fa3046aa46bd8eaa9c7aa990b4f968bae83cae728c04f8c2b20200ea73feb1c19810c0cd8f"
      "d13d2");
  auto gcm = aes256_gcm_open(key, gcm_iv, {}, sealed);
  ASSERT_TRUE(gcm.ok());
  EXPECT_EQ(hex_encode(gcm->view()), hex_encode(plain));
  sealed.back() ^= 1;
  EXPECT_FALSE(aes256_gcm_open(key, gcm_iv, {}, sealed).ok());
}

TEST(RsaOaep, SealedToTheKeyOpensOnlyUnderItsLabel) {
  // A PEM (PKCS#1) key from ssh-keygen.
  auto made = testing::run_command(
      "d=$(mktemp -d) && ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f \"$d/k\" && cat \"$d/k\" "
      "&& rm -r \"$d\"");
  ASSERT_EQ(made.status, 0);
  auto key = rsa_private_key_from_pem(made.out, {});
  ASSERT_TRUE(key.ok()) << key.error().message();
  auto sealed = rsa_oaep_sha256_encrypt(key->n, key->e, "label", "sixteen byte key");
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  auto opened = rsa_oaep_sha256_decrypt(*key, "label", *sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(opened->view().text(), "sixteen byte key");
  EXPECT_FALSE(rsa_oaep_sha256_decrypt(*key, "other", *sealed).ok());
  EXPECT_FALSE(rsa_private_key_from_pem("-----BEGIN PRIVATE KEY-----\nAAAA\n", {}).ok());
}

TEST(FreshValues, RandomKeysDifferAndClockIsUnixSeconds) {
  SymmetricKey a = random_key();
  SymmetricKey b = random_key();
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a == SymmetricKey());
  std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
  std::int64_t now = now_unix();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 2);
}

}  // namespace
}  // namespace tessal_core::crypto
