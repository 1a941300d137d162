// Revocations as the realm creator's signed statements of their own: they travel with the realm
// (push, the server's realm file, fetch) before any rotation, so that another member's grant or
// bundle to the revoked key refuses, and a second admin sharing the store is stopped by them
// after a co-user put the store's files back. The creator's later grant lifts one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "revocation_e2e.h"

namespace txq::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class RevocationStatementE2e : public RevocationE2e {
 protected:
  std::string server_revocations(const std::string& repo, const std::string& team) {
    return py(read_file(realm_dir(repo_id(repo), team) / "realm.json"),
              "[(s['recipient_id'], s.get('lifted', False)) for s in d.get('revocations', [])]");
  }
  std::string ssh_id(const fs::path& key) {
    return py(ok("owner", {"--json", "keychain", "recipients"}, as(owner_)),
              "[g['recipient']['id'] for g in d['grants'] if g['recipient']['public_key'] in " +
                  std::string("open('") + pub(key) + "').read()][0]");
  }
};

// Fault: a revocation reached other clones only inside the creator's rotation statement, so
// between `keychain revoke` and the pushed rotation another member's bundle export or grant to
// the revoked key succeeded.
TEST_F(RevocationStatementE2e, ARevocationPushedWithoutARotationStopsEveryMembersGrantAndBundle) {
  const fs::path ann = ssh_key("id_ann", "ann@desk");
  share_with_mate();
  const std::string team = realm_id("owner", "team");
  ok("owner", {"bundle", "export", "both", "../ann-keys", "--recipient", pub(ann)}, as(owner_));
  const std::string ann_id = ssh_id(ann);
  ok("mate", {"keychain", "lock", "--recipient", pub(mate_)}, as(mate_));
  ok("owner", {"keychain", "revoke", "--realm", "team", "--recipient", pub(ann)}, as(owner_));
  ok("owner", {"push"}, as(owner_));
  EXPECT_EQ(server_revocations("owner", team), "[[\"" + ann_id + "\",false]]");
  ok("mate", {"fetch"}, as(mate_));

  const std::string before = keychain_file("mate");
  const std::vector<std::vector<std::string>> refused = {
      {"bundle", "export", "both", "../for-ann", "--recipient", pub(ann)},
      {"keychain", "grant", "--realm", "team", "--recipient", pub(ann)}};
  for (const std::vector<std::string>& args : refused) {
    Result r = in("mate", args, as(mate_));
    EXPECT_EQ(r.status, 9) << args[0] << "\n" << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(ann_id + " was revoked from realm team by its creator (a signed "
                                          "revocation statement"));
    EXPECT_TRUE(keychain_file("mate") == before) << args[0];
  }
  EXPECT_FALSE(fs::exists(at("for-ann")));
  EXPECT_FALSE(any_opens("mate", ann));
  // A bundle to someone who stays still goes.
  const fs::path cid = ssh_key("id_cid", "cid@desk");
  ok("mate", {"bundle", "export", "both", "../for-cid", "--recipient", pub(cid)}, as(mate_));
  EXPECT_FALSE(any_opens("for-cid", ann));
  // The bundle carries the statement: Cid's clone refuses Ann before any fetch of its own.
  ASSERT_EQ(txq(dir_.path(), {"clone", local_url(repo_id("owner")), "cid"}, env(as(cid))).status,
            0);
  fs::remove_all(at("cid") / ".txq/revocation-statements");
  ok("cid", {"bundle", "import", "../for-cid"}, as(cid));
  Result onward = in("cid", refused[0], as(cid));
  EXPECT_EQ(onward.status, 9) << onward.out << onward.err;

  // The rotation that follows leaves Ann out of every newer generation the members hand on.
  rotate_and_push_after();
  mate_gets_the_new_key();
  ok("mate", {"fetch"}, as(mate_));
  EXPECT_FALSE(any_opens("mate", ann));
  EXPECT_NE(in("mate", refused[0], as(mate_)).status, 0);

  // The creator's later grant lifts it for every clone, the rotation's word on Ann with it.
  ok("owner", {"keychain", "grant", "--realm", "team", "--recipient", pub(ann)}, as(owner_));
  ok("owner", {"push"}, as(owner_));
  EXPECT_EQ(server_revocations("owner", team), "[[\"" + ann_id + "\",true]]");
  ok("mate", {"fetch"}, as(mate_));
  ok("mate", refused[0], as(mate_));
  EXPECT_TRUE(any_opens("for-ann", ann));
}

