// Status on large working trees: a clean status, and its two halves (the cached view snapshot and
// the workspace scan with a warm stat cache), on trees of 10,000 and 100,000 small files recorded
// in one change. A clean status must read no file contents: the counter `hashed` stays 0.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.h"
#include "repo/history/record_change.h"
#include "repo/init.h"
#include "repo/realms/realms.h"
#include "repo/store/repository.h"
#include "repo/workspace/scan.h"
#include "repo/workspace/snapshots.h"
#include "repo/workspace/status.h"

namespace {

namespace fs = std::filesystem;
using txq::repo::PendingFile;
using txq::repo::PendingOp;
using txq::repo::Repository;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "status_bench: %s failed\n", what);
    std::abort();
  }
}

template <typename T>
T must(tessal_core::Result<T> r, const char* what) {
  check(r.ok(), what);
  return std::move(r).value();
}

// A working tree of `files` files, 100 per directory and 10 directories per parent, all recorded
// in the realm "public", with every file an hour old and the caches warm.
class Tree {
 public:
  explicit Tree(int files) {
    const char* base = ::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/txq-status-bench-XXXXXX";
    check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    dir_ = pattern;
    Repository repo = must(txq::repo::init(dir_), "init");
    std::vector<PendingOp> ops;
    ops.reserve(static_cast<std::size_t>(files));
    for (int i = 0; i < files; ++i) {
      const std::string path = "src/d" + std::to_string(i / 1000) + "/m" + std::to_string(i / 100) +
                               "/file" + std::to_string(i) + ".txt";
      const std::string text = "content of file " + std::to_string(i) + "\n";
      fs::create_directories((dir_ / path).parent_path());
      check(txq::platform::write_atomic(dir_ / path, text, {0644, false}).ok(), "write");
      PendingFile put;
      put.path = path;
      put.bytes.assign(text.begin(), text.end());
      ops.emplace_back(std::move(put));
    }
    PendingFile ignore_file;
    ignore_file.path = ".txqignore";
    const std::string ignore_text = must(txq::platform::read_file(dir_ / ".txqignore"), "read");
    ignore_file.bytes.assign(ignore_text.begin(), ignore_text.end());
    ops.emplace_back(std::move(ignore_file));
    const auto realm = must(resolve_realm(repo, "public"), "public realm");
    {
      auto lock = must(repo.lock_store(), "lock");
      must(record_pending_ops(repo, lock, ops, realm, "bench"), "record");
    }
    struct timespec old[2];
    ::clock_gettime(CLOCK_REALTIME, &old[0]);
    old[0].tv_sec -= 3600;
    old[1] = old[0];
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      if (entry.is_regular_file()) ::utimensat(AT_FDCWD, entry.path().c_str(), old, 0);
    }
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

}  // namespace

BENCHMARK_MAIN();
