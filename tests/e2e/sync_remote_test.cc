// What a clone checks of a remote: the remote key against its pin and against the key its host
// publishes over HTTPS, the packs it receives, the realm ids it is sent, and the remote's push
// logs against the signed heads it remembers.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>

#include "core/json/json.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "sync_e2e.h"

namespace txq::e2e {
namespace {

// A transport in front of the real server: it copies every client line to a log file, and can
// rewrite the server's lines that contain a marker (the first occurrence of a text in each). Its
// rules rewrite frames of text: the client's hello loses "pack-stream-v1" on its way, so that the
// server answers in the frame form, as to a client from before the streamed one.
constexpr const char* kFilter = R"(#!/usr/bin/env python3
import json, os, subprocess, sys, threading
rules = json.loads(os.environ.get("TXQ_TEST_REWRITE", "[]"))
log = open(os.environ["TXQ_TEST_LOG"], "ab", buffering=0)
child = subprocess.Popen([os.environ["TXQ_TEST_SERVE"]] + sys.argv[1:], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE)
def pump():
    for line in child.stdout:
        text = line.decode()
        for marker, old, new in rules:
            if marker in text:
                text = text.replace(old, new, 1)
        try:
            sys.stdout.write(text)
            sys.stdout.flush()
        except BrokenPipeError:
            # The client stopped reading (it found a fault mid-pack): the server goes too, as
            # it would behind ssh.
            child.kill()
            os._exit(1)
    # The server ended (after bye, or on an error): so does the transport, as ssh would.
    sys.stdout.close()
    os._exit(child.wait())
threading.Thread(target=pump, daemon=True).start()
first = True
for line in sys.stdin.buffer:
    if first:
        line = line.replace(b',"pack-stream-v1"', b"")
        first = False
    log.write(line)
    try:
        child.stdin.write(line)
        child.stdin.flush()
    except BrokenPipeError:
        break
try:
    child.stdin.close()
except BrokenPipeError:
    pass
sys.exit(child.wait())
)";

// A transport that never lets the server learn that the session is over, as a connection that
// hangs: it passes every client line but bye, and keeps the server's input open after the client's
// has ended. The server, alive, waits for a request that never comes.
constexpr const char* kHangingTransport = R"(#!/usr/bin/env python3
import os, subprocess, sys, threading, time
child = subprocess.Popen([os.environ["TXQ_TEST_SERVE"]] + sys.argv[1:], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE)
def pump():
    for line in child.stdout:
        try:
            sys.stdout.buffer.write(line)
            sys.stdout.flush()
        except BrokenPipeError:
            return
threading.Thread(target=pump, daemon=True).start()
for line in sys.stdin.buffer:
    if b'"cmd":"bye"' not in line:
        child.stdin.write(line)
        child.stdin.flush()
time.sleep(600)
)";

// The server root starts with just authz.json and quota.json, so a test has to run pushed_origin()
// before it reads the server's identity or its repos directory. The settings from filtered() go
// through in(), which appends them after the defaults of env(): TXQ_SERVE_BIN is then listed
// twice, and the later entry, the filter, has to win.
class SyncRemote : public SyncE2e {
 protected:
  // a: two realms pushed to the server; its repository id.
  std::string pushed_origin() {
    // make_origin() records one change in public and one in team, so this first push gives each
    // realm's log its entry 0. RemoteVerify counts on that.
    make_origin("a");
    ok("a", {"remote", "add", "origin", local_url()});
    ok("a", {"push"});
    return repo_id("a");
  }

  // The environment that runs the filter transport with rewrite rules.
  Env filtered(const std::string& rules = "[]") {
    // The script is written once per test directory and reused. The rules travel in the
    // environment, so a test can change them from run to run without touching the program.
    const fs::path program = at("filter.py");
    if (!fs::exists(program)) {
      write_file(program, kFilter);
      fs::permissions(program, fs::perms(0755));
    }
    // The rules are a JSON array of [marker, old, new]: in a server line that contains the marker,
    // the first occurrence of old becomes new. The default "[]" changes no server line. The
    // client-line log is opened for appending, so the lines of successive runs pile up until a
    // test removes the file.
    return {{"TXQ_SERVE_BIN", program.string()},
            {"TXQ_TEST_SERVE", TXQ_SERVE},
            {"TXQ_TEST_LOG", at("client-lines.log").string()},
            {"TXQ_TEST_REWRITE", rules}};
  }

  fs::path remotes(const std::string& repo) const { return at(repo) / ".txq" / "remotes.json"; }
};

