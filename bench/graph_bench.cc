// The realm change graph on long histories: building it, merge bases and snapshots.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/read/graph.h"

namespace {

using tessal_core::model::ChangeOp;
using tessal_core::model::ChangePlaintext;
using tessal_core::model::DeleteFile;
using tessal_core::model::PutFile;
using tessal_core::read::RealmGraph;

constexpr int kPaths = 500;

// Ids shaped like real record ids: "txq-" and 64 hex digits.
std::string record_id(std::mt19937_64& rng) {
  static const char kHex[] = "0123456789abcdef";
  std::string id = "txq-";
  for (int i = 0; i < 64; ++i) id.push_back(kHex[rng() % 16]);
  return id;
}

// Two or three puts and now and then a delete, over a tree of kPaths files.
std::vector<ChangeOp> some_ops(std::mt19937_64& rng) {
  std::vector<ChangeOp> ops;
  for (int k = 2 + static_cast<int>(rng() % 2); k > 0; --k) {
    std::string path =
        "src/dir" + std::to_string(rng() % 20) + "/file" + std::to_string(rng() % kPaths) + ".cc";
    if (rng() % 10 == 0) {
      ops.push_back(DeleteFile{std::move(path)});
    } else {
      ops.push_back(PutFile{std::move(path), record_id(rng), std::string(64, 'b'), rng() % 100000,
                            rng() % 8 == 0, std::nullopt});
    }
  }
  return ops;
}

struct History {
  std::vector<RealmGraph::Change> changes;
  std::vector<std::string> heads;  // the two heads to merge
};

// One line of changes, each on the one before (no parents field, as old records have it); the
// "heads" are the tip and the change in the middle.
History linear(int n) {
  std::mt19937_64 rng(1);
  History h;
  for (int i = 0; i < n; ++i) {
    ChangePlaintext p{"change", i, std::nullopt, std::nullopt, some_ops(rng)};
    h.changes.emplace_back(record_id(rng), std::move(p));
  }
  h.heads = {h.changes.back().first, h.changes[n / 2].first};
  return h;
}

// Eight long-lived branches off one root; each change extends a random branch, and one in ten
// merges another branch's tip into it, so there are criss-crosses everywhere. The heads are the
// tips of two branches.
History branchy(int n) {
  std::mt19937_64 rng(2);
  History h;
  std::vector<std::string> tips(8);
  for (int i = 0; i < n; ++i) {
    const std::size_t lane = rng() % tips.size();
    std::vector<std::string> parents;
    if (i > 0) {
      parents.push_back(tips[lane].empty() ? h.changes.front().first : tips[lane]);
      const std::size_t other = rng() % tips.size();
      if (rng() % 10 == 0 && other != lane && !tips[other].empty()) parents.push_back(tips[other]);
    }
    std::string id = record_id(rng);
    tips[lane] = id;
    ChangePlaintext p{"change", i, std::move(parents), std::nullopt, some_ops(rng)};
    h.changes.emplace_back(std::move(id), std::move(p));
  }
  h.heads = {tips[0], tips[1]};
  return h;
}

History make(int shape, int n) { return shape == 0 ? linear(n) : branchy(n); }

void BM_FromChanges(benchmark::State& state) {
  const History h = make(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<RealmGraph::Change> changes = h.changes;
    state.ResumeTiming();
    auto g = RealmGraph::from_changes(std::move(changes));
    benchmark::DoNotOptimize(g);
    state.PauseTiming();  // not the freeing of the graph
    { auto dropped = std::move(g); }
    state.ResumeTiming();
  }
  state.SetLabel(state.range(0) == 0 ? "linear" : "branchy");
}

void BM_MergeBase(benchmark::State& state) {
  History h = make(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const std::vector<std::string> heads = h.heads;
  const auto g = RealmGraph::from_changes(std::move(h.changes));
  for (auto _ : state) {
    auto base = g.merge_base(heads);
    benchmark::DoNotOptimize(base);
  }
  state.SetLabel(state.range(0) == 0 ? "linear" : "branchy");
}

void BM_SnapshotAt(benchmark::State& state) {
  History h = make(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const std::vector<std::string> heads = h.heads;
  const auto g = RealmGraph::from_changes(std::move(h.changes));
  std::size_t files = 0;
  for (auto _ : state) {
    auto snapshot = g.snapshot_at(heads);
    files = snapshot.size();
    benchmark::DoNotOptimize(snapshot);
  }
  state.SetLabel(std::string(state.range(0) == 0 ? "linear" : "branchy") + ", " +
                 std::to_string(files) + " files");
}

// {shape (0 linear, 1 branchy), changes}
void shapes(benchmark::internal::Benchmark* b) {
  for (int shape : {0, 1}) {
    for (int n : {10000, 100000}) b->Args({shape, n});
  }
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_FromChanges)->Apply(shapes);
BENCHMARK(BM_MergeBase)->Apply(shapes);
BENCHMARK(BM_SnapshotAt)->Apply(shapes);

}  // namespace

BENCHMARK_MAIN();
