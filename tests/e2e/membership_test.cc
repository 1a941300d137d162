// A keychain's membership as its owner meets it over time: browser devices tied to the person
// whose browser they are, and what a rotation says about each of them.
#include "core/sealing/membership.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto/base64.h"
#include "core/crypto/keys.h"
#include "core/json/json.h"
#include "core/model/keychain.h"
#include "revocation_e2e.h"

namespace txq::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class MembershipE2e : public RevocationE2e {
 protected:
  // The lines of a command's output.
  static std::vector<std::string> lines_of(const std::string& out) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < out.size();) {
      const std::size_t nl = out.find('\n', at);
      lines.push_back(out.substr(at, nl - at));
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    return lines;
  }

  // Whether `identity` opens generation `generation` of the realm from any age file of the
  // store's keychain, or from the grant line `exported` (Debian age).
  bool opens_generation(const std::string& repo, const fs::path& identity, int generation,
                        const std::string& exported = "") {
    std::vector<std::string> files = age_files(repo);
    if (!exported.empty()) files.push_back(py(exported, "d['blob']"));
    for (const std::string& file : files) {
      std::optional<std::string> plain = age_open(file, identity);
      if (plain && plain->find("\"generation\":" + std::to_string(generation)) != std::string::npos)
        return true;
    }
    return false;
  }
};

// Fault: the README's browser road granted a member's browser device alone, which tied it to the
// owner who granted it: revoking the member left it, `rotate` listed it under `needs`, and the
// fresh grant that advice asked for handed the revoked member's browser the new generation.
TEST_F(MembershipE2e, ABrowserDeviceIsGrantedWithItsPersonAndDroppedWithThem) {
  share_with_mate();
  const fs::path ann = ssh_key("id_ann", "ann@desk");
  auto [mate_browser, mate_browser_pub] = age_key("mate-browser");
  auto [ann_browser, ann_browser_pub] = age_key("ann-browser");

  const std::string before = keychain_file("owner");
  Result alone = in("owner",
                    {"keychain", "grant", "--realm", "team", "--device-pubkey", mate_browser_pub,
                     "--custody", "browser-device", "--export"},
                    as(owner_));
  EXPECT_EQ(alone.status, 2) << alone.out << alone.err;
  EXPECT_THAT(alone.err, HasSubstr("--recipient THEIR_KEY.pub --device-pubkey KEY"));
  EXPECT_EQ(keychain_file("owner"), before);

  // The way the refusal names: each browser granted with its person's key.
  const auto grant_browser = [&](const fs::path& person, const std::string& device) {
    const std::string out =
        ok("owner",
           {"keychain", "grant", "--realm", "team", "--recipient", pub(person), "--device-pubkey",
            device, "--custody", "browser-device", "--export"},
           as(owner_));
    return lines_of(out).back();
  };
  const std::string mate_line = grant_browser(mate_, mate_browser_pub);
  const std::string mate_device = py(mate_line, "d['recipient_id']");
  EXPECT_TRUE(age_open(py(mate_line, "d['blob']"), mate_browser).has_value());
  grant_browser(ann, ann_browser_pub);

  ok("owner", {"keychain", "revoke", "--realm", "team", "--recipient", pub(mate_)}, as(owner_));
  const std::string rotated = ok("owner", {"keychain", "rotate", "--realm", "team"}, as(owner_));
  EXPECT_THAT(rotated, HasSubstr("dropped\tteam\t" + mate_device + "\trevoked with ")) << rotated;
  EXPECT_THAT(rotated, Not(HasSubstr(mate_browser_pub))) << rotated;
  // Ann's browser stays: `needs` names it with her, and the fresh grant it asks for reaches it.
  std::string ann_device_need;
  for (const std::string& line : lines_of(rotated)) {
    if (line.find(ann_browser_pub) != std::string::npos) ann_device_need = line;
  }
  EXPECT_THAT(ann_device_need, HasSubstr("needs\tteam\tgeneration 1\tdevice-")) << rotated;
  EXPECT_THAT(ann_device_need, HasSubstr("\ttied to ssh-")) << rotated;
  EXPECT_THAT(rotated, HasSubstr("--recipient THEIR_KEY.pub --device-pubkey KEY --custody "
                                 "browser-device --export"));
  const std::string fresh = grant_browser(ann, ann_browser_pub);
  EXPECT_TRUE(opens_generation("owner", ann_browser, 1, fresh));
  // Every advice followed, the mate's browser opens nothing of the new generation.
  EXPECT_FALSE(opens_generation("owner", mate_browser, 1, fresh));
  EXPECT_FALSE(opens_generation("owner", mate_, 1));

  // A second rotation names nothing as dropped again.
  EXPECT_THAT(ok("owner", {"keychain", "rotate", "--realm", "team"}, as(owner_)),
              Not(HasSubstr("dropped\t")));
}

