// The local services against the command line: a `status` request to a running daemon (which
// keeps its memos between requests) against a `txq --json status` process, on a tree of 10,000
// files; and the daemon's event poll on stores of 1,000 and 100,000 records, whose store walk
// reads only listings and metadata and so must not grow with the record count.
//
// The programs are taken from the build: `txq` beside this benchmark's directory (build/src/txq),
// or the program TXQ_BIN names.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/json/json.h"
#include "platform/files.h"
#include "platform/process.h"
#include "repo/history/record_change.h"
#include "repo/init.h"
#include "repo/realms/realms.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"
#include "services/daemon.h"
#include "services/service.h"

namespace {

namespace fs = std::filesystem;
using namespace txq::bench;
using txq::repo::Repository;

std::string txq_program() {
  if (const char* named = ::getenv("TXQ_BIN"); named != nullptr && *named != '\0') return named;
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "txq").string();
}

// A working tree of `files` small files, all recorded, every file an hour old, caches warm.
class Tree {
 public:
  explicit Tree(int files) : dir_(scratch_dir("txq-services-bench")) {
    Repository repo = must(txq::repo::init(dir_), "init");
    record_small_files(repo, dir_, files);
    make_files_an_hour_old(dir_);
    Repository warm = open();
    must(txq::service::dispatch(warm, "status", tessal_core::json::Value::object()).result,
         "status");
  }
  ~Tree() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  Repository open() const {
    return Repository::with_paths(dir_, dir_ / ".txq", std::nullopt, std::nullopt);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

const Tree& tree() {
  static Tree t(10'000);
  return t;
}

// One `txq --json status` process per iteration.
void BM_StatusCommand(benchmark::State& state) {
  const Tree& t = tree();
  txq::platform::SpawnOptions o;
  o.argv = {txq_program(), "--json", "status"};
  o.stdin_mode = txq::platform::Stdio::kNull;
  o.stdout_mode = txq::platform::Stdio::kPipe;
  o.stderr_mode = txq::platform::Stdio::kPipe;
  o.cwd = t.dir().string();
  for (auto _ : state) {
    auto out = must(txq::platform::run(o), "txq status");
    check(out.status.success(), "txq status exit");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_StatusCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

// One `status` request to a daemon started once, answered on its output.
void BM_StatusThroughDaemon(benchmark::State& state) {
  const Tree& t = tree();
  txq::platform::SpawnOptions o;
  o.argv = {txq_program(), "daemon"};
  o.stdin_mode = txq::platform::Stdio::kPipe;
  o.stdout_mode = txq::platform::Stdio::kPipe;
  o.stderr_mode = txq::platform::Stdio::kInherit;
  o.cwd = t.dir().string();
  txq::platform::Child daemon = must(txq::platform::spawn(o), "txq daemon");
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"status"})"
                              "\n";
  std::string buffer;
  auto round_trip = [&] {
    check(::write(daemon.stdin_fd(), request.data(), request.size()) ==
              static_cast<ssize_t>(request.size()),
          "request");
    for (;;) {
      if (auto nl = buffer.find('\n'); nl != std::string::npos) {
        check(buffer.compare(0, 30, R"({"jsonrpc":"2.0","id":1,"resul)") == 0, "status reply");
        buffer.erase(0, nl + 1);
        return;
      }
      char chunk[65536];
      const ssize_t n = ::read(daemon.stdout_fd(), chunk, sizeof chunk);
      check(n > 0, "reply");
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  };
  round_trip();  // the first request fills the memos
  for (auto _ : state) round_trip();
  (void)daemon.take_stdin();
  check(must(daemon.wait(), "daemon exit").success(), "daemon exit status");
}
BENCHMARK(BM_StatusThroughDaemon)->Unit(benchmark::kMillisecond)->UseRealTime();

// A store with `records` record lines in its log and a few subscribed topics.
class Store {
 public:
  explicit Store(int records) : dir_(scratch_dir("txq-services-store")) {
    Repository repo = must(txq::repo::init(dir_), "init");
    // Lines of the log's size and shape; the poll reads only the store's metadata.
    std::ofstream log(repo.log().segment_path(), std::ios::app | std::ios::binary);
    for (int i = 0; i < records; ++i) {
      log << R"({"record_type":"content","id":"txq-)" << std::string(56, '0')
          << std::to_string(10'000'000 + i)
          << R"(","realm_id":"realm-x","nonce":"AAAAAAAAAAAAAAAA",)"
          << R"("ciphertext":")" << std::string(200, 'A') << R"(","plaintext_len":150})"
          << "\n";
    }
  }
  ~Store() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Repository open() const {
    return Repository::with_paths(dir_, dir_ / ".txq", std::nullopt, std::nullopt);
  }

 private:
  fs::path dir_;
};

const Store& store(int records) {
  static std::map<int, std::unique_ptr<Store>> stores;
  auto& slot = stores[records];
  if (!slot) slot = std::make_unique<Store>(records);
  return *slot;
}

void BM_StoreFingerprint(benchmark::State& state) {
  const Store& s = store(static_cast<int>(state.range(0)));
  const Repository repo = s.open();
  for (auto _ : state) benchmark::DoNotOptimize(txq::daemon::store_fingerprint(repo.store()));
}
BENCHMARK(BM_StoreFingerprint)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// One wake-up of the event thread with `realms` and `review` subscribed and nothing changed: the
// walk, and no topic run.
void BM_EventPollUnchanged(benchmark::State& state) {
  const Store& s = store(static_cast<int>(state.range(0)));
  const Repository repo = s.open();
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  check(null_fd >= 0, "open /dev/null");
  txq::daemon::Output out(null_fd);
  txq::daemon::SharedSubscriptions subs;
  subs.value.topics = {"realms", "review"};
  check(txq::daemon::emit_events(repo, out, subs, true).ok(), "first events");
  for (auto _ : state) check(txq::daemon::emit_events(repo, out, subs, false).ok(), "events");
  ::close(null_fd);
}
BENCHMARK(BM_EventPollUnchanged)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
