// Revocation that holds, as a team meets it: keys from ssh-keygen (copied with another comment or
// none), Debian age to look inside the envelope and every grant, and the independent record peer
// to tell which key generation each new record is sealed under. After revoke and rotate the
// revoked key opens nothing sealed since, through any comment, the envelope or a device, while
// the members who stay read on; a clone left at the old generation keeps working on what it can
// read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "sync_e2e.h"

namespace txq::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class RevocationE2e : public SyncE2e {
 protected:
  void SetUp() override {
    for (const char* program : {"age", "ssh-keygen", "python3"}) {
      if (run(dir_.path(), {"sh", "-c", std::string("command -v ") + program}).status != 0) {
        GTEST_FAIL() << program << " is missing (scripts/setup.sh installs it)";
      }
    }
    SyncE2e::SetUp();
    owner_ = ssh_key("id_owner", "owner@desk");
    mate_ = ssh_key("id_mate", "mate@laptop");
  }

  // A user: their SSH identity, their own secret store file, no passphrase in the environment.
  Env as(const fs::path& key, Env extra = {}) const {
    Env e = {{"TXQ_KEYCHAIN_IDENTITY", key.string()},
             {"TXQ_KEYRING_FILE", (dir_ / (key.filename().string() + "-keyring.json")).string()},
             {"TXQ_KEYCHAIN_PASSPHRASE", std::nullopt},
             {"TXQ_DEVICE_IDENTITY_FILE", std::nullopt}};
    for (auto& kv : extra) e.push_back(std::move(kv));
    return e;
  }

