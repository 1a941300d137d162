// Killed while a rotation statement is pushed: the creator's push that brings the statement of a
// new generation, and records under it, is killed with SIGKILL at the client's writes (the pipe to
// the server among them) or at the server's writes, flushes, renames and removals (strace fault
// injection). Afterwards the server holds the statement whole or not at all, its newest
// generation is the one its statements make, it holds no record under a generation no statement
// makes, and the push run again lands everything.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "revocation_e2e.h"

namespace txq::e2e {
namespace {

class StatementPushKillE2e : public RevocationE2e, public testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    RevocationE2e::SetUp();
    if (run(dir_.path(), {"sh", "-c", "command -v strace"}).status != 0) {
      GTEST_FAIL() << "strace is missing (scripts/setup.sh installs it)";
    }
    share_with_mate();
    team_ = realm_id("owner", "team");
    ok("owner", {"keychain", "rotate", "--realm", "team"}, as(owner_));
    write_file(at("owner") / "secret.txt", "under generation 1\n");
    ok("owner", {"record", "-m", "After", "--realm", "team", "secret.txt"}, as(owner_));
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

  // A txq-serve that is killed at the n-th call of `syscall`.
  fs::path killed_server(const std::string& syscall, int n) {
    const fs::path script = dir_ / "killed-serve.sh";
    std::string line = "#!/bin/sh\nexec";
    for (const std::string& word : killed_at(syscall, n, TXQ_SERVE, {})) line += " '" + word + "'";
    write_file(script, line + " \"$@\"\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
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
  const std::vector<std::string> calls =
      client ? std::vector<std::string>{"write"}
             : std::vector<std::string>{"write", "fdatasync", "fsync", "rename", "unlink"};
  for (const std::string& syscall : calls) {
    int killed = 0;
    for (int n = 1;; n = next_kill_point(n)) {
      restore();
      SCOPED_TRACE(std::string(GetParam()) + " killed at " + syscall + " #" + std::to_string(n));
      Result r = client
                     ? run(at("owner"), killed_at(syscall, n, TXQ_BIN, {"push"}), env(as(owner_)))
                     : in("owner", {"push"},
                          as(owner_, {{"TXQ_SERVE_BIN", killed_server(syscall, n).string()}}));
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

}  // namespace
}  // namespace txq::e2e