// Fault: a co-user of the creator's store removed her revocation statement before she pushed (the
// file, or the whole folder), or put back the file as it stood when a lift of the same key was
// its latest word. Nothing missed it: the push carried no revocation, the server's realm named
// none, and another member's bundle to the revoked key went through. Her push signs it again from
// her own copy of the revocations she made, which the co-user cannot reach.
TEST_F(RevocationStatementE2e, AStatementACoUserTakesAwayBeforeThePushIsSignedAgain) {
  const fs::path ann = ssh_key("id_ann", "ann@desk");
  share_with_mate();
  const std::string team = realm_id("owner", "team");
  const fs::path statements = at("owner") / ".txq/revocation-statements";
  const fs::path file = statements / (team + ".json");
  ok("owner", {"bundle", "export", "both", "../ann-keys", "--recipient", pub(ann)}, as(owner_));
  const std::string ann_id = ssh_id(ann);
  // Revoked and granted again: the file's latest word on Ann is a lift, kept as it stood.
  ok("owner", {"keychain", "revoke", "--realm", "team", "--recipient", pub(ann)}, as(owner_));
  ok("owner", {"keychain", "grant", "--realm", "team", "--recipient", pub(ann)}, as(owner_));
  const std::string lifted = read_file(file);
  ok("owner", {"keychain", "revoke", "--realm", "team", "--recipient", pub(ann)}, as(owner_));
  // Each case starts from these: a server and a member who never heard of the revocation.
  const std::vector<std::string> kept = {"owner", "server", "mate"};
  for (const std::string& name : kept) {
    ASSERT_EQ(
        run(dir_.path(), {"cp", "-a", at(name).string(), at(name + ".saved").string()}).status, 0);
  }
  const struct {
    const char* what;
    std::function<void()> take_away;
  } cases[] = {
      {"the file removed", [&] { fs::remove(file); }},
      {"the folder removed", [&] { fs::remove_all(statements); }},
      {"the file put back with the lift", [&] { write_file(file, lifted); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : kept) {
      fs::remove_all(at(name));
      ASSERT_EQ(
          run(dir_.path(), {"cp", "-a", at(name + ".saved").string(), at(name).string()}).status,
          0);
    }
    c.take_away();
    ok("owner", {"push"}, as(owner_));
    EXPECT_EQ(server_revocations("owner", team), "[[\"" + ann_id + "\",false]]");
    ok("mate", {"fetch"}, as(mate_));
    Result r =
        in("mate", {"bundle", "export", "both", "../for-ann", "--recipient", pub(ann)}, as(mate_));
    EXPECT_EQ(r.status, 9) << r.out << r.err;
    EXPECT_FALSE(fs::exists(at("for-ann")));
    fs::remove_all(at("for-ann"));
  }
}

// Fault: a second admin who shares the store with the revoker, and did not make the revocation,
// worked on a keychain.json and a record of revocations put back from before it: her own secret
// store holds no copy of it. The creator's statement does, in the store, and comes back with
// every fetch or push once a co-user removed it too.
class SecondAdmin : public RevocationStatementE2e,
                    public ::testing::WithParamInterface<const char*> {};

TEST_P(SecondAdmin, IsStoppedByTheCreatorsStatementOnAPutBackKeychain) {
  const std::string how = GetParam();
  const fs::path admin = ssh_key("id_admin", "admin@desk");
  const fs::path rogue = ssh_key("id_rogue", "rogue@desk");
  const fs::path cid = ssh_key("id_cid", "cid@desk");
  make_origin("store");
  ok("store", {"view", "create", "both", "--realm", "team", "--realm", "public"}, as(owner_));
  ok("store", {"keychain", "lock", "--recipient", pub(owner_), "--recipient", pub(admin)},
     as(owner_));
  ok("store", {"keychain", "grant", "--realm", "team", "--recipient", pub(cid)}, as(owner_));
  ok("store", {"keychain", "grant", "--realm", "team", "--recipient", pub(rogue)}, as(owner_));
  ok("store", {"remote", "add", "origin", local_url()}, as(owner_));
  ok("store", {"push"}, as(owner_));
  const fs::path file = at("store") / ".txq/keychain.json";
  const std::string saved = read_file(file);
  ok("store", {"keychain", "revoke", "--realm", "team", "--recipient", pub(rogue)}, as(owner_));
  ok("store", {"push"}, as(owner_));

  // The co-user puts back keychain.json and the store's record; for a fetch or a push to bring
  // the statement back, he removes the store's statements too.
  write_file(file, saved);
  fs::remove_all(at("store") / ".txq/revocations");
  if (how != std::string("kept")) fs::remove_all(at("store") / ".txq/revocation-statements");
  if (how == std::string("fetch")) ok("store", {"fetch"}, as(admin));
  if (how == std::string("push")) ok("store", {"push"}, as(admin));

  Result verified = in("store", {"verify"}, as(admin));
  EXPECT_NE(verified.status, 0) << verified.out << verified.err;
  const std::vector<std::vector<std::string>> refused = {
      {"keychain", "rotate", "--realm", "team"},
      {"keychain", "grant", "--realm", "team", "--recipient", pub(cid)},
      {"bundle", "export", "both", "../for-cid", "--recipient", pub(cid)}};
  for (const std::vector<std::string>& args : refused) {
    Result r = in("store", args, as(admin));
    EXPECT_EQ(r.status, 9) << args[1] << "\n" << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("keychain.json no longer holds the revocation of ssh-"));
    EXPECT_TRUE(read_file(file) == saved) << args[1];
  }
  EXPECT_FALSE(fs::exists(at("for-cid")));

  // The way out it names: revoked again, the admin's rotation leaves the rogue out.
  ok("store", {"keychain", "revoke", "--realm", "team", "--recipient", pub(rogue)}, as(admin));
  ok("store", {"keychain", "rotate", "--realm", "team"}, as(admin));
  EXPECT_FALSE(any_opens("store", rogue));
  EXPECT_TRUE(any_opens("store", cid));
}

