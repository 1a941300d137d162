// What reaches a server, read there by an independent reader of the records: a private file
// moved, copied or pasted under another name never lands in a public realm unless forced; a
// session for a repository the server does not hold leaves the server root as it was; an IPv6
// loopback address in an ssh URL reaches sshd.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/crypto/hex.h"
#include "core/crypto/primitives.h"
#include "core/json/json.h"
#include "core/model/keychain.h"
#include "platform/testing/record_peer.h"
#include "ssh_e2e.h"

namespace txq::e2e {
namespace {

namespace json = tessal_core::json;

std::string sha256_hex(const std::string& bytes) {
  return tessal_core::crypto::hex_encode(tessal_core::crypto::sha256(bytes));
}

// Every file and directory under `dir` with its bytes.
std::map<std::string, std::string> tree_bytes(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out[fs::relative(e.path(), dir).string()] = e.is_directory() ? "<dir>" : read_file(e.path());
  }
  return out;
}

// The keys of a clone's keychain by realm id, and the realm ids by name.
struct Realms {
  std::map<std::string, std::string> keys;
  std::map<std::string, std::string> ids;
};

Realms realms_of(const fs::path& root) {
  Realms out;
  auto keychain =
      json::from_str<tessal_core::model::Keychain>(read_file(root / ".txq/keychain.json"));
  EXPECT_TRUE(keychain.ok());
  if (keychain.ok()) {
    for (const auto& [id, entry] : keychain->realms) out.keys.emplace(id, entry.key);
  }
  for (const auto& e : fs::directory_iterator(root / ".txq/realms")) {
    auto doc = json::parse(read_file(e.path()));
    if (!doc.ok() || doc->find("name") == nullptr) continue;
    out.ids[doc->find("name")->as_string()] = doc->find("id")->as_string();
  }
  return out;
}

// One content record as the independent peer opened it: its realm and the SHA-256 of its bytes.
struct OpenedContent {
  std::string realm_id;
  std::string sha256;
};

// The content records of a record file in file order, opened by the independent peer with
// `keys`; every record must open.
std::vector<OpenedContent> opened_contents(const fs::path& log,
                                           const std::map<std::string, std::string>& keys) {
  const auto peer = txq::platform::testing::verify_log_with_peer(log, keys);
  EXPECT_EQ(peer.run.status.code, 0) << peer.run.out << peer.run.err;
  // One verdict per record line, in order (the log has no blank lines).
  std::vector<std::string> lines;
  const std::string text = read_file(log);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(peer.lines.size(), lines.size());
  std::vector<OpenedContent> out;
  for (std::size_t i = 0; i < peer.lines.size() && i < lines.size(); ++i) {
    const std::string& line = peer.lines[i];
    auto verdict = json::parse(line);
    EXPECT_TRUE(verdict.ok()) << line;
    if (!verdict.ok()) continue;
    EXPECT_EQ(verdict->find("verdict")->as_string(), "ok") << line;
    const json::Value* sha = verdict->find("sha256");
    if (sha == nullptr) continue;
    // The record's realm as its own line names it.
    auto record = json::parse(lines[i]);
    const json::Value* realm = record.ok() ? record->find("realm_id") : nullptr;
    EXPECT_NE(realm, nullptr) << line;
    out.push_back({realm != nullptr ? realm->as_string() : "", sha->as_string()});
  }
  return out;
}

// The content hashes of the public realm's records on the server, for the repository of clone
// `repo`.
std::set<std::string> public_on_server(const fs::path& repo, const fs::path& repo_dir) {
  const Realms realms = realms_of(repo);
  const std::string public_id = realms.ids.at("public");
  const fs::path segment = repo_dir / "realms" / public_id / "segment.txqs";
  if (!fs::exists(segment)) return {};
  std::set<std::string> out;
  for (const OpenedContent& c :
       opened_contents(segment, {{public_id, realms.keys.at(public_id)}})) {
    out.insert(c.sha256);
  }
  return out;
}

bool have_record_peer() {
  return txq::platform::testing::have_program("python3") &&
         run("/", {"/usr/bin/python3", "-c", "import cryptography"}).status == 0;
}

class Widening : public SyncSsh {
 protected:
  void SetUp() override {
    ipv6_ = true;
    SyncSsh::SetUp();
  }
  std::set<std::string> public_on_server(const std::string& repo) {
    return e2e::public_on_server(at(repo), server() / "repos" / repo_id(repo));
  }
};

TEST_F(Widening, AMovedPrivateFileNeverReachesPublicOnTheServer) {
  if (!have_record_peer()) GTEST_FAIL() << "the record peer needs python3-cryptography";
  make_origin("a");
  ok("a", {"remote", "add", "origin", ssh_url()});
  ok("a", {"push"}, ssh_env());
  const std::string secret = sha256_hex("token=1\n");

  fs::rename(at("a") / "secret.txt", at("a") / "plan-public.txt");
  write_file(at("a") / "notes.txt", "token=1\n");
  const std::string widen = "would widen who can read it";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"record", "-m", "Moved", "--all"},
           {"record", "-m", "Moved", "plan-public.txt", "secret.txt"},
           {"record", "-m", "Copied", "notes.txt"},
           {"record", "-m", "Copied", "--realm", "public", "notes.txt"}}) {
    Result refused = in("a", args);
    EXPECT_EQ(refused.status, 5) << testing_join(args) << refused.out;
    EXPECT_NE(refused.err.find(widen), std::string::npos) << refused.err;
  }
  const Result moved = in("a", {"record", "-m", "Moved", "plan-public.txt"});
  EXPECT_NE(moved.err.find("plan-public.txt has the content of secret.txt, which is tracked in "
                           "realm team; recording it into public " +
                           widen),
            std::string::npos)
      << moved.err;
  ok("a", {"push"}, ssh_env());
  EXPECT_FALSE(public_on_server("a").contains(secret));

  // Kept in its realm, the move records and travels; the copy waits.
  ok("a", {"record", "-m", "Moved", "--realm", "team", "plan-public.txt", "secret.txt"});
  ok("a", {"push"}, ssh_env());
  EXPECT_FALSE(public_on_server("a").contains(secret));

  // Forced, it goes: the reading above would have seen it.
  ok("a", {"record", "-m", "Published", "--force", "notes.txt"});
  ok("a", {"push"}, ssh_env());
  EXPECT_TRUE(public_on_server("a").contains(secret));
}

