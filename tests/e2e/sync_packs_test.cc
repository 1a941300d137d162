// A push whose realms do not fit one pack: several packs, each committed before the next, a push
// cut short that resumes from what landed, and a refusal in the middle of a pack that reaches the
// user in the server's own words.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sync_e2e.h"

namespace txq::e2e {
namespace {

// A transport that hands the client's lines to the real server and the server's back, writing to
// $TXQ_TEST_TAP one line per pack header ("pack"), per frame ("frame ID LENGTH") and per signed
// log head the server returns ("head"). With $TXQ_TEST_CUT set to "frames:N" or "heads:N" it
// kills the server and drops the connection once N frames have gone to it, or N heads came back:
// a push interrupted half-way through a pack, or between two packs.
constexpr const char* kTap = R"(#!/usr/bin/env python3
import json, os, signal, subprocess, sys, threading
tap = open(os.environ["TXQ_TEST_TAP"], "a", buffering=1)
cut_kind, _, cut_at = os.environ.get("TXQ_TEST_CUT", "none:0").partition(":")
cut_at = int(cut_at)
child = subprocess.Popen([os.environ["TXQ_TEST_SERVE"]] + sys.argv[1:], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, bufsize=0)
counts = {"frames": 0, "heads": 0}
lock = threading.Lock()
def seen(kind):
    with lock:
        counts[kind] += 1
        if kind == cut_kind and counts[kind] == cut_at:
            tap.write("cut\n")
            child.kill()
            os._exit(0)
def back():
    for line in child.stdout:
        if line.startswith(b'{"repo_id"') and b'"entry_blake3"' in line:
            tap.write("head\n")
        sys.stdout.buffer.write(line)
        sys.stdout.buffer.flush()
        if line.startswith(b'{"repo_id"') and b'"entry_blake3"' in line:
            seen("heads")
    os._exit(child.wait())
threading.Thread(target=back, daemon=True).start()
for line in sys.stdin.buffer:
    if line.startswith(b'{"pack"'):
        tap.write("pack\n")
    elif line.startswith(b'{"id"') and b'"bytes"' in line:
        tap.write("frame %s %d\n" % (json.loads(line)["id"], len(line.rstrip(b"\n"))))
    child.stdin.write(line)
    if line.startswith(b'{"id"') and b'"bytes"' in line:
        seen("frames")
child.stdin.close()
sys.exit(child.wait())
)";

// What the tap saw in one run: each pack's frames as (id, line length), and how many of the packs
// were followed by a head (the packs that landed come first: a push waits for each head).
struct Tapped {
  std::vector<std::vector<std::pair<std::string, std::size_t>>> packs;
  std::size_t heads = 0;
  bool cut = false;
};

Tapped read_tap(const std::string& text) {
  Tapped out;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    if (word == "pack") {
      out.packs.emplace_back();
    } else if (word == "frame") {
      std::string id;
      std::size_t len = 0;
      in >> id >> len;
      if (!out.packs.empty()) out.packs.back().emplace_back(id, len);
    } else if (word == "head") {
      ++out.heads;
    } else if (word == "cut") {
      out.cut = true;
    }
  }
  return out;
}

class SyncPacks : public SyncE2e {
 protected:
  static constexpr std::size_t kPackRecords = 7;
  static constexpr std::size_t kPackBytes = 12000;

  // "a": the two realms of make_origin, then a change of 24 files in public (one of them larger
  // than a few small frames together) and one of 3 in team.
  void make_large_origin() {
    make_origin("a");
    std::vector<std::string> paths;
    for (int i = 0; i < 24; ++i) {
      const std::string path = "f" + std::to_string(i) + ".txt";
      write_file(at("a") / path, std::string(i == 5 ? 5000 : 40 + 31 * i, char('a' + i % 26)));
      paths.push_back(path);
    }
    std::vector<std::string> args{"record", "-m", "Many"};
    args.insert(args.end(), paths.begin(), paths.end());
    ok("a", args);
    for (int i = 0; i < 3; ++i) write_file(at("a") / ("s" + std::to_string(i)), "secret\n");
    ok("a", {"record", "-m", "More secrets", "--realm", "team", "s0", "s1", "s2"});
    ok("a", {"remote", "add", "origin", local_url()});
    write_file(at("tap.py"), kTap);
    fs::permissions(at("tap.py"), fs::perms(0755));
  }

