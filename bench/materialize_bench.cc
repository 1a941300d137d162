// Writing views out as trees: materialising a view of 10,000 and 100,000 small files into a fresh
// directory, against `git worktree add` of the same files committed in a git repository (the
// target is within twice git's time), and `worktree list` over 20 clean linked worktrees, whose
// statuses must take every hash from their stat caches (the counter `hashed` stays 0).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/files.h"
#include "repo/history/record_change.h"
#include "repo/init.h"
#include "repo/realms/realms.h"
#include "repo/store/repository.h"
#include "repo/workspace/materialize.h"
#include "repo/workspace/scan.h"
#include "repo/workspace/snapshots.h"
#include "repo/workspace/worktree_ops.h"

namespace {

namespace fs = std::filesystem;
using namespace txq::bench;
using txq::repo::Repository;

// Runs a command quietly; aborts the benchmark when it fails.
void run(const std::string& command) {
  check(std::system((command + " >/dev/null 2>&1").c_str()) == 0, command.c_str());
}

// A store with `files` small files recorded in "public", 100 per directory, and a git repository
// holding the same files in one commit.
class Fixture {
 public:
  explicit Fixture(int files) : dir_(scratch_dir("txq-materialize-bench")) {
    Repository repo = must(txq::repo::init(dir_ / "repo"), "init");
    record_small_files(repo, dir_ / "git", files);
    must(txq::repo::view_snapshot(repo, "public"), "snapshot");
    const std::string git = "git -C " + (dir_ / "git").string();
    run(git + " init -q");
    run(git + " add -A");
    run(git + " -c user.name=b -c user.email=b@example.invalid commit -q -m bench");
    repo_ = std::make_unique<Repository>(std::move(repo));
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const fs::path& dir() const { return dir_; }
  const Repository& repo() const { return *repo_; }

 private:
  fs::path dir_;
  std::unique_ptr<Repository> repo_;
};

Fixture& fixture(int files) {
  static std::map<int, std::unique_ptr<Fixture>> fixtures;
  auto& slot = fixtures[files];
  if (!slot) slot = std::make_unique<Fixture>(files);
  return *slot;
}

void BM_MaterializeView(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  const fs::path target = f.dir() / "out";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
    benchmark::DoNotOptimize(
        must(txq::repo::materialize_view_unchecked(f.repo(), "public", target), "materialize"));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MaterializeView)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_GitWorktreeAdd(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  const std::string git = "git -C " + (f.dir() / "git").string();
  const fs::path target = f.dir() / "git-out";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(target);
    run(git + " worktree prune");
    state.ResumeTiming();
    run(git + " worktree add -q --detach " + target.string());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GitWorktreeAdd)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// `worktree list` over 20 clean worktrees of 1,000 files each, their stat caches an hour old.
void BM_WorktreeList20(benchmark::State& state) {
  static std::unique_ptr<Fixture> f;
  if (!f) {
    f = std::make_unique<Fixture>(1'000);
    for (int i = 0; i < 20; ++i) {
      const fs::path wt = f->dir() / ("wt" + std::to_string(i));
      must(txq::repo::worktree_add(f->repo(), wt, std::nullopt, false), "worktree add");
      // Files an hour old, so that their cached hashes are no longer racy; one listing then
      // rewrites each stat cache with the trusted stamps.
      for (auto it = fs::recursive_directory_iterator(wt); it != fs::recursive_directory_iterator();
           ++it) {
        if (!it->is_regular_file()) continue;
        fs::last_write_time(it->path(), fs::last_write_time(it->path()) - std::chrono::hours(1));
      }
    }
    must(txq::repo::worktree_list(f->repo()), "warm list");
  }
  std::size_t hashed = 0;
  for (auto _ : state) {
    const auto rows = must(txq::repo::worktree_list(f->repo()), "list");
    benchmark::DoNotOptimize(rows.data());
  }
  // A clean listing hashes nothing: every status took its stat cache.
  for (int i = 0; i < 20; ++i) {
    const fs::path wt = f->dir() / ("wt" + std::to_string(i));
    txq::repo::ScanStats stats;
    const Repository handle = must(Repository::open(wt), "open worktree");
    must(txq::repo::workspace_scan(handle, {}, false, &stats), "scan");
    hashed += stats.hashed;
  }
  state.counters["hashed"] = static_cast<double>(hashed);
}
BENCHMARK(BM_WorktreeList20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