  fs::path ssh_key(const std::string& name, const std::string& comment) {
    const fs::path key = dir_ / name;
    Result r = run(dir_.path(), {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", comment, "-f",
                                 key.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return key;
  }
  static std::string pub(const fs::path& key) { return key.string() + ".pub"; }

  // The public key line of `key` as a profile page shows it: without its comment.
  fs::path copied_without_comment(const fs::path& key) {
    const std::string line = read_file(pub(key));
    const std::size_t second_space = line.find(' ', line.find(' ') + 1);
    const fs::path copy = dir_ / (key.filename().string() + "-copied.pub");
    write_file(copy, line.substr(0, second_space) + "\n");
    return copy;
  }

  // Python evaluates `expr` over the JSON document `d`; its printed value.
  std::string py(const std::string& text, const std::string& expr) {
    Result r = run(dir_.path(),
                   {"python3", "-c",
                    "import json,sys\nd=json.loads(sys.stdin.read())\nv=eval(sys.argv[1])\n"
                    "print(v if isinstance(v,str) else json.dumps(v,separators=(',',':')))",
                    expr},
                   {}, text);
    EXPECT_EQ(r.status, 0) << r.err << expr;
    return r.out.substr(0, r.out.size() - (r.out.empty() ? 0 : 1));
  }

  // Debian age's plaintext of a base64 age file; none when the identity does not open it.
  std::optional<std::string> age_open(const std::string& blob, const fs::path& identity) {
    const fs::path file = dir_ / "blob.age";
    Result decoded = run(dir_.path(),
                         {"python3", "-c",
                          "import base64,sys\nd=sys.stdin.read().strip()\n"
                          "open(sys.argv[1],'wb').write(base64.b64decode(d+'='*(-len(d)%4)))",
                          file.string()},
                         {}, blob);
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    Result opened = run(dir_.path(), {"age", "-d", "-i", identity.string(), file.string()});
    if (opened.status != 0) return std::nullopt;
    return opened.out;
  }

  std::string keychain_file(const std::string& repo) {
    return read_file(at(repo) / ".txq/keychain.json");
  }

  // Every age file of the keychain: the envelope's, then each grant's.
  std::vector<std::string> age_files(const std::string& repo) {
    const std::string text = keychain_file(repo);
    std::vector<std::string> out = {py(text, "d['ciphertext']")};
    const std::string grants = py(text,
                                  "'\\n'.join(g['encrypted_key'] for m in d.get('membership',"
                                  "{'realms':{}})['realms'].values() for g in m['granted']."
                                  "values())");
    for (std::size_t at = 0; at < grants.size();) {
      const std::size_t nl = grants.find('\n', at);
      out.push_back(grants.substr(at, nl - at));
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    return out;
  }

  std::string realm_id(const std::string& repo, const std::string& name) {
    return py(ok(repo, {"--json", "realm", "list"}, as(owner_)),
              "[r['id'] for r in d['realms'] if r['name']=='" + name + "'][0]");
  }

  // For each record line of a store's log sealed in `realm`: its key generation and the record
  // peer's verdict when given these realm keys ("GEN=BASE64KEY").
  std::vector<std::pair<int, std::string>> peer_verdicts(const std::string& repo,
                                                         const std::string& realm,
                                                         const std::vector<std::string>& keys) {
    const fs::path log = at(repo) / ".txq/segments/000000.txqs";
    std::vector<std::string> argv = {"python3", TXQ_SOURCE_DIR "/tests/peers/record_peer.py",
                                     "verify-log", log.string()};
    for (const std::string& key : keys) argv.insert(argv.end(), {"--key", realm + ":" + key});
    Result r = run(dir_.path(), argv);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::pair<int, std::string>> out;
    const std::string lines = read_file(log);
    std::size_t verdict_at = 0;
    for (std::size_t at = 0; at < lines.size();) {
      const std::size_t nl = lines.find('\n', at);
      const std::string line = lines.substr(at, nl - at);
      at = nl == std::string::npos ? lines.size() : nl + 1;
      const std::size_t vnl = r.out.find('\n', verdict_at);
      const std::string verdict = r.out.substr(verdict_at, vnl - verdict_at);
      verdict_at = vnl + 1;
      if (line.find("\"realm_id\":\"" + realm + "\"") == std::string::npos) continue;
      const std::string gen = py(line, "d.get('key_generation', 0)");
      out.emplace_back(std::stoi(gen), py(verdict, "d['verdict']"));
    }
    return out;
  }

  fs::path owner_;
  fs::path mate_;
};

// Fault: the recipient id hashed the whole key line, so revoking the key under another comment
// (or none) revoked an id nobody held, and rotation re-granted the new key to that very person.
TEST_F(RevocationE2e, RevokedUnderAnyCommentOpensNothingSealedAfterTheRotation) {
  make_origin("owner");
  const std::string team = realm_id("owner", "team");
  ok("owner", {"keychain", "lock", "--recipient", pub(owner_)}, as(owner_));
  ok("owner", {"keychain", "grant", "--realm", "team", "--recipient", pub(mate_)}, as(owner_));
  // The teammate, working in this store, reads the realm through the grant.
  EXPECT_EQ(ok("owner", {"cat", "secret.txt"}, as(mate_)), "token=1\n");
  const std::string mate_grant =
      py(keychain_file("owner"),
         "list(d['membership']['realms']['" + team + "']['granted'].values())[0]['encrypted_key']");
  const std::string generation0 = py(*age_open(mate_grant, mate_), "d['key']");

  // A key that holds nothing here is no recipient to revoke: nothing is recorded.
  const fs::path stranger = ssh_key("id_stranger", "stranger");
  const std::string before = keychain_file("owner");
  Result phantom = in(
      "owner", {"keychain", "revoke", "--realm", "team", "--recipient", pub(stranger)}, as(owner_));
  EXPECT_EQ(phantom.status, 3) << phantom.err;
  EXPECT_THAT(phantom.err, HasSubstr("nothing to revoke"));
  EXPECT_EQ(keychain_file("owner"), before);

  // The key as copied from a profile page, without its comment, revokes the grant.
  const std::string revoked = ok("owner",
                                 {"keychain", "revoke", "--realm", "team", "--recipient",
                                  copied_without_comment(mate_).string(), "--reason", "left"},
                                 as(owner_));
  EXPECT_THAT(revoked, ::testing::StartsWith("revoked\t1 revocation(s)\t1 realm(s)\t1 "
                                             "recipient(s)\n"));
  EXPECT_THAT(ok("owner", {"verify"}, as(owner_)), HasSubstr("no key rotation since"));
  EXPECT_THAT(ok("owner", {"keychain", "rotate", "--realm", "team"}, as(owner_)),
              HasSubstr("realm\tteam\tgeneration 1\t0 member(s) re-granted\t1 revoked "
                        "recipient(s) excluded\n"));
  write_file(at("owner") / "secret.txt", "token=2\n");
  ok("owner", {"record", "-m", "After", "--all"}, as(owner_));

  // Debian age: the revoked key opens neither the envelope nor any grant.
  for (const std::string& file : age_files("owner")) EXPECT_FALSE(age_open(file, mate_));
  Result shut_out = in("owner", {"cat", "secret.txt"}, as(mate_));
  EXPECT_EQ(shut_out.status, 6) << shut_out.out << shut_out.err;

  // The record peer: what the teammate holds (generation 0) opens the records from before the
  // rotation and none after; the owner's generation 1 opens those.
  const std::string generation1 =
      py(*age_open(py(keychain_file("owner"), "d['ciphertext']"), owner_),
         "d['realms']['" + team + "']['key']");
  const auto held = peer_verdicts("owner", team, {"0=" + generation0});
  const auto both = peer_verdicts("owner", team, {"0=" + generation0, "1=" + generation1});
  ASSERT_EQ(held.size(), both.size());
  std::size_t newer = 0;
  for (std::size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(held[i].second, held[i].first == 0 ? "ok" : "unopened");
    EXPECT_EQ(both[i].second, "ok");
    newer += held[i].first == 1 ? 1 : 0;
  }
  EXPECT_GE(newer, 2u) << "the new content and change are sealed under generation 1";
  Result verified = in("owner", {"verify"}, as(owner_));
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out, Not(HasSubstr("revoked")));
}

// Fault: revoking a recipient of the envelope itself printed success, yet the envelope stayed
// encrypted to it. The next rotation now encrypts the envelope without it.
TEST_F(RevocationE2e, ARevokedEnvelopeRecipientIsEncryptedOutAtTheRotation) {
  make_origin("owner");
  const std::string team = realm_id("owner", "team");
  const std::string pub_id = realm_id("owner", "public");
  ok("owner", {"keychain", "lock", "--recipient", pub(owner_), "--recipient", pub(mate_)},
     as(owner_));
  const std::string generation0 =
      py(*age_open(py(keychain_file("owner"), "d['ciphertext']"), mate_),
         "d['realms']['" + team + "']['key']");

  const std::string revoked =
      ok("owner", {"keychain", "revoke", "--realm", "team", "--recipient", pub(mate_)}, as(owner_));
  EXPECT_THAT(revoked, HasSubstr("is a recipient of the keychain envelope and still opens every "
                                 "realm until keychain rotate"));
  Result warned = in("owner", {"verify"}, as(owner_));
  EXPECT_THAT(warned.out + warned.err,
              HasSubstr("is revoked in realm team but opens the whole keychain until the key "
                        "rotates"));

  const std::string rotated = ok("owner", {"keychain", "rotate", "--realm", "team"}, as(owner_));
  EXPECT_THAT(rotated, HasSubstr("removed\tssh-"));
  EXPECT_EQ(py(keychain_file("owner"), "len(d['recipients'])"), "1");
  write_file(at("owner") / "secret.txt", "token=2\n");
  ok("owner", {"record", "-m", "After", "--all"}, as(owner_));

  // Debian age: the envelope no longer opens for the revoked key; it keeps, as a grant of its
  // own, the public realm it was not revoked from.
  EXPECT_FALSE(age_open(py(keychain_file("owner"), "d['ciphertext']"), mate_));
  std::size_t opened = 0;
  for (const std::string& file : age_files("owner")) {
    if (std::optional<std::string> entry = age_open(file, mate_)) {
      EXPECT_EQ(py(*entry, "d['realm_id']"), pub_id);
      ++opened;
    }
  }
  EXPECT_EQ(opened, 1u);
  for (const auto& [generation, verdict] : peer_verdicts("owner", team, {"0=" + generation0})) {
    EXPECT_EQ(verdict, generation == 0 ? "ok" : "unopened");
  }
  Result verified = in("owner", {"verify"}, as(owner_));
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out + verified.err, Not(HasSubstr("envelope recipient")));
  // In the shared store the revoked key now reaches the public realm alone.
  EXPECT_EQ(ok("owner", {"cat", "README"}, as(mate_)), "hello\n");
  EXPECT_NE(in("owner", {"cat", "secret.txt"}, as(mate_)).status, 0);
}

// Fault: where two people share a store without a device, the grant holder's first unlock
// enrolled a device tied to nobody, and revoke and rotate re-wrapped its grant.
TEST_F(RevocationE2e, AGrantHoldersDeviceIsTiedToThemAndGoesWithThem) {
  make_origin("owner");
  const std::string team = realm_id("owner", "team");
  ok("owner", {"keychain", "lock", "--recipient", pub(owner_)}, as(owner_));
  ok("owner", {"keychain", "grant", "--realm", "team", "--recipient", pub(mate_)}, as(owner_));
  const Env mate = as(mate_, {{"TXQ_DEVICE_AUTOENROLL", std::nullopt}});

  Result first = in("owner", {"cat", "secret.txt"}, mate);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "") << "no device is enrolled into someone else's keychain unasked";
  EXPECT_FALSE(fs::exists(at("owner") / ".txq/device.json"));

