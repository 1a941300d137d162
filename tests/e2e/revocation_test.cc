// Revocation that holds, as a team meets it: keys from ssh-keygen (copied with another comment or
// none), Debian age to look inside the envelope and every grant, and the independent record peer
// to tell which key generation each new record is sealed under. After revoke and rotate the
// revoked key opens nothing sealed since, through any comment, the envelope or a device, while
// the members who stay read on; a clone left at the old generation keeps working on what it can
// read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "revocation_e2e.h"

namespace txq::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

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

// Fault: in a store two people share, the co-recipient revoked the realms' creator (the owner
// whose lock made the envelope) from every realm and rotated her out of the envelope: she lost
// the store's local realm and the realms her signature governs. Now the revocation is refused
// with the way out, and the way out (lock to her new key, then rotate) shuts out the old key.
TEST_F(RevocationE2e, TheRealmsCreatorIsNotRevokedButReplacesHerKeyByLockAndRotate) {
  make_origin("owner");
  ok("owner", {"keychain", "lock", "--recipient", pub(owner_), "--recipient", pub(mate_)},
     as(owner_));
  const std::string before = keychain_file("owner");
  for (const std::vector<std::string>& scope :
       {std::vector<std::string>{"--all-realms"}, std::vector<std::string>{"--realm", "team"}}) {
    std::vector<std::string> args = {"keychain", "revoke", "--recipient", pub(owner_)};
    args.insert(args.end(), scope.begin(), scope.end());
    Result refused = in("owner", args, as(mate_));
    EXPECT_EQ(refused.status, 5) << refused.out << refused.err;
    EXPECT_THAT(refused.err, HasSubstr("'s creator reads it in this store"));
    EXPECT_THAT(refused.err, HasSubstr("txq keychain lock --recipient NEW.pub"));
    EXPECT_EQ(keychain_file("owner"), before);
  }
  // The co-recipient himself can still be revoked by the owner.
  ok("owner", {"keychain", "revoke", "--realm", "team", "--recipient", pub(mate_)}, as(owner_));

  // The advice, followed: the owner's new key takes the old one's place, then the rotation.
  const fs::path renewed = ssh_key("id_owner_new", "owner@new-desk");
  Env holding_both = as(owner_);
  holding_both.front().second = renewed.string() + ":" + owner_.string();
  ok("owner", {"keychain", "lock", "--recipient", pub(renewed)}, holding_both);
  ok("owner", {"keychain", "rotate", "--all-realms"}, as(renewed));
  write_file(at("owner") / "secret.txt", "token=2\n");
  ok("owner", {"record", "-m", "After", "--all"}, as(renewed));
  EXPECT_EQ(ok("owner", {"cat", "secret.txt"}, as(renewed)), "token=2\n");
  for (const std::string& file : age_files("owner")) {
    EXPECT_FALSE(age_open(file, owner_));
    EXPECT_FALSE(age_open(file, mate_));
  }
  // The new key is now the one through which the creator reads her realms.
  const std::string team = realm_id("owner", "team");
  const std::string renewed_id =
      py(keychain_file("owner"), "[k for k,r in d['recipients'].items() if r['kind']=='ssh'][0]");
  EXPECT_EQ(py(keychain_file("owner"), "d['membership']['realms']['" + team + "']['creator']"),
            renewed_id);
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

  // Granted again, the teammate enrols the same device again: its revocation went with theirs
  // (a grant to its key would lift it as well), and it opens what is sealed now.
  ok("owner", {"keychain", "grant", "--realm", "team", "--recipient", pub(mate_)}, as(owner_));
  const std::string again = ok("owner", {"--json", "device", "enroll"}, mate);
  EXPECT_EQ(py(again, "d['recipient_id']"), device_id);
  EXPECT_EQ(py(again, "d['granted_realms']"), "1");
  EXPECT_EQ(py(keychain_file("owner"),
               "'" + device_id + "' in d['membership']['realms']['" + team + "']['revoked']"),
            "false");
  EXPECT_EQ(ok("owner", {"cat", "secret.txt"},
               as(dir_ / "none", {{"TXQ_KEYRING_FILE", (dir_ / "id_mate-keyring.json").string()}})),
            "token=2\n");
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

// Fault: a long-running daemon unlocked the keychain once and sealed with it ever after: records
// it made after another process revoked and rotated went under the retired generation, which the
// revoked key opens.
TEST_F(RevocationE2e, ALongRunningDaemonSealsUnderTheNewestGeneration) {
  make_origin("owner");
  const std::string team = realm_id("owner", "team");
  ok("owner", {"keychain", "lock", "--recipient", pub(owner_)}, as(owner_));
  ok("owner", {"keychain", "grant", "--realm", "team", "--recipient", pub(mate_)}, as(owner_));
  // One daemon records before and after a revoke and rotation made by other processes.
  const std::string script =
      "import json,os,subprocess,sys\n"
      "txq,repo,mate=sys.argv[1:4]\n"
      "d=subprocess.Popen([txq,'daemon','--poll-ms','60000'],cwd=repo,stdin=subprocess.PIPE,"
      "stdout=subprocess.PIPE,text=True)\n"
      "def call(i,text):\n"
      "  open(os.path.join(repo,'secret.txt'),'w').write(text)\n"
      "  d.stdin.write(json.dumps({'jsonrpc':'2.0','id':i,'method':'record','params':"
      "{'paths':['secret.txt'],'realm':'team','message':text}})+'\\n'); d.stdin.flush()\n"
      "  while True:\n"
      "    m=json.loads(d.stdout.readline())\n"
      "    if m.get('id')==i: print(json.dumps(m)); return\n"
      "call(1,'token=2\\n')\n"
      "for a in (['revoke','--realm','team','--recipient',mate],['rotate','--realm','team']):\n"
      "  subprocess.run([txq,'keychain']+a,cwd=repo,check=True,stdout=subprocess.DEVNULL)\n"
      "call(2,'token=3\\n')\n"
      "d.stdin.close(); sys.exit(d.wait())\n";
  Env e = env(as(owner_));
  Result r =
      run(at("owner"), {"python3", "-c", script, TXQ_BIN, at("owner").string(), pub(mate_)}, e);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("\"error\""))) << r.out;
  // Before: the generation the teammate holds; after: only the new one.
  const std::vector<int> seen = generations("owner", team);
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.back(), 1) << "the daemon's change after the rotation";
  EXPECT_EQ(seen[seen.size() - 2], 1) << "the daemon's content after the rotation";
  EXPECT_EQ(ok("owner", {"cat", "secret.txt"}, as(owner_)), "token=3\n");
  EXPECT_NE(in("owner", {"cat", "secret.txt"}, as(mate_)).status, 0);
}

