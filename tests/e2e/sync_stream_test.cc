// The streamed pack form against the frame form, through the real server: a client that announces
// it and one seen as a peer that does not end with the same record log, and a stream damaged or
// cut on its way is refused without a record of it in the clone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync_e2e.h"

namespace txq::e2e {
namespace {

constexpr auto kStreamNpos = std::string::npos;

// A transport to the real server that writes every pack header the server sends to
// $TXQ_TEST_TAP. With $TXQ_TEST_OLD set it takes "pack-stream-v1" out of the client's hello, as
// a client that never heard of it would send it. With $TXQ_TEST_DAMAGE set to "flip" it flips one
// byte in the middle of the first chunk of the stream, with "cut" it ends the connection there.
constexpr const char* kTransport = R"(#!/usr/bin/env python3
import os, subprocess, sys, threading
tap = open(os.environ["TXQ_TEST_TAP"], "a", buffering=1)
old = os.environ.get("TXQ_TEST_OLD") == "1"
damage = os.environ.get("TXQ_TEST_DAMAGE", "")
child = subprocess.Popen([os.environ["TXQ_TEST_SERVE"]] + sys.argv[1:], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, bufsize=0)
def back():
    damaged = False
    while True:
        line = child.stdout.readline()
        if not line:
            break
        if line.startswith(b'{"pack"'):
            tap.write(line.decode())
        sys.stdout.buffer.write(line)
        if line.startswith(b'{"chunk"'):
            n = int(line[len(b'{"chunk":'):].split(b'}')[0])
            data = child.stdout.read(n)
            if damage and not damaged:
                damaged = True
                if damage == "cut":
                    sys.stdout.buffer.write(data[: n // 2])
                    sys.stdout.buffer.flush()
                    child.kill()
                    os._exit(0)
                data = data[: n // 2] + bytes([data[n // 2] ^ 0x10]) + data[n // 2 + 1 :]
            sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
    os._exit(child.wait())
threading.Thread(target=back, daemon=True).start()
first = True
for line in sys.stdin.buffer:
    if first and old:
        line = line.replace(b',"pack-stream-v1"', b"")
    first = False
    child.stdin.write(line)
child.stdin.close()
sys.exit(child.wait())
)";

class SyncStream : public SyncE2e {
 protected:
  void SetUp() override {
    SyncE2e::SetUp();
    write_file(at("transport.py"), kTransport);
    fs::permissions(at("transport.py"), fs::perms(0755));
  }

  Env through(bool old, const std::string& damage = "") const {
    Env extra{{"TXQ_SERVE_BIN", at("transport.py").string()},
              {"TXQ_TEST_SERVE", TXQ_SERVE},
              {"TXQ_TEST_TAP", at("tap.log").string()},
              {"TXQ_TEST_OLD", old ? "1" : "0"}};
    if (!damage.empty()) extra.emplace_back("TXQ_TEST_DAMAGE", damage);
    return extra;
  }
  // The pack headers the last runs were sent; the tap starts empty again.
  std::string taken_tap() {
    std::string text = fs::exists(at("tap.log")) ? read_file(at("tap.log")) : "";
    fs::remove(at("tap.log"));
    return text;
  }
  std::string record_log(const std::string& repo) {
    return read_file(at(repo) / ".txq" / "segments" / "000000.txqs");
  }
  // Changes of many files in both realms, some large enough for a delta or to be deflated.
  void grow(const std::string& repo, int round) {
    std::vector<std::string> args{"record", "-m", "round " + std::to_string(round)};
    for (int i = 0; i < 12; ++i) {
      const std::string path = "f" + std::to_string(i) + ".txt";
      std::string text;
      for (int line = 0; line < 40 + i * 20; ++line) {
        text += "line " + std::to_string(line) + " of " + path + " in round " +
                std::to_string(line % 7 == 0 ? round : 0) + "\n";
      }
      write_file(at(repo) / path, text);
      args.push_back(path);
    }
    ok(repo, args);
    write_file(at(repo) / "secret.txt", "token=" + std::to_string(round) + "\n");
    ok(repo, {"record", "-m", "secret " + std::to_string(round), "--realm", "team", "secret.txt"});
  }
};

TEST_F(SyncStream, NewAndOldPeersEndWithTheSameLog) {
  make_origin("a");
  grow("a", 1);
  ok("a", {"remote", "add", "origin", local_url()});
  ok("a", {"push"});
  const std::string url = local_url(repo_id("a"));
  for (bool old : {false, true}) {
    const std::string name = old ? "old" : "new";
    Result cloned = txq(dir_.path(), {"clone", url, name}, env(through(old)));
    ASSERT_EQ(cloned.status, 0) << cloned.err;
    // Each realm's answer came in the form the client's hello asked for.
    const std::string tap = taken_tap();
    EXPECT_NE(tap.find(old ? "txq-pack/1" : "txq-pack/2"), std::string::npos) << tap;
    EXPECT_EQ(tap.find(old ? "txq-pack/2" : "txq-pack/1"), std::string::npos) << tap;
  }
  EXPECT_EQ(record_log("new"), record_log("old"));
  // New changes fetched by both: the same lines again, in the same order.
  grow("a", 2);
  grow("a", 3);
  ok("a", {"push"});
  for (bool old : {false, true}) {
    Result fetched = in(old ? "old" : "new", {"fetch"}, through(old));
    ASSERT_EQ(fetched.status, 0) << fetched.err;
  }
  (void)taken_tap();
  EXPECT_EQ(record_log("new"), record_log("old"));
  EXPECT_EQ(ok("new", {"log"}), ok("old", {"log"}));
}

TEST_F(SyncStream, ADamagedOrCutStreamLeavesTheCloneAsItWas) {
  make_origin("a");
  ok("a", {"remote", "add", "origin", local_url()});
  ok("a", {"push"});
  const std::string url = local_url(repo_id("a"));
  ASSERT_EQ(txq(dir_.path(), {"clone", url, "b"}, env()).status, 0);
  grow("a", 1);
  ok("a", {"push"});
  const std::string before = record_log("b");
  // A flipped byte is found by the stream's check or, where it lands in a record's bytes before
  // that, by the record's own.
  struct Case {
    const char* damage;
    std::vector<std::string> says;  // what the failed fetch reports, one of these
  };
  for (const Case& c : {Case{"flip", {"pack stream is damaged", "pack record failed verification"}},
                        Case{"cut", {"remote closed the connection"}}}) {
    SCOPED_TRACE(c.damage);
    Result fetched = in("b", {"fetch"}, through(false, c.damage));
    EXPECT_NE(fetched.status, 0);
    bool named = false;
    for (const std::string& says : c.says) named = named || fetched.err.find(says) != kStreamNpos;
    EXPECT_TRUE(named) << fetched.err;
    EXPECT_EQ(record_log("b"), before);
  }
  (void)taken_tap();
  // The next fetch over an honest channel takes everything.
  ok("b", {"fetch"});
  EXPECT_EQ(ok("b", {"log", "--realm", "public"}), ok("a", {"log", "--realm", "public"}));
}

}  // namespace
}  // namespace txq::e2e
