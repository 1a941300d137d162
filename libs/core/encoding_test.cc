/*
 * Checks that content packed as raw DEFLATE inflates back to the same bytes, that the output cap
 * holds to the exact byte, and that each kind of bad stream fails with its own message. Every row
 * of the malformed-stream table goes through the one-shot inflater and the piecewise one, and the
 * two must agree. A last test exchanges files with Python's zlib through a temporary directory
 * that lives for one test. The random data is seeded, so a failing run can be repeated.
 */
#include "core/encoding.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace tessal_core::encoding {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Repeats one line and cuts it off at `n` bytes, which gives input that deflates very well. With
// `n` of 0 the loop never runs and the result is empty.
Bytes text_bytes(std::size_t n) {
  const std::string line = "the quick brown fox jumps over the lazy dog 0123456789\n";
  Bytes b(n);
  for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<std::uint8_t>(line[k % line.size()]);
  return b;
}

// The low byte of each 64-bit draw gives data that deflate cannot usefully shrink. The same `n`
// and seed always give the same bytes.
Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes b(n);
  for (auto& v : b) v = static_cast<std::uint8_t>(rng());
  return b;
}

// Puts both outcomes into one string, so that a case expected to fail can be compared without
// first asking whether it did; error() may only be called on a failure. Two successes of equal
// size read the same here, so their bytes need a check of their own.
std::string inflate_failure(const Result<Bytes>& r) {
  return r.ok() ? "(inflated " + std::to_string(r->size()) + " bytes)" : r.error().message();
}

TEST(Deflate, RoundTrips) {
  // Covers empty input, both sides of 4096, 16384 with its successor, and a few megabytes.
  for (std::size_t n : {0, 1, 100, 4095, 4096, 4097, 16384, 16385, 100000, 3000000}) {
    for (const Bytes& data : {text_bytes(n), random_bytes(n, n)}) {
      const Bytes packed = compress_content(data);
      auto back = decompress_content(packed);
      // The streamed operands are evaluated only when the assertion fails, so error() is not
      // called on a success.
      ASSERT_TRUE(back.ok()) << n << ": " << back.error().message();
      EXPECT_EQ(*back, data) << n;
    }
  }
  // A round trip would also pass if nothing were compressed; this demands that 100000 repetitive
  // bytes shrink below 2 percent.
  EXPECT_LT(compress_content(text_bytes(100000)).size(), 2000u);
}

TEST(Inflate, CapAndMalformedStreams) {
  const std::string exceeded =
      "content record does not inflate: Output size exceeded the specified limit";
  const std::string truncated = "content record does not inflate: Truncated input stream";
  const std::string invalid = "content record does not inflate: Invalid input data";
  const Bytes text = text_bytes(70000);
  const Bytes packed_text = compress_content(text);
  const Bytes random = random_bytes(20000, 1);
  const Bytes packed_random = compress_content(random);
  const Bytes packed_empty = compress_content({});
  Bytes with_trailer = packed_text;
  with_trailer.insert(with_trailer.end(), {'x', 'y'});
  // One row is inflated under `limit` and must give either `want` or the message in `error`, never
  // both.
  struct Case {
    const char* name;
    Bytes stream;
    std::uint64_t limit;
    std::string error;  // empty: inflates to `want`
    Bytes want;
  };
  // The cap rows come in pairs around the boundary: 70000 bytes of text succeed under a limit of
  // 70000 and fail under 69999.
  const Case cases[] = {
      {"exactly the cap", packed_text, text.size(), "", text},
      {"one byte over the cap", packed_text, text.size() - 1, exceeded, {}},
      {"far over the cap", packed_text, 10, exceeded, {}},
      {"stored blocks, exactly the cap", packed_random, random.size(), "", random},
      {"stored blocks, one byte over", packed_random, random.size() - 1, exceeded, {}},
      {"empty content under a zero cap", packed_empty, 0, "", {}},
      {"one byte under a zero cap", compress_content(Bytes{'a'}), 0, exceeded, {}},
      {"bytes after the end are ignored", with_trailer, text.size(), "", text},
      {"no input at all", {}, kContentSizeCap, truncated, {}},
      {"last byte missing",
       Bytes(packed_text.begin(), packed_text.end() - 1),
       kContentSizeCap,
       truncated,
       {}},
      {"cut in half",
       Bytes(packed_random.begin(), packed_random.begin() + packed_random.size() / 2),
       kContentSizeCap,
       truncated,
       {}},
      {"reserved block type", {0x07, 0x00}, kContentSizeCap, invalid, {}},
      {"stored block length check fails",
       {0x01, 0x05, 0x00, 0x00, 0x00, 'a'},
       kContentSizeCap,
       invalid,
       {}},
      {"a zlib-wrapped stream",
       {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01},
       kContentSizeCap,
       invalid,
       {}},
      {"garbage", Bytes(64, 0xFF), kContentSizeCap, invalid, {}},
  };
  // The same stream inflated in pieces, as a content too large to hold is: the same bytes or the
  // same failure, whatever the pieces.
  const auto in_pieces = [](const Bytes& stream, std::uint64_t limit,
                            std::size_t run) -> Result<Bytes> {
    // The inflater carries its state from piece to piece, so each stream needs a fresh one.
    ContentInflater inflater(limit);
    Bytes out;
    // An empty stream makes no give call at all, which leaves finish to report it as truncated.
    for (std::size_t at = 0; at < stream.size(); at += run) {
      const std::size_t n = std::min(run, stream.size() - at);
      // TRY returns from this lambda with the error, which is why the lambda names Result<Bytes>
      // as its return type. The sink copies each piece because a span owns nothing.
      TRY(inflater.give(std::span(stream).subspan(at, n), [&](std::span<const std::uint8_t> piece) {
        out.insert(out.end(), piece.begin(), piece.end());
        return Status();
      }));
    }
    // Input that merely stops early shows up here, since only the caller knows that no more is
    // coming.
    TRY(inflater.finish());
    return out;
  };
  for (const Case& c : cases) {
    auto got = decompress_content_with_limit(c.stream, c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      EXPECT_EQ(inflate_failure(got), c.error) << c.name;
      // EXPECT_EQ does not end the test, so `got` may still be an unexpected success, on which
      // error() must not be called.
      if (!got.ok()) {
        EXPECT_EQ(error_code(got.error()), ErrorCode::Error) << c.name;
      }
    }
    // One byte at a time splits the stream at every possible place, while a run of 1 MiB takes
    // each stream of the table in one piece.
    for (std::size_t run : {std::size_t{1}, std::size_t{1000}, std::size_t{1} << 20}) {
      EXPECT_EQ(inflate_failure(in_pieces(c.stream, c.limit, run)), inflate_failure(got))
          << c.name << " in pieces of " << run;
      // The strings above compare successes by size only, so the bytes are compared too.
      if (got.ok()) {
        EXPECT_EQ(in_pieces(c.stream, c.limit, run).value_or(Bytes{}), *got) << c.name;
      }
    }
  }
}

