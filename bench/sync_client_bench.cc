// Whole sync commands of txq against git's on the same machine, each one a started process:
//   - clone of a history of 10^4 changes: `txq clone` over local:// against
//     `git clone --no-local` of a repository on a path;
//   - no-op fetch and push of a clone with 10 realms of 10^4 records each, against `git fetch`
//     and `git push` of an up-to-date clone of 10^5 commits;
//   - pushing one new change into a realm of 10^5 records, against `git push` of one commit into
//     a repository of 10^5 commits.
// The stores are built in-process (sealed lines appended at once); the timed commands are the
// built programs txq and txq-serve (found beside this program's build directory) and git. Trees
// go under TMPDIR (default /tmp). SYNC_BENCH_SCALE=10 divides every size by ten for a quick run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/crypto/crypto.h"
#include "core/json/json.h"
#include "core/sealing/envelopes.h"
#include "platform/process.h"
#include "repo/history/content.h"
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
using tessal_core::model::StoreRecord;
using txq::repo::Repository;

int scale() {
  const char* v = getenv("SYNC_BENCH_SCALE");
  return v != nullptr && atoi(v) > 0 ? atoi(v) : 1;
}

fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }
std::string txq_bin() { return (build_dir() / "src" / "txq").string(); }

// Runs a program in dir with output discarded; aborts when it fails.
void run(const fs::path& dir, std::vector<std::string> argv) {
  txq::platform::SpawnOptions o;
  o.argv = std::move(argv);
  o.cwd = dir.string();
  o.stdin_mode = txq::platform::Stdio::kNull;
  o.stdout_mode = txq::platform::Stdio::kNull;
  o.stderr_mode = txq::platform::Stdio::kPipe;
  o.env = {{"TXQ_SERVE_BIN", (build_dir() / "src" / "txq-serve").string()},
           {"TXQ_DEVICE_AUTOENROLL", "0"},
           {"GIT_AUTHOR_NAME", "bench"},
           {"GIT_AUTHOR_EMAIL", "bench@example.invalid"},
           {"GIT_COMMITTER_NAME", "bench"},
           {"GIT_COMMITTER_EMAIL", "bench@example.invalid"},
           {"GIT_CONFIG_COUNT", "2"},
           {"GIT_CONFIG_KEY_0", "gc.auto"},
           {"GIT_CONFIG_VALUE_0", "0"},
           {"GIT_CONFIG_KEY_1", "maintenance.auto"},
           {"GIT_CONFIG_VALUE_1", "false"}};
  auto out = must(txq::platform::run(o), o.argv[0]);
  check(out.status.success(),
        o.argv[0] + " " + (o.argv.size() > 1 ? o.argv[1] : "") + ": " + out.err);
}

class Scratch {
 public:
  Scratch() {
    dir_ = scratch_dir("txq-sync");
    fs::create_directories(dir_ / "server");
    std::ofstream(dir_ / "server" / "authz.json") << R"({"open":true})";
    std::ofstream(dir_ / "server" / "quota.json") << R"({"unlimited":true})";
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }
  std::string server_url() const { return "local://" + (dir_ / "server").string(); }

 private:
  fs::path dir_;
};

// Appends `changes` changes to the realm (a content record and a change each), sealed in one go.
void add_changes(const Repository& repo, const std::string& realm_name, int first, int changes) {
  auto realm = must(resolve_realm(repo, realm_name), "resolve");
  const auto keys = must(realm_keys(repo, realm.id), "keys");
  const auto identity = must(repo.identity(), "identity");
  const auto signing = must(crypto::signing_key_from_b64(identity.signing_key), "signing key");
  const sealing::Signer signer{signing, identity.name, identity.email};
  const sealing::SealingKey sealing{realm.id, 0, keys.sealing().key};
  std::vector<std::string> lines;
  for (int i = first; i < first + changes; ++i) {
    std::string text = realm_name + " file " + std::to_string(i) + "\n";
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    txq::repo::EncodedContent encoded = txq::repo::encode_content(bytes, nullptr);
    auto record = must(sealing::seal_content(encoded.kind, encoded.stored, sealing, 1), "seal");
    ChangePlaintext plaintext;
    plaintext.message = "change " + std::to_string(i);
    plaintext.recorded_at = i;
    plaintext.ops.push_back(
        PutFile{"src/d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".txt",
                record.envelope.id, crypto::blake3_hex(bytes), bytes.size(), false, std::nullopt});
    lines.push_back(must(tessal_core::json::to_compact(sealing::to_store_record(record)), "json"));
    auto change = must(sealing::seal_change(plaintext, sealing, signer, 1), "seal change");
    lines.push_back(must(tessal_core::json::to_compact(StoreRecord(
                             std::in_place_index<StoreRecord::kChange>, std::move(change))),
                         "json"));
  }
  const auto lock = must(repo.lock_store(), "lock");
  check(repo.log().append_segment_lines(lock, lines).ok(), "append");
}

