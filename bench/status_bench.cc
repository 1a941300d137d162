// Status on large working trees: a clean status, and its two halves (the cached view snapshot and
// the workspace scan with a warm stat cache), on trees of 10,000 and 100,000 small files recorded
// in one change. A clean status must read no file contents: the counter `hashed` stays 0.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/files.h"
#include "repo/store/repository.h"
#include "repo/workspace/record.h"
#include "repo/workspace/scan.h"
#include "repo/workspace/snapshots.h"
#include "repo/workspace/status.h"

namespace {

namespace fs = std::filesystem;
using namespace txq::bench;
using txq::repo::Repository;

// A working tree of `files` files, 100 per directory and 10 directories per parent, all recorded
// in the realm "public", with every file an hour old and the caches warm.
class Tree {
 public:
  explicit Tree(int files) : dir_(scratch_dir("txq-status-bench")) {
    Repository repo = must(txq::repo::init(dir_), "init");
    record_small_files(repo, dir_, files);
    make_files_an_hour_old(dir_);
    must(status(open(), std::nullopt, false), "first status");
  }
  ~Tree() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A handle as a new command opens it: no memos.
  Repository open() const {
    return Repository::with_paths(dir_, dir_ / ".txq", std::nullopt, std::nullopt);
  }

 private:
  fs::path dir_;
};

const Tree& tree(int files) {
  static std::map<int, std::unique_ptr<Tree>> trees;
  auto& slot = trees[files];
  if (!slot) slot = std::make_unique<Tree>(files);
  return *slot;
}

void BM_CleanStatus(benchmark::State& state) {
  const Tree& t = tree(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto report = must(status(t.open(), std::nullopt, false), "status");
    check(report.entries.empty(), "clean tree");
    benchmark::DoNotOptimize(report);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CleanStatus)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_CachedViewSnapshot(benchmark::State& state) {
  const Tree& t = tree(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto snapshot = must(view_snapshot_with_realms(t.open(), "reach"), "snapshot");
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CachedViewSnapshot)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_WarmWorkspaceScan(benchmark::State& state) {
  const Tree& t = tree(static_cast<int>(state.range(0)));
  const Repository repo = t.open();
  const auto snapshot = must(view_snapshot(repo, "reach"), "snapshot");
  const auto tracked = txq::repo::TrackedPaths::of(snapshot);
  txq::repo::ScanStats stats;
  for (auto _ : state) {
    auto scan = must(workspace_scan(repo, tracked, false, &stats), "scan");
    benchmark::DoNotOptimize(scan);
  }
  state.counters["hashed"] = static_cast<double>(stats.hashed);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WarmWorkspaceScan)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// One file of the tree edited and recorded by its path, as `txq record FILE` does: the record
// alone, and the status that follows it. The record leaves that file's stat cache entry fresh, so
// the status hashes only that racy file and rewrites nothing.
fs::path edit_one_file(const Repository& repo, int round) {
  const fs::path file = repo.root() / tree_path(7);
  check(txq::platform::write_atomic(file, "edited " + std::to_string(round) + "\n", {0644, false})
            .ok(),
        "edit");
  return file;
}

void record_one_file(const Repository& repo, const fs::path& file) {
  const std::vector<fs::path> paths{file};
  must(txq::repo::record_paths_in_view_with_options(repo, paths, std::nullopt, "edit", {},
                                                    std::nullopt),
       "record");
}

void BM_RecordOneEditedFile(benchmark::State& state) {
  const Tree& t = tree(static_cast<int>(state.range(0)));
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path file = edit_one_file(t.open(), ++round);
    state.ResumeTiming();
    record_one_file(t.open(), file);
  }
}
BENCHMARK(BM_RecordOneEditedFile)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_StatusAfterRecordingOneFile(benchmark::State& state) {
  const Tree& t = tree(static_cast<int>(state.range(0)));
  int round = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    record_one_file(t.open(), edit_one_file(t.open(), ++round));
    state.ResumeTiming();
    auto report = must(status(t.open(), std::nullopt, false), "status");
    check(report.entries.empty(), "clean tree");
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_StatusAfterRecordingOneFile)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
