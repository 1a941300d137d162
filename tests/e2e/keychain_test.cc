// Keychain administration as a user drives it: lock to an ssh-keygen key, grant a realm to an
// age-keygen key and open the export with Debian age, read it from a copied store that holds only
// that grant, revoke, rotate, back up and restore, remember a passphrase, unlock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "e2e.h"

namespace txq::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets a fresh fixture, so the repository, the keys, the test keyring and the scratch
// files live and die with one TempDir. The txq helpers build on each other: `env` makes the
// environment, `in` runs txq in a directory, `here` in the repository, `ok` also expects success.
// The others call ssh-keygen, age-keygen, age and python3, so that what txq writes is checked by
// programs other than txq.
class KeychainE2e : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps googletest from running the test body, so a missing tool is
  // reported by name, as a failure and not a skip, before any step could fail for an unclear
  // reason.
  void SetUp() override {
    for (const char* program : {"age", "age-keygen", "ssh-keygen", "python3", "cp"}) {
      // `command -v` is built into the shell, hence the `sh -c`; it exits nonzero when the program
      // is not on PATH.
      Result which = run(dir_.path(), {"sh", "-c", std::string("command -v ") + program});
      if (which.status != 0)
        GTEST_FAIL() << program << " is missing (scripts/setup.sh installs it)";
    }
    // `init` is called without a directory argument and works on the directory it runs in, so that
    // directory has to exist first.
    fs::create_directories(repo_);
  }

  // The defaults point at files under the test's own directory, and the nullopt entries carry no
  // value for settings that the caller's shell might hold. The identity path is `id_owner`, so a
  // test's owner key must be made under exactly that name.
  Env env(Env extra = {}) const {
    Env e = {{"TXQ_KEYRING_FILE", (dir_ / "keyring.json").string()},
             {"TXQ_KEYCHAIN_IDENTITY", (dir_ / "id_owner").string()},
             {"TXQ_KEYCHAIN_PASSPHRASE", std::nullopt},
             {"TXQ_BACKUP_PASSPHRASE", std::nullopt},
             {"TXQ_DEVICE_IDENTITY_FILE", std::nullopt},
             {"TXQ_DEVICE_AUTOENROLL", std::nullopt}};
    // Extras go after the defaults, so a name given in both appears twice, and the tests count on
    // the later entry: the copied clone replaces TXQ_KEYCHAIN_IDENTITY this way. `extra` is a
    // by-value copy, so moving out of it leaves a caller's Env, such as one used for several
    // commands, intact.
    for (auto& kv : extra) e.push_back(std::move(kv));
    return e;
  }

  Result in(const fs::path& where, const std::vector<std::string>& args, Env extra = {}) {
    return txq(where, args, env(std::move(extra)));
  }
  Result here(const std::vector<std::string>& args, Env extra = {}) {
    return in(repo_, args, std::move(extra));
  }

  // Runs and expects success.
  std::string ok(const std::vector<std::string>& args, Env extra = {}) {
    // EXPECT is used because googletest's ASSERT macros need a void function. After a failure the
    // test therefore goes on with whatever output there was; stderr is shown only in the failure
    // message.
    Result r = here(args, std::move(extra));
    EXPECT_EQ(r.status, 0) << "txq " << ::testing::PrintToString(args) << "\n" << r.err;
    return r.out;
  }

  // Makes `name` and `name.pub` in the test directory; the tests pass the first as an identity and
  // the second as a recipient. `-N` hands over the passphrase so ssh-keygen does not prompt, and
  // an empty one leaves the key unencrypted.
  fs::path ssh_key(const std::string& name, const std::string& passphrase = "") {
    const fs::path key = dir_ / name;
    Result r = run(dir_.path(), {"ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase, "-C", name,
                                 "-f", key.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return key;
  }

  // An age-keygen identity file; its public key.
  std::string age_key(const std::string& name) {
    Result made = run(dir_.path(), {"age-keygen", "-o", (dir_ / name).string()});
    EXPECT_EQ(made.status, 0) << made.err;
    Result pub = run(dir_.path(), {"age-keygen", "-y", (dir_ / name).string()});
    EXPECT_EQ(pub.status, 0) << pub.err;
    // Keeps the first line without its line feed, since the key is compared inside tab-separated
    // output. Without a line feed, `find` gives npos and the whole output is kept.
    return pub.out.substr(0, pub.out.find('\n'));
  }

  // Python evaluates `expr` over the JSON document `d` read from `text`; its printed value.
  std::string py(const std::string& text, const std::string& expr) {
    // The document goes in on stdin and the expression as an argument, so neither needs shell
    // quoting. Strings print bare and other values as compact JSON: a list gives `[1,"x"]`, while
    // the number 1 and the string "1" both give `1`. Python dicts keep insertion order, so
    // `list(d.keys())` also checks the order of the fields.
    Result r = run(dir_.path(),
                   {"python3", "-c",
                    "import json,sys\nd=json.loads(sys.stdin.read())\nv=eval(sys.argv[1])\n"
                    "print(v if isinstance(v,str) else json.dumps(v,separators=(',',':')))",
                    expr},
                   {}, text);
    EXPECT_EQ(r.status, 0) << r.err;
    // Removes just the line feed that `print` adds; a value that itself ends in one keeps it.
    // Empty output, as after a Python error, is returned as it is.
    return r.out.substr(0, r.out.size() - (r.out.empty() ? 0 : 1));
  }

  // Debian age's plaintext of a base64 age file. A passphrase-protected SSH key is opened on a
  // terminal (tests/peers/age_tty.py), the only place age reads its passphrase from.
  std::string age_open(const std::string& blob, const fs::path& identity,
                       const std::string& passphrase = "") {
    const fs::path file = dir_ / "blob.age";
    // The decoder puts back any missing padding: for 10 characters `-10 % 4` is 2 in Python, so
    // two `=` are added, and for 12 none. Surrounding whitespace is stripped first because it
    // would count towards the length.
    Result decoded = run(dir_.path(),
                         {"python3", "-c",
                          "import base64,sys\nd=sys.stdin.read().strip()\n"
                          "open(sys.argv[1],'wb').write(base64.b64decode(d+'='*(-len(d)%4)))",
                          file.string()},
                         {}, blob);
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    const fs::path out = dir_ / "blob.out";
    std::vector<std::string> argv = {"age", "-d",         "-i",         identity.string(),
                                     "-o",  out.string(), file.string()};
    // The wrapper goes in front, so it receives the passphrase and then the complete age command
    // line as its arguments.
    if (!passphrase.empty()) {
      argv.insert(argv.begin(),
                  {"python3", std::string(TXQ_SOURCE_DIR) + "/tests/peers/age_tty.py", passphrase});
    }
    // The output name is the same on each call. Removing the old file keeps a failed decryption,
    // which does not stop the test, from handing back the plaintext of an earlier call.
    fs::remove(out);
    Result opened = run(dir_.path(), argv);
    EXPECT_EQ(opened.status, 0) << opened.err;
    return read_file(out);
  }

  // Returned as text, so that comparing it before and after a refused command shows that not a
  // byte of the file changed.
  std::string keychain_file(const fs::path& root) { return read_file(root / ".txq/keychain.json"); }

  // The change records of a realm in the log, in order, as JSON lines.
  std::vector<std::string> change_lines(const fs::path& root, const std::string& realm_id) {
    std::vector<std::string> lines;
    // Reads the first segment only. If the file cannot be opened the result is empty, so callers
    // check the count before they index.
    std::ifstream log(root / ".txq/segments/000000.txqs");
    for (std::string line; std::getline(log, line);) {
      // Matches on the raw text and so relies on JSON without spaces after the colons. The closing
      // quotes are part of the patterns, so a longer type or id with the same beginning does not
      // match.
      if (line.find("\"record_type\":\"change\"") != std::string::npos &&
          line.find("\"realm_id\":\"" + realm_id + "\"") != std::string::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  // Must stay above `repo_`: members are initialised in the order of declaration, and `repo_` is
  // built from this one.
  TempDir dir_;
  fs::path repo_ = dir_ / "repo";
};

// One continuous story in which each stage uses the state left by the one before, so steps cannot
// be reordered freely: the generation 0 key opened early is compared after the rotation, and the
// backup counts include the rotated realm.
TEST_F(KeychainE2e, ARealmIsSharedTakenBackRotatedBackedUpAndUnlocked) {
  // The key has a passphrase that `env` does not supply, so later commands that succeed without
  // one were not unlocked through this key.
  const fs::path owner = ssh_key("id_owner", "owner pass");
  const fs::path mate = ssh_key("id_mate", "mate pass");
  ok({"init"});
  ok({"realm", "create", "team", "--private"});
  const std::string realms = ok({"--json", "realm", "list"});
  // `team` holds the realm's id from here on. Commands take the name, whereas the keychain file
  // and the log are keyed by the id.
  const std::string team = py(realms, "[r['id'] for r in d['realms'] if r['name']=='team'][0]");
  ASSERT_THAT(team, StartsWith("realm-"));
  write_file(repo_ / "plan.txt", "the plan\n");
  ok({"record", "-m", "plan", "--realm", "team", "plan.txt"});
  // Three realms: `init` makes two, public and local, and `team` is the third.
  ASSERT_EQ(ok({"keychain", "status"}), "state\tplaintext\nrealms\t3\n");

  // Lock to the owner's SSH key; this clone's device joins.
  Result locked = here({"--json", "keychain", "lock", "--recipient", owner.string() + ".pub"});
  ASSERT_EQ(locked.status, 0) << locked.err;
  // The two recipients are the owner's SSH key and this clone's device.
  EXPECT_EQ(locked.out,
            "locked keychain\t3 realm(s)\t2 recipient(s)\n"
            "device\tthis clone's device identity is a recipient; unlocking here needs no SSH key "
            "(txq device status)\n")
      << "no JSON form: the human lines in both modes";
  EXPECT_EQ(ok({"keychain", "status"}),
            "state\tencrypted\nrealms\t3\nrecipients\t2\nunlockable\ttrue\n");
  EXPECT_EQ(ok({"cat", "plan.txt"}), "the plan\n") << "the device unlocks without the SSH key";

  // Grant the realm to a device key made by age-keygen, with the paste line: the copied clone
  // below opens through it alone.
  const std::string browser = age_key("browser.key");
  const std::string granted = ok({"keychain", "grant", "--realm", "team", "--device-pubkey",
                                  browser, "--custody", "local-device", "--export"});
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < granted.size();) {
    const std::size_t nl = granted.find('\n', at);
    lines.push_back(granted.substr(at, nl - at));
    at = nl + 1;
  }
  // Three human-readable lines plus the JSON line from `--export`. This has to be an ASSERT,
  // because `lines[3]` is used below.
  ASSERT_EQ(lines.size(), 4u) << granted;
  EXPECT_EQ(lines[0], "granted\t1 grant(s)\t1 realm(s)\t1 recipient(s)");
  EXPECT_EQ(lines[1], "realm\t" + team);
  const std::string device_id = py(lines[3], "d['recipient_id']");
  EXPECT_EQ(lines[2], "recipient\t" + device_id + "\t" + browser);
  EXPECT_EQ(py(lines[3], "list(d.keys())"), "[\"realm_id\",\"recipient_id\",\"blob\"]");
  EXPECT_EQ(py(lines[3], "d['realm_id']"), team);
  // The decrypted blob is the realm's key entry. It is kept because its `key` is the generation 0
  // key that must turn up as the previous key after the rotation.
  const std::string entry_gen0 = age_open(py(lines[3], "d['blob']"), dir_ / "browser.key");
  EXPECT_EQ(py(entry_gen0, "[d['realm_id'], d['realm_name']]"), "[\"" + team + "\",\"team\"]");

  // A second clone (the store copied) that holds only that grant reads the realm.
  const fs::path clone = dir_ / "clone";
  // Copied after the grant and before the revocation, so the clone's envelope holds the browser
  // key's grant and keeps it whatever happens to the repository later.
  ASSERT_EQ(run(dir_.path(), {"cp", "-a", repo_.string(), clone.string()}).status, 0);
  // The copied device identity is a recipient of the envelope and would unlock every realm;
  // without this removal the read below would prove nothing about the grant.
  fs::remove(clone / ".txq/device.json");
  // The SSH identity names a file that is not created, and the device identity is the granted
  // browser key, which leaves that grant as the way in.
  const Env grant_only = {{"TXQ_KEYCHAIN_IDENTITY", (dir_ / "none").string()},
                          {"TXQ_DEVICE_IDENTITY_FILE", (dir_ / "browser.key").string()},
                          {"TXQ_DEVICE_AUTOENROLL", "0"}};
  Result read = in(clone, {"cat", "plan.txt"}, grant_only);
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, "the plan\n");
  // Without that key the copy cannot tell how many realms the envelope holds.
  Result unknown =
      in(clone, {"keychain", "status"},
         {{"TXQ_KEYCHAIN_IDENTITY", (dir_ / "none").string()}, {"TXQ_DEVICE_AUTOENROLL", "0"}});
  EXPECT_EQ(unknown.status, 0) << unknown.err;
  // The count is still 2 after the grant: a realm grant does not add a recipient to the envelope.
  EXPECT_EQ(unknown.out, "state\tencrypted\nrealms\tunknown\nrecipients\t2\nunlockable\tfalse\n");
  // ... but it cannot rotate: the envelope would be rebuilt from that one realm.
  const std::string clone_keychain = keychain_file(clone);
  Result refused = in(clone, {"keychain", "rotate", "--realm", "team"}, grant_only);
  EXPECT_EQ(refused.status, 6) << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("unlocked through realm grants alone"));
  // The refusal must come before anything is written, so the clone's keychain is compared whole.
  EXPECT_EQ(keychain_file(clone), clone_keychain);

  // A teammate gets the realm too; the browser device is revoked.
  ok({"keychain", "grant", "--realm", "team", "--recipient", mate.string() + ".pub"});
  // Revokes by the recipient id taken from the export line, not by the public key that the grant
  // was given.
  EXPECT_EQ(ok({"keychain", "revoke", "--realm", "team", "--recipient", device_id, "--reason",
                "lost laptop"}),
            "revoked\t1 revocation(s)\t1 realm(s)\t1 recipient(s)\n"
            "note\trevocation is forward-only; old decrypted data is not erased, and future "
            "protection requires key rotation\n"
            "note\trevoking takes away no push permission: a revoked key may still push records "
            "until it is left out of the server's authz.json, or the realm's creator signs a push "
            "attestation of the keys that stay (txq attest push --realm NAME --push-key KEY ...)\n"
            "realm\t" +
                team + "\nrecipient\t" + device_id + "\n");

  // Rotation: generation 1, the teammate re-granted, the revoked device left out; the teammate
  // may read from a clone of their own, so they are named for a fresh bundle.
  const std::string rotated = ok({"keychain", "rotate", "--realm", "team"});
  EXPECT_THAT(rotated,
              ::testing::StartsWith(
                  "rotated\ttrue\n"
                  "reason\tnew records seal under the new generation; rotation is forward-only and "
                  "never unshares records the retired generations already protect\n"
                  "realm\tteam\tgeneration 1\t1 member(s) re-granted\t1 revoked recipient(s) "
                  "excluded\nneeds\tteam\tgeneration 1\tssh-"));
  // The `needs` line must carry the teammate's whole public key, so that it can be used as a
  // recipient as it stands.
  EXPECT_THAT(rotated, HasSubstr("\t" + read_file(mate.string() + ".pub")));
  EXPECT_THAT(rotated, ::testing::Not(HasSubstr(device_id)));
  EXPECT_THAT(rotated, HasSubstr("\nnote\tthe members listed as needs "));
  const std::string file = keychain_file(repo_);
  // The single grant left is the teammate's, which is why the lookup of `values()[0]` below finds
  // the right blob.
  EXPECT_EQ(py(file, "len(d['membership']['realms']['" + team + "']['granted'])"), "1");
  EXPECT_EQ(py(file, "d['membership']['realms']['" + team + "']['revoked']['" + device_id +
                         "']['reason']"),
            "lost laptop");
  const std::string mate_blob = py(file, "list(d['membership']['realms']['" + team +
                                             "']['granted'].values())[0]['encrypted_key']");
  const std::string entry_gen1 = age_open(mate_blob, mate, "mate pass");
  // The expected text is `[1,"<generation 0 key>"]`. Holding the old key as well lets the teammate
  // read records sealed before the rotation.
  EXPECT_EQ(py(entry_gen1, "[d['generation'], d['previous'][0]['key']]"),
            "[1,\"" + py(entry_gen0, "d['key']") + "\"]")
      << "the teammate's grant now holds generation 1 after the old key";
  EXPECT_EQ(py(file, "d['membership']['realms']['" + team + "']['granted'].get('" + device_id +
                         "','none')"),
            "none");

  write_file(repo_ / "plan.txt", "the new plan\n");
  ok({"record", "-m", "replan", "--all"});
  // The first change was recorded before the rotation and the second after it, so the pair shows
  // both forms of the record.
  const std::vector<std::string> changes = change_lines(repo_, team);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].find("key_generation"), std::string::npos) << "generation 0 is left out";
  EXPECT_THAT(changes[1], HasSubstr("\"key_generation\":1"));
  Result log = here({"log"});
  EXPECT_EQ(log.status, 0) << log.err;
  EXPECT_THAT(log.out, HasSubstr("plan"));
  EXPECT_EQ(ok({"cat", "plan.txt"}), "the new plan\n");

  // Backup and restore into a fresh store; a wrong passphrase writes nothing.
  const fs::path backup = dir_ / "keys.backup";
  Result no_pass = here({"keychain", "backup", "export", backup.string()});
  EXPECT_EQ(no_pass.status, 2);
  EXPECT_THAT(no_pass.err, HasSubstr("keychain backup needs a passphrase"));
  const Env pass = {{"TXQ_BACKUP_PASSPHRASE", "correct horse"}};
  const std::string exported = ok({"keychain", "backup", "export", backup.string()}, pass);
  // Four generations for three realms: one each for public and local, and two for `team`, whose
  // retired generation 0 is carried along.
  EXPECT_THAT(exported, StartsWith("exported\t" + backup.string() +
                                   "\nrealms\t3\tgenerations\t4\tidentity\ttrue\nnote\tthe backup "
                                   "holds every realm key"));
  struct stat st;
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  // The file holds realm keys, so only its owner may read or write it. The mask drops the file
  // type bits of `st_mode`.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const fs::path restored = dir_ / "restored";
  fs::create_directories(restored);
  ASSERT_EQ(in(restored, {"init"}).status, 0);
  const std::string restored_keychain = keychain_file(restored);
  Result wrong = in(restored, {"keychain", "backup", "import", backup.string()},
                    {{"TXQ_BACKUP_PASSPHRASE", "wrong horse"}});
  EXPECT_EQ(wrong.status, 6);
  EXPECT_THAT(wrong.err,
              StartsWith("error[locked]: backup did not decrypt with this passphrase\n"));
  // `init` had already given this store a keychain, so "unchanged" means equal to that file and
  // not merely absent.
  EXPECT_EQ(keychain_file(restored), restored_keychain);
  Result imported =
      in(restored, {"--json", "keychain", "backup", "import", "--with-identity", backup.string()},
         pass);
  ASSERT_EQ(imported.status, 0) << imported.err;
  // The source's local realm stays behind: the restored store has a local realm of its own.
  EXPECT_EQ(py(imported.out, "[d['realms_added'], d['realms_merged'], d['identity_replaced']]"),
            "[2,0,true]");
  EXPECT_EQ(py(keychain_file(restored),
               "len([e for e in d['realms'].values() if e['realm_name']=='local'])"),
            "1");
  // `--with-identity` replaces the identity of the restored store with the source's, byte for
  // byte.
  EXPECT_EQ(read_file(restored / ".txq/identity.json"), read_file(repo_ / ".txq/identity.json"));
  // The backup was made after the rotation, so the restored current key must be the generation 1
  // key found in the teammate's grant.
  EXPECT_EQ(py(keychain_file(restored), "d['realms']['" + team + "']['key']"),
            py(entry_gen1, "d['key']"));

  // Remember the teammate's passphrase (proven through the teammate's grant), then forget it.
  const Env mate_pass = {{"TXQ_KEYCHAIN_PASSPHRASE", "mate pass"}};
  Result remembered = here({"keychain", "remember", "--identity", mate.string()}, mate_pass);
  ASSERT_EQ(remembered.status, 0) << remembered.err;
  EXPECT_EQ(remembered.out,
            "remembered\t" + mate.string() +
                "\nstore\tfile (insecure test store)\n"
                "note\tthe stored passphrase unlocks this key without prompting; remove it with "
                "txq keychain forget\n");
  // The test keyring is a JSON object keyed by the path of the identity file.
  EXPECT_EQ(py(read_file(dir_ / "keyring.json"), "d['" + mate.string() + "']"), "mate pass");
  Result wrong_pass = here({"keychain", "remember", "--identity", mate.string()},
                           {{"TXQ_KEYCHAIN_PASSPHRASE", "nope"}});
  // A wrong passphrase is a locked key, status 6, while giving none at all is a usage error,
  // status 2.
  EXPECT_EQ(wrong_pass.status, 6);
  Result no_tty = here({"keychain", "remember", "--identity", mate.string()});
  EXPECT_EQ(no_tty.status, 2);
  EXPECT_THAT(no_tty.err, HasSubstr("keychain remember needs a passphrase"));
  EXPECT_EQ(ok({"keychain", "forget", "--identity", mate.string()}),
            "forgot\t" + mate.string() + "\ttrue\nstore\tfile (insecure test store)\n");
  EXPECT_EQ(py(read_file(dir_ / "keyring.json"), "d.get('" + mate.string() + "', 'gone')"), "gone");

  // Back to plaintext, with the grants and the revocation kept; the ties of the realms to their
  // creator's key (an envelope recipient) go with the envelope.
  const std::string membership =
      py(keychain_file(repo_),
         "{'realms':{k:{f:x for f,x in r.items() if f!='creator'} for k,r in "
         "d['membership']['realms'].items() if r['granted'] or r['revoked'] or r['rotated_at']}}");
  // No SSH passphrase is supplied, so the device opens the envelope. The snapshot above has to be
  // taken before this call; it keeps realms with a grant, a revocation or a rotation time and
  // leaves out `creator`.
  Result unlocked = here({"keychain", "unlock"});
  ASSERT_EQ(unlocked.status, 0) << unlocked.err;
  EXPECT_THAT(unlocked.out,
              StartsWith("unlocked keychain\t3 realm(s)\t2 recipient wrapper(s) removed\nnote: "));
  // Both sides are compact JSON compared as text, so the order of the keys must survive as well.
  EXPECT_EQ(py(keychain_file(repo_), "d['membership']"), membership);
  // Unlocking removes the envelope but does not undo the rotation: the realm stays at generation
  // 1.
  EXPECT_EQ(py(keychain_file(repo_), "d['realms']['" + team + "']['generation']"), "1");
  EXPECT_EQ(ok({"keychain", "status"}), "state\tplaintext\nrealms\t3\n");
  EXPECT_EQ(ok({"cat", "plan.txt"}), "the new plan\n");
}

