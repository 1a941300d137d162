// View bundles and compaction on long logs, with git on the same number of commits beside them:
//   - export of a view of 10^4 changes (each with its content) into a new bundle, against
//     `git bundle create` of a repository of 10^4 commits;
//   - import of that bundle into a fresh store, against `git fetch` from the git bundle into a
//     fresh repository;
//   - compaction of a 10^5-record log, with nothing to remove and with one record in ten an
//     unreferenced content (the log is put back between iterations, outside the timing).
// Stores and repositories live under TMPDIR (default /tmp).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/crypto/crypto.h"
#include "core/json/json.h"
#include "core/sealing/envelopes.h"
#include "platform/files.h"
#include "repo/bundle/bundle.h"
#include "repo/history/record_change.h"
#include "repo/init.h"
#include "repo/realms/realms.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"
#include "repo/verify/compact.h"
#include "repo/workspace/views.h"

namespace {

using namespace txq::bench;

namespace crypto = tessal_core::crypto;

namespace sealing = tessal_core::sealing;
namespace fs = std::filesystem;
using tessal_core::model::ChangePlaintext;
using tessal_core::model::PutFile;
using tessal_core::model::StoreRecord;
using txq::repo::Repository;

// Runs a shell command and, on any status but 0, aborts the whole program through check, naming
// the command. Inside a timed loop the cost of starting the shell and git is part of the figure.
void sh(const std::string& command) { check(std::system(command.c_str()) == 0, command.c_str()); }

// A store whose public realm holds `changes` changes, each putting one small file, and (when
// `orphan_every` is not 0) an unreferenced content record after every `orphan_every`-th change;
// the view "main" covers public.
class Store {
 public:
  // Builds the log directly instead of recording changes one at a time: it seals the records in
  // memory, collects them as JSON lines, and appends them together under one lock. The view is
  // created last, once the log is filled.
  Store(int changes, int orphan_every) : dir_(scratch_dir("txq-bundle-bench")) {
    repo_ = init_repo(dir_ / "repo");
    const auto realm = must(resolve_realm(repo_, "public"), "resolve");
    const auto keys = must(realm_keys(repo_, realm.id), "keys");
    const auto identity = must(repo_.identity(), "identity");
    const auto signing = must(crypto::signing_key_from_b64(identity.signing_key), "signing key");
    const sealing::Signer signer{signing, identity.name, identity.email};
    const sealing::SealingKey sealing{realm.id, 0, keys.sealing().key};

    std::vector<std::string> lines;
    // Id of the change made last; empty until the first one exists.
    std::string previous;
    // Seals one text as a content record and adds its line to the log. Returns the record id with
    // the unencoded bytes, because the change that refers to the content needs the hash and size
    // of the file itself, not of its stored form.
    auto content = [&](const std::string& text) {
      const std::vector<std::uint8_t> bytes(text.begin(), text.end());
      txq::repo::EncodedContent encoded = txq::repo::encode_content(bytes, nullptr);
      auto record = must(sealing::seal_content(encoded.kind, encoded.stored, sealing, 1), "seal");
      lines.push_back(
          must(tessal_core::json::to_compact(sealing::to_store_record(record)), "json"));
      return std::make_pair(record.envelope.id, bytes);
    };
    for (int i = 0; i < changes; ++i) {
      // The multiplier varies the function bodies: i = 1 gives 7919, and i = 2 gives 15838 % 10007
      // = 5831. The content line is added before the line of the change that names its id.
      const auto [id, bytes] = content("// file " + std::to_string(i) + "\nint f() { return " +
                                       std::to_string(i * 7919 % 10007) + "; }\n");
      ChangePlaintext plaintext;
      plaintext.message = "change " + std::to_string(i);
      plaintext.recorded_at = i;
      // Makes the optional list present even for the first change, which then has an empty parent
      // list rather than none. Later changes get one parent, so the history is a single chain.
      plaintext.parents.emplace();
      if (!previous.empty()) plaintext.parents->push_back(previous);
      plaintext.ops.push_back(PutFile{"src/file" + std::to_string(i) + ".cc", id,
                                      crypto::blake3_hex(bytes), bytes.size(), false,
                                      std::nullopt});
      auto change = must(sealing::seal_change(plaintext, sealing, signer, 1), "seal change");
      // Must come before the next statement, which moves change away.
      previous = change.id;
      lines.push_back(must(tessal_core::json::to_compact(StoreRecord(
                               std::in_place_index<StoreRecord::kChange>, std::move(change))),
                           "json"));
      // The returned id is dropped, so no change refers to this content. With orphan_every = 4
      // this happens after changes 0, 4, 8 and so on, starting with the first.
      if (orphan_every != 0 && i % orphan_every == 0) content("orphan " + std::to_string(i));
    }
    {
      // The inner block releases the lock as soon as the lines are appended, before create_view
      // runs.
      const auto lock = must(repo_.lock_store(), "lock");
      check(repo_.log().append_segment_lines(lock, lines).ok(), "append");
    }
    const std::vector<std::string> realms = {"public"};
    must(txq::repo::create_view(repo_, "main", realms), "view");
  }
  ~Store() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Makes a new Repository object over the same root and store, so a timed call does not start
  // from whatever repo_ already holds in memory.
  Repository fresh() const {
    return Repository::with_paths(repo_.root(), repo_.store(), std::nullopt, std::nullopt);
  }
  const fs::path& dir() const { return dir_; }
  fs::path log() const { return repo_.log().segment_path(); }