// Fault: a revocation lived only in keychain.json, so a co-user who put back a copy saved before
// it, ahead of the rotation that was to follow, brought the revoked grant back: the owner's
// rotation wrapped the new generation for it, and `verify` said nothing. The clone keeps its own
// record of the revocations it made, and the owner a copy of it in her own secret store, which a
// co-user who puts back the store's record as well cannot reach.
class KeychainPutBack : public MembershipE2e, public ::testing::WithParamInterface<bool> {};

TEST_P(KeychainPutBack, AKeychainPutBackFromBeforeARevocationIsNamedAndRefused) {
  const bool with_record = GetParam();
  const fs::path cid = ssh_key("id_cid", "cid@desk");
  const fs::path rogue = ssh_key("id_rogue", "rogue@desk");
  make_origin("store");
  ok("store", {"view", "create", "both", "--realm", "team", "--realm", "public"}, as(owner_));
  ok("store", {"keychain", "lock", "--recipient", pub(owner_)}, as(owner_));
  ok("store", {"keychain", "grant", "--realm", "team", "--recipient", pub(cid)}, as(owner_));
  ok("store", {"keychain", "grant", "--realm", "team", "--recipient", pub(rogue)}, as(owner_));
  const fs::path file = at("store") / ".txq/keychain.json";
  const fs::path record = at("store") / ".txq/revocations";
  const std::string saved = read_file(file);
  ASSERT_FALSE(fs::exists(record)) << "no revocation yet";
  ok("store", {"keychain", "revoke", "--realm", "team", "--recipient", pub(rogue)}, as(owner_));
  write_file(file, saved);
  ASSERT_TRUE(fs::exists(record));
  if (with_record) fs::remove_all(record);

  Result verified = in("store", {"verify"}, as(owner_));
  EXPECT_NE(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out + verified.err, HasSubstr("was put back from before it"));
  // Every command that hands the realm's key on refuses, and changes nothing.
  const std::vector<std::vector<std::string>> refused = {
      {"keychain", "rotate", "--realm", "team"},
      {"keychain", "grant", "--realm", "team", "--recipient", pub(cid)},
      {"bundle", "export", "both", "../for-cid", "--recipient", pub(cid)}};
  for (const std::vector<std::string>& args : refused) {
    Result r = in("store", args, as(owner_));
    EXPECT_EQ(r.status, 9) << args[1] << "\n" << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("keychain.json no longer holds the revocation of ssh-"));
    EXPECT_THAT(r.err, HasSubstr("txq keychain revoke --realm team --recipient ssh-"));
    EXPECT_EQ(read_file(file), saved) << args[1];
  }
  EXPECT_FALSE(fs::exists(at("for-cid")));

  // The way out it names: revoked again, the rotation leaves the rogue out and keeps Cid.
  ok("store", {"keychain", "revoke", "--realm", "team", "--recipient", pub(rogue)}, as(owner_));
  EXPECT_EQ(in("store", {"verify"}, as(owner_)).status, 0);
  ok("store", {"keychain", "rotate", "--realm", "team"}, as(owner_));
  EXPECT_FALSE(opens_generation("store", rogue, 1));
  EXPECT_TRUE(opens_generation("store", cid, 1));
  // A revocation the owner lifts by granting again is no rollback.
  ok("store", {"keychain", "grant", "--realm", "team", "--recipient", pub(rogue)}, as(owner_));
  ok("store", {"keychain", "rotate", "--realm", "team"}, as(owner_));
  EXPECT_TRUE(opens_generation("store", rogue, 2));
}

