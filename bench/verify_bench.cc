// The verifier on long logs: 10^4 and 10^5 records of one realm (a small file's content and the
// change that puts it, alternately), audited whole by a fresh handle as `txq verify` would.
// VERIFY_BENCH_KEEP=1 keeps each store and prints its path, so that the command itself can be
// timed against `git fsck` on as many objects (bench/commands_vs_git.sh style).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/crypto/crypto.h"
#include "core/json/json.h"
#include "core/sealing/envelopes.h"
#include "repo/history/content.h"
#include "repo/history/record_change.h"
#include "repo/init.h"
#include "repo/realms/realms.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"
#include "repo/verify/verify.h"

namespace {

using namespace txq::bench;

namespace crypto = tessal_core::crypto;

namespace sealing = tessal_core::sealing;
namespace fs = std::filesystem;
using tessal_core::model::ChangePlaintext;
using tessal_core::model::PutFile;
using tessal_core::model::StoreRecord;
using txq::repo::Repository;

// A store of `records` records, each pair a content and its change on top of the previous one.
class Store {
 public:
  explicit Store(int records) {
    dir_ = scratch_dir("txq-verify-bench");
    repo_ = init_repo(dir_ / "repo");
    const auto realm = must(resolve_realm(repo_, "public"), "resolve");
    const auto keys = must(realm_keys(repo_, realm.id), "keys");
    const auto identity = must(repo_.identity(), "identity");
    const auto signing = must(crypto::signing_key_from_b64(identity.signing_key), "signing key");
    const sealing::Signer signer{signing, identity.name, identity.email};
    const sealing::SealingKey sealing{realm.id, 0, keys.sealing().key};

    std::vector<std::string> lines;
    std::string previous;
    // Each round appends two lines, so 10000 records come from 5000 rounds: 5000 contents and 5000
    // changes. An odd count would be rounded down to the pair below it.
    for (int i = 0; i < records / 2; ++i) {
      const std::string text = "// file " + std::to_string(i) + "\nint f() { return " +
                               std::to_string(i * 7919 % 10007) + "; }\n";
      const std::vector<std::uint8_t> bytes(text.begin(), text.end());
      txq::repo::EncodedContent encoded = txq::repo::encode_content(bytes, nullptr);
      auto record = must(sealing::seal_content(encoded.kind, encoded.stored, sealing, 1), "seal");
      ChangePlaintext plaintext;
      plaintext.message = "change " + std::to_string(i);
      plaintext.recorded_at = i;
      // The parents list is set even for the first change, where it stays empty; each later change
      // names exactly one parent. The history is therefore a single chain with i as its depth.
      plaintext.parents.emplace();
      if (!previous.empty()) plaintext.parents->push_back(previous);
      plaintext.ops.push_back(PutFile{"src/file" + std::to_string(i) + ".cc", record.envelope.id,
                                      crypto::blake3_hex(bytes), bytes.size(), false,
                                      std::nullopt});
      lines.push_back(
          must(tessal_core::json::to_compact(sealing::to_store_record(record)), "json"));
      auto change = must(sealing::seal_change(plaintext, sealing, signer, 1), "seal change");
      // The id must be taken before change is moved into the store record below, and the next
      // round needs it as its parent.
      previous = change.id;
      lines.push_back(must(tessal_core::json::to_compact(StoreRecord(
                               std::in_place_index<StoreRecord::kChange>, std::move(change))),
                           "json"));
    }
    // All lines go into the log in one append under one store lock, so building the store does not
    // pay for a lock and a write per record.
    const auto lock = must(repo_.lock_store(), "lock");
    check(repo_.log().append_segment_lines(lock, lines).ok(), "append");
    // Only the presence of the variable counts: an empty value or 0 also keeps the store.
    keep_ = ::getenv("VERIFY_BENCH_KEEP") != nullptr;
    if (keep_)
      fprintf(stderr, "verify_bench: store of %d records kept at %s\n", records,
              (dir_ / "repo").c_str());
  }
  ~Store() {
    if (keep_) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Opens a new handle on the same paths, so an iteration does not reuse what an earlier handle
  // held in memory.
  Repository fresh() const {
    return Repository::with_paths(repo_.root(), repo_.store(), std::nullopt, std::nullopt);
  }

 private:
  fs::path dir_;
  // The constructor body assigns the real repository only after the members are initialised, so
  // this one needs some value first. It is replaced before anything reads it.
  Repository repo_ = Repository::with_paths("/", "/", std::nullopt, std::nullopt);
  bool keep_ = false;
};

void BM_VerifyWholeStore(benchmark::State& state) {
  // Sealing and appending the records happens before the loop and is not timed. Opening the handle
  // inside the loop is.
  const Store store(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const Repository repo = store.fresh();
    auto report = txq::repo::verify(repo, std::nullopt);
    // The result is tested before it is dereferenced, and any reported problem fails the
    // benchmark, so a time is never given for a store that did not verify.
    check(report.ok() && report->problems.empty(), "verify");
    benchmark::DoNotOptimize(report);
  }
  // Counts records, not stores: 3 iterations over 10000 records give 30000 items, so the rates of
  // both sizes can be compared.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VerifyWholeStore)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