 private:
  fs::path dir_;
  // Placeholder paths, replaced in the constructor body once the scratch directory exists and
  // init_repo has run.
  Repository repo_ = Repository::with_paths("/", "/", std::nullopt, std::nullopt);
};

void BM_BundleExport(benchmark::State& state) {
  const Store store(static_cast<int>(state.range(0)), 0);
  int n = 0;
  for (auto _ : state) {
    // A new name per iteration, so an export does not meet an earlier bundle.
    const fs::path target = store.dir() / ("out" + std::to_string(n++));
    auto counts = txq::repo::export_view_bundle_for_recipients(
        store.fresh(), "main", target, {}, tessal_core::model::CustodyClass::Unknown);
    check(counts.ok(), "export");
    // Deleting the bundle is kept out of the timing, as it is no part of an export.
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BundleExport)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BundleImport(benchmark::State& state) {
  const Store store(static_cast<int>(state.range(0)), 0);
  const fs::path bundle = store.dir() / "bundle";
  // The bundle is made once and shared by the iterations; must aborts if it cannot be built.
  must(txq::repo::export_view_bundle_for_recipients(store.fresh(), "main", bundle, {},
                                                    tessal_core::model::CustodyClass::Unknown),
       "export");
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path root = store.dir() / ("target" + std::to_string(n++));
    // An empty repository for each iteration, created with the clock stopped, so the import has to
    // store the records again instead of finding them present.
    const Repository target = init_repo(root);
    state.ResumeTiming();
    auto counts = txq::repo::import_bundle(target, bundle, false);
    // Two records per change, its content and the change itself: 10000 changes must import as
    // 20000 records. A short import aborts the program instead of giving a flattering time.
    check(counts.ok() && counts->records == static_cast<std::uint64_t>(2 * state.range(0)),
          "import");
    state.PauseTiming();
    fs::remove_all(root);
    state.ResumeTiming();
  }
  // Items are changes, not records, which matches the commits counted by the git benchmarks.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BundleImport)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A git repository of `commits` commits, each adding one small file, made by fast-import (each
// commit continues the branch the stream is writing).
class GitRepo {
 public:
  // Writes the stream to a file and feeds it to one fast-import process, instead of starting git
  // per commit. File names and texts follow the same pattern as in Store, so both sides carry the
  // same file contents.
  explicit GitRepo(int commits) : dir_(scratch_dir("txq-bundle-bench-git")) {
    const fs::path stream = dir_ / "stream";
    {
      // The enclosing block closes and flushes the stream before fast-import reads the file.
      std::ofstream out(stream);
      for (int i = 0; i < commits; ++i) {
        const std::string text = "// file " + std::to_string(i) + "\nint f() { return " +
                                 std::to_string(i * 7919 % 10007) + "; }\n";
        const std::string message = "change " + std::to_string(i) + "\n";
        // The number after "data" must be the exact byte count of what follows, including the
        // message's newline: "change 0\n" is announced as 9. The timestamps rise by one second per
        // commit.
        out << "commit refs/heads/main\ncommitter Bench <bench@example.invalid> " << 1000 + i
            << " +0000\ndata " << message.size() << "\n"
            << message;
        out << "M 100644 inline src/file" << i << ".cc\ndata " << text.size() << "\n"
            << text << "\n";
      }
    }
    sh("git init -q -b main " + (dir_ / "repo").string());
    sh("git -C " + (dir_ / "repo").string() + " fast-import --quiet < " + stream.string());
  }
  ~GitRepo() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

void BM_GitBundleCreate(benchmark::State& state) {
  const GitRepo git(static_cast<int>(state.range(0)));
  const std::string repo = (git.dir() / "repo").string();
  for (auto _ : state) {
    sh("git -C " + repo + " bundle create -q " + (git.dir() / "main.bundle").string() +
       " main 2>/dev/null");
    state.PauseTiming();
    // The next iteration writes to the same name, so the old bundle is removed first, outside the
    // timing.
    fs::remove(git.dir() / "main.bundle");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Wall-clock time, because git runs as a child process whose CPU time is not charged to this one.
BENCHMARK(BM_GitBundleCreate)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitFetchFromBundle(benchmark::State& state) {
  const GitRepo git(static_cast<int>(state.range(0)));
  const std::string bundle = (git.dir() / "main.bundle").string();
  sh("git -C " + (git.dir() / "repo").string() + " bundle create -q " + bundle +
     " main 2>/dev/null");
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string target = (git.dir() / ("fetch" + std::to_string(n++))).string();
    // Creating the empty target is untimed, so the figure covers the fetch and its process start.
    sh("git init -q " + target);
    state.ResumeTiming();
    sh("git -C " + target + " fetch -q " + bundle + " main:main");
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GitFetchFromBundle)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A log of about 10^5 records; orphan_every 0 leaves nothing to remove, 4 makes one record in
// nine an orphan.
void BM_Compact(benchmark::State& state) {
  // The argument is the orphan spacing, not a log size as in the other benchmarks here.
  const int orphan_every = static_cast<int>(state.range(0));
  // Fewer changes when there are orphans, so that both logs have about the same length: 50000
  // changes give 100000 records, and 45000 give 90000 plus the orphans.
  const int changes = orphan_every == 0 ? 50000 : 45000;
  const Store store(changes, orphan_every);
  // Kept in memory so the log can be restored byte for byte between iterations.
  const std::string original = must(txq::platform::read_file(store.log()), "read log");
  for (auto _ : state) {
    auto summary = txq::repo::compact(store.fresh(), std::nullopt);
    check(summary.ok(), "compact");
    benchmark::DoNotOptimize(summary);
    state.PauseTiming();
    // Without the restore, later iterations would compact a log whose orphans are already gone.
    // When nothing was removed, the write is skipped.
    if (summary->records_removed > 0) {
      check(txq::platform::write_atomic(store.log(), original).ok(), "restore log");
    }
    state.ResumeTiming();
  }
  // The division rounds up because change 0 already has an orphan: (45000 + 3) / 4 = 11250, for a
  // total of 101250 records. The zero case is handled apart to avoid dividing by zero.
  state.counters["records"] = static_cast<double>(
      changes * 2 + (orphan_every == 0 ? 0 : (changes + orphan_every - 1) / orphan_every));
}
BENCHMARK(BM_Compact)->Arg(0)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
