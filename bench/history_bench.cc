// The history engine on large stores: recording small files into a realm with a long history,
// the realm operations table after one append to a long log, reading a deep delta chain, and
// reading the long log as the log, show and cat commands do.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/crypto/crypto.h"
#include "core/json/json.h"
#include "core/sealing/envelopes.h"
#include "repo/history/content.h"
#include "repo/history/history_log.h"
#include "repo/history/realm_ops.h"
#include "repo/history/realm_summary.h"
#include "repo/history/record_change.h"
#include "repo/init.h"
#include "repo/realms/realms.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"

namespace {

using namespace txq::bench;

namespace crypto = tessal_core::crypto;

namespace sealing = tessal_core::sealing;
namespace fs = std::filesystem;
using tessal_core::model::ChangePlaintext;
using tessal_core::model::PutFile;
using tessal_core::model::RealmManifest;
using tessal_core::model::StoreRecord;
using txq::repo::Repository;

std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// A small source file of about 200 bytes.
std::string small_file(int i, int version) {
  std::string text = "// file " + std::to_string(i) + ", version " + std::to_string(version) +
                     "\n#include <cstdio>\nint f" + std::to_string(i) +
                     "() {\n  return std::printf(\"hello from file number " +
                     std::to_string(i * 7919 % 10007) + "\\n\");\n}\n";
  return text;
}

std::string path_of(int i) {
  return "src/dir" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".cc";
}

// A scratch store whose log holds `changes` changes of the realm "public", each putting one small
// file (a content record and a change: two records each), with its caches warm. The lines are
// sealed here and appended at once: recording them one by one would flush the log per change.
class Store {
 public:
  explicit Store(int changes) {
    dir_ = scratch_dir("txq-history-bench");
    repo_ = init_repo(dir_ / "repo");
    realm_ = must(resolve_realm(repo_, "public"), "resolve");
    const auto keys = must(realm_keys(repo_, realm_.id), "keys");
    const auto identity = must(repo_.identity(), "identity");
    const auto signing = must(crypto::signing_key_from_b64(identity.signing_key), "signing key");
    const sealing::Signer signer{signing, identity.name, identity.email};
    const sealing::SealingKey sealing{realm_.id, 0, keys.sealing().key};

    std::vector<std::string> lines;
    lines.reserve(2 * static_cast<std::size_t>(changes));
    for (int i = 0; i < changes; ++i) {
      const std::vector<std::uint8_t> bytes = bytes_of(small_file(i, 0));
      txq::repo::EncodedContent encoded = txq::repo::encode_content(bytes, nullptr);
      auto record = must(sealing::seal_content(encoded.kind, encoded.stored, sealing, 1), "seal");
      ChangePlaintext plaintext;
      plaintext.message = "change " + std::to_string(i);
      plaintext.recorded_at = i;
      plaintext.ops.push_back(PutFile{path_of(i), record.envelope.id, crypto::blake3_hex(bytes),
                                      bytes.size(), false, std::nullopt});
      lines.push_back(
          must(tessal_core::json::to_compact(sealing::to_store_record(record)), "json"));
      auto change = must(sealing::seal_change(plaintext, sealing, signer, 1), "seal change");
      lines.push_back(must(tessal_core::json::to_compact(StoreRecord(
                               std::in_place_index<StoreRecord::kChange>, std::move(change))),
                           "json"));
    }
    {
      const auto lock = must(repo_.lock_store(), "lock");
      check(repo_.log().append_segment_lines(lock, lines).ok(), "append");
    }
    check(repo_.log().segment_index().ok(), "index");
    check(realm_ops(repo_, realm_.id).ok(), "realm ops");
    check(realm_summary(repo_, realm_.id).ok(), "realm summary");
    summary_ = must(txq::platform::read_file(realm_summary_path(repo_, realm_.id)), "summary");
    base_len_ = repo_.log().segment_len();
    index_cache_ =
        must(txq::platform::read_file(repo_.log().segment_index_sidecar_path()), "index cache");
    // A realm of fewer than 64 changes has no operations cache.
    if (auto ops = txq::platform::read_file(realm_ops_cache_path(repo_)); ops.ok()) {
      ops_cache_ = std::move(ops).value();
    }
  }
  ~Store() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The log and caches as they were after setup.
  void restore() const {
    check(::truncate(repo_.log().segment_path().c_str(), static_cast<off_t>(base_len_)) == 0,
          "truncate");
    check(txq::platform::write_atomic_cache(repo_.log().segment_index_sidecar_path(), index_cache_)
              .ok(),
          "index cache");
    if (ops_cache_) {
      check(txq::platform::write_atomic_cache(realm_ops_cache_path(repo_), *ops_cache_).ok(),
            "ops cache");
    }
    check(txq::platform::write_atomic_cache(realm_summary_path(repo_, realm_.id), summary_).ok(),
          "summary");
  }