TEST(Inflate, ExpansionStopsAtTheCap) {
  // 32 MiB of zeros deflate to about 32 KiB; a 1 MiB cap stops inflation early.
  const Bytes bomb = compress_content(Bytes(32u << 20, 0));
  // The test means something only if a small input expands hugely: 33554432 zeros must fit in
  // under 65536 bytes, a ratio above 512.
  ASSERT_LT(bomb.size(), 64u << 10);
  EXPECT_EQ(inflate_failure(decompress_content_with_limit(bomb, 1 << 20)),
            "content record does not inflate: Output size exceeded the specified limit");
}

// Python's zlib module, a separate implementation of the stream format's framing, reads what we
// write and writes what we read.
class PythonZlibPeer : public ::testing::Test {
 protected:
  // mkdtemp writes the final name over the X characters in place, so `pattern` must be writable
  // and is copied to `dir_` only afterwards.
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "deflate-peer-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs the peer on `input`; returns its exit status and leaves its output in `output`.
  int run_peer(const char* mode, const Bytes& input, Bytes& output) {
    const std::string in = dir_ + "/in";
    const std::string out = dir_ + "/out";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the peer opens it.
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()),
               static_cast<std::streamsize>(input.size()));
    const std::string cmd =
        std::string("/usr/bin/python3 " TXQ_SOURCE_DIR "/tests/peers/deflate_peer.py ") + mode +
        " " + in + " " + out;
    // The result is a wait status rather than an exit code and has to be unpacked below.
    const int status = std::system(cmd.c_str());
    std::ifstream f(out, std::ios::binary);
    // All runs of one test share the same output path, so callers check the exit status before
    // they use `output`.
    output.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    // A peer killed by a signal gives -1, which cannot pass for a clean exit of 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_;
};

TEST_F(PythonZlibPeer, BothDirections) {
  std::vector<Bytes> inputs = {
      {}, {'a'}, text_bytes(1000), random_bytes(70000, 2), text_bytes(5 << 20)};
  // Runs of text between random stretches: stored, fixed and dynamic blocks in one stream.
  Bytes mixed;
  for (int k = 0; k < 20; ++k) {
    // Lengths and seeds vary with `k`: 7000 random bytes, then 9001 of text, then 7002 random, and
    // so on.
    const Bytes part = (k % 2) ? text_bytes(9000 + k) : random_bytes(7000 + k, k);
    mixed.insert(mixed.end(), part.begin(), part.end());
  }
  inputs.push_back(mixed);
  for (const Bytes& data : inputs) {
    Bytes inflated_by_peer;
    ASSERT_EQ(run_peer("inflate", compress_content(data), inflated_by_peer), 0) << data.size();
    EXPECT_EQ(inflated_by_peer, data) << data.size();

    Bytes deflated_by_peer;
    ASSERT_EQ(run_peer("deflate", data, deflated_by_peer), 0) << data.size();
    // Using the original size as the cap also checks the exact boundary, down to a cap of zero for
    // the empty input.
    auto ours = decompress_content_with_limit(deflated_by_peer, data.size());
    ASSERT_TRUE(ours.ok()) << data.size() << ": " << ours.error().message();
    EXPECT_EQ(*ours, data) << data.size();
  }
}

}  // namespace
}  // namespace tessal_core::encoding
