// Record-log lines: parsing and writing throughput of the JSON engine.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/model/records.h"

namespace {

using tessal_core::json::append_compact;
using tessal_core::json::from_str;
using tessal_core::json::ReadOptions;
using tessal_core::model::StoreRecord;

// n counts output characters, not encoded bytes. Each one is drawn independently from the
// 64-letter alphabet and no '=' padding is added.
std::string b64(std::mt19937& rng, size_t n) {
  static const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(n, 'A');
  for (auto& c : s) c = kAlpha[rng() % 64];
  return s;
}

std::string hex64(std::mt19937& rng) {
  static const char kHex[] = "0123456789abcdef";
  std::string s(64, '0');
  for (auto& c : s) c = kHex[rng() % 16];
  return s;
}

// A few thousand lines shaped like a real log: mostly small contents, one change per few.
const std::vector<std::string>& lines() {
  // Built once, on the first call, and then shared by reference, so both benchmarks work on the
  // same lines. The fixed seed keeps the corpus the same from run to run of one binary.
  static const std::vector<std::string> out = [] {
    std::mt19937 rng(42);
    std::vector<std::string> v;
    for (int i = 0; i < 4000; ++i) {
      std::string id = "txq-" + hex64(rng);
      std::string realm = "realm-0f1e2d3c-4b5a-4697-8887-a6b5c4d3e2f1";
      // Indexes 3, 7, 11 and so on become changes: 1,000 of the 4,000 lines, leaving 3,000 content
      // records.
      if (i % 4 == 3) {
        v.push_back(R"({"record_type":"change","id":")" + id + R"(","realm_id":")" + realm +
                    R"(","nonce":")" + b64(rng, 16) + R"(","ciphertext":")" + b64(rng, 600) +
                    R"(","author":{"name":"Ann Example","email":"ann@example.org","verify_key":")" +
                    b64(rng, 43) + R"("},"signature":")" + b64(rng, 86) +
                    R"(","created_at":1765500000})");
      } else {
        // The ciphertext length varies from 100 to 2,099 characters, whereas a change always
        // carries 600.
        v.push_back(R"({"record_type":"content_deflate","id":")" + id + R"(","realm_id":")" +
                    realm + R"(","nonce":")" + b64(rng, 16) + R"(","ciphertext":")" +
                    b64(rng, 100 + rng() % 2000) + R"(","created_at":1765500000})");
      }
    }
    return v;
  }();
  return out;
}

// The extra byte per line stands for the newline that ends it in a log; the strings themselves
// hold none.
size_t total_bytes() {
  size_t n = 0;
  for (const auto& l : lines()) n += l.size() + 1;
  return n;
}

void BM_ParseRecordLines(benchmark::State& state) {
  // A nonzero argument sets the first read option, so the two registered runs compare parsing with
  // it on and off.
  ReadOptions opts{state.range(0) != 0};
  for (auto _ : state) {
    for (const auto& l : lines()) {
      auto r = from_str<StoreRecord>(l, opts);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines().size()));
}
BENCHMARK(BM_ParseRecordLines)->Arg(1)->Arg(0)->ArgName("direct");

void BM_WriteRecordLines(benchmark::State& state) {
  std::vector<StoreRecord> records;
  // Parsing happens before the timed loop, so only serialisation is measured.
  for (const auto& l : lines()) records.push_back(from_str<StoreRecord>(l).value());
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the string's capacity, so later iterations append without growing the buffer
    // again.
    out.clear();
    for (const auto& r : records) {
      (void)append_compact(out, r);
      out.push_back('\n');
    }
    benchmark::DoNotOptimize(out.data());
  }
  // The rate uses the input lines' size, not out.size(), which gives it the same byte basis as the
  // parsing benchmark.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records.size()));
}
BENCHMARK(BM_WriteRecordLines);

}  // namespace

BENCHMARK_MAIN();