// The keychain stays plaintext throughout. Rows that break more than one rule fix which check
// answers first.
TEST_F(KeychainE2e, EachCommandChecksItsArgumentsInOrder) {
  const fs::path owner = ssh_key("id_owner");
  ok({"init"});
  // `err` is the complete stderr text, compared for equality.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string key = owner.string() + ".pub";
  // The grant rows remove one mistake at a time: no recipient, then both realm flags, then
  // neither, and last a well-formed command that fails because the keychain is not encrypted.
  // Reordering the checks in the command would change the message of an earlier row.
  const std::vector<Case> plaintext = {
      {{"keychain", "unlock"}, 2, "error[usage]: keychain is already plaintext\n"},
      {{"keychain", "grant", "--all-realms", "--realm", "public"},
       2,
       "error[usage]: keychain grant needs at least one --recipient or --device-pubkey\n"},
      {{"keychain", "grant", "--recipient", key, "--all-realms", "--realm", "public"},
       2,
       "error[usage]: --all-realms cannot be combined with --realm\n"},
      {{"keychain", "grant", "--recipient", key},
       2,
       "error[usage]: keychain grant needs --realm or --all-realms\n"},
      {{"keychain", "grant", "--recipient", key, "--realm", "public"},
       2,
       "error[usage]: keychain grant requires an encrypted keychain; run keychain lock first\n"},
      {{"keychain", "revoke", "--recipient", key},
       2,
       "error[usage]: keychain revoke needs --realm or --all-realms\n"},
      {{"keychain", "revoke", "--recipient", key, "--realm", "public"},
       2,
       "error[usage]: keychain revoke requires an encrypted keychain; a plaintext keychain has no "
       "recipients to revoke, so run keychain lock first\n"},
      {{"keychain", "rotate", "--all-realms", "--realm", "public"},
       2,
       "error[usage]: --all-realms cannot be combined with --realm\n"},
      {{"keychain", "rotate"}, 2, "error[usage]: keychain rotate needs --realm or --all-realms\n"},
      {{"keychain", "rotate", "--realm", "local"},
       5,
       "error[policy]: realm local is local; it has no recipients, so rotation would not protect "
       "anything\n"},
      {{"keychain", "remember", "--identity", owner.string()},
       2,
       "error[usage]: keychain remember requires an encrypted keychain; run keychain lock "
       "first\n"},
      {{"keychain", "forget", "--identity", (dir_ / "gone").string()},
       3,
       "error[not_found]: SSH identity " + (dir_ / "gone").string() + " does not exist\n"},
      {{"keychain", "backup", "export", "b.json"},
       2,
       "error[usage]: backup passphrase cannot be empty\n"},
  };
  const std::string before = keychain_file(repo_);
  for (const Case& c : plaintext) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A key passphrase is supplied in each case, so `remember` is refused for the plaintext
    // keychain and not for want of a passphrase.
    Result r = here(c.args, {{"TXQ_BACKUP_PASSPHRASE", ""}, {"TXQ_KEYCHAIN_PASSPHRASE", "x"}});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // One comparison after the loop covers all the refused commands together.
  EXPECT_EQ(keychain_file(repo_), before);

  // The JSON forms of the rotate and status documents.
  Result rotate = here({"--json", "keychain", "rotate", "--all-realms"});
  // With `--all-realms`, having nothing to rotate is a success that lists what was skipped; naming
  // the local realm explicitly is the policy error, status 5, in the table above.
  ASSERT_EQ(rotate.status, 0) << rotate.err;
  EXPECT_EQ(py(rotate.out, "list(d.keys())"), "[\"realms\",\"rotated\",\"reason\",\"skipped\"]");
  EXPECT_EQ(py(rotate.out, "[d['rotated'], d['reason']]"),
            "[false,\"no private realms to rotate\"]");
  const std::string human = ok({"keychain", "rotate", "--all-realms"});
  EXPECT_THAT(human, StartsWith("rotated\tfalse\nreason\tno private realms to rotate\n"));
  EXPECT_THAT(human, HasSubstr("skipped\tpublic\tpublic/local keys are not rotatable\n"));
  EXPECT_THAT(human, HasSubstr("skipped\tlocal\tpublic/local keys are not rotatable\n"));
  EXPECT_EQ(ok({"keychain", "recipients"}), "state\tplaintext\nrecipients\t0\n");
  Result status = here({"--json", "keychain", "status"});
  EXPECT_EQ(status.out,
            "{\n  \"state\": \"plaintext\",\n  \"realms\": 2,\n  \"recipients\": 0,\n"
            "  \"unlockable\": true\n}\n");
  // The repository is a subdirectory of this one, so running here finds no store.
  Result outside = txq(dir_.path(), {"keychain", "status"}, env());
  EXPECT_NE(outside.status, 0) << "outside a repository the open fails first";
}

