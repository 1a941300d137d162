// Two people sharing a repository through a real txq-serve root: push, clone, record in the
// clone, push, fetch back; no-op transfers that touch nothing; and two clones racing to push
// from the same base.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/process.h"
#include "sync_e2e.h"

namespace txq::e2e {
namespace {

class SyncRoundTrip : public SyncE2e {
 protected:
  // a pushed to the server; b and c cloned from it, each with one change of its own recorded.
  void two_clones_with_a_change_each() {
    make_origin("a");
    ok("a", {"remote", "add", "origin", local_url()});
    ok("a", {"push"});
    const std::string id = repo_id("a");
    ASSERT_EQ(txq(dir_.path(), {"clone", local_url(id), "b"}, env()).status, 0);
    ASSERT_EQ(txq(dir_.path(), {"clone", local_url(id), "c"}, env()).status, 0);
    write_file(at("b") / "b.txt", "b\n");
    ok("b", {"record", "-m", "From b", "b.txt"});
    write_file(at("c") / "c.txt", "c\n");
    ok("c", {"record", "-m", "From c", "c.txt"});
  }
};

TEST_F(SyncRoundTrip, PushCloneRecordPushFetch) {
  make_origin("a");
  EXPECT_EQ(ok("a", {"remote", "add", "origin", local_url()}), "added remote origin\n");
  std::string pushed = ok("a", {"push"});
  EXPECT_NE(pushed.find("public\t2 record(s), log entry 0\n"), std::string::npos) << pushed;
  EXPECT_NE(pushed.find("team\t2 record(s), log entry 0\n"), std::string::npos) << pushed;
  const std::string id = repo_id("a");
  ASSERT_FALSE(id.empty());

  // The public realm arrives readable; the private one as records this clone cannot open.
  Result cloned = txq(dir_.path(), {"clone", local_url(id), "b"}, env());
  ASSERT_EQ(cloned.status, 0) << cloned.err;
  EXPECT_EQ(cloned.out,
            "cloned " + id + " into " + at("b").string() + " (2 realm(s), 1 file(s))\n");
  EXPECT_EQ(read_file(at("b") / "README"), "hello\n");
  EXPECT_FALSE(fs::exists(at("b") / "secret.txt"));
  // The clone left the history caches its first commands read: they build none of them again
  // (the working tree's stat cache is status's own).
  auto history_caches = [&] {
    auto stamps = file_stamps(at("b") / ".txq" / "cache");
    stamps.erase("worktree.json");
    return stamps;
  };
  const auto caches_after_clone = history_caches();
  EXPECT_TRUE(caches_after_clone.contains("view-reach.json"));
  ok("b", {"status"});
  Result log_b = in("b", {"log"});
  EXPECT_EQ(history_caches(), caches_after_clone);
  ASSERT_EQ(log_b.status, 0) << log_b.err;
  EXPECT_NE(log_b.out.find("Start"), std::string::npos) << log_b.out;
  EXPECT_EQ(log_b.out.find("Secret"), std::string::npos) << log_b.out;
  EXPECT_NE(log_b.err.find("warning: skipping realm "), std::string::npos) << log_b.err;
  EXPECT_NE(ok("b", {"remote", "list"}).find("origin\t" + local_url(id) + " (key pinned)\n"),
            std::string::npos);

  // The clone records and pushes; the first clone fetches and sees both changes.
  write_file(at("b") / "README", "hello\nfrom b\n");
  ok("b", {"record", "-m", "Second line", "README"});
  EXPECT_NE(ok("b", {"push"}).find("public\t2 record(s), log entry 1\n"), std::string::npos);
  EXPECT_EQ(ok("a", {"fetch"}), "public\t2 record(s)\n");
  std::string log_a = ok("a", {"log"});
  EXPECT_NE(log_a.find("Start"), std::string::npos) << log_a;
  EXPECT_NE(log_a.find("Secret"), std::string::npos) << log_a;
  EXPECT_NE(log_a.find("Second line"), std::string::npos) << log_a;
  EXPECT_EQ(ok("a", {"cat", "README"}), "hello\nfrom b\n");

  // Nothing left to move: the transfers say so and touch no file of either side.
  EXPECT_EQ(ok("a", {"fetch"}), "up to date\n");
  EXPECT_EQ(ok("a", {"push"}), "up to date\n");
  auto store_before = file_stamps(at("a") / ".txq");
  auto server_before = file_stamps(server());
  EXPECT_EQ(ok("a", {"fetch"}), "up to date\n");
  EXPECT_EQ(ok("a", {"push"}), "up to date\n");
  EXPECT_EQ(ok("a", {"--json", "fetch"}), "{\n  \"remote\": \"origin\",\n  \"realms\": []\n}\n");
  EXPECT_EQ(file_stamps(at("a") / ".txq"), store_before);
  EXPECT_EQ(file_stamps(server()), server_before);
}

// Clones of builds that speak only the flat manifest digest and clones that speak the bucketed one
// share a realm: each pushes, fetches and finds nothing to move in its own form, the log holds
// certificates of both formats and verifies. The older peer is the real txq and txq-serve with the
// capability taken out of both greetings by a relay, so that neither end offers it.
TEST_F(SyncRoundTrip, PeersOfEitherDigestFormShareARealm) {
  const fs::path relay = at("flat-relay.py");
  write_file(relay, R"PY(#!/usr/bin/python3
import json, os, subprocess, sys, threading
serve = subprocess.Popen([os.environ["TXQ_REAL_SERVE"]] + sys.argv[1:], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE)
def without_cap(line):
    hello = json.loads(line)
    hello["caps"] = [c for c in hello["caps"] if c != "manifest-buckets-v1"]
    return (json.dumps(hello, separators=(",", ":")) + "\n").encode()
def relay(src, dst, close):
    first = src.readline()
    if first:
        dst.write(without_cap(first))
        dst.flush()
        while True:
            chunk = src.read1(1 << 16)
            if not chunk:
                break
            dst.write(chunk)
            dst.flush()
    if close:
        dst.close()
up = threading.Thread(target=relay, args=(sys.stdin.buffer, serve.stdin, True))
up.daemon = True
up.start()
relay(serve.stdout, sys.stdout.buffer, False)
sys.exit(serve.wait())
)PY");
  fs::permissions(relay, fs::perms::owner_all);
  const Env flat = {{"TXQ_SERVE_BIN", relay.string()}, {"TXQ_REAL_SERVE", TXQ_SERVE}};
  // The formats of the certificates in the public realm's push log, in order.
  const auto formats = [&](const std::string& id) {
    std::vector<std::string> out;
    for (const auto& realm : fs::directory_iterator(server() / "repos" / id / "realms")) {
      if (read_file(realm.path() / "realm.json").find("\"public\"") == std::string::npos) {
        continue;
      }
      const std::string log = read_file(realm.path() / "log.jsonl");
      for (std::size_t at = 0; (at = log.find("\"cert\":\"", at)) != std::string::npos;) {
        at += 8;
        out.push_back(log.substr(at, log.find('"', at) - at));
      }
    }
    return out;
  };

  make_origin("a");
  ok("a", {"remote", "add", "origin", local_url()});
  ok("a", {"push"}, flat);
  const std::string id = repo_id("a");
  ASSERT_EQ(txq(dir_.path(), {"clone", local_url(id), "b"}, env()).status, 0);
  write_file(at("b") / "b.txt", "b\n");
  ok("b", {"record", "-m", "From b", "b.txt"});
  EXPECT_NE(ok("b", {"push"}).find("public\t2 record(s), log entry 1\n"), std::string::npos);
  EXPECT_EQ(ok("a", {"fetch"}, flat), "public\t2 record(s)\n");
  write_file(at("a") / "a.txt", "a\n");
  ok("a", {"record", "-m", "From a", "a.txt"});
  EXPECT_NE(ok("a", {"push"}, flat).find("public\t2 record(s), log entry 2\n"), std::string::npos);
  EXPECT_EQ(ok("b", {"fetch"}), "public\t2 record(s)\n");
  EXPECT_EQ(formats(id),
            (std::vector<std::string>{"txq-push-cert/1", "txq-push-cert/2", "txq-push-cert/1"}));
  // Each finds nothing to move in its own form, and both hold every change.
  EXPECT_EQ(ok("a", {"fetch"}, flat), "up to date\n");
  EXPECT_EQ(ok("a", {"push"}, flat), "up to date\n");
  EXPECT_EQ(ok("b", {"fetch"}), "up to date\n");
  EXPECT_EQ(ok("b", {"push"}), "up to date\n");
  EXPECT_EQ(ok("a", {"cat", "b.txt"}), "b\n");
  EXPECT_EQ(ok("b", {"cat", "a.txt"}), "a\n");
  // The log of both formats verifies, whichever form the verifying session speaks.
  for (const Env& e : {flat, Env{}}) {
    Result verified = in("b", {"remote", "verify", "origin"}, e);
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  }
}

TEST_F(SyncRoundTrip, CloneRefusals) {
  make_origin("a");
  ok("a", {"remote", "add", "origin", local_url()});
  ok("a", {"push"});
  const std::string id = repo_id("a");
  struct Case {
    std::string url;
    std::string target;
    int status;
    std::string message;
  };
  fs::create_directories(at("full"));
  write_file(at("full") / ".hidden", "x");
  for (const Case& c : std::vector<Case>{
           {local_url(), "c1", 2, "clone needs a url ending in the repo-<uuid> to clone"},
           {local_url(id), "full", 4, "clone target full is not empty"},
           {"http://example.org/repo-x", "c2", 1, "unsupported url scheme; use local:// or ssh://"},
       }) {
    Result r = txq(dir_.path(), {"clone", c.url, c.target}, env());
    EXPECT_EQ(r.status, c.status) << c.url << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (c.target != "full") {
      EXPECT_FALSE(fs::exists(at(c.target))) << c.target;
    }
  }
  // An empty directory is a fine target.
  fs::create_directories(at("empty"));
  Result r = txq(dir_.path(), {"--json", "clone", local_url(id), "empty"}, env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"files_materialized\": 1"), std::string::npos) << r.out;
}

// A transport that hands its input to the real server line by line, but holds a push
// certificate until the test opens the gate: two pushes from the same base then race.
constexpr const char* kGate = R"(#!/usr/bin/env python3
import os, subprocess, sys, threading, time
gate = os.environ["TXQ_TEST_GATE"]
child = subprocess.Popen([os.environ["TXQ_TEST_SERVE"]] + sys.argv[1:], stdin=subprocess.PIPE,
                         stdout=sys.stdout.buffer, bufsize=0)
# The server ended (after bye, or on an error): so does the transport, as ssh would.
threading.Thread(target=lambda: os._exit(child.wait()), daemon=True).start()
for line in sys.stdin.buffer:
    if b'"cmd":"push_cert"' in line:
        open(gate + ".arrived", "w").close()
        while not os.path.exists(gate + ".open"):
            time.sleep(0.02)
    child.stdin.write(line)
    child.stdin.flush()
child.stdin.close()
sys.exit(child.wait())
)";

