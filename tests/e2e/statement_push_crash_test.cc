// Killed while a statement is pushed: the creator's push that brings the rotation statement of a
// new generation, and records under it, or the revocation statement of a revoke not yet followed
// by a rotation, is killed with SIGKILL at the client's writes (the pipe to the server among them)
// or at the server's writes, flushes, renames and removals (strace fault injection). Afterwards
// the server holds each statement whole or not at all; of the rotation, its newest generation is
// the one its statements make and it holds no record under a generation no statement makes; and
// the push run again lands everything.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "revocation_e2e.h"

namespace txq::e2e {
namespace {

// The saved owner and server that each kill starts from, and a server killed at a call.
class StatementKillE2e : public RevocationE2e {
 protected:
  void SetUp() override {
    RevocationE2e::SetUp();
    if (run(dir_.path(), {"sh", "-c", "command -v strace"}).status != 0) {
      GTEST_FAIL() << "strace is missing (scripts/setup.sh installs it)";
    }
  }

  void save() {
    for (const char* name : {"server", "owner"}) {
      ASSERT_EQ(
          run(dir_.path(), {"cp", "-a", at(name).string(), at(name).string() + ".saved"}).status,
          0);
    }
  }

  void restore() {
    for (const char* name : {"server", "owner"}) {
      fs::remove_all(at(name));
      ASSERT_EQ(
          run(dir_.path(), {"cp", "-a", at(name).string() + ".saved", at(name).string()}).status,
          0);
    }
  }

  // A txq-serve that is killed at the n-th call of `syscall`.
  fs::path killed_server(const std::string& syscall, int n) {
    const fs::path script = dir_ / "killed-serve.sh";
    std::string line = "#!/bin/sh\nexec";
    for (const std::string& word : killed_at(syscall, n, TXQ_SERVE, {})) line += " '" + word + "'";
    write_file(script, line + " \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  // The owner's push killed at the n-th call of `syscall`, on its own side or the server's.
  Result killed_push(bool client, const std::string& syscall, int n) {
    return client ? run(at("owner"), killed_at(syscall, n, TXQ_BIN, {"push"}), env(as(owner_)))
                  : in("owner", {"push"},
                       as(owner_, {{"TXQ_SERVE_BIN", killed_server(syscall, n).string()}}));
  }

  static std::vector<std::string> calls(bool client) {
    return client ? std::vector<std::string>{"write"}
                  : std::vector<std::string>{"write", "fdatasync", "fsync", "rename", "unlink"};
  }
};

class StatementPushKillE2e : public StatementKillE2e,
                             public testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    StatementKillE2e::SetUp();
    share_with_mate();
    team_ = realm_id("owner", "team");
    ok("owner", {"keychain", "rotate", "--realm", "team"}, as(owner_));
    write_file(at("owner") / "secret.txt", "under generation 1\n");
    ok("owner", {"record", "-m", "After", "--realm", "team", "secret.txt"}, as(owner_));
    save();
  }