INSTANTIATE_TEST_SUITE_P(StatementFrom, SecondAdmin, ::testing::Values("kept", "fetch", "push"),
                         [](const auto& info) { return std::string(info.param); });

// Fault: in the creator's store, a device whose person she revoked and then granted again, enrolled
// again by that person, counted as a revocation a put-back keychain.json had lost, since her
// statement on the device was still in force: every grant and bundle export of a member who opens
// the realm only through a grant was refused, and the way out it named revoked the device again.
// A grant made after the statement is no put-back; one older than it still is.
TEST_F(RevocationStatementE2e, ADeviceEnrolledAgainAfterItsPersonsRevocationIsNoPutBack) {
  const fs::path ann = ssh_key("id_ann", "ann@desk");
  const fs::path bob = ssh_key("id_bob", "bob@desk");
  const fs::path cid = ssh_key("id_cid", "cid@desk");
  const fs::path device = age_key("ann-device").first;
  const Env ann_on_device = as(ann, {{"TXQ_DEVICE_IDENTITY_FILE", device.string()}});
  make_origin("owner");
  ok("owner", {"view", "create", "team-only", "--realm", "team"}, as(owner_));
  ok("owner", {"keychain", "lock", "--recipient", pub(owner_)}, as(owner_));
  for (const fs::path& key : {ann, bob, cid}) {
    ok("owner", {"keychain", "grant", "--realm", "team", "--recipient", pub(key)}, as(owner_));
  }
  const std::string device_id =
      py(ok("owner", {"--json", "device", "enroll"}, ann_on_device), "d['recipient_id']");
  const fs::path file = at("owner") / ".txq/keychain.json";
  const std::string before_revocation = read_file(file);
  ok("owner", {"keychain", "revoke", "--realm", "team", "--recipient", pub(ann)}, as(owner_));
  ok("owner", {"keychain", "grant", "--realm", "team", "--recipient", pub(ann)}, as(owner_));
  // A minute on, so that the enrolment is plainly later than the owner's statement on the device.
  ok("owner", {"device", "enroll"},
     as(ann, {{"TXQ_DEVICE_IDENTITY_FILE", device.string()},
              {"TXQ_TEST_CLOCK", std::to_string(std::time(nullptr) + 60)}}));

  const std::vector<std::vector<std::string>> members_acts = {
      {"keychain", "grant", "--realm", "team", "--recipient", pub(cid)},
      {"bundle", "export", "team-only", "../for-cid", "--recipient", pub(cid)}};
  for (const std::vector<std::string>& args : members_acts) {
    Result r = in("owner", args, as(bob));
    EXPECT_EQ(r.status, 0) << args[0] << "\n" << r.out << r.err;
  }
  EXPECT_TRUE(any_opens("for-cid", cid));
  ok("owner", {"keychain", "rotate", "--realm", "team"}, as(owner_));
  EXPECT_TRUE(any_opens("owner", device)) << "the device enrolled again lost the realm";

  // The file put back from before the revocation, with the store's record of it gone: the
  // device's grant there is older than the statement, and Bob is stopped by it.
  write_file(file, before_revocation);
  fs::remove_all(at("owner") / ".txq/revocations");
  Result refused = in("owner", members_acts[0], as(bob));
  EXPECT_EQ(refused.status, 9) << refused.out << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("no longer holds the revocation of " + device_id));
  EXPECT_TRUE(read_file(file) == before_revocation);
}