TEST_F(SyncRemote, FirstContactPinsTheKeyAndAReplacedServerIdentityIsRefused) {
  const std::string id = pushed_origin();
  // The output is kept in a named string because the matches in std::smatch point into it; a
  // temporary would be gone before m[1] is read.
  const std::string list = ok("a", {"--json", "remote", "list"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(list, m, std::regex("\"remote_key\": \"([^\"]+)\""))) << list;
  EXPECT_NE(read_file(server() / "identity.json").find(m[1].str()), std::string::npos);

  // The operator's identity is replaced: the pin refuses the new key, and nothing changes.
  fs::remove(server() / "identity.json");
  // Taken before the first refused command, so a write by either fetch or push would show in the
  // comparison after the loop.
  const std::string before = read_file(remotes("a"));
  for (const char* cmd : {"fetch", "push"}) {
    Result r = in("a", {cmd});
    // Status 9 is expected in these tests when something the remote presents fails a check, be it
    // a key, a frame, a realm id or a log. An unknown format or protocol version gives 10 instead.
    EXPECT_EQ(r.status, 9) << r.err;
    EXPECT_NE(r.err.find("remote key does not match the pinned key and no cross-signed rotation "
                         "connects them"),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(read_file(remotes("a")), before);
  EXPECT_NE(in("a", {"fetch"}).err.find("re-pin deliberately with remote add --remote-key"),
            std::string::npos);

  // The way out the refusal names, followed: the new key pinned deliberately, and the remote
  // serves fetch and push again.
  const std::string identity = read_file(server() / "identity.json");
  // The server's identity file was removed above and is read again here, so the refused sessions
  // must have led the server to write a new one. Its key is the one to pin.
  ASSERT_TRUE(std::regex_search(identity, m, std::regex("\"verify_key\": ?\"([^\"]+)\"")));
  // The same name and URL are accepted again because --remote-key asks for a new pin. Without it,
  // a taken name with another URL is refused with status 4, as RemoteAddChecksTheUrlAndTheName
  // shows.
  EXPECT_EQ(ok("a", {"remote", "add", "origin", local_url(), "--remote-key", m[1].str()}),
            "pinned a new key for remote origin\n");
  ok("a", {"fetch"});
  // A new change is needed here: with nothing to send, push would print "up to date" and no log
  // entry, and the check below would prove nothing about writing.
  write_file(at("a") / "README", "after the new key\n");
  ok("a", {"record", "-m", "After", "README"});
  EXPECT_NE(ok("a", {"push"}).find("record(s), log entry"), std::string::npos);

  // A deliberate pin at clone time is checked from the first session on.
  Result r = txq(
      dir_.path(),
      {"clone", "--remote-key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", local_url(id), "b"},
      env());
  // The pin comes from the command line here, before the clone has a remotes file, and a mismatch
  // ends with the same status as one against a stored pin.
  EXPECT_EQ(r.status, 9) << r.err;
}

// No server is needed for these cases: the refusals come from the name and the URL alone, and the
// successful adds store an entry without opening a session.
TEST_F(SyncRemote, RemoteAddChecksTheUrlAndTheName) {
  ASSERT_EQ(txq(dir_.path(), {"init", "a"}, env()).status, 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{"  ", local_url()}, 2, "remote name cannot be empty"},
           {{"x", "ssh:///srv/repo-a"}, 1, "invalid remote url \"ssh:///srv/repo-a\""},
           {{"x", "ssh://-oProxyCommand=touch${IFS}pwned/srv/repo-a"}, 1, "begins with \"-\""},
           {{"x", "ssh://host/srv/repo-a;touch${IFS}pwned"}, 1, "invalid repository id"},
           {{"x", "local://repo-a"}, 1, "local url needs a server root directory"},
       }) {
    std::vector<std::string> args{"remote", "add"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = in("a", args);
    EXPECT_EQ(r.status, c.status) << c.args[1] << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // The file comes into being with the first successful add, so five refusals leave none. Listing
  // the remotes without it succeeds and prints nothing.
  EXPECT_FALSE(fs::exists(remotes("a")));
  EXPECT_EQ(ok("a", {"remote", "list"}), "");
  EXPECT_EQ(ok("a", {"remote", "add", "origin", local_url()}), "added remote origin\n");
  Result again = in("a", {"remote", "add", "origin", local_url() + "/other"});
  EXPECT_EQ(again.status, 4);
  // The whole text is compared: the refused second add left the first URL in place, and adding a
  // remote pins no key, since there is no remote_key before a session has taken place.
  EXPECT_EQ(read_file(remotes("a")), "{\n  \"remotes\": {\n    \"origin\": {\n      \"url\": \"" +
                                         local_url() + "\"\n    }\n  }\n}");
  // Two names may share one URL; it is the name that has to be unique.
  EXPECT_EQ(ok("a", {"--json", "remote", "add", "second", local_url()}),
            "{\n  \"added\": \"second\"\n}\n");
}

TEST_F(SyncRemote, FetchRefusesBadPacksAndForeignRealmIds) {
  const std::string id = pushed_origin();
  // b is initialised, not cloned, so its log starts empty and a single record appended by a
  // refused fetch would show in the file's size. That also lets the cases share one repository.
  ASSERT_EQ(txq(dir_.path(), {"init", "b"}, env()).status, 0);
  ok("b", {"remote", "add", "origin", local_url(id)});
  const fs::path b_log = at("b") / ".txq" / "segments" / "000000.txqs";
  struct Case {
    std::string rules;
    int status;
    std::string message;
  };
  // The first rule changes the format name in the pack header. The second puts an extra "0" at the
  // front of each frame's digest, so it no longer matches the record. The third turns "realm-..."
  // into "../../escape-...", an id that would lead out of the directory if it were used as a path.
  for (const Case& c : std::vector<Case>{
           {R"([["\"pack\"", "txq-pack/1", "txq-pack/9"]])", 10,
            "remote sent an unknown pack format"},
           {R"([["\"blake3\"", "\"blake3\":\"", "\"blake3\":\"0"]])", 9,
            "pack frame failed verification"},
           {R"([["\"summaries\"", "\"realm_id\":\"realm-", "\"realm_id\":\"../../escape-"]])", 9,
            "remote listed an invalid realm id"},
       }) {
    Result r = in("b", {"fetch"}, filtered(c.rules));
    EXPECT_EQ(r.status, c.status) << c.rules << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The segment file may exist after a refusal, but then it has to be empty.
    EXPECT_FALSE(fs::exists(b_log) && fs::file_size(b_log) > 0) << c.rules;
  }
  EXPECT_FALSE(fs::exists(at("escape-")));
  EXPECT_FALSE(fs::exists(at("b") / "escape-"));

  // Records of another repository's realm served as this one's: the pack check refuses them.
  ASSERT_EQ(txq(dir_.path(), {"init", "x"}, env()).status, 0);
  write_file(at("x") / "other.txt", "other\n");
  ok("x", {"record", "-m", "Other", "other.txt"});
  ok("x", {"remote", "add", "origin", local_url()});
  ok("x", {"push"});
  const std::string x_id = repo_id("x");
  fs::path a_realms = server() / "repos" / id / "realms";
  fs::path x_realms = server() / "repos" / x_id / "realms";
  std::string a_public, x_public;
  for (const auto& e : fs::directory_iterator(a_realms)) {
    // The realm directories are named by id, so the public one is recognised by the text of its
    // realm.json.
    if (read_file(e.path() / "realm.json").find("\"public\"") != std::string::npos) {
      a_public = e.path().filename();
    }
  }
  // x created no private realm, so its one served realm is public and the loop need not look into
  // realm.json.
  for (const auto& e : fs::directory_iterator(x_realms)) x_public = e.path().filename();
  ASSERT_FALSE(a_public.empty());
  // Just the segment is replaced. The server still lists a's public realm under its own id, while
  // the records it sends are intact ones that name x's realm. Their digests hold, so it takes the
  // realm check to refuse them.
  fs::copy_file(x_realms / x_public / "segment.txqs", a_realms / a_public / "segment.txqs",
                fs::copy_options::overwrite_existing);
  Result r = in("b", {"fetch", "--realm", a_public});
  EXPECT_EQ(r.status, 9) << r.err;
  EXPECT_NE(r.err.find("belongs to realm " + x_public), std::string::npos) << r.err;
}