// The owner's copy of her revocations is kept by realm, so it follows her into every clone of
// the realm: one whose keychain never held a revocation she made elsewhere refuses until she
// revokes there too. It holds only what she revokes: a clone that still holds a revocation she
// lifted elsewhere does not bring it back by writing its membership, which would refuse her
// rotation where she lifted it.
TEST_F(MembershipE2e, TheOwnersCopyOfARevocationFollowsHerIntoEveryCloneOfTheRealm) {
  const fs::path cid = ssh_key("id_cid", "cid@desk");
  const fs::path rogue = ssh_key("id_rogue", "rogue@desk");
  make_origin("store");
  ok("store", {"view", "create", "both", "--realm", "team", "--realm", "public"}, as(owner_));
  ok("store", {"keychain", "lock", "--recipient", pub(owner_)}, as(owner_));
  ok("store", {"keychain", "grant", "--realm", "team", "--recipient", pub(rogue)}, as(owner_));
  const auto copy_store = [&](const std::string& name) {
    ASSERT_EQ(run(dir_.path(), {"cp", "-a", at("store").string(), at(name).string()}).status, 0);
  };
  copy_store("before");
  ok("store", {"keychain", "revoke", "--realm", "team", "--recipient", pub(rogue)}, as(owner_));
  copy_store("stale");

  Result refused = in("before", {"keychain", "rotate", "--realm", "team"}, as(owner_));
  EXPECT_EQ(refused.status, 9) << refused.out << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("or you did in a clone of this realm"));
  ok("before", {"keychain", "revoke", "--realm", "team", "--recipient", pub(rogue)}, as(owner_));
  ok("before", {"keychain", "rotate", "--realm", "team"}, as(owner_));

  // Lifted where it was made; the stale clone, which still holds it, writes its membership.
  ok("store", {"keychain", "grant", "--realm", "team", "--recipient", pub(rogue)}, as(owner_));
  ok("stale", {"keychain", "grant", "--realm", "team", "--recipient", pub(cid)}, as(owner_));
  ok("store", {"keychain", "rotate", "--realm", "team"}, as(owner_));
  EXPECT_TRUE(opens_generation("store", rogue, 1));
  EXPECT_EQ(in("store", {"verify"}, as(owner_)).status, 0);
}