// Faults: a device or age key granted through a person carried no owner, so revoking the person
// left it granted and the rotation wrapped the new generation for it. Each row gives the person
// a second key by another road; after revoke and rotate Debian age opens nothing with it.
TEST_F(RevocationE2e, WhatAPersonHoldsThroughOthersGoesWithThem) {
  struct Road {
    std::string name;
    // Sets the road up; returns the age identity file of the second key (none: this clone's
    // device, checked by reading through it alone).
    std::function<std::optional<fs::path>(const std::string& repo)> setup;
  };
  const std::vector<Road> roads = {
      {"browser device granted with the person's key",
       [&](const std::string& repo) -> std::optional<fs::path> {
         ok(repo, {"keychain", "lock", "--recipient", pub(owner_)}, as(owner_));
         auto [identity, key] = age_key("browser" + repo);
         ok(repo,
            {"keychain", "grant", "--realm", "team", "--recipient", pub(mate_), "--device-pubkey",
             key, "--custody", "browser-device"},
            as(owner_));
         return identity;
       }},
      {"age key a grant-only member granted himself",
       [&](const std::string& repo) -> std::optional<fs::path> {
         ok(repo, {"keychain", "lock", "--recipient", pub(owner_)}, as(owner_));
         ok(repo, {"keychain", "grant", "--realm", "team", "--recipient", pub(mate_)}, as(owner_));
         auto [identity, key] = age_key("own" + repo);
         ok(repo, {"keychain", "grant", "--realm", "team", "--device-pubkey", key}, as(mate_));
         // Nor can he take the keychain from its owner.
         Result coup =
             in(repo, {"keychain", "revoke", "--realm", "team", "--recipient", pub(owner_)},
                as(mate_));
         EXPECT_EQ(coup.status, 5) << coup.out << coup.err;
         EXPECT_THAT(coup.err, HasSubstr("opens the keychain only through realm grants"));
         return identity;
       }},
      {"device a co-recipient's own lock enrolled",
       [&](const std::string& repo) -> std::optional<fs::path> {
         ok(repo, {"keychain", "lock", "--recipient", pub(owner_), "--recipient", pub(mate_)},
            as(owner_));
         const std::string locked =
             ok(repo, {"keychain", "lock", "--recipient", pub(owner_), "--recipient", pub(mate_)},
                as(mate_, {{"TXQ_DEVICE_AUTOENROLL", std::nullopt}}));
         EXPECT_THAT(locked, HasSubstr("device"));
         return std::nullopt;
       }},
  };
  for (std::size_t i = 0; i < roads.size(); ++i) {
    const Road& road = roads[i];
    SCOPED_TRACE(road.name);
    const std::string repo = "road" + std::to_string(i);
    make_origin(repo);
    const std::optional<fs::path> second = road.setup(repo);
    const Env device_only =
        as(dir_ / "none", {{"TXQ_KEYRING_FILE", (dir_ / "id_mate-keyring.json").string()}});
    if (second) {
      EXPECT_TRUE(any_opens(repo, *second)) << "the road gives the key the realm";
    } else {
      EXPECT_EQ(ok(repo, {"cat", "secret.txt"}, device_only), "token=1\n");
    }

    ok(repo, {"keychain", "revoke", "--all-realms", "--recipient", pub(mate_)}, as(owner_));
    const std::string rotated = ok(repo, {"keychain", "rotate", "--realm", "team"}, as(owner_));
    write_file(at(repo) / "secret.txt", "token=2\n");
    ok(repo, {"record", "-m", "After", "--all"}, as(owner_));

    EXPECT_FALSE(any_opens(repo, mate_));
    if (second) {
      EXPECT_FALSE(any_opens(repo, *second)) << rotated;
      EXPECT_THAT(rotated, Not(HasSubstr("needs\t"))) << "nobody who stays reads elsewhere";
    } else {
      Result through_device = in(repo, {"cat", "secret.txt"}, device_only);
      EXPECT_EQ(through_device.status, 6) << through_device.out << through_device.err;
    }
    EXPECT_EQ(ok(repo, {"cat", "secret.txt"}, as(owner_)), "token=2\n");
  }
}