// Statements a pusher who skips the client's checks puts into the push (through a relay that adds
// them to the introduction): one a member signed revoking a key, one lifting a revocation in the
// creator's name with a signature that does not verify. Refused, and the server's realm and its
// log stay as they were.
TEST_F(RevocationStatementE2e, CraftedStatementsPushedPastTheClientChangeNothing) {
  share_with_mate();
  const std::string team = realm_id("owner", "team");
  const fs::path relay = dir_ / "tamper-serve";
  write_file(relay, "#!/bin/sh\nexec python3 " + std::string(TXQ_SOURCE_DIR) +
                        "/tests/peers/tamper_serve.py \"$@\"\n");
  fs::permissions(relay, fs::perms::owner_all);
  const fs::path realm = realm_dir(repo_id("owner"), team);
  for (const char* how : {"rev_forged", "rev_lifted"}) {
    SCOPED_TRACE(how);
    const std::string held = read_file(realm / "realm.json");
    const std::string segment = read_file(realm / "segment.txqs");
    write_file(at("mate") / "crafted.txt", std::string(how) + "\n");
    ok("mate", {"record", "-m", "Crafted", "--realm", "team", "crafted.txt"}, as(mate_));
    Result pushed = in("mate", {"push"},
                       as(mate_, {{"TXQ_SERVE_BIN", relay.string()},
                                  {"TXQ_REAL_SERVE", TXQ_SERVE},
                                  {"TXQ_TAMPER", how}}));
    EXPECT_EQ(pushed.status, 9) << pushed.out << pushed.err;
    EXPECT_THAT(pushed.err, HasSubstr("nothing was stored"));
    EXPECT_EQ(read_file(realm / "realm.json"), held);
    EXPECT_TRUE(read_file(realm / "segment.txqs") == segment);
  }
  // The same push through an honest server goes.
  ok("mate", {"push"}, as(mate_));
}

// The store and server root the build before signed membership made: the owner's revocation
// goes to the old root as a statement, and her grant again lifts it there.
TEST_F(RevocationStatementE2e, AnOldStoreAndServerRootTakeTheStatements) {
  Result unpacked = run(
      dir_.path(),
      {"tar", "-xzf", std::string(TXQ_SOURCE_DIR) + "/tests/fixtures/old-authority-store.tar.gz"});
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  const fs::path owner = dir_ / "keys/id_owner";
  const fs::path mate = dir_ / "keys/id_mate";
  std::string id;
  for (const auto& e : fs::directory_iterator(server() / "repos")) id = e.path().filename();
  Result moved = run(dir_.path(), {"python3", "-c",
                                   "import json,sys\nd=json.load(open(sys.argv[1]))\n"
                                   "d['remotes']['origin']['url']=sys.argv[2]\n"
                                   "json.dump(d,open(sys.argv[1],'w'),indent=2)\n",
                                   (at("owner") / ".txq/remotes.json").string(), local_url()});
  ASSERT_EQ(moved.status, 0) << moved.err;
  const std::string team = py(ok("owner", {"--json", "realm", "list"}, as(owner)),
                              "[r['id'] for r in d['realms'] if r['name']=='team'][0]");
  const fs::path realm_json = server() / "repos" / id / "realms" / team / "realm.json";

  ok("owner", {"fetch"}, as(owner));
  ok("owner", {"keychain", "revoke", "--realm", "team", "--recipient", pub(mate)}, as(owner));
  ok("owner", {"push"}, as(owner));
  EXPECT_EQ(py(read_file(realm_json), "[s.get('lifted', False) for s in d['revocations']]"),
            "[false]");
  ok("owner", {"keychain", "grant", "--realm", "team", "--recipient", pub(mate)}, as(owner));
  ok("owner", {"push"}, as(owner));
  EXPECT_EQ(py(read_file(realm_json), "[s.get('lifted', False) for s in d['revocations']]"),
            "[true]");
  EXPECT_EQ(ok("owner", {"cat", "secret.txt"}, as(mate)), "token=2\n");
  ASSERT_EQ(txq(dir_.path(), {"clone", local_url(id), "later"}, env(as(owner))).status, 0);
  ok("later", {"log"}, as(owner));
}

}  // namespace
}  // namespace txq::e2e