  const std::string enrolled = ok("owner", {"--json", "device", "enroll"}, mate);
  EXPECT_EQ(py(enrolled, "d['granted_realms']"), "1");
  const std::string device_id = py(enrolled, "d['recipient_id']");
  const std::string mate_id =
      py(keychain_file("owner"), "[k for k in d['membership']['realms']['" + team +
                                     "']['granted'] if k.startswith('ssh-')][0]");
  const std::string listed = ok("owner", {"keychain", "recipients"}, as(owner_));
  EXPECT_THAT(listed, HasSubstr("grants\t2\n"));
  EXPECT_THAT(listed, HasSubstr("grant\t" + team + "\t" + device_id + "\tdevice\tlocal-device\t"));
  EXPECT_THAT(listed, HasSubstr("through\t" + device_id + "\t" + mate_id + "\n"));
  // From now on the device alone opens the realm for the teammate.
  EXPECT_EQ(ok("owner", {"cat", "secret.txt"},
               as(dir_ / "none", {{"TXQ_KEYRING_FILE", (dir_ / "id_mate-keyring.json").string()}})),
            "token=1\n");

  const std::string revoked =
      ok("owner", {"keychain", "revoke", "--all-realms", "--recipient", pub(mate_)}, as(owner_));
  EXPECT_THAT(revoked, HasSubstr("recipient\t" + mate_id + "\nrecipient\t" + device_id + "\n"));
  ok("owner", {"keychain", "rotate", "--realm", "team"}, as(owner_));
  write_file(at("owner") / "secret.txt", "token=2\n");
  ok("owner", {"record", "-m", "After", "--all"}, as(owner_));

