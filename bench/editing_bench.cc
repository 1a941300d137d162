// History editing on large stores: merging two heads that changed 1,000 paths each in a realm of
// 10^4 changes (the analysis, the working-tree checks and writes, the merge change), and amending
// the last change of a log of 10^5 records. Each run starts from the same log and caches, with a
// fresh handle as a new command would open it.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/crypto/crypto.h"
#include "core/json/json.h"
#include "core/sealing/envelopes.h"
#include "platform/files.h"
#include "repo/editing/editing.h"
#include "repo/history/realm_ops.h"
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

std::string file_text(int i, int version) {
  return "// file " + std::to_string(i) + ", version " + std::to_string(version) + "\nint f" +
         std::to_string(i) + "() { return " + std::to_string(i * 7919 % 10007) + "; }\n";
}

std::string path_of(int i) {
  return "src/dir" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".cc";
}

// A scratch repository whose log is written here at once, sealed as recording would seal it.
class Store {
 public:
  Store() {
    dir_ = scratch_dir("txq-editing-bench");
    repo_ = init_repo(dir_ / "repo");
    realm_ = must(resolve_realm(repo_, "public"), "resolve");
    keys_ = must(realm_keys(repo_, realm_.id), "keys");
    const auto identity = must(repo_.identity(), "identity");
    signing_ = must(crypto::signing_key_from_b64(identity.signing_key), "signing key");
    name_ = identity.name;
    email_ = identity.email;
  }
  ~Store() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Seals one change putting version `version` of the files `files`, on the given parents (none:
  // the previous change); returns its id.
  std::string add(const std::vector<int>& files, int version,
                  std::optional<std::vector<std::string>> parents = std::nullopt) {
    const sealing::Signer signer{*signing_, name_, email_};
    const sealing::SealingKey sealing{realm_.id, 0, keys_->sealing().key};
    ChangePlaintext plaintext;
    plaintext.message = "change " + std::to_string(lines_.size());
    plaintext.recorded_at = static_cast<std::int64_t>(lines_.size());
    plaintext.parents = std::move(parents);
    for (int i : files) {
      const std::string text = file_text(i, version);
      const std::vector<std::uint8_t> bytes(text.begin(), text.end());
      txq::repo::EncodedContent encoded = txq::repo::encode_content(bytes, nullptr);
      auto record = must(sealing::seal_content(encoded.kind, encoded.stored, sealing, 1), "seal");
      plaintext.ops.push_back(PutFile{path_of(i), record.envelope.id, crypto::blake3_hex(bytes),
                                      bytes.size(), false, std::nullopt});
      lines_.push_back(
          must(tessal_core::json::to_compact(sealing::to_store_record(record)), "json"));
    }
    auto change = must(sealing::seal_change(plaintext, sealing, signer, 1), "seal change");
    std::string id = change.id;
    lines_.push_back(must(tessal_core::json::to_compact(StoreRecord(
                              std::in_place_index<StoreRecord::kChange>, std::move(change))),
                          "json"));
    return id;
  }

  // Appends what add() sealed and warms the caches; later runs go back to this state.
  void seal() {
    {
      const auto lock = must(repo_.lock_store(), "lock");
      check(repo_.log().append_segment_lines(lock, lines_).ok(), "append");
    }
    lines_.clear();
    check(repo_.log().segment_index().ok(), "index");
    check(realm_ops(repo_, realm_.id).ok(), "realm ops");
    base_len_ = repo_.log().segment_len();
    index_cache_ =
        must(txq::platform::read_file(repo_.log().segment_index_sidecar_path()), "index cache");
    ops_cache_ = must(txq::platform::read_file(realm_ops_cache_path(repo_)), "ops cache");
  }

  void restore() const {
    check(::truncate(repo_.log().segment_path().c_str(), static_cast<off_t>(base_len_)) == 0,
          "truncate");
    check(txq::platform::write_atomic_cache(repo_.log().segment_index_sidecar_path(), index_cache_)
              .ok(),
          "index cache");
    check(txq::platform::write_atomic_cache(realm_ops_cache_path(repo_), ops_cache_).ok(),
          "ops cache");
  }

  void write_tree_file(int i, int version) const {
    const fs::path path = repo_.root() / path_of(i);
    fs::create_directories(path.parent_path());
    check(txq::platform::write_atomic(path, file_text(i, version), {0644, false}).ok(), "write");
  }

  Repository fresh() const {
    return Repository::with_paths(repo_.root(), repo_.store(), std::nullopt, std::nullopt);
  }

 private:
  fs::path dir_;
  Repository repo_ = Repository::with_paths("/", "/", std::nullopt, std::nullopt);
  RealmManifest realm_;
  std::optional<crypto::SigningKey> signing_;
  std::string name_;
  std::string email_;
  std::optional<tessal_core::model::RealmKeys> keys_;
  std::vector<std::string> lines_;
  std::uint64_t base_len_ = 0;
  std::string index_cache_;
  std::string ops_cache_;
};

constexpr int kPathsPerHead = 1000;

// 9,998 changes of one file each, then two heads on the last of them: one edits files 0..999,
// the other files 1000..1999. The working tree holds the first head's side.
Store& merge_store() {
  static Store* store = [] {
    auto* s = new Store();
    constexpr int kBase = 9998;
    std::string last;
    for (int i = 0; i < kBase; ++i) last = s->add({i}, 0);
    std::vector<int> mine, theirs;
    for (int i = 0; i < kPathsPerHead; ++i) {
      mine.push_back(i);
      theirs.push_back(kPathsPerHead + i);
    }
    s->add(mine, 1, std::vector<std::string>{last});
    s->add(theirs, 1, std::vector<std::string>{last});
    s->seal();
    for (int i = 0; i < 2 * kPathsPerHead; ++i) s->write_tree_file(i, i < kPathsPerHead ? 1 : 0);
    return s;
  }();
  return *store;
}

void BM_MergeTwoHeads(benchmark::State& state) {
  Store& store = merge_store();
  for (auto _ : state) {
    state.PauseTiming();
    store.restore();
    for (int i = kPathsPerHead; i < 2 * kPathsPerHead; ++i) store.write_tree_file(i, 0);
    Repository repo = store.fresh();
    state.ResumeTiming();
    auto summary = txq::repo::merge_realm(repo, "public", false, std::nullopt);
    check(summary.ok() && summary->merged, "merge");
    benchmark::DoNotOptimize(summary);
  }
  state.SetItemsProcessed(state.iterations() * 2 * kPathsPerHead);
}
BENCHMARK(BM_MergeTwoHeads)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_MergePreview(benchmark::State& state) {
  Store& store = merge_store();
  store.restore();
  for (auto _ : state) {
    Repository repo = store.fresh();
    auto preview = txq::repo::merge_preview(repo, "public");
    check(preview.ok() && preview->clean_paths.size() == 2 * kPathsPerHead, "preview");
  }
}
BENCHMARK(BM_MergePreview)->Unit(benchmark::kMillisecond)->Iterations(5);

// 5 * 10^4 changes of one file each (10^5 records); the last one is amended.
void BM_AmendLastChangeOfLongLog(benchmark::State& state) {
  static Store* store = [] {
    auto* s = new Store();
    for (int i = 0; i < 50000; ++i) s->add({i}, 0);
    s->seal();
    s->write_tree_file(49999, 1);
    return s;
  }();
  for (auto _ : state) {
    state.PauseTiming();
    store->restore();
    Repository repo = store->fresh();
    state.ResumeTiming();
    auto summary = txq::repo::amend_change(repo, std::nullopt, {}, std::string("amended"),
                                           std::nullopt, false);
    check(summary.ok(), "amend");
  }
}
BENCHMARK(BM_AmendLastChangeOfLongLog)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