  // The helper's push with small packs through the tap; the tap's log is returned and its file
  // emptied.
  Result tapped_push(Tapped& tapped, const std::string& remote = "origin",
                     const std::string& cut = "") {
    Env extra{{"TXQ_SERVE_BIN", at("tap.py").string()},
              {"TXQ_TEST_SERVE", TXQ_SERVE},
              {"TXQ_TEST_TAP", at("tap.log").string()}};
    if (!cut.empty()) extra.emplace_back("TXQ_TEST_CUT", cut);
    Result r = run(at("a"),
                   {TXQ_HISTORY_HELPER, "push", at("a").string(), remote,
                    std::to_string(kPackRecords), std::to_string(kPackBytes)},
                   env(std::move(extra)));
    tapped = read_tap(fs::exists(at("tap.log")) ? read_file(at("tap.log")) : "");
    fs::remove(at("tap.log"));
    return r;
  }

  // The helper's push through the tap in packs as large as a remote takes.
  Result tapped_whole_push(Tapped& tapped) {
    Env extra{{"TXQ_SERVE_BIN", at("tap.py").string()},
              {"TXQ_TEST_SERVE", TXQ_SERVE},
              {"TXQ_TEST_TAP", at("tap.log").string()}};
    Result r = run(at("a"),
                   {TXQ_HISTORY_HELPER, "push", at("a").string(), "origin", "5000000",
                    std::to_string(std::uint64_t{1} << 30)},
                   env(std::move(extra)));
    tapped = read_tap(fs::exists(at("tap.log")) ? read_file(at("tap.log")) : "");
    fs::remove(at("tap.log"));
    return r;
  }

  // Every pack within the limits it was cut to.
  static void expect_within_limits(const Tapped& tapped) {
    for (const auto& pack : tapped.packs) {
      std::size_t bytes = 0;
      for (const auto& frame : pack) bytes += frame.second;
      EXPECT_LE(pack.size(), kPackRecords);
      EXPECT_LE(bytes, kPackBytes);
    }
  }

  // The ids of the first `n` packs.
  static std::multiset<std::string> ids_of(const Tapped& tapped, std::size_t n) {
    std::multiset<std::string> out;
    for (std::size_t p = 0; p < n && p < tapped.packs.size(); ++p) {
      for (const auto& frame : tapped.packs[p]) out.insert(frame.first);
    }
    return out;
  }

  // The public realm's log in a fresh clone of the server's copy (the clone holds no key to the
  // private one: that the server holds every record there too, "up to date" tells).
  std::string cloned_log(const std::string& name) {
    Result cloned = txq(dir_.path(), {"clone", local_url(repo_id("a")), name}, env());
    EXPECT_EQ(cloned.status, 0) << cloned.err;
    return ok(name, {"log", "--realm", "public"});
  }
};

TEST_F(SyncPacks, ARealmLargerThanOnePackGoesAsSeveralEachCommitted) {
  make_large_origin();
  if (HasFatalFailure()) return;
  Tapped tapped;
  Result pushed = tapped_push(tapped);
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  // public: 2 + 24 + 1 records in packs of at most 7 records or 12000 bytes; team: 2 + 1 + 1
  // (its three new files hold the same bytes, stored once).
  // One head per pack, the last one's index reported.
  EXPECT_NE(pushed.out.find("public\t27 record(s), log entry "), std::string::npos) << pushed.out;
  EXPECT_NE(pushed.out.find("team\t4 record(s), log entry 0\n"), std::string::npos) << pushed.out;
  EXPECT_GE(tapped.packs.size(), 5u);
  EXPECT_EQ(tapped.heads, tapped.packs.size());
  expect_within_limits(tapped);
  const std::multiset<std::string> sent = ids_of(tapped, tapped.packs.size());
  EXPECT_EQ(sent.size(), 31u);
  EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), sent.size());

  EXPECT_EQ(ok("a", {"push"}), "up to date\n");
  EXPECT_EQ(cloned_log("b"), ok("a", {"log", "--realm", "public"}));
}

