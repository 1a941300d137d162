// The fixture of the revocation tests: people with keys from ssh-keygen and age-keygen, Debian
// age to look inside the envelope, every grant and every bundle, and the independent record peer
// to tell which key generation each record is sealed under.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sync_e2e.h"

namespace txq::e2e {

class RevocationE2e : public SyncE2e {
 protected:
  void SetUp() override {
    for (const char* program : {"age", "ssh-keygen", "python3"}) {
      if (run(dir_.path(), {"sh", "-c", std::string("command -v ") + program}).status != 0) {
        GTEST_FAIL() << program << " is missing (scripts/setup.sh installs it)";
      }
    }
    SyncE2e::SetUp();
    owner_ = ssh_key("id_owner", "owner@desk");
    mate_ = ssh_key("id_mate", "mate@laptop");
  }

  // A user: their SSH identity, their own secret store file, no passphrase in the environment.
  Env as(const fs::path& key, Env extra = {}) const {
    Env e = {{"TXQ_KEYCHAIN_IDENTITY", key.string()},
             {"TXQ_KEYRING_FILE", (dir_ / (key.filename().string() + "-keyring.json")).string()},
             {"TXQ_KEYCHAIN_PASSPHRASE", std::nullopt},
             {"TXQ_DEVICE_IDENTITY_FILE", std::nullopt}};
    for (auto& kv : extra) e.push_back(std::move(kv));
    return e;
  }

