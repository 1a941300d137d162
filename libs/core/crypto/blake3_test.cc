#include "core/crypto/blake3.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/testing/crypto_test_util.h"

namespace tessal_core::crypto {
namespace {

using testing::program_exists;
using testing::run_command;
using testing::TempFile;

// The official test input: bytes 0, 1, ..., 250 repeated.
Bytes vector_input(std::size_t length) {
  Bytes input(length);
  for (std::size_t i = 0; i < length; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
  return input;
}

struct VectorCase {
  std::size_t input_len;
  std::string hash;  // extended output, hex
};

// Reads the cases of the official vectors file with a small scanner: each case is an object
// with "input_len" and "hash" (the other modes are not used here).
std::vector<VectorCase> read_vectors() {
  std::ifstream in(std::string(TXQ_SOURCE_DIR) + "/tests/vectors/blake3.json");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  std::vector<VectorCase> cases;
  std::size_t pos = 0;
  while ((pos = text.find("\"input_len\"", pos)) != std::string::npos) {
    pos = text.find(':', pos) + 1;
    std::size_t len = std::stoul(text.substr(pos, 24));
    std::size_t h = text.find("\"hash\"", pos);
    std::size_t start = text.find('"', text.find(':', h) + 1) + 1;
    std::size_t end = text.find('"', start);
    cases.push_back({len, text.substr(start, end - start)});
    pos = end;
  }
  return cases;
}

TEST(Blake3, OfficialVectors) {
  const auto cases = read_vectors();
  ASSERT_GE(cases.size(), 30u) << "vectors not found under " << TXQ_SOURCE_DIR << "/tests/vectors";
  for (const auto& c : cases) {
    Bytes input = vector_input(c.input_len);
    const std::string want = c.hash.substr(0, 64);
    EXPECT_EQ(blake3_hex(input), want) << "input_len " << c.input_len;
    // Incremental hashing in uneven pieces gives the same hash.
    Blake3Hasher hasher;
    std::size_t at = 0;
    for (std::size_t piece = 1; at < input.size(); piece = piece * 3 + 1) {
      std::size_t n = std::min(piece, input.size() - at);
      hasher.update(ByteView(input.data() + at, n));
      at += n;
    }
    EXPECT_EQ(hasher.finalize_hex(), want) << "incremental, input_len " << c.input_len;
  }
}

TEST(Blake3, EmptyInputAndFinalizeKeepsState) {
  EXPECT_EQ(blake3_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  Blake3Hasher hasher;
  hasher.update("ab");
  (void)hasher.finalize();
  hasher.update("c");
  EXPECT_EQ(hasher.finalize_hex(), blake3_hex("abc"));
  hasher.reset();
  EXPECT_EQ(hasher.finalize_hex(), blake3_hex(""));
}

// Fed in pieces of every shape around its 16 KiB boundaries, the aligned hasher gives the digest
// of the whole input, and starts empty again after each digest.
TEST(Blake3, AlignedHasherAgreesWithOneUpdateForAnyPieces) {
  const Bytes all = vector_input(200'000);
  const std::string text(all.begin(), all.end());
  for (const std::size_t piece : {1u, 65u, 1'000u, 16'383u, 16'384u, 16'385u, 70'000u, 200'000u}) {
    SCOPED_TRACE(piece);
    Blake3AlignedHasher hasher;
    for (int round = 0; round < 2; ++round) {
      for (std::size_t at = 0; at < text.size(); at += piece) {
        hasher.update(std::string_view(text).substr(at, piece + static_cast<std::size_t>(round)));
      }
      std::string fed;
      for (std::size_t at = 0; at < text.size(); at += piece) {
        fed += std::string_view(text).substr(at, piece + static_cast<std::size_t>(round));
      }
      EXPECT_EQ(hasher.finalize_hex(), blake3_hex(fed));
    }
  }
}

// Debian's b3sum is an independent implementation (Rust, multi-threaded on large inputs).
TEST(Blake3, AgreesWithB3sumOnLargeFiles) {
  if (!program_exists("/usr/bin/b3sum"))
    GTEST_FAIL() << "b3sum is not installed (scripts/setup.sh)";
  for (std::size_t size : {std::size_t{3} << 20, (std::size_t{7} << 20) + 12345}) {
    Bytes data(size);
    std::uint64_t x = 0x9e3779b97f4a7c15ull ^ size;
    for (auto& b : data) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<std::uint8_t>(x);
    }
    TempFile file(data);
    auto out = run_command("/usr/bin/b3sum --no-names " + file.path());
    ASSERT_EQ(out.status, 0);
    EXPECT_EQ(out.out, blake3_hex(data) + "\n") << size << " bytes";
  }
}

}  // namespace
}  // namespace tessal_core::crypto