// A pack of more records than the client frames, and the server checks, at a time: its frames
// go once each, in the order of the log, and the remote takes them all.
TEST_F(SyncPacks, APackOfManyPiecesGoesWholeInLogOrder) {
  make_origin("a");
  constexpr int kFiles = 4200;
  std::vector<std::string> args{"record", "-m", "Many"};
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = "m" + std::to_string(i) + ".txt";
    write_file(at("a") / path, "file " + std::to_string(i) + "\n");
    args.push_back(path);
  }
  ok("a", args);
  ok("a", {"remote", "add", "origin", local_url()});
  write_file(at("tap.py"), kTap);
  fs::permissions(at("tap.py"), fs::perms(0755));
  Tapped tapped;
  Result pushed = tapped_whole_push(tapped);
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  // public: README and its change, then the files and theirs.
  EXPECT_NE(pushed.out.find("public\t" + std::to_string(kFiles + 3) + " record(s), log entry 0\n"),
            std::string::npos)
      << pushed.out;
  EXPECT_EQ(tapped.heads, tapped.packs.size());
  // The realm's ids as the log holds them, in its order, against the frames of its pack.
  const std::regex id_re(R"re("id":"([^"]+)")re");
  std::vector<std::string> logged;
  std::istringstream lines(read_file(at("a") / ".txq/segments/000000.txqs"));
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, id_re)) logged.push_back(m[1]);
  }
  bool found = false;
  for (const auto& pack : tapped.packs) {
    if (pack.size() < static_cast<std::size_t>(kFiles)) continue;
    found = true;
    std::vector<std::string> sent;
    for (const auto& frame : pack) sent.push_back(frame.first);
    const std::set<std::string> in_pack(sent.begin(), sent.end());
    EXPECT_EQ(in_pack.size(), sent.size());
    std::erase_if(logged, [&](const std::string& id) { return !in_pack.contains(id); });
    EXPECT_TRUE(logged == sent);
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(ok("a", {"push"}), "up to date\n");
  EXPECT_EQ(cloned_log("b"), ok("a", {"log", "--realm", "public"}));
}

TEST_F(SyncPacks, APushCutShortResumesWithoutResendingWhatLanded) {
  make_large_origin();
  if (HasFatalFailure()) return;
  // Each cut point: half-way through the second pack (the first landed, the second did not), and
  // just after the third pack's head (the connection drops between two packs).
  const std::vector<std::string> cuts{"frames:10", "heads:3"};
  for (std::size_t k = 0; k < cuts.size(); ++k) {
    SCOPED_TRACE(cuts[k]);
    // A server root of its own for each case.
    const fs::path root = at("server-" + std::to_string(k));
    fs::create_directories(root);
    fs::copy_file(server() / "authz.json", root / "authz.json");
    fs::copy_file(server() / "quota.json", root / "quota.json");
    const std::string remote = "r" + std::to_string(k);
    ok("a", {"remote", "add", remote, "local://" + root.string()});

    Tapped first;
    Result broken = tapped_push(first, remote, cuts[k]);
    EXPECT_NE(broken.status, 0) << broken.out;
    EXPECT_TRUE(first.cut);
    EXPECT_GE(first.heads, 1u);
    const std::multiset<std::string> landed = ids_of(first, first.heads);

    Tapped second;
    Result resumed = tapped_push(second, remote);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    expect_within_limits(second);
    const std::multiset<std::string> resent = ids_of(second, second.packs.size());
    for (const std::string& id : resent) EXPECT_FALSE(landed.contains(id)) << id;
    EXPECT_EQ(landed.size() + resent.size(), 31u);
    EXPECT_EQ(ok("a", {"push", remote}), "up to date\n");
  }
}

// A frame the server refuses in the middle of a pack larger than the pipes between the two: the
// server answers and ends while the client is still writing, and the answer is what the user sees.
TEST_F(SyncPacks, ARefusalInTheMiddleOfAPackReachesTheUser) {
  make_origin("a");
  // A change after the damaged one, large enough that the pack cannot be written whole.
  std::string big;
  std::uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 6 << 20; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    big.push_back(static_cast<char>(x));
  }
  write_file(at("a") / "big.bin", big);
  ok("a", {"record", "-m", "Big", "big.bin"});
  ok("a", {"remote", "add", "origin", local_url()});

  // The first change record's signature changed by one character: it still parses, but no
  // longer verifies.
  const fs::path log = at("a") / ".txq/segments/000000.txqs";
  std::string text = read_file(log);
  const std::size_t change = text.find("\"record_type\":\"change\"");
  ASSERT_NE(change, std::string::npos);
  const std::size_t line = text.rfind('\n', change) + 1;
  const std::size_t sig = text.find("\"signature\":\"", line);
  ASSERT_NE(sig, std::string::npos);
  char& c = text[sig + 20];
  c = c == 'A' ? 'B' : 'A';
  write_file(log, text);

  Result pushed = in("a", {"push"});
  EXPECT_NE(pushed.status, 0);
  EXPECT_NE(pushed.err.find("remote: record txq-"), std::string::npos) << pushed.err;
  EXPECT_EQ(pushed.err.find("remote closed the connection"), std::string::npos) << pushed.err;
}

}  // namespace
}  // namespace txq::e2e