// The OS credential store for real: a private D-Bus session with gnome-keyring-daemon, and
// secret-tool as the independent reader.
TEST_F(KeychainE2e, RememberAndForgetUseTheSecretService) {
  // Checked here and not in SetUp because the other test does not need these programs.
  for (const char* program : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"}) {
    Result which = run(dir_.path(), {"sh", "-c", std::string("command -v ") + program});
    if (which.status != 0) GTEST_FAIL() << program << " is missing (scripts/setup.sh installs it)";
  }
  const fs::path owner = ssh_key("id_owner", "owner pass");
  // Dropping TXQ_KEYRING_FILE selects the OS store instead of the test file. Enrolment is off
  // because a device recipient could unlock the keychain by itself, and `unlockable true` would
  // then say nothing about the stored passphrase.
  const Env no_device = {{"TXQ_DEVICE_AUTOENROLL", "0"}, {"TXQ_KEYRING_FILE", std::nullopt}};
  ok({"init"}, no_device);
  ok({"keychain", "lock", "--recipient", owner.string() + ".pub"}, no_device);
  // The arguments are the test directory, the txq binary and the key. Both XDG directories lie
  // inside the test directory, keeping the daemon's data apart from the user's. The passphrase is
  // set for the `remember` command alone, so `status` has to get it from the keyring. There is no
  // `set -e`: each exit status is echoed into the output, and the script runs on after a failing
  // command.
  const std::string script = R"SH(set -u
export XDG_DATA_HOME="$1/data" XDG_RUNTIME_DIR="$1/run"
mkdir -p "$XDG_DATA_HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
eval "$(printf 'test-login' | gnome-keyring-daemon --unlock --components=secrets)"
txq="$2"; key="$3"
TXQ_KEYCHAIN_PASSPHRASE='owner pass' "$txq" keychain remember --identity "$key"; echo "remember $?"
echo "tool-sees [$(secret-tool lookup service tessal-ssh-passphrase account "$key")]"
"$txq" keychain status | grep unlockable
"$txq" keychain forget --identity "$key"; echo "forget $?"
secret-tool lookup service tessal-ssh-passphrase account "$key"; echo "tool-after-forget $?"
)SH";
  write_file(dir_ / "os-store.sh", script);
  // `timeout` bounds a hang, for instance on a keyring prompt nobody answers, and the private
  // D-Bus session ends with the script.
  Result r = run(repo_,
                 {"timeout", "120", "dbus-run-session", "--", "bash",
                  (dir_ / "os-store.sh").string(), dir_.path().string(), TXQ_BIN, owner.string()},
                 env(no_device));
  // The script ends in an `echo`, so status 0 says only that it ran through; the outcome of each
  // command is in the text compared below.
  ASSERT_EQ(r.status, 0) << r.err;
  // The brackets would expose stray whitespace around the stored passphrase. The final 1 is
  // secret-tool finding no entry once txq has forgotten it.
  EXPECT_EQ(r.out, "remembered\t" + owner.string() +
                       "\nstore\tos-keyring\n"
                       "note\tthe stored passphrase unlocks this key without prompting; remove it "
                       "with txq keychain forget\n"
                       "remember 0\n"
                       "tool-sees [owner pass]\n"
                       "unlockable\ttrue\n"
                       "forgot\t" +
                       owner.string() +
                       "\ttrue\nstore\tos-keyring\n"
                       "forget 0\n"
                       "tool-after-forget 1\n")
      << r.err;
}

}  // namespace
}  // namespace txq::e2e