// A pack of more frames than are checked at once arrives whole; a bad frame past the first batch,
// or an error frame or a broken line in its place, is reported and leaves nothing appended.
TEST_F(SyncRemote, ALargePackArrivesWholeAndALateBadFrameAppendsNothing) {
  ASSERT_EQ(txq(dir_.path(), {"init", "a"}, env()).status, 0);
  // This has to stay above the 2200 lines that are skipped below to find a late record.
  constexpr int kFiles = 2300;
  for (int i = 0; i < kFiles; ++i) {
    // Each file holds its own number, because files with the same bytes are stored as one record
    // and the pack would shrink.
    write_file(at("a") / ("f" + std::to_string(i)), std::to_string(i) + "\n");
  }
  ok("a", {"record", "-m", "Many", "--all"});
  ok("a", {"remote", "add", "origin", local_url()});
  ok("a", {"push"});
  const std::string id = repo_id("a");
  // The id of a record well past the first batch of the pack, which is sent in segment order.
  std::string late;
  for (const auto& e : fs::directory_iterator(server() / "repos" / id / "realms")) {
    std::istringstream lines(read_file(e.path() / "segment.txqs"));
    std::string line;
    // The empty loop stops by count and leaves the 2200th line in `line`. The 2300 files give the
    // segment more lines than that, so the end of the stream is not reached.
    for (int n = 0; n < 2200 && std::getline(lines, line); ++n) {
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex("\"id\":\"(txq-[0-9a-f]+)\""))) << line;
    late = m[1].str();
  }
  ASSERT_FALSE(late.empty());

  ASSERT_EQ(txq(dir_.path(), {"init", "b"}, env()).status, 0);
  ok("b", {"remote", "add", "origin", local_url(id)});
  const fs::path b_log = at("b") / ".txq" / "segments" / "000000.txqs";
  // This is how the late record's frame begins. The last two cases replace it to alter that frame
  // from its first byte.
  const std::string frame = "{\"id\":\"" + late + "\"";
  struct Case {
    std::string old_text, new_text;
    int status;
    std::string message;
  };
  // The first case lengthens the digest by one character. The second puts an error member before
  // the id, so the line is still valid JSON but now reports a failure of the server. The third
  // drops the quote that closes the id, so the line no longer parses.
  for (const Case& c : std::vector<Case>{
           {"\"blake3\":\"", "\"blake3\":\"0", 9, "pack frame failed verification"},
           {frame, R"({"error":{"code":"corrupt","message":"disk on fire"},"id":")" + late + "\"",
            8, "remote: disk on fire"},
           {frame, "{\"id\":\"" + late, 1, "error[error]: "},
       }) {
    // The marker is the record id, so the frames before it pass unchanged. The rule is built with
    // the JSON library because its texts contain quotes that must be escaped.
    const std::string rules =
        tessal_core::json::to_compact(
            tessal_core::json::Value(
                tessal_core::json::Array{tessal_core::json::Value(tessal_core::json::Array{
                    tessal_core::json::Value(late), tessal_core::json::Value(c.old_text),
                    tessal_core::json::Value(c.new_text)})}))
            .value();
    Result r = in("b", {"fetch"}, filtered(rules));
    EXPECT_EQ(r.status, c.status) << c.new_text << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // About 2200 good frames came before the altered one, and none of them may have reached the
    // log.
    EXPECT_FALSE(fs::exists(b_log) && fs::file_size(b_log) > 0) << c.new_text;
  }

  // The same repository now fetches without the filter: the three refusals left nothing that
  // stands in the way, and its segment ends up as long as the one a recorded.
  ok("b", {"fetch"});
  EXPECT_EQ(fs::file_size(b_log), fs::file_size(at("a") / ".txq" / "segments" / "000000.txqs"));
  ASSERT_EQ(txq(dir_.path(), {"clone", local_url(id), "c"}, env()).status, 0);
  // The clone also has to write the files out; the last one made stands for them.
  EXPECT_EQ(read_file(at("c") / ("f" + std::to_string(kFiles - 1))),
            std::to_string(kFiles - 1) + "\n");
}