  // A handle as a new command would open it: no memo.
  Repository fresh() const {
    return Repository::with_paths(repo_.root(), repo_.store(), std::nullopt, std::nullopt);
  }

  const Repository& repo() const { return repo_; }
  const RealmManifest& realm() const { return realm_; }

 private:
  fs::path dir_;
  Repository repo_ = Repository::with_paths("/", "/", std::nullopt, std::nullopt);
  RealmManifest realm_;
  std::uint64_t base_len_ = 0;
  std::string index_cache_;
  std::optional<std::string> ops_cache_;
  std::string summary_;
};

// Stores of 10^4 and 10^5 changes, built once each.
Store& store_of(int changes) {
  static std::map<int, std::unique_ptr<Store>> stores;
  auto& store = stores[changes];
  if (!store) store = std::make_unique<Store>(changes);
  return *store;
}

// Recording one edited file as the record command does, on a fresh handle with the caches warm,
// at 10^4 and 10^5 changes: the cost should not grow with the history.
void BM_RecordOneFile(benchmark::State& state) {
  Store& store = store_of(static_cast<int>(state.range(0)));
  const std::vector<std::uint8_t> bytes = bytes_of(small_file(3, 1));
  for (auto _ : state) {
    state.PauseTiming();
    store.restore();
    Repository repo = store.fresh();
    state.ResumeTiming();
    const auto lock = must(repo.lock_store(), "lock");
    txq::repo::PendingFile file;
    file.path = path_of(3);
    file.bytes = bytes;
    file.delta_base = delta_base_for(repo, store.realm().id, file.path);
    const std::vector<txq::repo::PendingOp> ops{std::move(file)};
    check(record_pending_ops(repo, lock, ops, store.realm(), "bench").ok(), "record");
  }
}
BENCHMARK(BM_RecordOneFile)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The newest 10 changes (--since), show by prefix and cat --change of the last change, at 10^4 and
// 10^5 changes (recorded at times 0, 1, ...), on a fresh handle with the caches warm.
template <typename Measure>
void on_store(benchmark::State& state, Measure measure) {
  const int changes = static_cast<int>(state.range(0));
  Store& store = store_of(changes);
  store.restore();
  const auto index = must(store.repo().log().segment_index(), "index");
  std::string last_change;
  for (const auto& entry : index->entries()) {
    if (entry.kind == "change") last_change = std::string(entry.id);
  }
  for (auto _ : state) {
    state.PauseTiming();
    Repository repo = store.fresh();
    state.ResumeTiming();
    measure(repo, changes, last_change);
  }
}

void BM_LogSinceNewest10(benchmark::State& state) {
  on_store(state, [](const Repository& repo, int changes, const std::string&) {
    tessal_core::model::ChangeLogQuery query;
    query.since = changes - 10;
    auto log = reveal_changes_filtered(repo, query);
    check(log.ok() && log->changes.size() == 10, "log --since");
  });
}
BENCHMARK(BM_LogSinceNewest10)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ShowLast(benchmark::State& state) {
  on_store(state, [](const Repository& repo, int, const std::string& last) {
    check(change_details(repo, last).ok(), "show");
  });
}
BENCHMARK(BM_ShowLast)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_CatAtLastChange(benchmark::State& state) {
  on_store(state, [](const Repository& repo, int, const std::string& last) {
    auto file = file_bytes_at_change(repo, last, repo.root() / path_of(0));
    check(file.ok() && file->bytes, "cat --change");
  });
}
BENCHMARK(BM_CatAtLastChange)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The realm's summary rebuilt after the cache directory was deleted (every change opened, on all
// cores).
void BM_SummaryColdRebuild(benchmark::State& state) {
  Store& store = store_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(store.repo().store() / "cache");
    Repository repo = store.fresh();
    state.ResumeTiming();
    check(realm_summary(repo, store.realm().id).ok(), "summary");
  }
  check(store.repo().log().segment_index().ok(), "index");
  store.restore();
}
BENCHMARK(BM_SummaryColdRebuild)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Recording n edited small files (each a tracked path, with its delta base looked up) as one
// change into a realm of 10^4 changes, by a fresh handle as the record command would.
void BM_RecordSmallFiles(benchmark::State& state) {
  static Store store(10000);
  const int n = static_cast<int>(state.range(0));
  std::vector<std::vector<std::uint8_t>> versions;
  for (int i = 0; i < n; ++i) versions.push_back(bytes_of(small_file(i, 1)));
  for (auto _ : state) {
    state.PauseTiming();
    store.restore();
    Repository repo = store.fresh();
    state.ResumeTiming();
    const auto lock = must(repo.lock_store(), "lock");
    const txq::repo::DeltaBaseSource source = delta_base_source(repo, store.realm().id);
    std::vector<txq::repo::PendingOp> ops;
    ops.reserve(versions.size());
    for (int i = 0; i < n; ++i) {
      txq::repo::PendingFile file;
      file.path = path_of(i);
      file.bytes = versions[static_cast<std::size_t>(i)];
      file.delta_base = delta_base_for(repo, source, file.path);
      ops.push_back(std::move(file));
    }
    check(record_pending_ops(repo, lock, ops, store.realm(), "bench").ok(), "record");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RecordSmallFiles)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

// The log of 10^5 records (5 * 10^4 changes of the realm) and one change to append to it.
Store& long_log() {
  static Store store(50000);
  return store;
}

std::vector<std::string> one_more_change(const Store& store) {
  const auto keys = must(realm_keys(store.repo(), store.realm().id), "keys");
  const auto identity = must(store.repo().identity(), "identity");
  const auto signing = must(crypto::signing_key_from_b64(identity.signing_key), "signing key");
  ChangePlaintext plaintext;
  plaintext.message = "one more";
  auto change = must(sealing::seal_change(plaintext, {store.realm().id, 0, keys.sealing().key},
                                          {signing, identity.name, identity.email}, 2),
                     "seal");
  return {must(tessal_core::json::to_compact(
                   StoreRecord(std::in_place_index<StoreRecord::kChange>, std::move(change))),
               "json")};
}

// Times `measure` on a fresh handle (the next command) after one change was appended to the long
// log.
template <typename Measure>
void after_one_append(benchmark::State& state, Measure measure) {
  Store& store = long_log();
  const std::vector<std::string> line = one_more_change(store);
  for (auto _ : state) {
    state.PauseTiming();
    store.restore();
    {
      const auto lock = must(store.repo().lock_store(), "lock");
      check(store.repo().log().append_segment_lines(lock, line).ok(), "append");
    }
    Repository repo = store.fresh();
    state.ResumeTiming();
    measure(repo, store);
  }
}

void BM_RealmOpsAfterAppend(benchmark::State& state) {
  after_one_append(state, [](const Repository& repo, const Store& store) {
    txq::repo::RealmOpsStats stats;
    auto ops = realm_ops(repo, store.realm().id, &stats);
    check(ops.ok() && (*ops)->size() == 50001 && stats.opened == 1, "realm ops");
  });
}
BENCHMARK(BM_RealmOpsAfterAppend)->Unit(benchmark::kMillisecond);

// The same for the realm's summary, which is what recording and log --since read.
void BM_RealmSummaryAfterAppend(benchmark::State& state) {
  after_one_append(state, [](const Repository& repo, const Store& store) {
    txq::repo::RealmSummaryStats stats;
    auto summary = realm_summary(repo, store.realm().id, nullptr, &stats);
    check(summary.ok() && (*summary)->size() == 50001 && stats.opened == 1, "realm summary");
  });
}
BENCHMARK(BM_RealmSummaryAfterAppend)->Unit(benchmark::kMillisecond);

// The part of the above that is the record-log index alone (read from its cache file and extended
// by the appended line).
void BM_SegmentIndexAfterAppend(benchmark::State& state) {
  after_one_append(state, [](const Repository& repo, const Store&) {
    check(repo.log().segment_index().ok(), "index");
  });
}
BENCHMARK(BM_SegmentIndexAfterAppend)->Unit(benchmark::kMillisecond);

// Reading the top of a chain of 32 deltas over a full 64 KiB file, with an empty content memo.
void BM_DecryptDeltaChain32(benchmark::State& state) {
  static Store store(0);
  const auto keys = must(realm_keys(store.repo(), store.realm().id), "keys");
  const sealing::SealingKey sealing{store.realm().id, 0, keys.sealing().key};
  std::mt19937_64 rng(7);
  std::vector<std::uint8_t> version(64 * 1024);
  for (auto& b : version) b = static_cast<std::uint8_t>(rng());
  std::vector<std::string> lines;
  std::optional<txq::repo::DeltaBase> base;
  sealing::ContentRecord top;
  for (int depth = 0; depth <= 32; ++depth) {
    if (depth > 0) {
      for (int k = 0; k < 16; ++k)
        version[rng() % version.size()] = static_cast<std::uint8_t>(rng());
    }
    auto encoded = txq::repo::encode_content(version, base ? &*base : nullptr);
    check(encoded.depth == static_cast<std::uint32_t>(depth), "delta depth");
    top = must(sealing::seal_content(encoded.kind, encoded.stored, sealing, 1), "seal");
    lines.push_back(must(tessal_core::json::to_compact(sealing::to_store_record(top)), "json"));
    base = txq::repo::DeltaBase{top.envelope.id, version, encoded.depth};
  }
  {
    const auto lock = must(store.repo().lock_store(), "lock");
    check(store.repo().log().append_segment_lines(lock, lines).ok(), "append");
  }
  for (auto _ : state) {
    state.PauseTiming();
    Repository repo = store.fresh();
    state.ResumeTiming();
    auto bytes = decrypt_content(repo, top, keys);
    check(bytes.ok() && *bytes == version, "decrypt");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(version.size()));
}
BENCHMARK(BM_DecryptDeltaChain32)->Unit(benchmark::kMillisecond);

// Reading history of the long log (5 * 10^4 changes, recorded at times 0, 1, ...) by a fresh
// handle with the caches on disk warm, as the log, show and cat commands would.
template <typename Measure>
void on_long_log(benchmark::State& state, Measure measure) {
  Store& store = long_log();
  store.restore();
  const auto index = must(store.repo().log().segment_index(), "index");
  std::string last_change;
  for (const auto& entry : index->entries()) {
    if (entry.kind == "change") last_change = entry.id;
  }
  for (auto _ : state) {
    state.PauseTiming();
    Repository repo = store.fresh();
    state.ResumeTiming();
    measure(repo, last_change);
  }
}

// The newest 10 changes (--since): only those are opened.
void BM_LogNewest10(benchmark::State& state) {
  on_long_log(state, [](const Repository& repo, const std::string&) {
    tessal_core::model::ChangeLogQuery query;
    query.since = 49990;
    auto log = reveal_changes_filtered(repo, query);
    check(log.ok() && log->changes.size() == 10, "log --since");
  });
}
BENCHMARK(BM_LogNewest10)->Unit(benchmark::kMillisecond);

// One path's history (--path): the realm operations decide, one change is opened.
void BM_LogOnePath(benchmark::State& state) {
  on_long_log(state, [](const Repository& repo, const std::string&) {
    tessal_core::model::ChangeLogQuery query;
    query.path = path_of(123);
    auto log = reveal_changes_filtered(repo, query);
    check(log.ok() && log->changes.size() == 1, "log --path");
  });
}
BENCHMARK(BM_LogOnePath)->Unit(benchmark::kMillisecond);

// Every change opened once.
void BM_LogAll(benchmark::State& state) {
  on_long_log(state, [](const Repository& repo, const std::string&) {
    auto log = reveal_changes_filtered(repo, {});
    check(log.ok() && log->changes.size() == 50000, "log");
  });
  state.SetItemsProcessed(state.iterations() * 50000);
}
BENCHMARK(BM_LogAll)->Unit(benchmark::kMillisecond);

void BM_ShowByPrefix(benchmark::State& state) {
  on_long_log(state, [](const Repository& repo, const std::string& last) {
    check(change_details(repo, last.substr(0, 16)).ok(), "show");
  });
}
BENCHMARK(BM_ShowByPrefix)->Unit(benchmark::kMillisecond);

// The first file as of the last change: the whole realm is folded for it.
void BM_CatAtChange(benchmark::State& state) {
  on_long_log(state, [](const Repository& repo, const std::string& last) {
    auto file = file_bytes_at_change(repo, last, repo.root() / path_of(0));
    check(file.ok() && file->bytes, "cat --change");
  });
}
BENCHMARK(BM_CatAtChange)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
