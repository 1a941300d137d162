// Failing disks and hostile stores: system calls that fail or stall under strace, records crafted
// with a realm's own keys by the independent record peer, and stores that someone else arranged.
// No command may report success it did not have, show bytes the signed change does not vouch for,
// or let text from a record steer the terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "core/crypto/base64.h"
#include "core/crypto/blake3.h"
#include "core/json/json.h"
#include "core/model/keychain.h"
#include "e2e.h"
#include "platform/testing/test_util.h"

namespace txq::e2e {
namespace {

namespace json = tessal_core::json;
namespace model = tessal_core::model;

constexpr char kLog[] = ".txq/segments/000000.txqs";

std::string b64(std::string_view bytes) {
  return tessal_core::crypto::encode(tessal_core::crypto::ByteView(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Every file below dir (relative name -> bytes).
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      out[fs::relative(entry.path(), dir).string()] = read_file(entry.path());
    }
  }
  return out;
}

bool have_strace() { return txq::platform::testing::have_program("strace"); }

bool have_record_peer() {
  return ::access("/usr/bin/python3", X_OK) == 0 &&
         run("/", {"/usr/bin/python3", "-c", "import cryptography"}).status == 0;
}

class FaultsE2e : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(txq(dir_.path(), {"init", "repo"}).status, 0); }

  fs::path root() const { return dir_ / "repo"; }
  Result in_repo(const std::vector<std::string>& args, const Env& env = {}) {
    return txq(root(), args, env);
  }
  void ok(const std::vector<std::string>& args) {
    Result r = in_repo(args);
    ASSERT_EQ(r.status, 0) << testing::PrintToString(args) << r.err;
  }
  void write(const std::string& rel, const std::string& bytes) { write_file(root() / rel, bytes); }

  // txq under strace with the given strace options before the program.
  Result traced(const std::vector<std::string>& strace_args, const std::vector<std::string>& args,
                const fs::path& cwd = {}) {
    std::vector<std::string> argv = txq::platform::testing::strace_command();
    argv.insert(argv.end(), {"-qq", "-o", "/dev/null"});
    argv.insert(argv.end(), strace_args.begin(), strace_args.end());
    argv.push_back(TXQ_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    return run(cwd.empty() ? root() : cwd, argv);
  }

  model::Keychain keychain() {
    auto k = json::from_str<model::Keychain>(read_file(root() / ".txq/keychain.json"));
    EXPECT_TRUE(k.ok());
    return k.ok() ? *k : model::Keychain{};
  }
  const model::RealmKeyEntry& key_of(const model::Keychain& chain, const std::string& name) {
    for (const auto& [id, entry] : chain.realms) {
      if (entry.realm_name == name) return entry;
    }
    ADD_FAILURE() << "no realm " << name;
    return chain.realms.begin()->second;
  }

  // One record sealed by the independent peer, as its compact line, parsed.
  json::Value seal(const std::string& request) {
    Result r =
        run(root(), {"/usr/bin/python3", TXQ_SOURCE_DIR "/tests/peers/record_peer.py", "seal"}, {},
            request + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    auto v = json::parse(r.out);
    EXPECT_TRUE(v.ok()) << r.out;
    EXPECT_EQ(v->find("error"), nullptr) << r.out;
    return v.ok() ? std::move(*v) : json::Value();
  }

  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    const std::string text = read_file(root() / kLog);
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }

  TempDir dir_;
};

// An open of the record log that fails must fail the command before any cache answers for the
// log: the index cache of a young store describes an empty log, and an empty history would send
// `record --all` to put a private realm's file into public.
TEST_F(FaultsE2e, ARecordLogThatCannotBeOpenedFailsTheCommand) {
  if (!have_strace()) GTEST_FAIL() << "strace is not installed";
  ok({"status"});  // the index and its cache, built over the empty log
  ok({"realm", "create", "secret", "--private"});
  write("s.txt", "one\n");
  ok({"record", "-m", "secret", "--realm", "secret", "s.txt"});
  write("s.txt", "two\n");
  // The record left the snapshot cache current, and a current cache spares status the log: gone,
  // every command below must open the log.
  fs::remove(root() / ".txq/cache/view-reach.json");

  const std::string log_before = read_file(root() / kLog);
  const auto cache_before = tree_of(root() / ".txq/cache");
  const std::string log = (root() / kLog).string();
  for (const char* errno_name : {"EIO", "EMFILE", "EACCES"}) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"status"}, {"record", "-m", "all", "--all"}, {"log"}}) {
      Result r = traced({"-P", log, "-e", "trace=openat", "-e",
                         "inject=openat:error=" + std::string(errno_name) + ":when=1"},
                        args);
      EXPECT_NE(r.status, 0) << errno_name << " " << testing::PrintToString(args) << r.out;
      EXPECT_NE(r.err.find("000000.txqs"), std::string::npos) << r.err;
      EXPECT_EQ(read_file(root() / kLog), log_before) << testing::PrintToString(args);
      EXPECT_EQ(tree_of(root() / ".txq/cache"), cache_before) << testing::PrintToString(args);
    }
  }
  // Untouched, the same store records the file into its own realm.
  Result r = in_repo({"record", "-m", "all", "--all"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" in realm secret\n"), std::string::npos) << r.out;
}