TEST_F(SyncRemote, SessionFailures) {
  const std::string id = pushed_origin();
  struct Case {
    // Holds just the settings that differ; in() puts the common ones in front.
    Env env;
    int status;
    std::string message;
  };
  // The program "true" exits at once without output, so the client meets the end of the stream
  // where it expects a hello. A missing program fails earlier, at the spawn. The third case keeps
  // the real server but changes the version in its hello, which gives 10.
  for (const Case& c : std::vector<Case>{
           // A server that ends before its hello.
           {{{"TXQ_SERVE_BIN", "true"}}, 1, "error[error]: remote closed the connection"},
           {{{"TXQ_SERVE_BIN", at("no-such-program").string()}},
            1,
            "failed to spawn transport \"" + at("no-such-program").string() + "\""},
           {filtered(R"([["\"proto\"", "txq-sync/2", "txq-sync/3"]])"), 10,
            "remote speaks txq-sync/3, this txq speaks txq-sync/2"},
       }) {
    Result r = in("a", {"fetch"}, c.env);
    EXPECT_EQ(r.status, c.status) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  (void)id;
}

// A push or fetch whose transport does not end after the session is stopped at the deadline and
// says so, after keeping what the remote acknowledged.
TEST_F(SyncRemote, ATransportThatDoesNotEndIsStoppedAtTheDeadline) {
  const std::string id = pushed_origin();
  const fs::path program = at("hanging.py");
  write_file(program, kHangingTransport);
  fs::permissions(program, fs::perms(0755));
  const Env hanging = {{"TXQ_SERVE_BIN", program.string()}, {"TXQ_TEST_SERVE", TXQ_SERVE}};
  write_file(at("a") / "README", "hello again\n");
  // Gives the push something to send, so that there is an acknowledgement to keep when the
  // transport is stopped.
  ok("a", {"record", "-m", "Again", "README"});
  for (const char* cmd : {"push", "fetch"}) {
    // The transport sleeps for 600 s, far beyond the 10 s deadline, so the command returns because
    // it stopped the transport. The two commands make this test take at least 20 s.
    Result r = in("a", {cmd}, hanging);
    EXPECT_EQ(r.status, 1) << cmd << ": " << r.err;
    EXPECT_NE(r.err.find("the remote's transport did not end within 10 s of the session's end and "
                         "was stopped"),
              std::string::npos)
        << cmd << ": " << r.err;
  }
  // The push was acknowledged and kept: a clone has the new text, and the next push has nothing
  // left to send.
  ASSERT_EQ(txq(dir_.path(), {"clone", local_url(id), "c"}, env()).status, 0);
  // The clone goes through the ordinary server, so the new text must have been stored there
  // although the push ended with status 1.
  EXPECT_EQ(read_file(at("c") / "README"), "hello again\n");
  EXPECT_NE(ok("a", {"push"}).find("up to date"), std::string::npos);
}

