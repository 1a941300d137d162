// The sync library's hot paths: the realm manifest digest and the missing-id walk over realm-sized
// id lists, the pack frame check per record kind, and reading a realm's distinct ids from a
// record segment by parsing each line once (what a server does on every push).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/crypto/blake3.h"
#include "core/model/records.h"
#include "sync/manifest_buckets.h"
#include "sync/pack.h"
#include "sync/payloads.h"
#include "sync/testing/records.h"

namespace {

using tessal_sync::testing::RecordMaker;

// `n` record ids, ascending.
std::vector<std::string> sorted_ids(std::size_t n) {
  std::vector<std::string> ids;
  ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    ids.push_back("txq-" + tessal_core::crypto::blake3_hex(std::to_string(i)));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

void BM_ManifestBlake3(benchmark::State& state) {
  const auto ids = sorted_ids(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tessal_sync::manifest_blake3(ids));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ManifestBlake3)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);

// The server holds every other id of the client's list.
void BM_MissingIds(benchmark::State& state) {
  const auto wanted = sorted_ids(static_cast<std::size_t>(state.range(0)));
  std::vector<std::string> held;
  for (std::size_t i = 0; i < wanted.size(); i += 2) held.push_back(wanted[i]);
  for (auto _ : state) benchmark::DoNotOptimize(tessal_sync::missing_ids(held, wanted));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MissingIds)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// One frame of each kind; contents carry 1 KiB of stored bytes.
void BM_VerifyPackFrame(benchmark::State& state) {
  using tessal_core::sealing::ContentKind;
  RecordMaker realm("realm-bench");
  const std::string kilobyte(1024, 'x');
  std::string line;
  switch (state.range(0)) {
    case 0:
      line = RecordMaker::line(realm.content(ContentKind::Content, kilobyte));
      break;
    case 1:
      line = RecordMaker::line(realm.content(ContentKind::ContentDeflate, kilobyte));
      break;
    case 2:
      line = RecordMaker::line(realm.content(ContentKind::ContentDelta, kilobyte));
      break;
    case 3:
      line = RecordMaker::line(realm.change("a change"));
      break;
    case 4:
      line = RecordMaker::line(realm.review("{\"kind\":\"comment\"}"));
      break;
    case 5:
      line = RecordMaker::line(realm.attestation({"a2V5LTE", "a2V5LTI"}));
      break;
    default:
      line = realm.unknown_line("txq-" + std::string(64, '0'));
      break;
  }
  const tessal_sync::PackFrame frame = tessal_sync::make_pack_frame(line).value();
  state.SetLabel(frame.record_type);
  for (auto _ : state) {
    auto verified = tessal_sync::verify_pack_frame(frame, "realm-bench");
    if (!verified.ok()) state.SkipWithError("frame refused");
    benchmark::DoNotOptimize(verified);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_VerifyPackFrame)->DenseRange(0, 6)->Unit(benchmark::kMicrosecond);

// A segment of `n` records (content and change lines alternating, some ids repeated as a store
// that was pushed twice holds them) read into the realm's sorted distinct ids.
void BM_SegmentDistinctIds(benchmark::State& state) {
  using tessal_core::sealing::ContentKind;
  const auto n = static_cast<std::size_t>(state.range(0));
  RecordMaker realm("realm-bench");
  std::string segment;
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < 64; ++i) {
    lines.push_back(i % 2 ? RecordMaker::line(realm.change("change " + std::to_string(i)))
                          : RecordMaker::line(
                                realm.content(ContentKind::Content, "file " + std::to_string(i))));
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 10 == 9) {
      segment += lines[i % lines.size()];  // a repeated record
    } else {
      segment += RecordMaker::line(realm.content(ContentKind::Content, std::to_string(i)));
    }
    segment.push_back('\n');
  }
  for (auto _ : state) {
    std::vector<std::string> ids;
    ids.reserve(n);
    std::size_t start = 0;
    while (start < segment.size()) {
      std::size_t end = segment.find('\n', start);
      std::string_view line(segment.data() + start, end - start);
      auto record = tessal_core::model::parse_segment_line(line);
      if (record.ok()) ids.emplace_back(record->id());
      start = end + 1;
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    benchmark::DoNotOptimize(ids);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(segment.size()));
}
BENCHMARK(BM_SegmentDistinctIds)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
