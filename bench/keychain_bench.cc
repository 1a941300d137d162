// What an encrypted keychain costs a command: `status` on a clean tree of 10,000 files with a
// plaintext keychain and with an envelope that this clone's device identity opens, and the
// unlock on its own. Every iteration uses a new handle, as a new command does, so the envelope is
// decrypted every time (the in-process memo never helps across commands).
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

#include "core/json/json.h"
#include "platform/files.h"
#include "repo/history/record_change.h"
#include "repo/init.h"
#include "repo/realms/device.h"
#include "repo/realms/keychain.h"
#include "repo/realms/realms.h"
#include "repo/store/repository.h"
#include "repo/store/state_files.h"
#include "repo/workspace/status.h"

namespace {

namespace fs = std::filesystem;
using txq::repo::PendingFile;
using txq::repo::PendingOp;
using txq::repo::Repository;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "keychain_bench: %s failed\n", what);
    std::abort();
  }
}

template <typename T>
T must(tessal_core::Result<T> r, const char* what) {
  if (!r.ok()) std::fprintf(stderr, "%s\n", r.error().message().c_str());
  check(r.ok(), what);
  return std::move(r).value();
}

// A recorded tree of `files` small files; with `encrypted`, its keychain is an envelope to a
// device identity kept in a file secret store beside the tree.
class Tree {
 public:
  Tree(int files, bool encrypted) {
    const char* base = ::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/txq-keychain-bench-XXXXXX";
    check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    dir_ = pattern;
    ::setenv("TXQ_KEYRING_FILE", (dir_ / "keyring.json").c_str(), 1);
    ::setenv("TXQ_DEVICE_AUTOENROLL", "0", 1);
    ::setenv("TXQ_KEYCHAIN_IDENTITY", (dir_ / "no-ssh-key").c_str(), 1);
    ::unsetenv("TXQ_DEVICE_IDENTITY_FILE");
    ::unsetenv("TXQ_KEYCHAIN_PASSPHRASE");
    root_ = dir_ / "tree";
    Repository repo = must(txq::repo::init(root_), "init");
    std::vector<PendingOp> ops;
    for (int i = 0; i < files; ++i) {
      const std::string path = "src/d" + std::to_string(i / 1000) + "/m" + std::to_string(i / 100) +
                               "/file" + std::to_string(i) + ".txt";
      const std::string text = "content of file " + std::to_string(i) + "\n";
      fs::create_directories((root_ / path).parent_path());
      check(txq::platform::write_atomic(root_ / path, text, {0644, false}).ok(), "write");
      PendingFile put;
      put.path = path;
      put.bytes.assign(text.begin(), text.end());
      ops.emplace_back(std::move(put));
    }
    PendingFile ignore_file;
    ignore_file.path = ".txqignore";
    const std::string ignore_text = must(txq::platform::read_file(root_ / ".txqignore"), "read");
    ignore_file.bytes.assign(ignore_text.begin(), ignore_text.end());
    ops.emplace_back(std::move(ignore_file));
    const auto realm = must(resolve_realm(repo, "public"), "public realm");
    {
      auto lock = must(repo.lock_store(), "lock");
      must(record_pending_ops(repo, lock, ops, realm, "bench"), "record");
    }
    if (encrypted) {
      const auto device = must(txq::repo::device::create(repo.store()), "device");
      tessal_core::model::Keychain keychain = must(txq::repo::keychain(repo), "keychain");
      tessal_core::model::KeychainRecipient recipient{
          device.recipient_id, "device", device.public_key, 0, {}};
      auto envelope = must(txq::repo::encrypt_keychain_for_recipients_with_membership(
                               keychain, {{recipient.id, recipient}}, {}),
                           "envelope");
      check(txq::repo::write_json(repo.store() / "keychain.json", envelope).ok(), "lock");
    }
    struct timespec old[2];
    ::clock_gettime(CLOCK_REALTIME, &old[0]);
    old[0].tv_sec -= 3600;
    old[1] = old[0];
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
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
    ::setenv("TXQ_KEYRING_FILE", (dir_ / "keyring.json").c_str(), 1);
    return Repository::with_paths(root_, root_ / ".txq", std::nullopt, std::nullopt);
  }

 private:
  fs::path dir_;
  fs::path root_;
};

const Tree& tree(bool encrypted) {
  static std::map<bool, std::unique_ptr<Tree>> trees;
  auto& slot = trees[encrypted];
  if (!slot) slot = std::make_unique<Tree>(10'000, encrypted);
  return *slot;
}

void BM_CleanStatus(benchmark::State& state) {
  const Tree& t = tree(state.range(0) != 0);
  for (auto _ : state) {
    auto report = must(status(t.open(), std::nullopt, false), "status");
    check(report.entries.empty(), "clean tree");
    benchmark::DoNotOptimize(report);
  }
  state.SetLabel(state.range(0) != 0 ? "encrypted keychain, device identity"
                                     : "plaintext keychain");
}
BENCHMARK(BM_CleanStatus)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Keychain(benchmark::State& state) {
  const Tree& t = tree(state.range(0) != 0);
  for (auto _ : state) {
    auto keychain = must(txq::repo::keychain(t.open()), "keychain");
    benchmark::DoNotOptimize(keychain);
  }
  state.SetLabel(state.range(0) != 0 ? "encrypted keychain, device identity"
                                     : "plaintext keychain");
}
BENCHMARK(BM_Keychain)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