TEST_F(Widening, CloningMadeUpIdsLeavesTheServerAsItWas) {
  make_origin("a");
  ok("a", {"remote", "add", "origin", ssh_url()});
  ok("a", {"push"}, ssh_env());
  // Half the sessions under a policy that lets this clone's key neither push nor read.
  const std::map<std::string, std::string> open_tree = tree_bytes(server());
  const std::string gated =
      R"({"push":{"*":["AAAAC3NzaC1lZDI1NTE5"]},"read":{"*":["AAAAC3NzaC1lZDI1NTE5"]}})";
  std::mt19937 random(7);
  for (int i = 0; i < 10; ++i) {
    const bool gate = i % 2 == 1;
    write_file(server() / "authz.json", gate ? gated : R"({"open":true})");
    const std::map<std::string, std::string> before = gate ? tree_bytes(server()) : open_tree;
    char id[64];
    std::snprintf(id, sizeof id, "repo-%08x-0000-4000-8000-%012x", static_cast<unsigned>(random()),
                  i);
    const std::string target = "made-up-" + std::to_string(i);
    Result cloned = txq(dir_.path(), {"clone", ssh_url(id), target}, env(ssh_env()));
    EXPECT_EQ(cloned.status, 3) << cloned.out << cloned.err;
    EXPECT_NE(cloned.err.find("no repository " + std::string(id) + " on this remote"),
              std::string::npos)
        << cloned.err;
    EXPECT_EQ(tree_bytes(server()), before) << id;
  }
  write_file(server() / "authz.json", R"({"open":true})");
  EXPECT_EQ(tree_bytes(server()), open_tree);
  // A fetch from a remote naming a made-up id says so too.
  ok("a", {"remote", "add", "nowhere", ssh_url("repo-00000000-0000-4000-8000-000000000000")});
  Result fetched = in("a", {"fetch", "nowhere"}, ssh_env());
  EXPECT_EQ(fetched.status, 3) << fetched.err;
  EXPECT_EQ(tree_bytes(server()), open_tree);
}

TEST_F(Widening, ACloneOverTheIpv6LoopbackAddress) {
  if (!sshd_->ipv6_listening()) GTEST_SKIP() << "sshd does not listen on ::1 on this machine";
  make_origin("a");
  ok("a", {"remote", "add", "origin", ssh_url()});
  ok("a", {"push"}, ssh_env());
  const std::string url =
      "ssh://[::1]:" + std::to_string(sshd_->port()) + server().string() + "/" + repo_id("a");
  Result cloned = txq(dir_.path(), {"clone", url, "b"}, env(ssh_env()));
  ASSERT_EQ(cloned.status, 0) << cloned.err;
  EXPECT_EQ(read_file(at("b") / "README"), "hello\n");
}

// The promise, over seeded random sequences of moves, copies, pastes, new files, deletions,
// recordings into either realm and pushes: no content record of the public realm on the server
// holds bytes that were recorded into the private realm before the public one had them, unless
// that recording was forced. The order comes from the independent peer's reading of the clone's
// log, the public records from its reading of the server's.
using WideningProperty = SyncE2e;

