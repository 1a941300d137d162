// The server root on large realms: reading a realm's distinct record ids from its segment (every
// push does this), and the summaries reply for a realm whose cache is current.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/crypto/keys.h"
#include "core/json/json.h"
#include "core/sealing/envelopes.h"
#include "server/root/realm_store.h"
#include "server/root/server_root.h"

namespace {

namespace crypto = tessal_core::crypto;

namespace sealing = tessal_core::sealing;
namespace fs = std::filesystem;

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "server_root_bench: %s failed\n", what);
    abort();
  }
}

// A root under TMPDIR holding repo-bench with one realm of `records` sealed content records of
// 100 to 400 plaintext bytes, made once per size and removed at exit.
class BenchRoot {
 public:
  // Writes the segment file directly instead of pushing records. The key is dropped when the
  // constructor ends, so the records cannot be opened later; the benchmarks need only their ids,
  // count and size.
  explicit BenchRoot(std::size_t records) {
    const char* base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base ? base : "/tmp") + "/txq-server-bench-XXXXXX";
    check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    dir_ = pattern;
    fs::path realm = dir_ / "repos/repo-bench/realms/realm-bench";
    fs::create_directories(realm);
    std::ofstream(realm / "realm.json")
        << R"({"realm_id":"realm-bench","kind":"private","created_at":1,"created_by":"k"})";
    crypto::SymmetricKey key = crypto::random_key();
    sealing::SealingKey sealing{"realm-bench", 0, key.span()};
    std::ofstream segment(realm / "segment.txqs", std::ios::binary);
    std::string plaintext;
    for (std::size_t i = 0; i < records; ++i) {
      // Record 0 is 100 letters and record 299 is 399, before the index is added; the length then
      // starts over. The index on the next line keeps plaintexts distinct when letter and length
      // repeat.
      plaintext.assign(100 + i % 300, static_cast<char>('a' + i % 26));
      plaintext += std::to_string(i);
      auto record = sealing::seal_content(sealing::ContentKind::Content, plaintext, sealing,
                                          1700000000 + static_cast<std::int64_t>(i));
      check(record.ok(), "seal_content");
      auto line = tessal_core::json::to_compact(sealing::to_store_record(std::move(*record)));
      check(line.ok(), "record line");
      segment << *line << '\n';
    }
  }
  ~BenchRoot() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  tessal_server::ServerRoot root() const { return tessal_server::ServerRoot(dir_); }

 private:
  fs::path dir_;
};

// Builds a root on first request and keeps it in a static map, so repeated calls by the library
// and both benchmarks at 1,000,000 records share one realm. The map's destruction at exit removes
// the directories.
const BenchRoot& bench_root(std::size_t records) {
  static std::map<std::size_t, std::unique_ptr<BenchRoot>> roots;
  auto& slot = roots[records];
  if (!slot) slot = std::make_unique<BenchRoot>(records);
  return *slot;
}

void BM_SortedIds(benchmark::State& state) {
  auto records = static_cast<std::size_t>(state.range(0));
  tessal_server::ServerRoot root = bench_root(records).root();
  for (auto _ : state) {
    auto ids = tessal_server::sorted_ids(root, "repo-bench", "realm-bench");
    // The realm was filled with distinct plaintexts, so fewer ids than records would mean that
    // some were lost or merged, and the run stops.
    check(ids.ok() && ids->size() == records, "sorted_ids");
    benchmark::DoNotOptimize(ids);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(records));
  // A size that cannot be read counts as 0 and spoils only the byte rate, not the run.
  std::uint64_t bytes =
      tessal_server::realm_stored_bytes(root, "repo-bench", "realm-bench").value_or(0);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_SortedIds)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_SummariesCacheHit(benchmark::State& state) {
  auto records = static_cast<std::size_t>(state.range(0));
  tessal_server::ServerRoot root = bench_root(records).root();
  // The first call may have to build the cache, so it is made before the timing starts.
  check(tessal_server::realm_summaries(root, "repo-bench").ok(), "summaries (filling the cache)");
  for (auto _ : state) {
    auto s = tessal_server::realm_summaries(root, "repo-bench");
    // The root holds a single realm, so its summary is the one at index 0.
    check(s.ok() && s->at(0).count == records, "summaries");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SummariesCacheHit)->Arg(1000000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