// Fault: bundle export sealed the newest generation to a revoked key without a word, and a bundle
// holder was recorded nowhere, so revoke answered not_found and rotate named nobody as needing
// the new key.
TEST_F(RevocationE2e, BundleHoldersAreMembersAndARevokedOneGetsNoBundle) {
  const fs::path third = ssh_key("id_third", "third@desk");
  make_origin("owner");
  ok("owner", {"view", "create", "both", "--realm", "team", "--realm", "public"}, as(owner_));
  ok("owner", {"keychain", "lock", "--recipient", pub(owner_)}, as(owner_));
  for (const fs::path& key : {mate_, third}) {
    ok("owner",
       {"bundle", "export", "both", "../" + key.filename().string() + "-keys", "--recipient",
        pub(key)},
       as(owner_));
  }
  const std::string listed = ok("owner", {"keychain", "recipients"}, as(owner_));
  EXPECT_THAT(listed, HasSubstr("grants\t4\n")) << "two realms for each of two holders";

  ok("owner", {"keychain", "revoke", "--realm", "team", "--recipient", pub(mate_)}, as(owner_));
  const std::string rotated = ok("owner", {"keychain", "rotate", "--realm", "team"}, as(owner_));
  const std::string third_line = read_file(pub(third)).substr(0, read_file(pub(third)).size() - 1);
  EXPECT_THAT(rotated, HasSubstr("needs\tteam\tgeneration 1\t"));
  EXPECT_THAT(rotated, HasSubstr(third_line + "\n"));
  EXPECT_THAT(rotated, Not(HasSubstr("mate@laptop")));

  Result refused =
      in("owner", {"bundle", "export", "both", "../again", "--recipient", pub(mate_)}, as(owner_));
  EXPECT_EQ(refused.status, 5) << refused.out << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("is revoked in realm team"));
  EXPECT_FALSE(fs::exists(at("again") / ".txq"));
  // The same key copied without its comment is the same person.
  Result copied = in("owner",
                     {"bundle", "export", "both", "../again", "--recipient",
                      copied_without_comment(mate_).string()},
                     as(owner_));
  EXPECT_EQ(copied.status, 5) << copied.out << copied.err;

  ok("owner", {"bundle", "export", "both", "../fresh", "--recipient", pub(third)}, as(owner_));
  const std::string sealed = read_file(at("fresh") / ".txq/keychain.json");
  EXPECT_FALSE(age_open(py(sealed, "d['ciphertext']"), mate_));
  EXPECT_TRUE(age_open(py(sealed, "d['ciphertext']"), third));
  // What the revoked key still opens is the public realm it was not revoked from.
  for (const std::string& file : age_files("owner")) {
    if (std::optional<std::string> entry = age_open(file, mate_)) {
      EXPECT_NE(py(*entry, "d['realm_id']"), realm_id("owner", "team"));
    }
  }
}

