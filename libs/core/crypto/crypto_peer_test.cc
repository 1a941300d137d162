// Interoperability with an independent peer: tests/peers/crypto_peer.py, run by Debian's Python
// with the cryptography package, seals, opens, signs and verifies; its pure-Python RFC 8032
// reference judges the edge cases of Ed25519 verification.
#include <gtest/gtest.h>

#include <map>

#include "core/crypto/base64.h"
#include "core/crypto/ed25519.h"
#include "core/crypto/keys.h"
#include "core/crypto/random.h"
#include "core/crypto/seal.h"
#include "core/testing/crypto_test_util.h"

namespace tessal_core::crypto {
namespace {

using testing::as_text;
using testing::run_command;
using testing::TempFile;
using testing::unhex;
using testing::unhex_array;

// The absolute path keeps PATH from picking another interpreter, one that might not have the
// package SetUp asks for.
constexpr const char* kPython = "/usr/bin/python3";

using Request = std::map<std::string, std::string>;

// One line of the peer's output, searched as text and never parsed as JSON. A key is found only
// when its colon follows with no space on either side, and a text value ends at the next quote, so
// escaped quotes are not understood. Base64 and plain words need no escapes.
class Reply {
 public:
  explicit Reply(std::string line) : line_(std::move(line)) {}
  // The text value of a key, or "" when absent.
  std::string text(const std::string& key) const {
    std::size_t at = line_.find("\"" + key + "\":\"");
    if (at == std::string::npos) return "";
    // Steps over the key's two quotes, the colon and the value's opening quote: for "error" that
    // is 5 + 4 = 9 characters.
    at += key.size() + 4;
    return line_.substr(at, line_.find('"', at) - at);
  }
  // Only an unquoted true counts. A false, an absent key and the "{}" that ask pads with all read
  // as false.
  bool flag(const std::string& key) const {
    return line_.find("\"" + key + "\":true") != std::string::npos;
  }
  // Text that decode refuses becomes an empty buffer, the same value an empty payload has, so the
  // test goes on to its comparison.
  Bytes bytes(const std::string& key) const { return decode(text(key)).value_or({}); }
  const std::string& line() const { return line_; }

 private:
  std::string line_;
};

// Values go in unescaped: a quote, a backslash or a line break in one would spoil the request, so
// encode anything that is not a plain word.
std::string to_json(const Request& request) {
  std::string out = "{";
  for (const auto& [key, value] : request) {
    // Beyond the opening brace, something is already written, so every entry but the first gets a
    // comma.
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":\"" + value + "\"";  // values are base64 or plain words
  }
  return out + "}";
}

class CryptoPeer : public ::testing::Test {
 protected:
  // A missing package fails the test instead of skipping it, and GoogleTest does not run a test
  // body after a fatal failure in SetUp.
  void SetUp() override {
    if (!testing::program_exists(kPython) ||
        run_command(std::string(kPython) + " -c 'import cryptography' 2>/dev/null").status != 0) {
      GTEST_FAIL() << kPython << " lacks the cryptography package (scripts/setup.sh installs "
                   << "python3-cryptography)";
    }
  }