TEST_F(WideningProperty, PrivateBytesNeverReachThePublicRealmUnforced) {
  if (!have_record_peer()) GTEST_FAIL() << "the record peer needs python3-cryptography";
  const char* seed_env = std::getenv("TXQ_PROPERTY_SEED");
  const std::vector<unsigned> seeds =
      seed_env != nullptr ? std::vector<unsigned>{static_cast<unsigned>(std::atoi(seed_env))}
                          : std::vector<unsigned>{11, 12};
  for (const unsigned seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with TXQ_PROPERTY_SEED)");
    const std::string repo = "p" + std::to_string(seed);
    ASSERT_EQ(txq(dir_.path(), {"init", repo}, env()).status, 0);
    ok(repo, {"realm", "create", "team", "--private"});
    ok(repo, {"remote", "add", "origin", local_url()});
    std::mt19937 random(seed);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    std::map<std::string, std::string> tree;  // the working tree's files
    int next = 0;
    const auto fresh = [&] { return "content " + std::to_string(next++) + "\n"; };
    const auto new_path = [&] { return "f" + std::to_string(next++) + ".txt"; };
    const auto any_file = [&] {
      auto it = tree.begin();
      std::advance(it, pick(tree.size()));
      return it->first;
    };
    std::set<std::string> forced;  // hashes of bytes recorded with --force
    for (int i = 0; i < 3; ++i) {
      const std::string pub = new_path(), priv = new_path();
      tree[pub] = fresh();
      tree[priv] = fresh();
      write_file(at(repo) / pub, tree[pub]);
      write_file(at(repo) / priv, tree[priv]);
      ok(repo, {"record", "-m", "start", pub});
      ok(repo, {"record", "-m", "start", "--realm", "team", priv});
    }
    for (int step = 0; step < 45; ++step) {
      const std::size_t op = pick(10);
      if (op <= 4 && !tree.empty()) {
        const std::string from = any_file();
        if (op == 0) {  // move
          const std::string to = new_path();
          fs::rename(at(repo) / from, at(repo) / to);
          tree[to] = tree[from];
          tree.erase(from);
        } else if (op == 1) {  // copy
          const std::string to = new_path();
          tree[to] = tree[from];
          write_file(at(repo) / to, tree[to]);
        } else if (op == 2) {  // paste another file's bytes over one
          const std::string onto = any_file();
          tree[onto] = tree[from];
          write_file(at(repo) / onto, tree[onto]);
        } else if (op == 3) {  // delete
          fs::remove(at(repo) / from);
          tree.erase(from);
        } else {  // edit
          tree[from] = fresh();
          write_file(at(repo) / from, tree[from]);
        }
        continue;
      }
      if (op == 5) {  // a new file
        const std::string path = new_path();
        tree[path] = fresh();
        write_file(at(repo) / path, tree[path]);
        continue;
      }
      if (op == 9) {
        ok(repo, {"push"});
        continue;
      }
      std::vector<std::string> args{"record", "-m", "step " + std::to_string(step)};
      const std::size_t how = pick(8);
      if (op == 6 || tree.empty()) {
        args.push_back("--all");
      } else {
        if (how < 3) args.insert(args.end(), {"--realm", "team"});
        if (how == 3) args.insert(args.end(), {"--realm", "public"});
        for (int n = 0; n < 2; ++n) args.push_back(any_file());
        if (args[args.size() - 1] == args[args.size() - 2]) args.pop_back();
        if (how == 4 && pick(3) == 0) {
          args.push_back("--force");
          for (std::size_t k = 3; k < args.size(); ++k) {
            if (tree.contains(args[k])) forced.insert(sha256_hex(tree[args[k]]));
          }
        }
      }
      const Result r = in(repo, args);
      SCOPED_TRACE("step " + std::to_string(step) + ": txq " + testing_join(args));
      ASSERT_TRUE(r.status == 0 || r.status == 1 || r.status == 5) << r.out << r.err;
      if (r.status == 5) {
        EXPECT_NE(r.err.find("would widen who can read it"), std::string::npos) << r.err;
      }
    }
    ok(repo, {"push"});

    // The realm each content first appeared in, in log order.
    const Realms realms = realms_of(at(repo));
    const std::string public_id = realms.ids.at("public");
    std::map<std::string, std::string> first_realm;
    for (const OpenedContent& c :
         opened_contents(at(repo) / ".txq/segments/000000.txqs", realms.keys)) {
      first_realm.try_emplace(c.sha256, c.realm_id);
    }
    std::size_t checked = 0;
    for (const std::string& hash :
         e2e::public_on_server(at(repo), server() / "repos" / repo_id(repo))) {
      ++checked;
      ASSERT_TRUE(first_realm.contains(hash));
      EXPECT_TRUE(first_realm[hash] == public_id || forced.contains(hash))
          << "private bytes " << hash << " reached the public realm";
    }
    EXPECT_GT(checked, 0u);
  }
}

}  // namespace
}  // namespace txq::e2e
