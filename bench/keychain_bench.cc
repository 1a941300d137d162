// What an encrypted keychain costs a command: `status` on a clean tree of 10,000 files with a
// plaintext keychain and with an envelope that this clone's device identity opens, and the
// unlock on its own. Every iteration uses a new handle, as a new command does, so the envelope is
// decrypted every time (the in-process memo never helps across commands).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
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
using namespace txq::bench;
using txq::repo::Repository;

// A recorded tree of `files` small files; with `encrypted`, its keychain is an envelope to a
// device identity kept in a file secret store beside the tree.
class Tree {
 public:
  Tree(int files, bool encrypted) : dir_(scratch_dir("txq-keychain-bench")) {
    ::setenv("TXQ_KEYRING_FILE", (dir_ / "keyring.json").c_str(), 1);
    ::setenv("TXQ_DEVICE_AUTOENROLL", "0", 1);
    ::setenv("TXQ_KEYCHAIN_IDENTITY", (dir_ / "no-ssh-key").c_str(), 1);
    ::unsetenv("TXQ_DEVICE_IDENTITY_FILE");
    ::unsetenv("TXQ_KEYCHAIN_PASSPHRASE");
    root_ = dir_ / "tree";
    Repository repo = must(txq::repo::init(root_), "init");
    record_small_files(repo, root_, files);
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
    make_files_an_hour_old(root_);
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