// A git repository of `commits` commits, each adding one small file, written by fast-import.
void git_history(const fs::path& dir, int commits) {
  fs::create_directories(dir);
  run(dir, {"git", "init", "-q"});
  fs::path stream = dir.parent_path() / (dir.filename().string() + ".fi");
  {
    std::ofstream f(stream);
    for (int i = 0; i < commits; ++i) {
      std::string data = "file " + std::to_string(i) + "\n";
      std::string msg = "change " + std::to_string(i);
      f << "commit refs/heads/master\ncommitter bench <bench@example.invalid> " << 1700000000 + i
        << " +0000\ndata " << msg.size() << "\n"
        << msg << "\nM 644 inline src/d" << i % 100 << "/f" << i << ".txt\ndata " << data.size()
        << "\n"
        << data << "\n";
    }
  }
  run(dir,
      {"sh", "-c", "git fast-import --quiet < " + stream.string() + " && git reset -q --hard"});
}

// A txq repository with `realms` public realms of `changes` changes each, pushed to the server.
std::unique_ptr<Scratch> pushed_store(int realms, int changes, std::string* repo_id) {
  auto s = std::make_unique<Scratch>();
  Repository repo = init_repo(s->dir() / "a");
  add_changes(repo, "public", 0, changes);
  for (int r = 1; r < realms; ++r) {
    std::string name = "realm" + std::to_string(r);
    must(create_realm_with_kind(repo, name, tessal_core::model::RealmKind::Public), "realm");
    add_changes(repo, name, 0, changes);
  }
  run(s->dir() / "a", {txq_bin(), "remote", "add", "origin", s->server_url()});
  run(s->dir() / "a", {txq_bin(), "push"});
  *repo_id = must(repo.ensure_repo_id(), "repo id");
  return s;
}

void BM_CloneTxq(benchmark::State& state) {
  std::string id;
  auto s = pushed_store(1, 10000 / scale(), &id);
  for (auto _ : state) {
    run(s->dir(), {txq_bin(), "clone", s->server_url() + "/" + id, "b"});
    state.PauseTiming();
    fs::remove_all(s->dir() / "b");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CloneTxq)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CloneGit(benchmark::State& state) {
  Scratch s;
  git_history(s.dir() / "src", 10000 / scale());
  for (auto _ : state) {
    run(s.dir(), {"git", "clone", "-q", "--no-local", (s.dir() / "src").string(), "b"});
    state.PauseTiming();
    fs::remove_all(s.dir() / "b");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CloneGit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_NoopTxq(benchmark::State& state, const char* command) {
  std::string id;
  auto s = pushed_store(10, 5000 / scale(), &id);  // 10 realms of 10^4 records
  run(s->dir() / "a", {txq_bin(), "fetch"});       // warm the caches once
  for (auto _ : state) run(s->dir() / "a", {txq_bin(), command});
}
BENCHMARK_CAPTURE(BM_NoopTxq, fetch, "fetch")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);
BENCHMARK_CAPTURE(BM_NoopTxq, push, "push")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

void BM_NoopGit(benchmark::State& state, const char* command) {
  Scratch s;
  git_history(s.dir() / "src", 100000 / scale());
  run(s.dir(), {"git", "clone", "-q", "--bare", (s.dir() / "src").string(), "remote.git"});
  run(s.dir(), {"git", "clone", "-q", (s.dir() / "remote.git").string(), "b"});
  for (auto _ : state) run(s.dir() / "b", {"git", command, "-q", "origin"});
}
BENCHMARK_CAPTURE(BM_NoopGit, fetch, "fetch")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);
BENCHMARK_CAPTURE(BM_NoopGit, push, "push")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

void BM_PushOneChangeTxq(benchmark::State& state) {
  std::string id;
  auto s = pushed_store(1, 50000 / scale(), &id);  // 10^5 records
  Repository repo = must(Repository::open(s->dir() / "a"), "open");
  int next = 50000 / scale();
  for (auto _ : state) {
    state.PauseTiming();
    add_changes(repo, "public", next++, 1);
    state.ResumeTiming();
    run(s->dir() / "a", {txq_bin(), "push"});
  }
}
BENCHMARK(BM_PushOneChangeTxq)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_PushOneChangeGit(benchmark::State& state) {
  Scratch s;
  git_history(s.dir() / "src", 100000 / scale());
  run(s.dir(), {"git", "clone", "-q", "--bare", (s.dir() / "src").string(), "remote.git"});
  run(s.dir(), {"git", "clone", "-q", (s.dir() / "remote.git").string(), "b"});
  int next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(s.dir() / "b" / ("new" + std::to_string(next) + ".txt")) << next << "\n";
    run(s.dir() / "b", {"git", "add", "new" + std::to_string(next) + ".txt"});
    run(s.dir() / "b", {"git", "commit", "-qm", "one more " + std::to_string(next++)});
    state.ResumeTiming();
    run(s.dir() / "b", {"git", "push", "-q", "origin", "master"});
  }
}
BENCHMARK(BM_PushOneChangeGit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