  // The server's word on the team realm: "ok N" when its statements are generations 1..N in order,
  // its newest generation is N and no record of the realm claims a later one; else what differs.
  std::string server_statements() {
    const fs::path realm = realm_dir(repo_id("owner"), team_);
    Result r = run(dir_.path(), {"python3", "-c", R"PY(
import json, os, sys
d = json.load(open(sys.argv[1] + "/realm.json"))
rot = d.get("rotations", [])
gens = [s["generation"] for s in rot]
n = len(rot)
newest = d.get("newest_generation", 0)
claimed = 0
seg = sys.argv[1] + "/segment.txqs"
if os.path.exists(seg):
    for line in open(seg):
        if line.strip():
            claimed = max(claimed, json.loads(line).get("key_generation", 0))
ok = gens == list(range(1, n + 1)) and newest == n and claimed <= n
print("ok %d" % n if ok else "statements %s, newest %s, records up to %s" % (gens, newest, claimed))
)PY",
                                 realm.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }

  std::string team_;
};

// The client's writes include every frame it sends, so a kill there drops the connection at each
// point of the exchange; the server's are its commit. Kill points are sampled unless
// TXQ_FULL_KILL_SWEEP=1.
INSTANTIATE_TEST_SUITE_P(Sides, StatementPushKillE2e, testing::Values("client", "server"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(StatementPushKillE2e, TheServerHoldsAWholeStatementOrNone) {
  const bool client = std::string(GetParam()) == "client";
  for (const std::string& syscall : calls(client)) {
    int killed = 0;
    for (int n = 1;; n = next_kill_point(n)) {
      restore();
      SCOPED_TRACE(std::string(GetParam()) + " killed at " + syscall + " #" + std::to_string(n));
      Result r = killed_push(client, syscall, n);
      if (client) {
        EXPECT_LE(r.status, 0) << "the push failed on its own: " << r.err;
      }
      EXPECT_THAT(server_statements(), ::testing::AnyOf("ok 0", "ok 1"));
      if (r.status == 0 || ::testing::Test::HasFailure()) break;
      ++killed;
      // The push run again lands the statement and the records.
      ok("owner", {"push"}, as(owner_));
      EXPECT_EQ(server_statements(), "ok 1");
      ASSERT_LT(n, 4000) << "a kill that never stops";
    }
    EXPECT_GT(killed, 0) << "no push was killed at " << syscall;
  }
  EXPECT_EQ(server_statements(), "ok 1");
  EXPECT_EQ(ok("owner", {"push"}, as(owner_)), "up to date\n");
  // A member learns the statement and reads what was pushed under it.
  mate_gets_the_new_key();
  ok("mate", {"fetch"}, as(mate_));
  EXPECT_EQ(ok("mate", {"cat", "secret.txt"}, as(mate_)), "under generation 1\n");
}

// Killed while a revocation statement is pushed without a rotation: the owner revoked Ann, and her
// push brings the statement alone. Afterwards the server holds it whole or not at all, an
// acknowledged push always left it there, and the push run again lands it.
class RevocationStatementPushKillE2e : public StatementKillE2e,
                                       public testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    StatementKillE2e::SetUp();
    share_with_mate();
    team_ = realm_id("owner", "team");
    ann_ = ssh_key("id_ann", "ann@desk");
    ok("owner", {"bundle", "export", "both", "../ann-keys", "--recipient", pub(ann_)}, as(owner_));
    ok("owner", {"keychain", "revoke", "--realm", "team", "--recipient", pub(ann_)}, as(owner_));
    save();
  }

  // "none" when the server holds no revocation statement of the team realm, "whole" when it holds
  // exactly the owner's; else what it holds.
  std::string server_revocation() {
    Result r = run(dir_.path(),
                   {"python3", "-c", R"PY(
import json, sys
held = json.load(open(sys.argv[1])).get("revocations", [])
mine = json.load(open(sys.argv[2]))["statements"]
print("none" if not held else "whole" if held == mine else json.dumps(held))
)PY",
                    (realm_dir(repo_id("owner"), team_) / "realm.json").string(),
                    (at("owner") / ".txq/revocation-statements" / (team_ + ".json")).string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }

  std::string team_;
  fs::path ann_;
};

INSTANTIATE_TEST_SUITE_P(Sides, RevocationStatementPushKillE2e, testing::Values("client", "server"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(RevocationStatementPushKillE2e, TheServerHoldsTheWholeStatementOrNone) {
  const bool client = std::string(GetParam()) == "client";
  for (const std::string& syscall : calls(client)) {
    int killed = 0;
    for (int n = 1;; n = next_kill_point(n)) {
      restore();
      SCOPED_TRACE(std::string(GetParam()) + " killed at " + syscall + " #" + std::to_string(n));
      Result r = killed_push(client, syscall, n);
      if (client) {
        EXPECT_LE(r.status, 0) << "the push failed on its own: " << r.err;
      }
      const std::string held = server_revocation();
      EXPECT_THAT(held, ::testing::AnyOf("none", "whole"));
      if (r.status == 0 || ::testing::Test::HasFailure()) {
        EXPECT_EQ(held, "whole") << "an acknowledged push lost the statement";
        break;
      }
      ++killed;
      ok("owner", {"push"}, as(owner_));
      EXPECT_EQ(server_revocation(), "whole");
      ASSERT_LT(n, 4000) << "a kill that never stops";
    }
    EXPECT_GT(killed, 0) << "no push was killed at " << syscall;
  }
  EXPECT_EQ(ok("owner", {"push"}, as(owner_)), "up to date\n");
  // A member learns it and hands Ann nothing.
  ok("mate", {"fetch"}, as(mate_));
  Result exported =
      in("mate", {"bundle", "export", "both", "../for-ann", "--recipient", pub(ann_)}, as(mate_));
  EXPECT_EQ(exported.status, 9) << exported.out << exported.err;
}

}  // namespace
}  // namespace txq::e2e
