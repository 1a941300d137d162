// What keychain administration costs beside the age operations it cannot avoid: rotating 100
// private realms with 20 grants each (2,000 wrappings plus one envelope), and granting one realm
// to 100 recipients (100 wrappings). BM_AgeWrapOnly times the same number of bare single-recipient
// encryptions of a realm entry, the floor each command is measured against.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/crypto/base64.h"
#include "core/crypto/keys.h"
#include "core/json/json.h"
#include "crypto/age_recipients.h"
#include "crypto/age_wrappers.h"
#include "platform/files.h"
#include "repo/init.h"
#include "repo/realms/device.h"
#include "repo/realms/keychain.h"
#include "repo/realms/realms.h"
#include "repo/review/keychain_admin.h"
#include "repo/store/repository.h"

namespace {

using namespace txq::bench;

namespace fs = std::filesystem;
using tessal_core::model::CustodyClass;
using txq::repo::Repository;

// An OpenSSH public-key line of a fresh Ed25519 key.
std::string ssh_public_line() {
  const auto key = tessal_core::crypto::new_signing_key();
  const auto pub = key.verifying_key().bytes();
  std::vector<std::uint8_t> wire;
  auto put = [&](const void* data, std::uint32_t len) {
    for (int shift = 24; shift >= 0; shift -= 8) wire.push_back((len >> shift) & 0xff);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    wire.insert(wire.end(), bytes, bytes + len);
  };
  put("ssh-ed25519", 11);
  put(pub.data(), 32);
  return "ssh-ed25519 " +
         tessal_core::crypto::encode(tessal_core::crypto::ByteView(wire.data(), wire.size())) +
         " bench";
}

std::vector<std::string> device_keys(int n) {
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) {
    keys.push_back(txq::crypto::X25519Identity::generate().recipient().text());
  }
  return keys;
}

// A store with `realms` private realms beside public and local, its keychain locked to an SSH key
// and a device identity file, each private realm granted to `grants` device recipients.
class Store {
 public:
  Store(int realms, int grants) {
    dir_ = scratch_dir("txq-keychain-admin-bench");
    ::setenv("TXQ_KEYRING_FILE", (dir_ / "keyring.json").c_str(), 1);
    ::setenv("TXQ_KEYCHAIN_IDENTITY", (dir_ / "no-ssh-key").c_str(), 1);
    ::unsetenv("TXQ_DEVICE_AUTOENROLL");
    ::unsetenv("TXQ_KEYCHAIN_PASSPHRASE");
    const fs::path device = dir_ / "device.key";
    check(txq::repo::device::keygen(device, CustodyClass::LocalDevice).ok(), "device keygen");
    ::setenv("TXQ_DEVICE_IDENTITY_FILE", device.c_str(), 1);

    root_ = dir_ / "tree";
    Repository repo = must(txq::repo::init(root_), "init");
    for (int i = 0; i < realms; ++i) {
      must(txq::repo::create_realm_with_kind(repo, "realm" + std::to_string(i),
                                             tessal_core::model::RealmKind::Private),
           "realm create");
    }
    const fs::path ssh = dir_ / "owner.pub";
    check(txq::platform::write_atomic(ssh, ssh_public_line() + "\n").ok(), "ssh key");
    must(txq::repo::lock_keychain_with_custody(repo, {ssh.string()}, CustodyClass::Unknown),
         "lock");
    if (grants > 0) {
      must(txq::repo::grant_keychain_recipients(repo, {}, device_keys(grants), {}, true,
                                                CustodyClass::BrowserDevice, false),
           "grant");
    }
    saved_ = must(txq::platform::read_file(keychain_path()), "read keychain");
  }
  ~Store() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A handle with the keychain unlocked, as the command would have it after its first read.
  Repository fresh() {
    check(txq::platform::write_atomic(keychain_path(), saved_).ok(), "restore keychain");
    Repository repo = must(Repository::open(root_), "open");
    must(txq::repo::keychain(repo), "unlock");
    return repo;
  }

 private:
  fs::path keychain_path() const { return root_ / ".txq" / "keychain.json"; }

  fs::path dir_;
  fs::path root_;
  std::string saved_;
};

void BM_RotateAllRealms(benchmark::State& state) {
  Store store(100, 20);
  for (auto _ : state) {
    state.PauseTiming();
    Repository repo = store.fresh();
    state.ResumeTiming();
    auto summary = txq::repo::rotate_keychain_realms(repo, {}, true);
    check(summary.ok() && summary->rotations.size() == 100, "rotate");
  }
  state.counters["wrappings"] = 2000;
}
BENCHMARK(BM_RotateAllRealms)->Unit(benchmark::kMillisecond);

void BM_GrantOneRealmTo100Recipients(benchmark::State& state) {
  Store store(1, 0);
  const std::vector<std::string> recipients = device_keys(100);
  for (auto _ : state) {
    state.PauseTiming();
    Repository repo = store.fresh();
    state.ResumeTiming();
    auto summary = txq::repo::grant_keychain_recipients(repo, {}, recipients, {"realm0"}, false,
                                                        CustodyClass::BrowserDevice, false);
    check(summary.ok() && summary->grants_added == 100, "grant");
  }
  state.counters["wrappings"] = 100;
}
BENCHMARK(BM_GrantOneRealmTo100Recipients)->Unit(benchmark::kMillisecond);

// The floor: the wrappings alone, each of a realm entry to one device recipient.
void BM_AgeWrapOnly(benchmark::State& state) {
  const std::vector<std::string> recipients = device_keys(20);
  tessal_core::model::RealmKeyEntry entry;
  entry.realm_id = "realm-00000000-0000-4000-8000-000000000000";
  entry.realm_name = "realm0";
  entry.key = tessal_core::crypto::encode(tessal_core::crypto::random_key().span());
  entry.generation = 1;
  entry.previous.push_back({0, entry.key, 1});
  const std::string bytes = tessal_core::json::to_compact(entry).value();
  for (auto _ : state) {
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      auto wrapped = txq::crypto::age_encrypt_to_recipients(recipients[i % recipients.size()],
                                                            tessal_core::crypto::ByteView(bytes));
      benchmark::DoNotOptimize(wrapped);
    }
  }
  state.counters["wrappings"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_AgeWrapOnly)->Arg(100)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