// Fault: a member who had not fetched since the rotation recorded and pushed under the retired
// generation; the client sent it, the server stored it after the rotation's own records, and the
// revoked member read it. Now the client refuses before sending and keeps the work; once the
// member holds the new key, the push seals the unpushed work again under it and sends that. The
// revoked member's key (read with Debian age from the bundle they were given) opens none of it,
// and the original lines are kept in the member's store.
TEST_F(RevocationE2e, AWriterTheRotationHasNotReachedPushesOnlyUnderTheNewKey) {
  const fs::path third = ssh_key("id_third", "third@desk");
  share_with_mate();
  const std::string team = realm_id("owner", "team");
  const std::string id = repo_id("owner");
  ok("owner", {"bundle", "export", "both", "../third-keys", "--recipient", pub(third)}, as(owner_));
  const std::string generation0 = py(
      *age_open(py(read_file(at("third-keys") / ".txq/keychain.json"), "d['ciphertext']"), third),
      "d['realms']['" + team + "']['key']");

  ok("owner", {"keychain", "revoke", "--realm", "team", "--recipient", pub(third)}, as(owner_));
  rotate_and_push_after();
  const fs::path segment = realm_dir(id, team) / "segment.txqs";
  const std::string held = read_file(segment);

  // The mate has not fetched: two changes seal under generation 0, and the push refuses them.
  mate_records_two_changes();
  const std::string mate_log = read_file(at("mate") / ".txq/segments/000000.txqs");
  Result pushed = in("mate", {"push"}, as(mate_));
  EXPECT_EQ(pushed.status, 5) << pushed.out << pushed.err;
  EXPECT_THAT(pushed.err, HasSubstr("refused before sending"));
  EXPECT_THAT(pushed.err, HasSubstr("sealed under key generation 0, but the remote already holds "
                                    "generation 1"));
  EXPECT_THAT(pushed.err, HasSubstr("txq bundle import"));
  EXPECT_THAT(pushed.err, HasSubstr("then push again"));
  EXPECT_EQ(read_file(segment), held);
  EXPECT_EQ(read_file(at("mate") / ".txq/segments/000000.txqs"), mate_log);
  EXPECT_FALSE(fs::exists(at("mate") / ".txq/withheld"));

  // The advice, followed: a fresh bundle, a fetch, the push again.
  mate_gets_the_new_key();
  ok("mate", {"fetch"}, as(mate_));
  const std::string status_before = ok("mate", {"status"}, as(mate_));
  const std::string log_before = ok("mate", {"log"}, as(mate_));
  const std::string json = ok("mate", {"--json", "push"}, as(mate_));
  EXPECT_EQ(py(json, "[[r['name'],r['generation'],len(r['records'])] for r in d['resealed']][0]"),
            "[\"team\",1,4]")
      << json;
  EXPECT_EQ(py(json, "[x['record_type'] for x in d['resealed'][0]['records']].count('change')"),
            "2")
      << json;
  EXPECT_EQ(py(json, "[r['name'] for r in d['realms']]"), "[\"team\"]") << json;
  EXPECT_EQ(ok("mate", {"push"}, as(mate_)), "up to date\n");

  // The mate's clone shows the work as before, under the new ids; nothing of it is left under
  // the old key, and the original lines are kept whole.
  EXPECT_EQ(ok("mate", {"status"}, as(mate_)), status_before);
  const std::string log_after = ok("mate", {"log"}, as(mate_));
  EXPECT_THAT(log_after, HasSubstr("Mine"));
  EXPECT_THAT(log_after, HasSubstr("More"));
  EXPECT_EQ(log_after.size(), log_before.size());
  EXPECT_EQ(ok("mate", {"cat", "notes.txt"}, as(mate_)), "notes of the mate\n");
  std::string kept;
  for (const auto& entry : fs::directory_iterator(at("mate") / ".txq/withheld")) {
    kept += read_file(entry.path());
  }
  for (const std::string& old_id : {py(json, "d['resealed'][0]['records'][0]['old_id']"),
                                    py(json, "d['resealed'][0]['records'][3]['old_id']")}) {
    EXPECT_THAT(kept, HasSubstr("\"id\":\"" + old_id + "\"")) << "the original line is kept";
    EXPECT_THAT(log_after, Not(HasSubstr(old_id)));
  }
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 4);

  // The owner reads the work; the revoked key opens nothing sealed since the rotation.
  ok("owner", {"fetch"}, as(owner_));
  EXPECT_EQ(ok("owner", {"cat", "notes.txt"}, as(owner_)), "notes of the mate\n");
  std::size_t before_rotation = 0;
  std::size_t after = 0;
  for (const auto& [generation, verdict] : peer_verdicts("owner", team, {"0=" + generation0})) {
    EXPECT_EQ(verdict, generation == 0 ? "ok" : "unopened");
    (generation == 0 ? before_rotation : after) += 1;
  }
  EXPECT_EQ(before_rotation, 2u) << "the content and change recorded before the rotation";
  EXPECT_EQ(after, 2u + 4u) << "the owner's change after the rotation and the mate's work";
  Result verified = in("owner", {"verify"}, as(owner_));
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

