// Recording one edited file in a large working tree, and the status right after it, on trees of
// 10,000 and 100,000 small files recorded in one change. Both should cost what the one file costs
// plus a walk of the tree's stamps: the record carries the view's snapshot cache forward, so the
// status after it folds nothing (the counter `refolds` stays 0) and hashes only the edited file.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/files.h"
#include "repo/history/record_change.h"
#include "repo/realms/realms.h"
#include "repo/store/repository.h"
#include "repo/workspace/record.h"
#include "repo/workspace/snapshots.h"
#include "repo/workspace/status.h"

namespace {

namespace fs = std::filesystem;
using namespace txq::bench;
using txq::repo::Repository;

// A working tree of `files` files all recorded in the realm "public", every file an hour old and
// the caches warm.
class Tree {
 public:
  explicit Tree(int files) : dir_(scratch_dir("txq-record-bench")) {
    Repository repo = init_repo(dir_);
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

  // Gives one file new bytes, a different one each time, and returns its path.
  fs::path edit() {
    const fs::path file = dir_ / tree_path(edits_ % 1000);
    const std::string text = "edit " + std::to_string(edits_++) + "\n";
    check(txq::platform::write_atomic(file, text, {0644, false}).ok(), "edit");
    return file;
  }

  void record(const fs::path& file) {
    const std::vector<fs::path> paths{file};
    auto recorded = must(txq::repo::record_paths_in_view_with_options(open(), paths, std::nullopt,
                                                                      "edit", {}, std::nullopt),
                         "record");
    check(recorded.changes.size() == 1 && !recorded.failure, "one change recorded");
  }

  // Appends a change of the file without touching the snapshot cache, as a process that died
  // between its append and its cache write would leave it (and as every recording once did).
  void record_leaving_cache_stale(const fs::path& file) {
    const Repository repo = open();
    txq::repo::PendingFile put;
    put.path = fs::relative(file, dir_).generic_string();
    const std::string text = must(txq::platform::read_file(file), "read");
    put.bytes.assign(text.begin(), text.end());
    const std::vector<txq::repo::PendingOp> ops{std::move(put)};
    const auto realm = must(resolve_realm(repo, "public"), "public realm");
    auto lock = must(repo.lock_store(), "lock");
    must(record_pending_ops(repo, lock, ops, realm, "edit"), "record");
  }

  // Whether the reach's snapshot cache is current (a status would not fold).
  bool cache_current() const {
    auto cached = must(txq::repo::read_view_snapshot_cache(open(), "reach", false), "cache");
    return cached.has_value();
  }

 private:
  fs::path dir_;
  int edits_ = 0;
};

Tree& tree(int files) {
  static std::map<int, std::unique_ptr<Tree>> trees;
  auto& slot = trees[files];
  if (!slot) slot = std::make_unique<Tree>(files);
  return *slot;
}

void BM_RecordOneEditedFile(benchmark::State& state) {
  Tree& t = tree(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path file = t.edit();
    state.ResumeTiming();
    t.record(file);
  }
  state.counters["refolds"] = t.cache_current() ? 0 : 1;
}
BENCHMARK(BM_RecordOneEditedFile)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_StatusAfterRecord(benchmark::State& state) {
  Tree& t = tree(static_cast<int>(state.range(0)));
  int refolds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    t.record(t.edit());
    refolds += t.cache_current() ? 0 : 1;
    state.ResumeTiming();
    auto report = must(status(t.open(), std::nullopt, false), "status");
    check(report.entries.empty(), "clean tree");
    benchmark::DoNotOptimize(report);
  }
  state.counters["refolds"] = refolds;
}
BENCHMARK(BM_StatusAfterRecord)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The cost a stale cache puts on the next command: the view is folded again and its cache
// rewritten.
void BM_StatusAfterStaleCache(benchmark::State& state) {
  Tree& t = tree(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    t.record_leaving_cache_stale(t.edit());
    check(!t.cache_current(), "stale cache");
    state.ResumeTiming();
    auto report = must(status(t.open(), std::nullopt, false), "status");
    check(report.entries.empty(), "clean tree");
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_StatusAfterStaleCache)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