TEST_F(SyncRemote, AuthIsSentOnlyWhenTheServerGatesReading) {
  const std::string id = pushed_origin();
  // The same path that filtered() hands to the transport as its log.
  const fs::path lines = at("client-lines.log");
  ok("a", {"fetch"}, filtered());
  EXPECT_EQ(read_file(lines).find("\"cmd\":\"auth\""), std::string::npos) << read_file(lines);

  std::smatch m;
  std::string identity = read_file(at("a") / ".txq" / "identity.json");
  ASSERT_TRUE(std::regex_search(identity, m, std::regex("\"verify_key\": \"([^\"]+)\"")));
  // The read list maps the repository id to the keys that may read it. It holds a's own key, so
  // the fetch has to prove that identity and then succeeds.
  write_file(server() / "authz.json",
             R"({"open":true,"read":{")" + id + R"(":[")" + m[1].str() + R"("]}})");
  // The transport appends to its log, so the lines of the first fetch are removed to judge the
  // second one alone.
  fs::remove(lines);
  ok("a", {"fetch"}, filtered());
  std::string sent = read_file(lines);
  std::size_t auth = sent.find("\"cmd\":\"auth\"");
  ASSERT_NE(auth, std::string::npos) << sent;
  // The proof has to come before the first request that reads the repository.
  EXPECT_LT(auth, sent.find("\"cmd\":\"summaries\""));
}

TEST_F(SyncRemote, AccountProofVerifiesWithAnIndependentEd25519) {
  ASSERT_EQ(txq(dir_.path(), {"init", "a"}, env()).status, 0);
  const std::string human = ok("a", {"account", "prove", "acct-42", "Y2hhbGxlbmdl"});
  // Ed25519 signatures are deterministic, so a second proof of the same account and challenge
  // gives the same bytes. The output is JSON with or without --json.
  EXPECT_EQ(ok("a", {"--json", "account", "prove", "acct-42", "Y2hhbGxlbmdl"}), human);
  std::smatch m;
  // regex_match has to cover the whole output, so a stray line before or after the object fails
  // the test.
  ASSERT_TRUE(std::regex_match(human, m,
                               std::regex("\\{\n  \"verify_key\": \"([^\"]+)\",\n  \"signature\": "
                                          "\"([^\"]+)\"\n\\}\n")))
      << human;
  // The signed payload binds the challenge, then the account.
  const char* check = R"(
import base64, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
b64 = lambda s: base64.b64decode(s + "=" * (-len(s) % 4))
key = Ed25519PublicKey.from_public_bytes(b64(sys.argv[1]))
key.verify(b64(sys.argv[2]), b"tessal-web-link-v2\0" + sys.argv[3].encode() + b"\0" + sys.argv[4].encode())
)";
  // The command takes the account first, but the script takes the challenge first, in the order of
  // the signed payload. Its decoder restores the missing padding: a key of 43 characters gets -43
  // % 4 = 1 "=", a signature of 86 gets 2.
  Result v =
      run(dir_.path(), {"python3", "-c", check, m[1].str(), m[2].str(), "Y2hhbGxlbmdl", "acct-42"});
  EXPECT_EQ(v.status, 0) << v.err;
  // The same key and signature with the two values exchanged must fail. The success just before
  // rules out a missing Python module as the cause.
  Result swapped =
      run(dir_.path(), {"python3", "-c", check, m[1].str(), m[2].str(), "acct-42", "Y2hhbGxlbmdl"});
  EXPECT_NE(swapped.status, 0);
}