// Fault (found by the revocation property, seed 246618839): a push that learned from the mark of
// its last push what the remote might lack counted the records fetched since as unpushed. One of
// them sealed under the generation before a rotation made the push refuse a record it never had
// to send, because another author had signed it.
TEST_F(RevocationE2e, RecordsFetchedAfterThePushMarkAreNotPushedAgain) {
  share_with_mate();
  const std::string team = realm_id("owner", "team");
  // The owner records under generation 0 and pushes; the mate, who has not fetched it, pushes
  // (the remote's mark, after the owner's record, is kept) and then fetches the owner's record:
  // it lands in the mate's log after the mark's length, but the remote held it before the mark.
  write_file(at("owner") / "secret.txt", "token=owner\n");
  ok("owner", {"record", "-m", "Owner's", "--realm", "team", "secret.txt"}, as(owner_));
  ok("owner", {"push"}, as(owner_));
  write_file(at("mate") / "notes.txt", "notes of the mate\n");
  ok("mate", {"record", "-m", "Notes", "--realm", "team", "notes.txt"}, as(mate_));
  ok("mate", {"push"}, as(mate_));
  ok("mate", {"fetch"}, as(mate_));
  // A rotation reaches the remote and the mate.
  rotate_and_push_after();
  mate_gets_the_new_key();
  ok("mate", {"fetch"}, as(mate_));

  write_file(at("mate") / "notes.txt", "more notes\n");
  ok("mate", {"record", "-m", "More", "--realm", "team", "notes.txt"}, as(mate_));
  Result pushed = in("mate", {"push"}, as(mate_));
  EXPECT_EQ(pushed.status, 0) << pushed.out << pushed.err;
  EXPECT_THAT(pushed.out, Not(HasSubstr("resealed")));
  EXPECT_FALSE(fs::exists(at("mate") / ".txq/withheld"));
  EXPECT_EQ(generations("mate", team).back(), 1);
  ok("owner", {"fetch"}, as(owner_));
  EXPECT_EQ(ok("owner", {"cat", "notes.txt"}, as(owner_)), "more notes\n");
}

// A record to seal again that another identity signed cannot be signed again here: the push
// holds it back, names it and its author, and leaves the log as it was.
TEST_F(RevocationE2e, ResealingHoldsBackAnotherAuthorsRecord) {
  share_with_mate();
  rotate_and_push_after();
  mate_records_two_changes();
  // The clone now signs as another identity than the one that made the changes.
  ASSERT_EQ(txq(dir_.path(), {"init", "other"}, env()).status, 0);
  fs::copy_file(at("other") / ".txq/identity.json", at("mate") / ".txq/identity.json",
                fs::copy_options::overwrite_existing);
  mate_gets_the_new_key();
  const std::string mate_log = read_file(at("mate") / ".txq/segments/000000.txqs");
  const std::string json = ok("mate", {"--json", "push"}, as(mate_));
  EXPECT_EQ(py(json, "sorted(r['record_type'] for r in d['resealed'][0]['held_back'])"),
            "[\"change\",\"change\",\"content\",\"content\"]")
      << json;
  EXPECT_EQ(py(json,
               "sorted(r['reason'] for r in d['resealed'][0]['held_back'] if "
               "r['record_type']=='change')"),
            "[\"only its author can seal it again\",\"only its author can seal it again\"]");
  EXPECT_EQ(read_file(at("mate") / ".txq/segments/000000.txqs"), mate_log);
  EXPECT_FALSE(fs::exists(at("mate") / ".txq/log-rewrite.json"));
}

}  // namespace
}  // namespace txq::e2e