  // Sends the requests in one run of the peer and returns its replies in order.
  std::vector<Reply> ask(const std::vector<Request>& requests) {
    std::string input;
    // The line break is the only frame between requests, which is why to_json must yield a single
    // line.
    for (const auto& r : requests) input += to_json(r) + "\n";
    TempFile file(input);
    auto out = run_command(std::string(kPython) +
                           " " TXQ_SOURCE_DIR "/tests/peers/crypto_peer.py < " + file.path());
    // An ASSERT cannot be used in a function that returns a value, so a failed run is recorded
    // here and the padding below lets the caller carry on.
    EXPECT_EQ(out.status, 0);
    std::vector<Reply> replies;
    std::size_t start = 0;
    while (start < out.out.size()) {
      std::size_t end = out.out.find('\n', start);
      // A last line without a line break still counts, while a final line break adds no empty
      // reply: "a\nb" and "a\nb\n" both give two.
      if (end == std::string::npos) end = out.out.size();
      replies.emplace_back(out.out.substr(start, end - start));
      start = end + 1;
    }
    EXPECT_EQ(replies.size(), requests.size());
    // Callers index replies by request without a range check. If the peer stopped early, the gaps
    // become "{}", which reads as no text and no flag; surplus lines are cut.
    replies.resize(requests.size(), Reply("{}"));
    return replies;
  }
};

Bytes random_buffer(std::size_t size) {
  Bytes out(size);
  random_bytes(out);
  return out;
}

TEST_F(CryptoPeer, SealingBothWays) {
  const SymmetricKey key = random_key();
  // The length is given because the text holds a NUL: 10 letters, the NUL and the digit make 12.
  // The literal is split since "\03" would be read as one octal escape.
  const std::string aad = std::string(
      "realm-peer\0"
      "3",
      12);
  const std::vector<Bytes> plaintexts = {Bytes{}, Bytes{'x'}, random_buffer(1000),
                                         random_buffer(1 << 20)};

  // Ours, opened by the peer; and one altered byte, refused by it.
  std::vector<Request> requests;
  // Each plaintext adds two requests, the intact one at 2i and the altered one at 2i + 1; the
  // checks below rely on that order.
  for (const auto& pt : plaintexts) {
    auto sealed = encrypt(key, aad, pt);
    ASSERT_TRUE(sealed.ok());
    requests.push_back({{"op", "open"},
                        {"key", encode(key.span())},
                        {"nonce", sealed->nonce},
                        {"aad", encode(aad)},
                        {"ciphertext", sealed->ciphertext}});
    Bytes altered = decode(sealed->ciphertext).value_or({});
    // The authentication tag is part of the ciphertext, so even the empty plaintext leaves 16
    // bytes, of which byte 8 is altered.
    altered[altered.size() / 2] ^= 0x01;
    requests.push_back({{"op", "open"},
                        {"key", encode(key.span())},
                        {"nonce", sealed->nonce},
                        {"aad", encode(aad)},
                        {"ciphertext", encode(altered)}});
  }
  auto replies = ask(requests);
  for (std::size_t i = 0; i < plaintexts.size(); ++i) {
    EXPECT_EQ(replies[2 * i].bytes("plaintext"), plaintexts[i]) << replies[2 * i].line();
    EXPECT_EQ(replies[2 * i + 1].text("error"), "decryption failed");
  }

  // The peer's, opened by us, and byte for byte what we seal under the same nonce.
  std::array<std::uint8_t, kNonceLength> nonce;
  // encrypt brings its own nonce, so a byte for byte comparison needs this fixed one, given to the
  // peer and to chacha20poly1305_seal alike.
  random_bytes(nonce);
  requests.clear();
  for (const auto& pt : plaintexts) {
    requests.push_back({{"op", "seal"},
                        {"key", encode(key.span())},
                        {"nonce", encode(nonce)},
                        {"aad", encode(aad)},
                        {"plaintext", encode(pt)}});
  }
  replies = ask(requests);
  for (std::size_t i = 0; i < plaintexts.size(); ++i) {
    const std::string ciphertext = replies[i].text("ciphertext");
    auto opened = decrypt(key, aad, encode(nonce), ciphertext);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(*opened, plaintexts[i]);
    // The two fallbacks differ on purpose: if sealing and decoding both failed, an empty buffer is
    // compared with a single byte and the test still fails.
    EXPECT_EQ(chacha20poly1305_seal(key, nonce, aad, plaintexts[i]).value_or({}),
              decode(ciphertext).value_or({1}));
    // Only the last byte of the associated data differs, '0' for '3'. It is authenticated though
    // not encrypted, so opening must fail.
    EXPECT_EQ(decrypt(key,
                      std::string("realm-peer\0"
                                  "0",
                                  12),
                      encode(nonce), ciphertext)
                  .error()
                  .message(),
              "decryption failed");
  }
}

TEST_F(CryptoPeer, SignaturesBothWays) {
  std::vector<SigningKey> keys;
  std::vector<Bytes> messages;
  std::vector<Request> requests;
  for (int i = 0; i < 6; ++i) {
    keys.push_back(new_signing_key());
    // Lengths run 0, 97, 194 up to 485, so the empty message is covered too.
    messages.push_back(random_buffer(static_cast<std::size_t>(i * 97)));
    requests.push_back({{"op", "sign"},
                        {"seed", encode(keys.back().seed().span())},
                        {"message", encode(messages.back())}});
  }
  // The verify requests follow all the sign requests, two per key: with 6 keys, key 2 has its true
  // message at 10 and the changed one at 11.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string ours = sign(keys[i], messages[i]);
    Bytes other = messages[i];
    // Appending changes the empty message as well, where there would be no byte to flip.
    other.push_back('!');
    for (const Bytes* m : {&messages[i], &other}) {
      requests.push_back({{"op", "verify"},
                          {"verify_key", encode(keys[i].verifying_key().bytes())},
                          {"message", encode(*m)},
                          {"signature", ours}});
    }
  }
  auto replies = ask(requests);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Reply& signed_by_peer = replies[i];
    // Ed25519 is deterministic: the same key and message give the same signature.
    EXPECT_EQ(signed_by_peer.text("verify_key"), encode(keys[i].verifying_key().bytes()));
    EXPECT_EQ(signed_by_peer.text("signature"), sign(keys[i], messages[i]));
    EXPECT_TRUE(
        verify(keys[i].verifying_key(), messages[i], signed_by_peer.text("signature")).ok());
    EXPECT_TRUE(replies[keys.size() + 2 * i].flag("valid"));
    EXPECT_FALSE(replies[keys.size() + 2 * i + 1].flag("valid"));
  }
}