// ---- The remote key published over HTTPS ----------------------------------------------------

class WellKnown : public SyncRemote {
 protected:
  // Starts the loopback HTTPS peer; returns its base URL.
  std::string serve(const std::string& mode, const std::string& key = "") {
    txq::platform::SpawnOptions o;
    // The peer gets the test directory, the same one in which lookup() expects ca.pem.
    o.argv = {"python3", std::string(TXQ_SOURCE_DIR) + "/tests/peers/wellknown_server.py",
              dir_.path().string(), mode, key};
    o.stdin_mode = txq::platform::Stdio::kNull;
    o.stdout_mode = txq::platform::Stdio::kPipe;
    auto child = txq::platform::spawn(o);
    EXPECT_TRUE(child.ok());
    // An ASSERT macro returns without a value and cannot be used in a function that returns a
    // string, hence the check and the early return.
    if (!child.ok()) return "";
    peer_.emplace(std::move(*child));
    // The peer's first output line is its port. Reading byte by byte blocks until that line is
    // complete, so the URL is not built too early; if the peer ends first, the port stays empty.
    std::string port;
    char c;
    while (::read(peer_->stdout_fd(), &c, 1) == 1 && c != '\n') port += c;
    return "https://127.0.0.1:" + port;
  }
  void TearDown() override {
    // Stops a peer that is still running when a test ends early. The optional is empty if none was
    // started or the test has already reset it.
    if (peer_) (void)peer_->kill(SIGKILL);
  }
  Env lookup(const std::string& base) {
    // TXQ_WELLKNOWN_BASE takes the place of the unset entry in env(), and SSL_CERT_FILE is the
    // variable from which OpenSSL takes its CA file.
    return {{"TXQ_WELLKNOWN_BASE", base}, {"SSL_CERT_FILE", (dir_ / "ca.pem").string()}};
  }
  // The key the server presents, from its identity file.
  std::string server_key() {
    std::smatch m;
    std::string identity = read_file(server() / "identity.json");
    EXPECT_TRUE(std::regex_search(identity, m, std::regex("\"verify_key\": ?\"([^\"]+)\"")))
        << identity;
    // Without a match the failure is already recorded above, and the empty string avoids reading a
    // group that does not exist.
    return m.size() > 1 ? m[1].str() : "";
  }

  std::optional<txq::platform::Child> peer_;
};

TEST_F(WellKnown, FirstContactAgainstThePublishedKey) {
  const std::string id = pushed_origin();
  const std::string refusal =
      "remote presented a key that does not match the key it publishes at "
      "/.well-known/tessal-remote-key; refusing first contact — if the operator is "
      "mid-rotation, pin deliberately with remote add --remote-key";
  struct Case {
    std::string mode;
    bool other_key;
    int status;
  };
  int n = 0;
  // A published key that differs is the one case that refuses the clone. Where the lookup yields
  // no usable key, first contact goes ahead and pins the key the server presented.
  for (const Case& c : std::vector<Case>{{"key", false, 0},
                                         {"key", true, 9},
                                         {"404", false, 0},
                                         {"garbage", false, 0},
                                         {"stall", false, 0},
                                         {"refused", false, 0}}) {
    // First contact happens once per clone, so each case gets a new name, c0 to c5.
    const std::string clone = "c" + std::to_string(n++);
    std::string base;
    if (c.mode == "refused") {
      // No peer is started for this case: the base names a port on which nothing is expected to
      // listen. The CA file of the earlier peers goes too, and the error code keeps its absence
      // from throwing.
      base = "https://127.0.0.1:1";
      std::error_code ec;
      fs::remove(dir_ / "ca.pem", ec);
    } else {
      base =
          serve(c.mode, c.other_key ? "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA" : server_key());
    }
    Result r = txq(dir_.path(), {"clone", local_url(id), clone}, env(lookup(base)));
    EXPECT_EQ(r.status, c.status) << c.mode << "\n" << r.err;
    if (c.status == 9) {
      EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
      // The refused clone leaves nothing behind, so nothing pins the key.
      EXPECT_EQ(read_file(remotes(clone)).find("remote_key"), std::string::npos);
    } else {
      // The pin is the server's own key in each of the successful cases, whether or not a
      // published key confirmed it.
      EXPECT_NE(read_file(remotes(clone)).find("\"remote_key\": \"" + server_key() + "\""),
                std::string::npos)
          << c.mode;
    }
    // Each mode needs a peer of its own, so the old one is killed and dropped before the next is
    // started. In the "refused" case there is none.
    if (peer_) {
      (void)peer_->kill(SIGKILL);
      peer_.reset();
    }
  }
}

