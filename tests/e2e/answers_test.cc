// What a user or a script reads back: a closed pipe ends a command quietly, and each refusal names
// what happened and the next step, with the code a script can act on.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "e2e.h"
#include "sync_e2e.h"

namespace txq::e2e {
namespace {

class Answers : public SyncE2e {
 protected:
  // Runs `script` under bash in the clone `repo`, with txq on the PATH.
  Result shell(const std::string& repo, const std::string& script) {
    const std::string bin = fs::path(TXQ_BIN).parent_path().string();
    return run(at(repo), {"bash", "-c", "set -u; export PATH=" + bin + ":$PATH; " + script}, env());
  }
  std::string verify_key(const std::string& repo) {
    std::string info = ok(repo, {"--json", "info"});
    std::smatch m;
    EXPECT_TRUE(std::regex_search(info, m, std::regex("\"verify_key\": \"([^\"]+)\""))) << info;
    return m.size() > 1 ? m[1].str() : "";
  }
};

// `txq log | head -1`: the reader stops after one line and closes the pipe. The command then ends
// as SIGPIPE ends any program of a pipeline, silently, in both output modes; it never reports an
// error nobody asked for. The log is long enough that the pipe is closed while it still writes.
TEST_F(Answers, AClosedPipeEndsTheCommandQuietly) {
  ASSERT_EQ(txq(dir_.path(), {"init", "a"}, env()).status, 0);
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "d/file-" + std::to_string(i) + " ";
  ASSERT_EQ(shell("a", "mkdir d && for f in " + many + "; do echo $f > $f; done").status, 0);
  ok("a", {"record", "-m", "many", "--all"});
  const std::string first = lines_of(ok("a", {"log"})).front();
  struct Case {
    std::string command;
    std::string reader;
    std::string out;  // what the reader printed
    bool cut;         // the pipe is certainly closed while txq still writes
  };
  const Case cases[] = {
      {"txq log", "head -1", first + "\n", false},
      {"txq log --verbose", "head -1", first + "\n", true},
      {"txq --json log", "head -c 10", "{\n  \"chang", true},
      {"txq --json log --verbose", "head -c 1", "{", true},
  };
  for (const Case& c : cases) {
    Result r = shell("a", c.command + " 2>../err | " + c.reader +
                              "; echo \"status ${PIPESTATUS[0]}\"; cat ../err");
    ASSERT_EQ(r.status, 0) << c.command << r.err;
    // Standard error, after the status, is empty.
    const std::string cut = c.out + "status 141\n";
    const std::string whole = c.out + "status 0\n";
    EXPECT_TRUE(r.out == cut || (!c.cut && r.out == whole)) << c.command << ":\n" << r.out;
  }
}

// A text as a regular expression that matches exactly it.
std::string exactly(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// Each answer as a user and a script meet it: the command in a given state, what it prints on
// standard output and standard error, and its exit status. Rows run in order on one clone "a"
// and one server root; `given` brings the state a row needs.
TEST_F(Answers, EveryRefusalNamesWhatAndWhatNext) {
  make_origin("a");
  const std::string key = verify_key("a");
  const std::string other = "Zm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyMTI";  // a key nobody holds
  const std::string change = R"(recorded change txq-[0-9a-f]{64} in realm )";
  struct Case {
    std::string name;
    std::function<void()> given;
    std::vector<std::string> args;
    std::string out;  // regular expressions matching the whole stream
    std::string err;
    int status;
    Env env = {};
  };
  const fs::path owner = dir_ / "owner";
  const std::vector<Case> cases = {
      {"push refused by authz.json names the key, the realm and the entry that grants it",
       [&] {
         write_file(server() / "authz.json", R"({"push":{"*":[")" + other + R"("]}})");
         ok("a", {"remote", "add", "origin", local_url()});
       },
       {"push"},
       "",
       exactly("error[policy]: remote: key " + key + " may not push to realm ") +
           "realm-[0-9a-f-]+" +
           exactly(": authz.json in the server root does not list it under \"push\" for this realm "
                   "or for \"*\"; the operator adds it there, as {\"push\": {\"") +
           "realm-[0-9a-f-]+" + exactly("\": [\"" + key + "\"]}}\n"),
       5},
      {"a local:// root relative to the current directory that is not there",
       [&] {
         ok("a", {"remote", "add", "rel", "local://relative/dir"});
       },
       {"push", "rel"},
       "",
       exactly("error[not_found]: server root relative/dir does not exist (local:// followed by a "
               "path without a leading / names a directory relative to the current one, here " +
               (at("a") / "relative/dir").string() +
               "; write local:///relative/dir for an absolute one); check the path in the URL (txq "
               "remote list shows each remote's)\n"),
       3},
      {"an absolute root that is not there",
       [] {},
       {"clone", "local://" + (dir_ / "nowhere").string() + "/repo-x", (dir_ / "b").string()},
       "",
       exactly(
           "error[not_found]: server root " + (dir_ / "nowhere").string() +
           " does not exist; check the path in the URL (txq remote list shows each remote's)\n"),
       3},
      {"--remote-key that is no verify key is refused before anything is pinned",
       [] {},
       {"remote", "add", "pinned", local_url(), "--remote-key", "KEYX"},
       "",
       exactly("error[usage]: --remote-key \"KEYX\" is not a verify key (") + ".+" +
           exactly("); give the remote's Ed25519 verify key in base64, as the verify_key of "
                   "identity.json in its server root, or as "
                   "https://HOST/.well-known/tessal-remote-key publishes it\n"),
       2},
      {"status --json routes a new file under a rule the realm's creator signed",
       [&] {
         ok("a", {"path-policy", "add", "vault/*", "--realm", "team", "--sign"});
         write_file(at("a") / "vault" / "k.txt", "k\n");
         write_file(at("a") / "notes.txt", "n\n");
       },
       {"--json", "status"},
       exactly(R"({
  "view": "reach",
  "clean": false,
  "ignored_count": 0,
  "entries": [
    {
      "state": "added",
      "code": "A",
      "path": ".txqignore"
    },
    {
      "state": "added",
      "code": "A",
      "path": "notes.txt"
    },
    {
      "state": "added",
      "code": "A",
      "path": "vault/k.txt",
      "routed_realm": "team"
    }
  ],
  "renames": [],
  "realms": [)") +
           R"([\s\S]*)" + exactly("  ]\n}\n"),
       "",
       0},
      {"record --all records the routed file in its realm and the rest in public",
       [] {},
       {"record", "-m", "all", "--all"},
       change + "public\n" + change + "team\n",
       "",
       0},
      {"record --all --realm another realm leaves out the routed file by name, records the rest",
       [&] {
         write_file(at("a") / "vault" / "m.txt", "m\n");
         write_file(at("a") / "more.txt", "more\n");
       },
       {"record", "-m", "more", "--all", "--realm", "public"},
       change + "public\n",
       exactly("error[policy]: left unrecorded what the path policy assigns to another realm: "
               "vault/m.txt matches path policy vault/* for realm team (record it with txq record "
               "--realm team vault/m.txt)\n"),
       5},
      {"the file left out records as the refusal says",
       [] {},
       {"record", "-m", "m", "--realm", "team", "vault/m.txt"},
       change + "team\n",
       "",
       0},
      {"record --all with nothing to record",
       [] {},
       {"record", "-m", "none", "--all"},
       "",
       exactly("error[usage]: nothing to record in your reach: txq status shows no change to "
               "record\n"),
       2},
      {"the same under --json",
       [] {},
       {"--json", "record", "-m", "none", "--all"},
       "",
       exactly(
           R"({"error":{"code":"usage","exit_code":2,"message":"nothing to record in your reach: )"
           R"(txq status shows no change to record","chain":[]}})"
           "\n"),
       2},
      {"unrecord of a change whose paths are back as before it",
       [&] {
         write_file(at("a") / "README", "changed\n");
         ok("a", {"record", "-m", "edit", "README"});
         write_file(at("a") / "README", "hello\n");
         ok("a", {"record", "-m", "back", "README"});
       },
       {"unrecord", "EDIT"},
       "",
       exactly("error[usage]: change ") + "txq-[0-9a-f]{64}" +
           exactly(" has no remaining effect in realm public; nothing to unrecord (its paths are "
                   "already as they were before it; txq log --verbose shows what changed them)\n"),
       2},
      {"keychain revoke on a plaintext keychain says to lock it first",
       [] {},
       {"keychain", "revoke", "--recipient", "ssh-0000000000000000", "--realm", "team"},
       "",
       exactly("error[usage]: keychain revoke requires an encrypted keychain; a plaintext keychain "
               "has no recipients to revoke, so run keychain lock first\n"),
       2},
      {"keychain grant on a plaintext keychain, alike",
       [] {},
       {"keychain", "grant", "--recipient", "x.pub", "--realm", "team"},
       "",
       exactly("error[usage]: keychain grant requires an encrypted keychain; run keychain lock "
               "first\n"),
       2},
      {"a locked keychain that no identity here opens names TXQ_KEYCHAIN_IDENTITY",
       [&] {
         ASSERT_EQ(run(dir_.path(), {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "owner",
                                     "-f", owner.string()})
                       .status,
                   0);
         ok("a", {"keychain", "lock", "--recipient", owner.string() + ".pub"});
       },
       {"cat", "README"},
       "",
       exactly(
           "error[locked]: full keychain unlock failed: no device or SSH identities available "
           "for encrypted keychain; set TXQ_KEYCHAIN_IDENTITY to the SSH private key the keychain "
           "is locked or granted to (no SSH identity was found in ~/.ssh)\n") +
           "(caused by: .*\n)*",
       6},
      {"with the identity it names, it opens",
       [] {},
       {"cat", "README"},
       exactly("hello\n"),
       "",
       0,
       {{"TXQ_KEYCHAIN_IDENTITY", owner.string()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.given();
    std::vector<std::string> args = c.args;
    for (std::string& arg : args) {
      // The change a row names by what it did, found in the log.
      if (arg == "EDIT") {
        std::smatch m;
        const std::string log = ok("a", {"log"});
        ASSERT_TRUE(
            std::regex_search(log, m, std::regex(R"((txq-[0-9a-f]+)  public  README  edit)")))
            << log;
        arg = m[1].str();
      }
    }
    Result r = in("a", args, c.env);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r.out;
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
  }
}

}  // namespace
}  // namespace txq::e2e