// Fault: a revocation the owner's own copy holds counted as lifted by a grant to the same key
// made after it that stood against the membership root written in the clear. A co-user who put
// back keychain.json from before the revocation swapped that root for a key of his own and signed
// such a "later grant" with it: the put-back went unnamed, and the owner's rotation wrapped the
// new generation for the revoked key's grant the file brought back.
TEST_F(MembershipE2e, AForgedLaterGrantDoesNotHideAKeychainPutBack) {
  namespace model = tessal_core::model;
  const fs::path cid = ssh_key("id_cid", "cid@desk");
  const fs::path rogue = ssh_key("id_rogue", "rogue@desk");
  make_origin("store");
  ok("store", {"view", "create", "both", "--realm", "team", "--realm", "public"}, as(owner_));
  ok("store", {"keychain", "lock", "--recipient", pub(owner_)}, as(owner_));
  ok("store", {"keychain", "grant", "--realm", "team", "--recipient", pub(cid)}, as(owner_));
  ok("store", {"keychain", "grant", "--realm", "team", "--recipient", pub(rogue)}, as(owner_));
  const std::string team = realm_id("store", "team");
  const fs::path file = at("store") / ".txq/keychain.json";
  const std::string saved = read_file(file);
  ok("store", {"keychain", "revoke", "--realm", "team", "--recipient", pub(rogue)}, as(owner_));
  auto revoked = tessal_core::json::from_str<model::EncryptedKeychain>(read_file(file));
  ASSERT_TRUE(revoked.ok());
  ASSERT_EQ(revoked->membership.realms.at(team).revoked.size(), 1U);
  const model::RealmRevocation revocation =
      revoked->membership.realms.at(team).revoked.begin()->second;

  // The co-user: the file from before the revocation and no record of it in the store, a clear
  // root of his own, and a grant to the revoked key under another id, made after the revocation
  // and signed with that root. The revoked key's own grant stays as the owner signed it.
  auto forged = tessal_core::json::from_str<model::EncryptedKeychain>(saved);
  ASSERT_TRUE(forged.ok());
  model::RealmMembership& membership = forged->membership.realms.at(team);
  ASSERT_TRUE(membership.granted.contains(revocation.recipient.id));
  const tessal_core::crypto::SigningKey own = tessal_core::crypto::new_signing_key();
  membership.grant_root = tessal_core::crypto::encode(own.verifying_key().bytes());
  model::RealmGrant later = membership.granted.at(revocation.recipient.id);
  later.recipient.id = revocation.recipient.id + "-again";
  later.granted_at = revocation.revoked_at + 60;
  tessal_core::sealing::sign_realm_grant(own, team, later);
  membership.granted.emplace(later.recipient.id, later);
  const std::string put_back = *tessal_core::json::to_pretty(*forged);
  write_file(file, put_back);
  fs::remove_all(at("store") / ".txq/revocations");

  Result verified = in("store", {"verify"}, as(owner_));
  EXPECT_NE(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out + verified.err, HasSubstr("was put back from before it"));
  const std::vector<std::vector<std::string>> refused = {
      {"keychain", "rotate", "--realm", "team"},
      {"keychain", "grant", "--realm", "team", "--recipient", pub(cid)},
      {"bundle", "export", "both", "../for-cid", "--recipient", pub(cid)}};
  for (const std::vector<std::string>& args : refused) {
    Result r = in("store", args, as(owner_));
    EXPECT_EQ(r.status, 9) << args[1] << "\n" << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("keychain.json no longer holds the revocation of " +
                                 revocation.recipient.id));
    EXPECT_TRUE(read_file(file) == put_back) << args[1] << " rewrote keychain.json";
  }
  EXPECT_FALSE(fs::exists(at("for-cid")));
  EXPECT_FALSE(opens_generation("store", rogue, 1));
}

// Fault: `keychain backup import` left realms out by name, so a backed-up private realm named
// like a local realm of the clone it was restored into was dropped without a word (counted
// neither added nor merged, exit 0), and its records stayed out of reach there. Realms are matched
// by id and left out by kind, and what is left out is named.
TEST_F(MembershipE2e, ABackupBringsAPrivateRealmNamedLikeALocalRealmOfTheClone) {
  make_origin("owner");
  ok("owner", {"keychain", "lock", "--recipient", pub(owner_)}, as(owner_));
  ok("owner", {"remote", "add", "origin", local_url()}, as(owner_));
  ok("owner", {"push"}, as(owner_));
  ASSERT_EQ(
      txq(dir_.path(), {"clone", local_url(repo_id("owner")), "laptop"}, env(as(owner_))).status,
      0);
  ok("laptop", {"realm", "create", "scratch", "--local"}, as(owner_));
  ok("owner", {"realm", "create", "scratch", "--private"}, as(owner_));
  write_file(at("owner") / "plan.txt", "the plan\n");
  ok("owner", {"record", "-m", "Plan", "--realm", "scratch", "plan.txt"}, as(owner_));
  ok("owner", {"push"}, as(owner_));
  const fs::path backup = dir_ / "owner.backup";
  const Env words = as(owner_, {{"TXQ_BACKUP_PASSPHRASE", "plan words"}});
  ok("owner", {"keychain", "backup", "export", backup.string()}, words);

  ok("laptop", {"fetch"}, as(owner_));
  const std::string imported =
      ok("laptop", {"keychain", "backup", "import", backup.string()}, words);
  EXPECT_THAT(imported, HasSubstr("skipped\tlocal (")) << imported;
  EXPECT_THAT(imported, Not(HasSubstr("skipped\tscratch"))) << imported;
  EXPECT_EQ(ok("laptop", {"cat", "plan.txt"}, as(owner_)), "the plan\n");
  EXPECT_EQ(in("laptop", {"verify"}, as(owner_)).status, 0);
}

INSTANTIATE_TEST_SUITE_P(PutBack, KeychainPutBack, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithTheStoresRecord" : "KeychainOnly";
                         });

}  // namespace
}  // namespace txq::e2e