// Our decoding of verify keys against the reference's, over edge encodings and random bytes.
TEST_F(CryptoPeer, PointDecodingMatchesReference) {
  std::vector<std::array<std::uint8_t, 32>> points;
  // Little-endian y with the sign of x in the top bit. In order: y = 1 with the sign set, where x
  // is 0 and has no negative; y = p; y = p + 1; y = p - 1 with the sign set, again x = 0; and y =
  // 0 with the sign set, which does decode.
  for (const char* hex : {"0100000000000000000000000000000000000000000000000000000000000080",
                          "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                          "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
                          "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
                          "0000000000000000000000000000000000000000000000000000000000000080"}) {
    points.push_back(unhex_array<32>(hex));
  }
  for (int i = 0; i < 600; ++i) {
    std::array<std::uint8_t, 32> p;
    random_bytes(p);
    if (i % 3 == 0) {  // y near p, where reduction matters
      // Byte 0 and the sign bit stay random. With the rest all ones, y reaches p once byte 0 is
      // 0xed or more, 19 values in 256, so both sides of the limit turn up.
      for (int j = 1; j < 31; ++j) p[j] = 0xff;
      p[31] |= 0x7f;
    }
    points.push_back(p);
  }
  std::vector<Request> requests;
  for (const auto& p : points) requests.push_back({{"op", "ref_decode"}, {"point", encode(p)}});
  auto replies = ask(requests);
  int decodable = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    bool ref = replies[i].flag("valid");
    decodable += ref ? 1 : 0;
    EXPECT_EQ(ed25519_point_decodes(points[i]), ref) << encode(points[i]);
  }
  // About half of all y values belong to a point. A count near either end of the 605 would mean
  // the comparison hardly tests one of the two answers.
  EXPECT_GT(decodable, 100);
  EXPECT_LT(decodable, static_cast<int>(points.size()) - 100);
}

