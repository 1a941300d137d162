// Shared pieces of the sync end-to-end tests: a server root served by the real txq-serve, clones
// driven through the built txq, and the stamps of every file of a directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "core/model/keychain.h"
#include "e2e.h"

namespace txq::e2e {

// Every regular file under dir (relative path) with its size and modification time.
inline std::map<std::string, std::pair<std::uint64_t, std::int64_t>> file_stamps(
    const fs::path& dir) {
  std::map<std::string, std::pair<std::uint64_t, std::int64_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    struct stat st;
    if (::stat(e.path().c_str(), &st) != 0) continue;
    out[fs::relative(e.path(), dir).string()] = {
        static_cast<std::uint64_t>(st.st_size),
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  return out;
}

class SyncE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(server());
    write_file(server() / "authz.json", R"({"open":true})");
    write_file(server() / "quota.json", R"({"unlimited":true})");
  }

  fs::path server() const { return dir_ / "server"; }
  fs::path at(const std::string& name) const { return dir_ / name; }

  // The environment of every txq run: the server program by its path, no device enrolment. A
  // fixture adds its own settings to every run (a test clock) by overriding it.
  virtual Env env(Env extra = {}) {
    Env e = {{"TXQ_SERVE_BIN", TXQ_SERVE},
             {"TXQ_DEVICE_AUTOENROLL", "0"},
             {"TXQ_WELLKNOWN_BASE", std::nullopt}};
    for (auto& x : extra) e.push_back(std::move(x));
    return e;
  }
  Result in(const std::string& repo, const std::vector<std::string>& args, Env extra = {}) {
    return txq(at(repo), args, env(std::move(extra)));
  }
  // Runs a command that must succeed and returns its standard output.
  std::string ok(const std::string& repo, const std::vector<std::string>& args, Env extra = {}) {
    Result r = in(repo, args, std::move(extra));
    EXPECT_EQ(r.status, 0) << "txq " << testing_join(args) << " in " << repo << ":\n" << r.err;
    return r.out;
  }
  static std::string testing_join(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += a + " ";
    return out;
  }

  // A repository "name" with a public file and a file in the private realm "team".
  void make_origin(const std::string& name) {
    ASSERT_EQ(txq(dir_.path(), {"init", name}, env()).status, 0);
    ok(name, {"realm", "create", "team", "--private"});
    write_file(at(name) / "README", "hello\n");
    write_file(at(name) / "secret.txt", "token=1\n");
    ok(name, {"record", "-m", "Start", "README"});
    ok(name, {"record", "-m", "Secret", "--realm", "team", "secret.txt"});
  }

  // The realm keys a clone's keychain holds (realm id -> key), as the independent reader takes
  // them.
  std::map<std::string, std::string> realm_keys(const std::string& repo) const {
    auto keychain = tessal_core::json::from_str<tessal_core::model::Keychain>(
        read_file(at(repo) / ".txq/keychain.json"));
    EXPECT_TRUE(keychain.ok()) << repo;
    std::map<std::string, std::string> keys;
    if (keychain.ok()) {
      for (const auto& [id, entry] : keychain->realms) keys.emplace(id, entry.key);
    }
    return keys;
  }

  // The repository id of a clone, from its summary.
  std::string repo_id(const std::string& repo) {
    std::string info = ok(repo, {"--json", "info"});
    std::smatch m;
    EXPECT_TRUE(std::regex_search(info, m, std::regex("\"repo_id\": \"(repo-[^\"]+)\""))) << info;
    return m.size() > 1 ? m[1].str() : "";
  }

  std::string local_url(const std::string& id = "") const {
    return "local://" + server().string() + (id.empty() ? "" : "/" + id);
  }

  fs::path realm_dir(const std::string& id, const std::string& realm_id) const {
    return server() / "repos" / id / "realms" / realm_id;
  }

  TempDir dir_;
};

}  // namespace txq::e2e