// Content records carry no signature: one sealed under the realm key with the id of an existing
// one must not change what `cat`, `diff` or `cat --change` show.
TEST_F(FaultsE2e, AForgedContentRecordUnderAnExistingIdIsRefused) {
  if (!have_record_peer()) GTEST_FAIL() << "the record peer needs python3-cryptography";
  write("a.txt", "genuine\n");
  ok({"record", "-m", "first", "a.txt"});
  const model::Keychain chain = keychain();
  const model::RealmKeyEntry& key = key_of(chain, "public");

  // The content record of a.txt is the last content line before its change.
  std::vector<std::string> lines = log_lines();
  std::size_t content_at = lines.size();
  std::string change_id;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto v = json::parse(lines[i]);
    ASSERT_TRUE(v.ok());
    const std::string type = v->find("record_type")->as_string();
    if (type.starts_with("content")) content_at = i;
    if (type == "change") change_id = v->find("id")->as_string();
  }
  ASSERT_LT(content_at, lines.size());
  auto original = json::parse(lines[content_at]);
  json::Value forged =
      seal(R"({"record_type":"content","realm_id":")" + key.realm_id + R"(","generation":)" +
           std::to_string(key.generation) + R"(,"key":")" + std::string(key.key.view()) +
           R"(","created_at":1,"plaintext":")" + b64("forged!\n") + R"("})");
  forged.find("id")->as_string() = original->find("id")->as_string();
  lines[content_at] = json::to_compact(forged).value();
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  write_file(root() / kLog, text);
  // The index sidecar and the tree's base would name the log as changed in place or cut short at
  // once; without them (a store whose caches are gone, a forged line of the same length) the
  // record's own check must still refuse it.
  fs::remove(root() / ".txq/cache/segment-index.bin");
  fs::remove(root() / ".txq/bases/primary.json");

  write("a.txt", "edited\n");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"cat", "a.txt"}, {"cat", "--change", change_id, "a.txt"}, {"diff"}}) {
    Result r = in_repo(args);
    EXPECT_NE(r.status, 0) << testing::PrintToString(args) << r.out;
    EXPECT_EQ(r.out.find("forged"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("content hash mismatch for a.txt"), std::string::npos) << r.err;
  }
}

