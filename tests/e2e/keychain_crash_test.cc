// Killed mid-write: every keychain writer and device enrolment is killed with SIGKILL at each
// occurrence of each system call of its durable writes (strace fault injection). Afterwards the
// keychain opens, in its old form or its new one, and no key lies on disk in the clear outside a
// plaintext keychain: a temporary holding keys that a kill left behind is gone once the next
// command has run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "e2e.h"
#include "platform/testing/test_util.h"

namespace txq::e2e {
namespace {

using ::testing::HasSubstr;

class KeychainCrashE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"strace", "age", "ssh-keygen", "python3"}) {
      if (run(dir_.path(), {"sh", "-c", std::string("command -v ") + program}).status != 0) {
        GTEST_FAIL() << program << " is missing (scripts/setup.sh installs it)";
      }
    }
    owner_ = ssh_key("id_owner");
    mate_ = ssh_key("id_mate");
    third_ = ssh_key("id_third");
    fs::create_directories(base_);
    ok(base_, {"init"});
    ok(base_, {"realm", "create", "team", "--private"});
    write_file(base_ / "plan.txt", "the plan\n");
    ok(base_, {"record", "-m", "plan", "--realm", "team", "plan.txt"});
    ok(base_, {"keychain", "lock", "--recipient", owner_.string() + ".pub"});
    ok(base_, {"keychain", "grant", "--realm", "team", "--recipient", mate_.string() + ".pub"});
    ok(base_, {"keychain", "backup", "export", (dir_ / "keys.backup").string()});
    keys_ = realm_keys(base_);
    ASSERT_EQ(keys_.size(), 3u);
  }

  Env env(Env extra = {}) const {
    Env e = {{"TXQ_KEYRING_FILE", (dir_ / "keyring.json").string()},
             {"TXQ_KEYCHAIN_IDENTITY", owner_.string()},
             {"TXQ_KEYCHAIN_PASSPHRASE", std::nullopt},
             {"TXQ_BACKUP_PASSPHRASE", "backup words"},
             {"TXQ_DEVICE_IDENTITY_FILE", std::nullopt},
             {"TXQ_DEVICE_AUTOENROLL", "0"}};
    for (auto& kv : extra) e.push_back(std::move(kv));
    return e;
  }

  std::string ok(const fs::path& where, const std::vector<std::string>& args, Env extra = {}) {
    Result r = txq(where, args, env(std::move(extra)));
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args) << "\n" << r.err;
    return r.out;
  }

  fs::path ssh_key(const std::string& name) {
    const fs::path key = dir_ / name;
    Result r = run(dir_.path(),
                   {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", key.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return key;
  }

  // Every realm key the store's keychain holds (every generation), read as the owner with Debian
  // age when it is locked.
  std::set<std::string> realm_keys(const fs::path& root) {
    const fs::path file = root / ".txq/keychain.json";
    Result r = run(dir_.path(), {"python3", "-c", R"PY(
import base64, json, subprocess, sys
d = json.load(open(sys.argv[1]))
if "ciphertext" in d:
    t = d["ciphertext"]
    raw = base64.b64decode(t + "=" * (-len(t) % 4))
    d = json.loads(subprocess.run(["age", "-d", "-i", sys.argv[2]], input=raw,
                                  capture_output=True, check=True).stdout)
for e in d["realms"].values():
    print(e["key"])
    for p in e.get("previous", []):
        print(p["key"])
)PY",
                                 file.string(), owner_.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> keys;
    for (std::size_t at = 0; at < r.out.size();) {
      const std::size_t nl = r.out.find('\n', at);
      keys.insert(r.out.substr(at, nl - at));
      at = nl + 1;
    }
    return keys;
  }

  // "ok" when the team realm's statements are generations 1 to the keychain's current one, in
  // order, else what differs.
  std::string statement_generations(const fs::path& root) {
    Result r = run(dir_.path(), {"python3", "-c", R"PY(
import base64, glob, json, subprocess, sys
d = json.load(open(sys.argv[1] + "/.txq/keychain.json"))
if "ciphertext" in d:
    t = d["ciphertext"]
    raw = base64.b64decode(t + "=" * (-len(t) % 4))
    d = json.loads(subprocess.run(["age", "-d", "-i", sys.argv[2]], input=raw,
                                  capture_output=True, check=True).stdout)
gens = {e["realm_id"]: e.get("generation", 0) for e in d["realms"].values()}
rotated = [g for g in gens.values() if g > 0]
files = glob.glob(sys.argv[1] + "/.txq/rotations/*.json")
have = [[s["generation"] for s in json.load(open(f))["rotations"]] for f in files]
want = [list(range(1, g + 1)) for g in rotated]
print("ok" if have == want else "statements %s, keychain generations %s" % (have, rotated))
)PY",
                                 root.string(), owner_.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }

  // "ok N rotation(s), M revocation(s)" when every rotation and revocation statement the store
  // holds is signed by the realm's creator and its signature verifies (with the cryptography
  // package, over the bytes docs/authority.md gives), else the first that does not.
  std::string statements_verify(const fs::path& root) {
    Result r = run(dir_.path(), {"python3", "-c", R"PY(
import base64, glob, json, os, sys
sys.path.insert(0, sys.argv[2])
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from tamper_serve import revocation_payload, rotation_payload
def raw(t):
    return base64.b64decode(t + "=" * (-len(t) % 4))
store = sys.argv[1] + "/.txq"
counts = {"rotations": 0, "revocation-statements": 0}
for kind, key, payload in (("rotations", "rotations", rotation_payload),
                           ("revocation-statements", "statements", revocation_payload)):
    for path in glob.glob(store + "/" + kind + "/*.json"):
        realm = os.path.basename(path)[:-len(".json")]
        creator = json.load(open(store + "/realms/" + realm + ".json"))["created_by"]
        for s in json.load(open(path))[key]:
            if s["signed_by"] != creator or s["realm_id"] != realm:
                print("%s of %s not the creator's" % (kind, realm)); sys.exit(0)
            try:
                Ed25519PublicKey.from_public_bytes(raw(creator)).verify(raw(s["signature"]),
                                                                        payload(s))
            except Exception:
                print("%s of %s does not verify: %s" % (kind, realm, s)); sys.exit(0)
            counts[kind] += 1
print("ok %d rotation(s), %d revocation(s)" % (counts["rotations"],
                                               counts["revocation-statements"]))
)PY",
                                 root.string(), TXQ_SOURCE_DIR "/tests/peers"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }

  // The kinds of the revocation statements in force (the latest of their recipient, not lifted)
  // that name third's key, joined by ",".
  std::string standing_revocations(const fs::path& root) {
    Result r = run(dir_.path(), {"python3", "-c", R"PY(
import glob, json, sys
third = open(sys.argv[2]).read().split()[1]
latest = {}
for path in glob.glob(sys.argv[1] + "/.txq/revocation-statements/*.json"):
    for s in json.load(open(path))["statements"]:
        held = latest.get(s["recipient_id"])
        if held is None or (s["at"], s["signature"]) > (held["at"], held["signature"]):
            latest[s["recipient_id"]] = s
print(",".join(sorted(s["kind"] for s in latest.values()
                      if not s.get("lifted") and third in s["public_key"])))
)PY",
                                 root.string(), third_.string() + ".pub"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }

  // After a kill: the next command opens the keychain, and no file of the store but a plaintext
  // keychain holds a realm key; nothing temporary is left.
  void check_recovered(const fs::path& root, const std::string& what) {
    SCOPED_TRACE(what);
    Result status = txq(root, {"keychain", "status"}, env(status_env_));
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_THAT(status.out, HasSubstr(realms_line_));
    const std::string keychain = read_file(root / ".txq/keychain.json");
    const bool plaintext = keychain.find("\"ciphertext\"") == std::string::npos;
    if (!plaintext) {
      EXPECT_THAT(status.out, HasSubstr("unlockable\ttrue\n"));
    }
    std::set<std::string> keys = keys_;
    keys.merge(realm_keys(root));
    for (const auto& entry : fs::recursive_directory_iterator(root / ".txq")) {
      if (!entry.is_regular_file()) continue;
      const std::string name = entry.path().filename().string();
      // A statement's temporary holds no key; the next write of the realm's statements removes
      // it (checked after the rotation that follows).
      const bool statement = entry.path().parent_path() == root / ".txq/rotations";
      if (!statement) {
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << entry.path();
      }
      if (plaintext && entry.path() == root / ".txq/keychain.json") continue;
      const std::string text = read_file(entry.path());
      for (const std::string& key : keys) {
        EXPECT_EQ(text.find(key), std::string::npos) << "a realm key in the clear in " << name;
      }
    }
    if (fs::exists(root / ".txq/device.json")) {
      Result device = txq(root, {"device", "status"}, env());
      EXPECT_EQ(device.status, 0) << device.err;
      EXPECT_THAT(device.out, HasSubstr("usable\ttrue\n")) << "a device file is never half there";
    }
  }

  // Runs `args` in fresh copies of the prepared store, killed at the 1st, 2nd, ... call of each
  // system call, until a run goes through; checks each killed store.
  void kill_at_every_step(const std::vector<std::string>& args,
                          const std::vector<std::string>& syscalls, Env extra = {},
                          const std::function<void(const fs::path&)>& also = {}) {
    for (const std::string& syscall : syscalls) {
      for (int n = 1;; ++n) {
        const fs::path root = dir_ / ("run-" + syscall + "-" + std::to_string(n));
        ASSERT_EQ(run(dir_.path(), {"cp", "-a", base_.string(), root.string()}).status, 0);
        std::vector<std::string> argv = txq::platform::testing::strace_command();
        argv.insert(argv.end(),
                    {"-qq", "-o", "/dev/null", "-e", "trace=" + syscall, "-e",
                     "inject=" + syscall + ":signal=KILL:when=" + std::to_string(n), TXQ_BIN});
        argv.insert(argv.end(), args.begin(), args.end());
        Result r = run(root, argv, env(extra));
        EXPECT_LE(r.status, 0) << "the command failed on its own: " << r.err;
        const bool killed = r.status < 0;
        if (killed) {
          check_recovered(
              root, args[0] + " " + args[1] + " killed at " + syscall + " #" + std::to_string(n));
          if (also) also(root);
        }
        fs::remove_all(root);
        if (!killed || ::testing::Test::HasFailure()) break;
        ASSERT_LT(n, 200) << "a kill that never stops";
      }
    }
  }

  // Whether `key` opens, with Debian age, a grant of the store's keychain that carries the current
  // key of the team realm (read as the owner).
  bool grant_carries_current_key(const fs::path& root, const fs::path& key) {
    Result r = run(dir_.path(), {"python3", "-c", R"PY(
import base64, json, subprocess, sys
d = json.load(open(sys.argv[1] + "/.txq/keychain.json"))
def unage(t, identity):
    raw = base64.b64decode(t + "=" * (-len(t) % 4))
    p = subprocess.run(["age", "-d", "-i", identity], input=raw, capture_output=True)
    return p.stdout if p.returncode == 0 else None
whole = json.loads(unage(d["ciphertext"], sys.argv[2]))
current = {e["key"] for e in whole["realms"].values() if e.get("generation", 0) > 0}
for m in d["membership"]["realms"].values():
    for g in m["granted"].values():
        opened = unage(g["encrypted_key"], sys.argv[3])
        if opened and any(k.encode() in opened for k in current):
            print("yes"); sys.exit(0)
print("no")
)PY",
                                 root.string(), owner_.string(), key.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out == "yes\n";
  }

  TempDir dir_;
  std::string realms_line_ = "realms\t3\n";
  Env status_env_;
  fs::path base_ = dir_ / "base";
  fs::path owner_, mate_, third_;
  std::set<std::string> keys_;
};

const std::vector<std::string> kWrites = {"write", "fdatasync", "rename", "fsync"};

TEST_F(KeychainCrashE2e, RevokeRotateAndLock) {
  // The revoke ends by keeping a copy of the revocation in the owner's secret store (here the
  // keyring file), which holds her other secrets too: killed anywhere, the file is whole, what it
  // held stays, and a copy it keeps names the revocation and nothing else. It is set back after
  // each kill, so that each run starts as the owner's first revoke.
  const fs::path keyring = dir_ / "keyring.json";
  const std::string kept = "{\n  \"tessal-device-key:/elsewhere\": \"kept\"\n}";
  write_file(keyring, kept);
  kill_at_every_step(
      {"keychain", "revoke", "--realm", "team", "--recipient", mate_.string() + ".pub"}, kWrites,
      {}, [&](const fs::path&) {
        Result r = run(dir_.path(), {"python3", "-c", R"PY(
import json, sys
d = json.load(open(sys.argv[1]))
assert d.get("tessal-device-key:/elsewhere") == "kept", d
for k, v in d.items():
    if k.startswith("tessal-revocations:"):
        ids = [s["recipient_id"] for s in json.loads(v)["revocations"]]
        assert len(ids) == 1 and ids[0].startswith("ssh-"), ids
)PY",
                                     keyring.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        write_file(keyring, kept);
      });
  ok(base_, {"keychain", "revoke", "--realm", "team", "--recipient", mate_.string() + ".pub"});
  ok(base_, {"keychain", "grant", "--realm", "team", "--recipient", third_.string() + ".pub"});
  // The rotation writes the keychain (the new key, and every standing grant wrapped again), then
  // the creator's statement of the new generation: killed anywhere, no statement names a
  // generation the keychain lacks (recording goes on), every grant and revocation still stands
  // signed, and the next rotation leaves one statement for each generation the keychain holds and
  // the member who stays the newest key.
  kill_at_every_step(
      {"keychain", "rotate", "--realm", "team"}, kWrites, {}, [&](const fs::path& root) {
        const std::string listed = ok(root, {"keychain", "recipients"});
        EXPECT_THAT(listed, ::testing::Not(HasSubstr("unverified"))) << listed;
        write_file(root / "plan.txt", "after the kill\n");
        ok(root, {"record", "-m", "after", "--realm", "team", "plan.txt"});
        ok(root, {"keychain", "rotate", "--realm", "team"});
        EXPECT_EQ(statement_generations(root), "ok") << "statements and keys";
        EXPECT_TRUE(grant_carries_current_key(root, third_)) << "the member who stays";
        EXPECT_FALSE(grant_carries_current_key(root, mate_)) << "the member revoked";
        for (const auto& e : fs::directory_iterator(root / ".txq/rotations")) {
          EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
        }
      });
  kill_at_every_step({"keychain", "lock", "--recipient", owner_.string() + ".pub", "--recipient",
                      third_.string() + ".pub"},
                     kWrites);
}

// Grants and revocations in a store that has signed state already: its keychain's recipients
// are signed, and the team realm holds the creator's rotation statement and her revocation
// statement (mate was revoked, then the realm rotated, then third was granted). Killed at every
// write of a new grant, of a grant that lifts mate's revocation, and of third's revocation: what
// was recorded still reads, every statement the store holds verifies (checked outside the code),
// nothing it lists is unverified, and the command run again finishes the job: the grant carries
// the newest key, the revocation is a statement in force, and the rotation after it leaves the
// revoked without the new key.
TEST_F(KeychainCrashE2e, GrantsAndRevocationsInAStoreWithSignedStatements) {
  ok(base_, {"keychain", "revoke", "--realm", "team", "--recipient", mate_.string() + ".pub"});
  ok(base_, {"keychain", "rotate", "--realm", "team"});
  ok(base_, {"keychain", "grant", "--realm", "team", "--recipient", third_.string() + ".pub"});
  write_file(base_ / "plan.txt", "under the new key\n");
  ok(base_, {"record", "-m", "acknowledged", "--realm", "team", "plan.txt"});
  ASSERT_THAT(read_file(base_ / ".txq/keychain.json"), HasSubstr("recipient_signatures"));
  ASSERT_EQ(statements_verify(base_), "ok 1 rotation(s), 1 revocation(s)");
  keys_.merge(realm_keys(base_));
  const fs::path fourth = ssh_key("id_fourth");
  // What every killed store must still show, whatever the command was.
  const auto still_whole = [&](const fs::path& root) {
    EXPECT_EQ(ok(root, {"cat", "plan.txt"}), "under the new key\n");
    EXPECT_THAT(ok(root, {"log"}), HasSubstr("acknowledged"));
    EXPECT_THAT(statements_verify(root), ::testing::StartsWith("ok "));
    const std::string listed = ok(root, {"keychain", "recipients"});
    EXPECT_THAT(listed, ::testing::Not(HasSubstr("unverified"))) << listed;
  };
  const struct {
    const char* what;
    std::vector<std::string> args;
    fs::path granted;  // whose grant must carry the newest key once the command ran again
    fs::path revoked;  // who must be left without the key of the rotation that follows
  } cases[] = {
      {"a new grant",
       {"grant", "--realm", "team", "--recipient", fourth.string() + ".pub"},
       fourth,
       {}},
      {"a grant that lifts a revocation",
       {"grant", "--realm", "team", "--recipient", mate_.string() + ".pub"},
       mate_,
       {}},
      {"a revocation",
       {"revoke", "--realm", "team", "--recipient", third_.string() + ".pub"},
       {},
       third_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"keychain"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    kill_at_every_step(args, kWrites, {}, [&](const fs::path& root) {
      still_whole(root);
      ok(root, args);
      still_whole(root);
      if (!c.granted.empty()) {
        EXPECT_TRUE(grant_carries_current_key(root, c.granted)) << "granted again";
      }
      if (!c.revoked.empty()) {
        EXPECT_EQ(standing_revocations(root), "ssh") << "the revocation travels as a statement";
        ok(root, {"keychain", "rotate", "--realm", "team"});
        EXPECT_FALSE(grant_carries_current_key(root, c.revoked)) << "revoked";
      }
    });
  }
}

TEST_F(KeychainCrashE2e, UnlockAndBackupImportLeaveNoPlaintextBehind) {
  kill_at_every_step({"keychain", "unlock"}, kWrites);
  kill_at_every_step(
      {"keychain", "backup", "import", "--with-identity", (dir_ / "keys.backup").string()},
      kWrites);
}

// A bundle's holder is recorded before any key leaves: a kill anywhere never leaves a finished
// bundle sealed to a key the keychain does not know, which revoke and rotate would then miss.
TEST_F(KeychainCrashE2e, BundleExportRecordsItsHolderFirst) {
  ok(base_, {"view", "create", "both", "--realm", "team", "--realm", "public"});
  kill_at_every_step({"bundle", "export", "both", "out", "--recipient", third_.string() + ".pub"},
                     kWrites, {}, [&](const fs::path& root) {
                       if (!fs::exists(root / "out/.txq/bundle.json")) return;
                       const std::string third_line = read_file(third_.string() + ".pub");
                       const std::string key = third_line.substr(0, third_line.find(' ', 12));
                       EXPECT_THAT(read_file(root / ".txq/keychain.json"),
                                   HasSubstr(key.substr(key.find(' ') + 1)))
                           << "a finished bundle whose holder the keychain does not name";
                     });
}

// A bundle's holder imports a newer generation: the key, the records, then the creator's statement
// of it. Killed anywhere, the holder's store opens with its keys whole, and the import run again
// completes it: the holder holds one statement for each generation its keychain holds, and seals
// under the new one.
TEST_F(KeychainCrashE2e, ABundleHoldersImportOfANewerGeneration) {
  ok(base_, {"view", "create", "both", "--realm", "team", "--realm", "public"});
  const std::string third_pub = third_.string() + ".pub";
  ok(base_, {"bundle", "export", "both", (dir_ / "first").string(), "--recipient", third_pub});
  const fs::path holder = dir_ / "holder";
  const Env as_third = {{"TXQ_KEYCHAIN_IDENTITY", third_.string()}};
  ok(dir_.path(), {"init", "holder"});
  ok(holder, {"bundle", "import", (dir_ / "first").string()}, as_third);
  ok(base_, {"keychain", "rotate", "--realm", "team"});
  const fs::path fresh = dir_ / "fresh";
  ok(base_, {"bundle", "export", "both", fresh.string(), "--recipient", third_pub});
  const std::string status = ok(holder, {"keychain", "status"}, as_third);
  const std::size_t at = status.find("realms\t");
  realms_line_ = status.substr(at, status.find('\n', at) + 1 - at);
  status_env_ = as_third;
  keys_.merge(realm_keys(holder));
  base_ = holder;
  kill_at_every_step(
      {"bundle", "import", fresh.string()}, kWrites, as_third, [&](const fs::path& root) {
        ok(root, {"bundle", "import", fresh.string()}, as_third);
        EXPECT_EQ(statement_generations(root), "ok") << "statements and keys";
        write_file(root / "plan.txt", "the holder's\n");
        ok(root, {"record", "-m", "held", "--realm", "team", "plan.txt"}, as_third);
        EXPECT_EQ(ok(root, {"cat", "--view", "both", "plan.txt"}, as_third), "the holder's\n");
      });
}

// The first grant in a store from before signed membership (the kept fixture) makes the realms'
// membership roots and signs what the store held, in one write of the keychain: killed anywhere,
// the keychain opens as it was or with every entry signed, never with a root some entries lack.
TEST_F(KeychainCrashE2e, TheFirstSignedGrantOfAStoreFromBefore) {
  Result unpacked = run(
      dir_.path(),
      {"tar", "-xzf", std::string(TXQ_SOURCE_DIR) + "/tests/fixtures/old-authority-store.tar.gz"});
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  base_ = dir_ / "owner";
  owner_ = dir_ / "keys/id_owner";
  keys_ = realm_keys(base_);
  // Today's caches are built first, so that the kills land in the grant's own writes.
  ok(base_, {"log"});
  kill_at_every_step(
      {"keychain", "grant", "--realm", "team", "--recipient", third_.string() + ".pub"}, kWrites,
      {}, [&](const fs::path& root) {
        const std::string listed = ok(root, {"keychain", "recipients"});
        EXPECT_THAT(listed, ::testing::Not(HasSubstr("unverified"))) << listed;
        Result verified = txq(root, {"verify"}, env());
        EXPECT_THAT(verified.out + verified.err, ::testing::Not(HasSubstr("signed by no member")));
      });
}

TEST_F(KeychainCrashE2e, DeviceEnrolment) {
  std::vector<std::string> calls = kWrites;
  calls.insert(calls.end(), {"linkat", "link"});
  kill_at_every_step({"device", "enroll"}, calls, {{"TXQ_DEVICE_AUTOENROLL", std::nullopt}});
}

}  // namespace
}  // namespace txq::e2e