  const std::string file = keychain_file("owner");
  EXPECT_EQ(py(file, "list(d['membership']['realms']['" + team + "']['granted'])"), "[]");
  EXPECT_EQ(py(file, "'" + device_id + "' in d['membership']['realms']['" + team + "']['revoked']"),
            "true");
  for (const std::string& blob : age_files("owner")) EXPECT_FALSE(age_open(blob, mate_));
  // Neither the teammate's key nor their device opens anything now.
  Result device_only =
      in("owner", {"cat", "secret.txt"},
         as(dir_ / "none", {{"TXQ_KEYRING_FILE", (dir_ / "id_mate-keyring.json").string()}}));
  EXPECT_EQ(device_only.status, 6) << device_only.out << device_only.err;
  Result verified = in("owner", {"verify"}, as(owner_));
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

// The README's team flow: a member's own clone gets the keys in a bundle; after revoke and rotate
// the members who stay get a fresh one, and the revoked member's clone keeps the public realm and
// the old generation, says what it leaves out, and refuses to seal under the old key.
TEST_F(RevocationE2e, TheTeamFlowOfTheReadme) {
  const fs::path third = ssh_key("id_third", "third@desk");
  make_origin("owner");
  const std::string team = realm_id("owner", "team");
  ok("owner", {"view", "create", "both", "--realm", "team", "--realm", "public"}, as(owner_));
  ok("owner", {"keychain", "lock", "--recipient", pub(owner_)}, as(owner_));
  ok("owner",
     {"keychain", "grant", "--realm", "team", "--recipient", pub(mate_), "--recipient", pub(third)},
     as(owner_));
  ok("owner", {"remote", "add", "origin", local_url()}, as(owner_));
  ok("owner", {"push"}, as(owner_));
  const std::string id = repo_id("owner");

  // Each member clones and imports a bundle sealed to their key.
  for (const auto& [name, key] :
       std::vector<std::pair<std::string, fs::path>>{{"mate", mate_}, {"third", third}}) {
    ASSERT_EQ(txq(dir_.path(), {"clone", local_url(id), name}, env(as(key))).status, 0);
    ok("owner", {"bundle", "export", "both", "../" + name + "-keys", "--recipient", pub(key)},
       as(owner_));
    ok(name, {"bundle", "import", "../" + name + "-keys"}, as(key));
    EXPECT_EQ(ok(name, {"cat", "--view", "both", "secret.txt"}, as(key)), "token=1\n");
  }

  // The mate leaves: revoke by key, rotate; the rotation names who needs a fresh bundle.
  ok("owner", {"keychain", "revoke", "--realm", "team", "--recipient", pub(mate_)}, as(owner_));
  const std::string rotated = ok("owner", {"keychain", "rotate", "--realm", "team"}, as(owner_));
  const std::string third_line = read_file(pub(third)).substr(0, read_file(pub(third)).size() - 1);
  EXPECT_THAT(rotated, HasSubstr("needs\tteam\tgeneration 1\t"));
  EXPECT_THAT(rotated, HasSubstr(third_line + "\n"));
  EXPECT_THAT(rotated, Not(HasSubstr("mate@laptop")));
  EXPECT_THAT(rotated, HasSubstr("note\tthe members listed as needs"));
  write_file(at("owner") / "secret.txt", "token=2\n");
  write_file(at("owner") / "README", "hello again\n");
  ok("owner", {"record", "-m", "After", "--all"}, as(owner_));
  ok("owner", {"push"}, as(owner_));

  // The member who stays fetches and imports a fresh bundle.
  ok("third", {"fetch"}, as(third));
  ok("owner", {"bundle", "export", "both", "../third-fresh", "--recipient", pub(third)},
     as(owner_));
  ok("third", {"bundle", "import", "../third-fresh"}, as(third));
  EXPECT_EQ(ok("third", {"cat", "--view", "both", "secret.txt"}, as(third)), "token=2\n");

  // The revoked member fetches too: the public realm reads on, the team realm stops at what came
  // before the rotation, and every command says what it leaves out.
  ok("mate", {"fetch"}, as(mate_));
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"cat", "--view", "both", "secret.txt"}, {"status"}, {"log"}}) {
    Result r = in("mate", args, as(mate_));
    EXPECT_EQ(r.status, 0) << testing_join(args) << r.err;
    EXPECT_THAT(r.err, HasSubstr("warning: skipping ")) << testing_join(args);
    EXPECT_THAT(r.err, HasSubstr(" of realm team sealed under key generation 1: no local key"));
  }
  EXPECT_EQ(ok("mate", {"cat", "--view", "both", "secret.txt"}, as(mate_)), "token=1\n");
  EXPECT_EQ(ok("mate", {"cat", "README"}, as(mate_)), "hello again\n");
  Result restored = in("mate", {"restore", "both", "--force"}, as(mate_));
  EXPECT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(read_file(at("mate") / "secret.txt"), "token=1\n");
  EXPECT_EQ(read_file(at("mate") / "README"), "hello again\n");
  write_file(at("mate") / "secret.txt", "token=mine\n");
  Result sealed = in("mate", {"record", "-m", "Mine", "--realm", "team", "secret.txt"}, as(mate_));
  EXPECT_EQ(sealed.status, 6) << sealed.out << sealed.err;
  EXPECT_THAT(sealed.err, HasSubstr("would seal under an older generation"));
}

}  // namespace
}  // namespace txq::e2e
