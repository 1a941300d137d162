// Content codecs: binary delta encode and apply, raw DEFLATE, the line diff, and the base64 of
// sealed records.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/base64.h"
#include "core/delta.h"
#include "core/diff.h"
#include "core/encoding.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using tessal_core::delta::apply;
using tessal_core::delta::encode;
using tessal_core::diff::hunks;
using tessal_core::encoding::compress_content;
using tessal_core::encoding::decompress_content;

// Source-like text: lines of words from a small vocabulary, so that it deflates as code does.
Bytes source_text(std::size_t size, std::uint64_t seed) {
  static const char* const kWords[] = {"int",   "return", "if",    "for",  "value", "result",
                                       "const", "auto",   "std::", "{",    "}",     "(",
                                       ")",     ";",      "size",  "data", "error", "else"};
  std::mt19937_64 rng(seed);
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    const std::string_view w = kWords[rng() % std::size(kWords)];
    out.insert(out.end(), w.begin(), w.end());
    out.push_back(rng() % 8 == 0 ? '\n' : ' ');
  }
  out.resize(size);
  return out;
}

// A dozen small edits spread over the file: replaced bytes, an insertion and a deletion.
Bytes small_edits(Bytes data, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (int k = 0; k < 12; ++k) {
    const std::size_t at = rng() % (data.size() - 100);
    switch (k % 3) {
      case 0:
        for (std::size_t q = 0; q < 20; ++q) data[at + q] = static_cast<std::uint8_t>('A' + q);
        break;
      case 1:
        data.insert(data.begin() + at, 40, '#');
        break;
      default:
        data.erase(data.begin() + at, data.begin() + at + 30);
    }
  }
  return data;
}

void BM_DeltaEncode(benchmark::State& state) {
  const Bytes base = source_text(static_cast<std::size_t>(state.range(0)), 1);
  const Bytes target = small_edits(base, 2);
  for (auto _ : state) benchmark::DoNotOptimize(encode(base, target));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(target.size()));
  state.counters["ops_bytes"] = static_cast<double>(encode(base, target).size());
}
BENCHMARK(BM_DeltaEncode)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

void BM_DeltaApply(benchmark::State& state) {
  const Bytes base = source_text(static_cast<std::size_t>(state.range(0)), 1);
  const Bytes target = small_edits(base, 2);
  const Bytes ops = encode(base, target);
  for (auto _ : state) benchmark::DoNotOptimize(apply(base, ops, target.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(target.size()));
}
BENCHMARK(BM_DeltaApply)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

void BM_Deflate(benchmark::State& state) {
  const Bytes data = source_text(16 << 20, 3);
  for (auto _ : state) benchmark::DoNotOptimize(compress_content(data));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Deflate)->Unit(benchmark::kMillisecond);

// Throughput in inflated bytes: source text, and random bytes (stored blocks).
void BM_Inflate(benchmark::State& state) {
  Bytes data = source_text(16 << 20, 4);
  if (state.range(0) == 1) {
    std::mt19937_64 rng(5);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  }
  const Bytes packed = compress_content(data);
  for (auto _ : state) benchmark::DoNotOptimize(decompress_content(packed));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
  state.counters["ratio"] = static_cast<double>(packed.size()) / static_cast<double>(data.size());
}
BENCHMARK(BM_Inflate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Two 20 000-line files. Arg 0: a few edits in the middle, so most lines are a common start or
// end. Arg 1: edits also on the first and last lines, so the whole 20k x 20k table is built.
void BM_LineDiff(benchmark::State& state) {
  std::mt19937_64 rng(6);
  std::vector<std::string> a;
  for (int k = 0; k < 20000; ++k) a.push_back("line " + std::to_string(rng() % 5000));
  std::vector<std::string> b = a;
  for (int k = 0; k < 20; ++k) b[9000 + k * 100] = "edited " + std::to_string(k);
  b.insert(b.begin() + 10500, 15, "inserted");
  if (state.range(0) == 1) {
    b.front() = "new first line";
    b.back() = "new last line";
  }
  const std::vector<std::string_view> old_lines(a.begin(), a.end());
  const std::vector<std::string_view> new_lines(b.begin(), b.end());
  for (auto _ : state) benchmark::DoNotOptimize(hunks(old_lines, new_lines, 3));
}
BENCHMARK(BM_LineDiff)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The base64 of random bytes, `size` characters long (a multiple of 4).
std::string base64_text(std::size_t size) {
  std::mt19937_64 rng(7);
  Bytes data(size / 4 * 3);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  return tessal_core::crypto::encode(data);
}

// Reading the base64 of a sealed payload, in text bytes. A first recording of a tree of a hundred
// and fifty small files seals a change whose line is about 46 KB of it; 1 MiB is a large content
// record.
void BM_Base64Decode(benchmark::State& state) {
  const std::string text = base64_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tessal_core::crypto::decode(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Base64Decode)->Arg(46 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// The same 46 KB by each way of reading the groups: 0 portable, 1 SSE4.1, 2 AVX2.
void BM_Base64DecodeBy(benchmark::State& state) {
  namespace kernels = tessal_core::crypto::base64_kernels;
  const auto kernel = static_cast<kernels::Kernel>(state.range(0));
  if (!kernels::available(kernel)) {
    state.SkipWithError("this processor lacks the instructions");
    return;
  }
  const std::string text = base64_text(46 << 10);
  for (auto _ : state) benchmark::DoNotOptimize(kernels::decode(kernel, text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Base64DecodeBy)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