// Our verdict and fault against the reference's cofactorless RFC 8032 verification, over the
// cases where verifiers differ: small-order and mixed-order keys, unreduced R, S out of range.
TEST_F(CryptoPeer, VerificationMatchesReference) {
  struct Case {
    Bytes key;
    Bytes message;
    Bytes signature;
  };
  std::vector<Case> cases;
  const std::vector<std::string>& torsion = testing::kSmallOrderPoints;
  const std::vector<std::string> odd_r = {
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // identity, y = p + 1
      "0100000000000000000000000000000000000000000000000000000000000080",  // identity, sign bit
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p
  };
  // Small-order keys with S = 0 and R any small-order point or an unreduced encoding.
  for (const auto& key : torsion) {
    // The hash k covers R, the key and the message. With S = 0 and a small-order key the equation
    // holds for some k only, so several messages are tried per pair.
    for (int m = 0; m < 4; ++m) {
      for (const auto& r : torsion)
        cases.push_back(
            {unhex(key), Bytes{'m', Bytes::value_type(m)}, unhex(r + std::string(64, '0'))});
      for (const auto& r : odd_r)
        cases.push_back(
            {unhex(key), Bytes{'m', Bytes::value_type(m)}, unhex(r + std::string(64, '0'))});
    }
  }
  // An ordinary signature with S + L, S = L - 1 and the high bit of S.
  SigningKey signer = new_signing_key();
  Ed25519Signature good = signer.sign("msg");
  Bytes key_bytes(signer.verifying_key().bytes().begin(), signer.verifying_key().bytes().end());
  cases.push_back({key_bytes, Bytes{'m', 's', 'g'}, Bytes(good.begin(), good.end())});
  Bytes plus_l(good.begin(), good.end());
  Bytes l = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // Widened before adding so that bit 8 survives as the carry: 0x20 + 0xed = 0x10d stores 0x0d
    // and carries 1. S + L stays below 2^254, so nothing is carried out of the last byte.
    unsigned sum = unsigned{plus_l[32 + i]} + l[i] + carry;
    plus_l[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // L times the base point is the identity, so this S satisfies the same equation; only the range
  // check on S can refuse it.
  cases.push_back({key_bytes, Bytes{'m', 's', 'g'}, plus_l});
  Bytes high(good.begin(), good.end());
  high[63] |= 0x80;
  cases.push_back({key_bytes, Bytes{'m', 's', 'g'}, high});

  // Mixed-order keys A + T: the reference signs with A's scalar, so the cofactorless equation
  // holds only for messages whose k kills T.
  std::vector<Request> sign_requests;
  SigningKey base = new_signing_key();
  for (int t = 1; t < 8; ++t) {
    for (int m = 0; m < 12; ++m) {
      sign_requests.push_back({{"op", "ref_mixed_sign"},
                               {"seed", encode(base.seed().span())},
                               {"torsion", std::to_string(t)},
                               {"message", encode("message " + std::to_string(m))}});
    }
  }
  auto signed_replies = ask(sign_requests);
  // These cases must stay last: the tally of mixed keys below counts the final
  // signed_replies.size() entries.
  for (std::size_t i = 0; i < signed_replies.size(); ++i) {
    Bytes message = decode(sign_requests[i]["message"]).value_or({});
    cases.push_back(
        {signed_replies[i].bytes("verify_key"), message, signed_replies[i].bytes("signature")});
  }

  std::vector<Request> requests;
  for (const auto& c : cases) {
    requests.push_back({{"op", "ref_verify"},
                        {"verify_key", encode(c.key)},
                        {"message", encode(c.message)},
                        {"signature", encode(c.signature)}});
  }
  auto replies = ask(requests);
  int accepted = 0;
  int mixed_accepted = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The fixed-size spans below trust these lengths, and a reply without the key or signature
    // would have left an empty buffer here.
    ASSERT_EQ(c.key.size(), 32u);
    ASSERT_EQ(c.signature.size(), 64u);
    std::string fault;
    auto key = VerifyingKey::from_bytes(std::span<const std::uint8_t, 32>(c.key.data(), 32));
    if (!key.ok()) {
      fault = key.error().layers().back().message;
    } else {
      Status verdict = ed25519_verify(*key, c.message,
                                      std::span<const std::uint8_t, 64>(c.signature.data(), 64));
      if (!verdict.ok()) fault = verdict.error().layers().back().message;
    }
    // Acceptance is the empty text on both sides, so this compares the verdict and the reason
    // together: refusing for another fault than the reference is a failure too.
    EXPECT_EQ(fault, replies[i].text("fault"))
        << "key " << encode(c.key) << " signature " << encode(c.signature);
    accepted += fault.empty() ? 1 : 0;
    if (i + signed_replies.size() >= cases.size()) mixed_accepted += fault.empty() ? 1 : 0;
  }
  // Both outcomes occur, or the cases would not tell verifiers apart.
  EXPECT_GT(accepted, 10);
  // A T of order n, at most 8, drops out for about one k in n, so twelve messages for each t
  // should give both outcomes.
  EXPECT_GT(mixed_accepted, 0);
  EXPECT_LT(mixed_accepted, static_cast<int>(signed_replies.size()));
}

}  // namespace
}  // namespace tessal_core::crypto
