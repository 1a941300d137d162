// Opening the record-log index in a new process and answering one lookup, against the size of
// the history: the mapped sidecar should make it near-constant, where reading the JSON cache
// whole grows with every record.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/crypto/blake3.h"
#include "core/json/json.h"
#include "core/model/records.h"
#include "repo/store/record_log.h"
#include "repo/store/segment_index.h"
#include "repo/store/state_files.h"

namespace {

namespace fs = std::filesystem;
using txq::bench::check;
using txq::bench::must;

std::string id_of(std::size_t k) {
  return "txq-" + tessal_core::crypto::blake3_hex(std::to_string(k));
}

// A store whose log holds n content records with small bodies, and both index caches.
class IndexedLog {
 public:
  explicit IndexedLog(std::size_t n) : dir_(txq::bench::scratch_dir("txq-segidx-bench")) {
    repo_.emplace(txq::bench::init_repo(dir_));
    std::vector<std::string> lines;
    lines.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
      tessal_core::model::StoreRecord record(
          std::in_place_index<tessal_core::model::StoreRecord::kContent>,
          tessal_core::model::ContentEnvelope{id_of(k), "realm-bench", "bm9uY2Vub25jZW4w",
                                              "Y2lwaGVydGV4dA", 7, 0});
      lines.push_back(must(tessal_core::json::to_compact(record), "line"));
    }
    txq::repo::StoreLock lock = must(repo_->lock_store(), "lock");
    check(repo_->log().append_segment_lines(lock, lines).ok(), "append");
    check(repo_->log().segment_index().ok(), "index");
  }
  ~IndexedLog() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A handle that shares no memo with earlier ones: what a new process sees.
  txq::repo::Repository fresh() const {
    return txq::repo::Repository::with_paths(repo_->root(), repo_->store(), std::nullopt,
                                             std::nullopt);
  }
  const txq::repo::Repository& repo() const { return *repo_; }

 private:
  fs::path dir_;
  std::optional<txq::repo::Repository> repo_;
};

IndexedLog& log_of(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<IndexedLog>> logs;
  auto& slot = logs[n];
  if (!slot) slot = std::make_unique<IndexedLog>(n);
  return *slot;
}

// Open the index as a new process does and look one id up.
void BM_OpenAndLookUp(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  IndexedLog& log = log_of(n);
  const std::string id = id_of(n / 2);
  for (auto _ : state) {
    txq::repo::Repository repo = log.fresh();
    auto index = must(repo.log().segment_index(), "index");
    check(index->first_content(id) != nullptr, "lookup");
    benchmark::DoNotOptimize(index);
  }
  state.counters["sidecar_bytes"] = static_cast<double>(
      txq::platform::file_length(log.repo().log().segment_index_sidecar_path()).value_or(0));
}
BENCHMARK(BM_OpenAndLookUp)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Resolving a short prefix as `show` does.
void BM_OpenAndResolvePrefix(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  IndexedLog& log = log_of(n);
  const std::string prefix = id_of(n / 3).substr(0, 12);
  for (auto _ : state) {
    txq::repo::Repository repo = log.fresh();
    benchmark::DoNotOptimize(must(txq::repo::resolve_store_record_ref(repo, prefix), "resolve"));
  }
}
BENCHMARK(BM_OpenAndResolvePrefix)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

// A new process after one more record: the sidecar plus the one new line.
void BM_OpenAfterAppend(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  IndexedLog log(n);
  std::size_t k = n;
  for (auto _ : state) {
    state.PauseTiming();
    {
      tessal_core::model::StoreRecord record(
          std::in_place_index<tessal_core::model::StoreRecord::kContent>,
          tessal_core::model::ContentEnvelope{id_of(k++), "realm-bench", "bm9uY2Vub25jZW4w",
                                              "Y2lwaGVydGV4dA", 7, 0});
      txq::repo::StoreLock lock = must(log.repo().lock_store(), "lock");
      check(log.repo().log().append_record(lock, record).ok(), "append");
    }
    txq::repo::Repository repo = log.fresh();
    state.ResumeTiming();
    benchmark::DoNotOptimize(must(repo.log().segment_index(), "index"));
  }
}
BENCHMARK(BM_OpenAfterAppend)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