TEST_F(WellKnown, ABaseThatIsNotHttpsIsRefusedBeforeAnyContact) {
  const std::string id = pushed_origin();
  // One plain HTTP base, one with another scheme and one with no scheme.
  for (const std::string base : {"http://127.0.0.1:1", "ftp://127.0.0.1:1", "127.0.0.1:1"}) {
    Result r = txq(dir_.path(), {"clone", local_url(id), "c"}, env(lookup(base)));
    EXPECT_EQ(r.status, 2) << base << "\n" << r.err;
    EXPECT_NE(r.err.find("TXQ_WELLKNOWN_BASE " + base + " is not an https:// URL"),
              std::string::npos)
        << r.err;
    // No directory is left behind, which is also why the next round can use the name "c" again.
    EXPECT_FALSE(fs::exists(at("c"))) << base;
  }
}

// ---- Remote verification --------------------------------------------------------------------

class RemoteVerify : public SyncRemote {
 protected:
  // a pushes three times to its public realm; returns the realm's directory on the server.
  void SetUp() override {
    SyncRemote::SetUp();
    id_ = pushed_origin();
    // The push in pushed_origin() made entry 0 of the public log, and these two make entries 1 and
    // 2. The tests below rely on it: public has 3 entries and its last is entry 2, while team has
    // 1.
    for (int i = 2; i <= 3; ++i) {
      write_file(at("a") / "README", "hello " + std::to_string(i) + "\n");
      ok("a", {"record", "-m", "Edit " + std::to_string(i), "README"});
      ok("a", {"push"});
    }
    for (const auto& e : fs::directory_iterator(server() / "repos" / id_ / "realms")) {
      if (read_file(e.path() / "realm.json").find("\"public\"") != std::string::npos) {
        public_dir_ = e.path();
      }
    }
    ASSERT_FALSE(public_dir_.empty());
    // Copied after the last push, so the restored server agrees with the heads a remembers.
    fs::copy(server(), at("server-copy"), fs::copy_options::recursive);
  }
  void restore_server() {
    // The old tree goes first: fs::copy fails on files that already exist, and a changed file must
    // not survive the restore.
    fs::remove_all(server());
    fs::copy(at("server-copy"), server(), fs::copy_options::recursive);
  }
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    std::string text = read_file(public_dir_ / "log.jsonl");
    std::size_t start = 0;
    // Cuts the text at each newline and drops what follows the last one: "x\ny\n" gives two lines.
    // write_log() puts the newlines back, so untouched entries keep their exact bytes.
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text.substr(start, nl - start));
    }
    return out;
  }
  void write_log(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    write_file(public_dir_ / "log.jsonl", text);
  }

  std::string id_;
  fs::path public_dir_;
};