// Two clones that each add as many records as the other from the same base: the remote's count
// after the first push equals the second clone's, and only the digests tell the realms apart.
TEST_F(SyncRoundTrip, APushOfAsManyRecordsAsTheRemoteGainedStillSendsThem) {
  two_clones_with_a_change_each();
  if (HasFatalFailure()) return;
  EXPECT_NE(ok("c", {"push"}).find("public\t2 record(s), log entry 1\n"), std::string::npos);
  EXPECT_NE(ok("b", {"push"}).find("public\t2 record(s), log entry 2\n"), std::string::npos);
  EXPECT_EQ(ok("b", {"fetch"}), "public\t2 record(s)\n");
  EXPECT_EQ(ok("b", {"push"}), "up to date\n");
}

TEST_F(SyncRoundTrip, RacingPushFromTheSameBaseConflictsThenFetchAndPushAgain) {
  two_clones_with_a_change_each();
  if (HasFatalFailure()) return;

  const fs::path gate_program = at("gate.py");
  write_file(gate_program, kGate);
  fs::permissions(gate_program, fs::perms(0755));
  const std::string gate = at("gate").string();

  // b's push stops before its certificate; c pushes in between.
  txq::platform::SpawnOptions o;
  o.argv = {TXQ_BIN, "push"};
  o.cwd = at("b").string();
  o.stdin_mode = txq::platform::Stdio::kNull;
  o.stdout_mode = txq::platform::Stdio::kPipe;
  o.stderr_mode = txq::platform::Stdio::kPipe;
  o.env = {{"HOME", at("b").string()},
           {"TXQ_SERVE_BIN", gate_program.string()},
           {"TXQ_TEST_SERVE", TXQ_SERVE},
           {"TXQ_TEST_GATE", gate},
           {"TXQ_DEVICE_AUTOENROLL", "0"}};
  auto b_push = txq::platform::spawn(o);
  ASSERT_TRUE(b_push.ok());
  for (int i = 0; i < 500 && !fs::exists(gate + ".arrived"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(gate + ".arrived"));
  EXPECT_NE(ok("c", {"push"}).find("public\t2 record(s), log entry 1\n"), std::string::npos);
  write_file(gate + ".open", "");
  auto b_out = b_push->communicate();
  ASSERT_TRUE(b_out.ok());
  EXPECT_EQ(b_out->status.code, 4) << b_out->err;
  EXPECT_NE(b_out->err.find("remote: the realm changed since your push; fetch and retry"),
            std::string::npos)
      << b_out->err;

  // b catches up and pushes again; a sees all three changes.
  EXPECT_EQ(ok("b", {"fetch"}), "public\t2 record(s)\n");
  EXPECT_NE(ok("b", {"push"}).find("public\t2 record(s), log entry 2\n"), std::string::npos);
  ok("a", {"fetch"});
  std::string log = ok("a", {"log"});
  EXPECT_NE(log.find("From b"), std::string::npos) << log;
  EXPECT_NE(log.find("From c"), std::string::npos) << log;
}

}  // namespace
}  // namespace txq::e2e