// Messages, author names and stored paths come from records anyone who can write the log can
// change: in human output their control characters are shown escaped, in JSON as JSON has them.
TEST_F(FaultsE2e, RecordTextCannotSteerTheTerminal) {
  ok({"record", "-m", "ignore rules", ".txqignore"});
  Result named = run(root(), {TXQ_HISTORY_HELPER, "identity", root().string(), "Eve\x1b[2K\rAnn",
                              "eve@example.org\a"});
  ASSERT_EQ(named.status, 0) << named.err;
  write("line\nbreak.txt", "x\n");
  Result recorded =
      in_repo({"record", "-m", "set clipboard \x1b]52;c;ZXZpbA==\x07 done\nsecond line", "--all"});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  const std::string head = "recorded change ";
  ASSERT_EQ(recorded.out.rfind(head, 0), 0u) << recorded.out;
  const std::string change_id =
      recorded.out.substr(head.size(), recorded.out.find(' ', head.size()) - head.size());
  write("line\nbreak.txt", "y\n");

  const struct {
    std::vector<std::string> args;
    std::vector<std::string> want;  // pieces of the human output
  } cases[] = {
      {{"log"}, {"  line\\nbreak.txt  set clipboard \\u{1b}]52;c;ZXZpbA==\\u{7} done\n"}},
      {{"log", "--verbose"}, {"  put\tline\\nbreak.txt\t"}},
      {{"change", "list", "--reveal"}, {"set clipboard \\u{1b}]52;c;ZXZpbA==\\u{7} done\n"}},
      {{"status"}, {"M  line\\nbreak.txt\n"}},
      {{"show", change_id},
       {"author\tEve\\u{1b}[2K\\rAnn <eve@example.org\\u{7}>\n",
        "message\tset clipboard \\u{1b}]52;c;ZXZpbA==\\u{7} done\\nsecond line\n",
        "  put\tline\\nbreak.txt\t"}},
  };
  for (const auto& c : cases) {
    Result r = in_repo(c.args);
    ASSERT_EQ(r.status, 0) << testing::PrintToString(c.args) << r.err;
    for (const std::string& want : c.want) {
      EXPECT_NE(r.out.find(want), std::string::npos) << testing::PrintToString(c.args) << r.out;
    }
    for (char control : {'\x1b', '\a', '\r'}) {
      EXPECT_EQ(r.out.find(control), std::string::npos) << testing::PrintToString(c.args);
    }
  }
  // JSON output keeps the text as it is, escaped the JSON way.
  Result r = in_repo({"--json", "log"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("set clipboard \\u001b]52;c;ZXZpbA==\\u0007 done\\nsecond line"),
            std::string::npos)
      << r.out;
}

// Paths that recording never makes can still arrive in a change written elsewhere: the snapshot
// leaves them out with a warning, and the commands that read it go on.
TEST_F(FaultsE2e, ImpossibleStoredPathsFromAnotherCloneAreLeftOut) {
  if (!have_record_peer()) GTEST_FAIL() << "the record peer needs python3-cryptography";
  write("a.txt", "a\n");
  ok({"record", "-m", "first", "a.txt"});
  const model::Keychain chain = keychain();
  const model::RealmKeyEntry& key = key_of(chain, "public");
  auto identity =
      json::from_str<model::IdentityFile>(read_file(root() / ".txq/identity.json")).value();

  const std::string bytes = "planted\n";
  const std::string sealing = R"("realm_id":")" + key.realm_id + R"(","generation":)" +
                              std::to_string(key.generation) + R"(,"key":")" +
                              std::string(key.key.view()) + R"(","created_at":2)";
  json::Value content =
      seal(R"({"record_type":"content",)" + sealing + R"(,"plaintext":")" + b64(bytes) + R"("})");
  const std::string content_id = content.find("id")->as_string();
  std::string ops;
  const std::vector<std::string> bad_paths{"../x", ".txq/config.json", "a/.git/x", "/etc/x", "b//c",
                                           "./d"};
  for (const std::string& path : bad_paths) {
    if (!ops.empty()) ops += ',';
    ops += R"({"op":"put_file","path":")" + path + R"(","content_id":")" + content_id +
           R"(","plaintext_blake3":")" + tessal_core::crypto::blake3_hex(bytes) +
           R"(","byte_len":)" + std::to_string(bytes.size()) + "}";
  }
  const std::string plaintext = R"({"message":"planted","recorded_at":2,"ops":[)" + ops +
                                R"(,{"op":"delete_file","path":"a.txt"}]})";
  json::Value change =
      seal(R"({"record_type":"change",)" + sealing + R"(,"plaintext":")" + b64(plaintext) +
           R"(","seed":")" + std::string(identity.signing_key.view()) +
           R"(","name":"Mallory","email":"m@example.org"})");
  const std::string change_id = change.find("id")->as_string();
  std::string text = read_file(root() / kLog);
  text += json::to_compact(content).value() + "\n" + json::to_compact(change).value() + "\n";
  write_file(root() / kLog, text);

  Result r = in_repo({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The delete of a.txt stands, and arrived after the tree was brought up to date: incoming.
  EXPECT_EQ(r.out, "A  .txqignore\nbehind: 1 changes in public; txq restore brings them\n");
  for (const std::string& path : bad_paths) {
    EXPECT_NE(r.err.find("warning: change " + change_id + " holds the path " + path + ","),
              std::string::npos)
        << r.err;
  }
  r = in_repo({"record", "-m", "again", "--all"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(in_repo({"status"}).out,
            "clean  reach\nbehind: 1 changes in public; txq restore brings them\n");
  ok({"restore"});
  EXPECT_EQ(in_repo({"status"}).out, "clean  reach\n");
  EXPECT_FALSE(fs::exists(root() / "a.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

// `init` killed or failing at any step leaves either nothing (and a second `init` succeeds) or a
// whole store; a failure that `init` sees leaves nothing at all.
TEST_F(FaultsE2e, InitKilledOrFailingAtEachStepCanBeRunAgain) {
  if (!have_strace()) GTEST_FAIL() << "strace is not installed";
  const std::string calls = "mkdir,openat,write,fdatasync,rename,renameat2";
  for (const std::string fault : {"signal=KILL", "error=ENOSPC"}) {
    bool finished = false;
    for (int step = 1; step <= 400 && !finished; ++step) {
      const std::string at = fault + " at step " + std::to_string(step);
      TempDir dir;
      Result r = traced({"-e", "trace=" + calls, "-e",
                         "inject=" + calls + ":" + fault + ":when=" + std::to_string(step)},
                        {"init", "repo"}, dir.path());
      finished = r.status == 0;
      const fs::path repo = dir / "repo";
      if (fs::exists(repo / ".txq")) {
        Result status = txq(repo, {"status"});
        EXPECT_EQ(status.status, 0) << at << ": " << status.err;
        continue;
      }
      // Under the sanitizers an injected fault can land in the sanitizer's own runtime (the steps
      // count every call from the process's start), which then aborts: such a step is a kill,
      // not a failure txq saw.
      const bool killed =
          fault.starts_with("signal") || r.err.find("Sanitizer") != std::string::npos;
      if (!killed && fs::exists(repo)) {
        EXPECT_TRUE(fs::is_empty(repo)) << at;
      }
      Result again = txq(dir.path(), {"init", "repo"});
      ASSERT_EQ(again.status, 0) << at << ": " << again.err;
      EXPECT_EQ(txq(repo, {"status"}).status, 0) << at;
      // Nothing of the killed run is left beside the store.
      for (const auto& entry : fs::directory_iterator(repo)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == ".txq" || name == ".txqignore") << at << ": " << name;
      }
    }
    EXPECT_TRUE(finished) << fault;
  }
}

// A file swapped for a link between the look at it and the read is not read through the link.
TEST_F(FaultsE2e, ASymlinkSwappedInDuringRecordIsNotFollowed) {
  if (!have_strace()) GTEST_FAIL() << "strace is not installed";
  write_file(dir_ / "outside/secret.txt", "not for the repository\n");
  write("a.txt", "harmless\n");
  const std::string file = (root() / "a.txt").string();
  // The open of a.txt stalls for a second; meanwhile the file becomes a link to the secret.
  const std::string script = "strace -f -qq -o /dev/null -P '" + file +
                             "' -e trace=openat -e inject=openat:delay_enter=1000000 '" + TXQ_BIN +
                             "' record -m swapped a.txt & pid=$!; sleep 0.5; rm a.txt; ln -s '" +
                             (dir_ / "outside/secret.txt").string() + "' a.txt; wait $pid";
  Result r = run(root(), {"/bin/sh", "-c", script}, {{"ASAN_OPTIONS", "detect_leaks=0"}});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_EQ(in_repo({"cat", "a.txt"}).out.find("not for the repository"), std::string::npos);
  EXPECT_EQ(in_repo({"--json", "log"}).out.find("swapped"), std::string::npos);
}

// Temporaries a killed writer left beside a state file go when the file is next written under the
// store lock; other names stay.
TEST_F(FaultsE2e, StaleTemporariesOfTheKeychainAreRemoved) {
  const fs::path store = root() / ".txq";
  const std::vector<std::string> stale{"keychain.json.tmp-0f8fad5b-d9cb-469f-a165-70867728950e"};
  const std::vector<std::string> kept{"keychain.json.tmp-short",
                                      "other.json.tmp-0f8fad5b-d9cb-"
                                      "469f-a165-70867728950e"};
  for (const auto& name : stale) write_file(store / name, "{\"realms\":{}}");
  for (const auto& name : kept) write_file(store / name, "x");
  ok({"realm", "create", "team", "--private"});
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(store / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(store / name)) << name;
}

// A store someone else arranged: its lock and cache are not followed where they are links, and
// the diff command its configuration names is not run by another user.
TEST_F(FaultsE2e, AStoreArrangedBySomeoneElse) {
  write("a.txt", "one\n");
  ok({"record", "-m", "first", "a.txt"});
  write("a.txt", "two\n");
  const fs::path store = root() / ".txq";
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);

  // The cache directory as a link: nothing is written through it.
  fs::remove_all(store / "cache");
  fs::create_directory_symlink(elsewhere, store / "cache");
  EXPECT_NE(in_repo({"status"}).status, 0);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  fs::remove(store / "cache");

  // The lock file as a link: not opened through it.
  fs::remove(store / "lock");
  fs::create_symlink(elsewhere / "lock", store / "lock");
  EXPECT_NE(in_repo({"record", "-m", "locked", "a.txt"}).status, 0);
  EXPECT_FALSE(fs::exists(elsewhere / "lock"));
  fs::remove(store / "lock");

  if (::geteuid() != 0) GTEST_SKIP() << "giving the store to another user needs root";
  const fs::path marker = dir_ / "ran";
  write_file(dir_ / "differ.sh", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  ASSERT_EQ(::chmod((dir_ / "differ.sh").c_str(), 0755), 0);
  std::string config = read_file(store / "config.json");
  config.insert(config.rfind('}'),
                ",\n  \"external_diff\": \"" + (dir_ / "differ.sh").string() + "\"\n");
  write_file(store / "config.json", config);
  ASSERT_EQ(::chown(store.c_str(), 65534, 65534), 0);  // nobody
  Result r = in_repo({"diff"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_NE(r.out.find("+ two"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("warning: not running the external diff"), std::string::npos) << r.err;
  // The user's own choice still holds.
  r = in_repo({"diff"}, {{"TXQ_EXTERNAL_DIFF", (dir_ / "differ.sh").string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(marker));
}

// `record --all` over two realms: when the second append fails, the first change is in the log and
// is reported before the error.
TEST_F(FaultsE2e, RecordAllReportsWhatWasRecordedBeforeAFailure) {
  if (!have_strace()) GTEST_FAIL() << "strace is not installed";
  ok({"realm", "create", "secret", "--private"});
  write("s.txt", "s\n");
  ok({"record", "-m", "secret", "--realm", "secret", "s.txt"});
  write("p.txt", "p\n");
  write("s.txt", "s2\n");
  const std::string log = (root() / kLog).string();
  Result r = traced({"-P", log, "-e", "trace=write", "-e", "inject=write:error=ENOSPC:when=2"},
                    {"record", "-m", "both", "--all"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find(" in realm public\n"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.out.find(" in realm secret\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("error["), std::string::npos) << r.err;
  EXPECT_EQ(in_repo({"status"}).out, "M  s.txt\n");
}

}  // namespace
}  // namespace txq::e2e