TEST_F(RemoteVerify, AgreeingRemotePassesAndIsRemembered) {
  // The evidence comes from a's own three pushes; no file of heads is passed in.
  Result r = in("a", {"remote", "verify"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("public\t3 entries, chain ok, head signature ok, stored head ok\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("team\t1 entry, chain ok, head signature ok, stored head ok\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("ok: the remote's logs agree with all remembered evidence\n"),
            std::string::npos);
  Result j = in("a", {"--json", "remote", "verify", "origin"});
  EXPECT_EQ(j.status, 0);
  EXPECT_NE(j.out.find("\"ok\": true"), std::string::npos) << j.out;
}

TEST_F(RemoteVerify, TamperedLogsFailAfterTheReportAndLeaveRemotesUnchanged) {
  struct Case {
    std::string name;
    std::string expect;
  };
  // Rewound drops the last of entries 0 to 2, so the log ends at 1 while a holds a signed head for
  // 2. Rewritten keeps the length but changes the last entry's hash. Vanished removes the realm,
  // which the report still lists with 0 entries because a remembers a head for it.
  for (const Case& c : std::vector<Case>{
           {"rewound",
            "stored head equivocation\n  a signed head exists for entry 2 but the remote's log "
            "ends at 1 — the log was rewound\n"},
           {"rewritten", "stored head equivocation\n"},
           {"vanished",
            "0 entries, chain FAILED, head signature FAILED, stored head vanished\n  this clone "
            "holds a signed head for a realm the remote no longer lists\n"},
       }) {
    restore_server();
    if (c.name == "rewound") {
      auto lines = log_lines();
      lines.pop_back();
      write_log(lines);
    } else if (c.name == "rewritten") {
      auto lines = log_lines();
      std::string& last = lines.back();
      // The text searched for is 16 characters long, so the index lands on the first digit of the
      // line's last entry hash. Turning "0" into "1" and any other digit into "0" always changes
      // it and keeps the length.
      std::size_t at_hash = last.rfind("\"entry_blake3\":\"") + 16;
      last[at_hash] = last[at_hash] == '0' ? '1' : '0';
      write_log(lines);
    } else {
      fs::remove_all(public_dir_);
    }
    // Sizes and modification times are compared, so a failed verify that wrote a file back with
    // the same bytes would be noticed too.
    const auto before = file_stamps(at("a") / ".txq");
    const std::string remotes_before = read_file(remotes("a"));
    Result r = in("a", {"remote", "verify"});
    EXPECT_EQ(r.status, 9) << c.name << "\n" << r.err;
    // The report is printed in full before the command fails: the bad realm does not keep team
    // from being checked, and the closing "ok" line is left out.
    EXPECT_NE(r.out.find(c.expect), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find("team\t1 entry, chain ok"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("ok: the remote's logs agree"), std::string::npos);
    EXPECT_NE(r.err.find("remote log verification failed: the remote's history disagrees with "
                         "remembered evidence"),
              std::string::npos)
        << r.err;
    Result j = in("a", {"--json", "remote", "verify"});
    EXPECT_EQ(j.status, 9);
    EXPECT_NE(j.out.find("\"ok\": false"), std::string::npos) << j.out;
    EXPECT_EQ(read_file(remotes("a")), remotes_before);
    EXPECT_EQ(file_stamps(at("a") / ".txq"), before) << c.name;
  }
}

TEST_F(RemoteVerify, HeadsFromAnotherCloneDetectASplitView) {
  // The remote shows a newcomer a rewound log: alone, the newcomer has nothing to hold it to.
  auto lines = log_lines();
  lines.pop_back();
  write_log(lines);
  // c is cloned after the log was cut, so what it remembers agrees with the shorter log and its
  // own check passes.
  ASSERT_EQ(txq(dir_.path(), {"clone", local_url(id_), "c"}, env()).status, 0);
  EXPECT_EQ(in("c", {"remote", "verify"}).status, 0);

  // a's remembered heads, as `remote list --json` shows them, reveal the split.
  auto doc = tessal_core::json::parse(ok("a", {"--json", "remote", "list"}));
  ASSERT_TRUE(doc.ok());
  const auto* heads = doc->find("remotes")->find("origin")->find("log_heads");
  ASSERT_NE(heads, nullptr);
  // The heads go into the file just as a's JSON listing shows them, with no conversion between the
  // two commands.
  write_file(at("heads.json"), tessal_core::json::to_compact(*heads).value());
  Result r = in("c", {"remote", "verify", "--heads", at("heads.json").string()});
  EXPECT_EQ(r.status, 9) << r.err;
  // The two kinds of evidence are judged apart: c's stored head still fits, while a's head for
  // entry 2 has no counterpart in a log that ends at 1.
  EXPECT_NE(r.out.find("stored head ok, external head equivocation\n  a signed head exists for "
                       "entry 2 but the remote's log ends at 1 — the log was rewound\n"),
            std::string::npos)
      << r.out;

  Result bad = in("c", {"remote", "verify", "--heads", at("missing.json").string()});
  // A heads file that cannot be read is an ordinary error (1), kept apart from a disagreement with
  // the evidence (9).
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("failed to read heads file"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace txq::e2e