  fs::path ssh_key(const std::string& name, const std::string& comment) {
    const fs::path key = dir_ / name;
    Result r = run(dir_.path(), {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", comment, "-f",
                                 key.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return key;
  }
  static std::string pub(const fs::path& key) { return key.string() + ".pub"; }

  // The public key line of `key` as a profile page shows it: without its comment.
  fs::path copied_without_comment(const fs::path& key) {
    const std::string line = read_file(pub(key));
    const std::size_t second_space = line.find(' ', line.find(' ') + 1);
    const fs::path copy = dir_ / (key.filename().string() + "-copied.pub");
    write_file(copy, line.substr(0, second_space) + "\n");
    return copy;
  }

  // Python evaluates `expr` over the JSON document `d`; its printed value.
  std::string py(const std::string& text, const std::string& expr) {
    Result r = run(dir_.path(),
                   {"python3", "-c",
                    "import json,sys\nd=json.loads(sys.stdin.read())\nv=eval(sys.argv[1])\n"
                    "print(v if isinstance(v,str) else json.dumps(v,separators=(',',':')))",
                    expr},
                   {}, text);
    EXPECT_EQ(r.status, 0) << r.err << expr;
    return r.out.substr(0, r.out.size() - (r.out.empty() ? 0 : 1));
  }

  // Debian age's plaintext of a base64 age file; none when the identity does not open it.
  std::optional<std::string> age_open(const std::string& blob, const fs::path& identity) {
    const fs::path file = dir_ / "blob.age";
    Result decoded = run(dir_.path(),
                         {"python3", "-c",
                          "import base64,sys\nd=sys.stdin.read().strip()\n"
                          "open(sys.argv[1],'wb').write(base64.b64decode(d+'='*(-len(d)%4)))",
                          file.string()},
                         {}, blob);
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    Result opened = run(dir_.path(), {"age", "-d", "-i", identity.string(), file.string()});
    if (opened.status != 0) return std::nullopt;
    return opened.out;
  }

  std::string keychain_file(const std::string& repo) {
    return read_file(at(repo) / ".txq/keychain.json");
  }

  // Every age file of the keychain: the envelope's, then each grant's.
  std::vector<std::string> age_files(const std::string& repo) {
    const std::string text = keychain_file(repo);
    std::vector<std::string> out = {py(text, "d['ciphertext']")};
    const std::string grants = py(text,
                                  "'\\n'.join(g['encrypted_key'] for m in d.get('membership',"
                                  "{'realms':{}})['realms'].values() for g in m['granted']."
                                  "values())");
    for (std::size_t at = 0; at < grants.size();) {
      const std::size_t nl = grants.find('\n', at);
      out.push_back(grants.substr(at, nl - at));
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    return out;
  }

  std::string realm_id(const std::string& repo, const std::string& name) {
    return py(ok(repo, {"--json", "realm", "list"}, as(owner_)),
              "[r['id'] for r in d['realms'] if r['name']=='" + name + "'][0]");
  }

  // For each record line of a store's log sealed in `realm`: its key generation and the record
  // peer's verdict when given these realm keys ("GEN=BASE64KEY").
  std::vector<std::pair<int, std::string>> peer_verdicts(const std::string& repo,
                                                         const std::string& realm,
                                                         const std::vector<std::string>& keys) {
    const fs::path log = at(repo) / ".txq/segments/000000.txqs";
    std::vector<std::string> argv = {"python3", TXQ_SOURCE_DIR "/tests/peers/record_peer.py",
                                     "verify-log", log.string()};
    for (const std::string& key : keys) argv.insert(argv.end(), {"--key", realm + ":" + key});
    Result r = run(dir_.path(), argv);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::pair<int, std::string>> out;
    const std::string lines = read_file(log);
    std::size_t verdict_at = 0;
    for (std::size_t at = 0; at < lines.size();) {
      const std::size_t nl = lines.find('\n', at);
      const std::string line = lines.substr(at, nl - at);
      at = nl == std::string::npos ? lines.size() : nl + 1;
      const std::size_t vnl = r.out.find('\n', verdict_at);
      const std::string verdict = r.out.substr(verdict_at, vnl - verdict_at);
      verdict_at = vnl + 1;
      if (line.find("\"realm_id\":\"" + realm + "\"") == std::string::npos) continue;
      const std::string gen = py(line, "d.get('key_generation', 0)");
      out.emplace_back(std::stoi(gen), py(verdict, "d['verdict']"));
    }
    return out;
  }

  // An age X25519 identity file made by Debian age-keygen, and its public key.
  std::pair<fs::path, std::string> age_key(const std::string& name) {
    const fs::path file = dir_ / name;
    Result r = run(dir_.path(), {"age-keygen", "-o", file.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string text = read_file(file);
    const std::size_t at = text.find("age1");
    return {file, text.substr(at, text.find('\n', at) - at)};
  }

  // Whether any age file of the store's keychain opens for the identity.
  bool any_opens(const std::string& repo, const fs::path& identity) {
    for (const std::string& file : age_files(repo)) {
      if (age_open(file, identity)) return true;
    }
    return false;
  }

  // The generation of each record of realm `realm` in the store's log, in log order.
  std::vector<int> generations(const std::string& repo, const std::string& realm) {
    std::vector<int> out;
    for (const auto& [generation, verdict] : peer_verdicts(repo, realm, {})) {
      out.push_back(generation);
    }
    return out;
  }

  // The owner's repository on the server with both realms in the view "both", and the mate's
  // clone of it, holding both realms' keys from a bundle.
  void share_with_mate() {
    make_origin("owner");
    ok("owner", {"view", "create", "both", "--realm", "team", "--realm", "public"}, as(owner_));
    ok("owner", {"keychain", "lock", "--recipient", pub(owner_)}, as(owner_));
    ok("owner", {"remote", "add", "origin", local_url()}, as(owner_));
    ok("owner", {"push"}, as(owner_));
    ASSERT_EQ(
        txq(dir_.path(), {"clone", local_url(repo_id("owner")), "mate"}, env(as(mate_))).status, 0);
    ok("owner", {"bundle", "export", "both", "../mate-keys", "--recipient", pub(mate_)},
       as(owner_));
    ok("mate", {"bundle", "import", "../mate-keys"}, as(mate_));
  }

  // The owner rotates the team realm's key, then records and pushes under the new generation.
  void rotate_and_push_after() {
    ok("owner", {"keychain", "rotate", "--realm", "team"}, as(owner_));
    write_file(at("owner") / "secret.txt", "token=2\n");
    ok("owner", {"record", "-m", "After", "--all"}, as(owner_));
    ok("owner", {"push"}, as(owner_));
  }

  // The mate, who has not fetched since the rotation, records two changes of the team realm (the
  // second on the first) under the generation it holds. Her tree takes the team realm's files
  // first, so that her secret.txt is an edit of the owner's, recorded on top of it.
  void mate_records_two_changes() {
    ok("mate", {"restore", "both"}, as(mate_));
    write_file(at("mate") / "secret.txt", "token=mate\n");
    ok("mate", {"record", "-m", "Mine", "--realm", "team", "secret.txt"}, as(mate_));
    write_file(at("mate") / "notes.txt", "notes of the mate\n");
    ok("mate", {"record", "-m", "More", "--realm", "team", "notes.txt"}, as(mate_));
  }

  // The mate gets the new key in a fresh bundle.
  void mate_gets_the_new_key() {
    ok("owner", {"bundle", "export", "both", "../mate-fresh", "--recipient", pub(mate_)},
       as(owner_));
    ok("mate", {"bundle", "import", "../mate-fresh"}, as(mate_));
  }

  fs::path owner_;
  fs::path mate_;
};

}  // namespace txq::e2e
