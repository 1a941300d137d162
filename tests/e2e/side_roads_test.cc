// Side roads out of a realm, tried as members and non-members of a team would: a private file
// moved (or copied) and edited, a review of a private change filed in public, and review
// authority given keys that are nobody's. What reaches the server is read there by the
// independent record peer; what a non-member sees is what their own clone shows.
#include "side_roads.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/model/keychain.h"
#include "platform/testing/test_util.h"
#include "sync_e2e.h"

namespace txq::e2e {
namespace {

class SideRoads : public SyncE2e {
 protected:
  void SetUp() override {
    SyncE2e::SetUp();
    make_origin("a");
    fs::create_directories(at("a") / "secret");
    write_file(at("a") / "secret/plan.txt", kPlan);
    ok("a", {"record", "-m", "Plan", "--realm", "team", "secret/plan.txt"});
    ok("a", {"remote", "add", "origin", local_url()});
    ok("a", {"push"});
  }

  // A clone of the server by someone who holds no key of team.
  void clone_as_outsider(const std::string& name) {
    Result r = txq(dir_.path(), {"clone", local_url(repo_id("a")), name}, env());
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Every plaintext the peer opens in the public realm's records on the server.
  PeerPlaintexts public_on_server() {
    const CloneRealms realms = realm_keys_of(at("a"));
    const std::string id = realms.ids.at("public");
    return open_with_peer(realm_dir(repo_id("a"), id) / "segment.txqs", {{id, realms.keys.at(id)}});
  }

  static constexpr const char* kPlan =
      "the plan, in three steps\nbuy the land by the river\nbuild before the winter\n";
};

std::string first_id(const std::string& out) {
  std::smatch m;
  return std::regex_search(out, m, std::regex("txq-[0-9a-f]{64}")) ? m.str() : "";
}

// Fault 1: renamed and touched up, a private file went to public with nothing said.
TEST_F(SideRoads, APrivateFileMovedOrCopiedAndEditedStaysOutOfPublic) {
  if (!have_record_peer_program()) GTEST_FAIL() << "the record peer needs python3-cryptography";
  fs::rename(at("a") / "secret/plan.txt", at("a") / "plan2.txt");
  write_file(at("a") / "plan2.txt", std::string(kPlan) + "one more line\n");
  const std::string status = ok("a", {"status"});
  EXPECT_NE(status.find("rename?  secret/plan.txt -> plan2.txt\n"), std::string::npos) << status;

  const std::string refusal =
      "plan2.txt carries most of the lines of secret/plan.txt, which is tracked in realm team "
      "(moved or copied, then edited); recording it into public would widen who can read it";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"record", "-m", "move edited", "--all"},
           {"record", "-m", "move edited", "plan2.txt"},
           {"record", "-m", "move edited", "--realm", "public", "plan2.txt"}}) {
    Result refused = in("a", args);
    EXPECT_EQ(refused.status, 5) << testing_join(args) << refused.out;
    EXPECT_NE(refused.err.find(refusal), std::string::npos) << refused.err;
  }
  // A copy, edited, of the file still in place.
  fs::create_directories(at("a") / "secret");
  write_file(at("a") / "secret/plan.txt", kPlan);
  write_file(at("a") / "notes.txt", "notes\n" + std::string(kPlan).substr(25));
  Result copied = in("a", {"record", "-m", "notes", "notes.txt"});
  EXPECT_EQ(copied.status, 5) << copied.out;
  EXPECT_NE(copied.err.find("notes.txt carries most of the lines of secret/plan.txt"),
            std::string::npos)
      << copied.err;
  ok("a", {"push"});
  for (const std::string& text : public_on_server().contents) {
    EXPECT_EQ(text.find("buy the land by the river"), std::string::npos) << text;
  }

  // Kept in its realm, the move records; forced, the copy goes where it was sent.
  fs::remove(at("a") / "secret/plan.txt");
  ok("a", {"record", "-m", "moved", "--realm", "team", "plan2.txt", "secret/plan.txt"});
  ok("a", {"record", "-m", "published", "--force", "notes.txt"});
  ok("a", {"push"});
  bool published = false;
  for (const std::string& text : public_on_server().contents) {
    published = published || text.find("buy the land by the river") != std::string::npos;
  }
  EXPECT_TRUE(published);
}

// Fault 2: a member's proposal of a private change, filed in public by default, told its title
// and the change's id to everyone and made the repository fail verify forever.
TEST_F(SideRoads, AReviewOfAPrivateChangeIsFiledInItsRealmOrRefused) {
  write_file(at("a") / "secret/plan.txt", std::string(kPlan) + "and a fourth step\n");
  const std::string change = first_id(ok("a", {"record", "-m", "Plan 2", "secret/plan.txt"}));
  const std::string public_change = first_id(ok("a", {"--json", "log", "--realm", "public"}));
  ASSERT_FALSE(change.empty());
  const std::string log_before = read_file(at("a") / ".txq/segments/000000.txqs");

  Result refused = in("a", {"review", "propose", "--title", "secret plan", "--change", change});
  EXPECT_EQ(refused.status, 5) << refused.out;
  EXPECT_EQ(refused.err, "error[policy]: " + change +
                             " is in realm team, not public; a review is filed in the realm of "
                             "the records it names, so that their ids reach no other readers: "
                             "run txq review propose --realm team\n");
  Result mixed = in("a", {"review", "propose", "--realm", "team", "--title", "both", "--change",
                          change, "--change", public_change});
  EXPECT_EQ(mixed.status, 5) << mixed.out;
  EXPECT_NE(mixed.err.find("the records named are in realms public, team"), std::string::npos)
      << mixed.err;
  EXPECT_EQ(read_file(at("a") / ".txq/segments/000000.txqs"), log_before);

  const std::string proposal = first_id(ok(
      "a", {"review", "propose", "--realm", "team", "--title", "secret plan", "--change", change}));
  Result comment = in("a", {"review", "comment", "--subject", proposal, "--body", "yes"});
  EXPECT_EQ(comment.status, 5);
  EXPECT_NE(comment.err.find("run txq review comment --realm team"), std::string::npos)
      << comment.err;
  ok("a", {"review", "comment", "--realm", "team", "--subject", proposal, "--body", "yes"});
  ok("a", {"push"});
  EXPECT_NE(ok("a", {"review", "threads"}).find("secret plan"), std::string::npos);
  EXPECT_EQ(in("a", {"verify"}).status, 0);

  clone_as_outsider("b");
  Result threads = in("b", {"review", "threads"});
  EXPECT_EQ(threads.status, 0) << threads.err;
  for (const std::string& told : {std::string("secret plan"), change, proposal}) {
    EXPECT_EQ(threads.out.find(told), std::string::npos) << threads.out;
  }
  Result verified = in("b", {"verify"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

// A store that already holds such a proposal (kept as today's main wrote it): verify names the
// record and what to do as a warning, and exits 0.
TEST_F(SideRoads, AStoreHoldingAWrongRealmProposalVerifiesWithAWarning) {
  const fs::path root = dir_ / "kept";
  fs::create_directories(root);
  fs::copy(fs::path(TXQ_SOURCE_DIR) / "tests/e2e/data/wrong-realm-proposal/store", root / ".txq",
           fs::copy_options::recursive);
  Result r = txq(root, {"verify"}, env());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("warning\treview txq-692689d618490dfcc0e4633142a21ee6f8ab0871336eb252422f"
                       "b6f76cf469a9 proposal change txq-08f7c002002be37a8b4d4d9304b071158b55174"
                       "223eba0a4ff69f178bb55e499 is in a different realm (team, not public): "
                       "whoever reads public has seen what the record says of it, and records "
                       "cannot be taken back; file reviews of it in realm team from now on (txq "
                       "review ... --realm team)"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("problem"), std::string::npos) << r.out;
}

// Faults 3 and 4: a revocation took any text and revoked nobody; a grant took a teammate's SSH
// public key, which is nobody's verify key.
TEST_F(SideRoads, ReviewAuthorityTakesOnlyVerifyKeysAndSaysWhatItRecorded) {
  ASSERT_EQ(txq(dir_.path(), {"init", "bea"}, env()).status, 0);
  std::smatch m;
  const std::string info = ok("bea", {"--json", "info"});
  ASSERT_TRUE(std::regex_search(info, m, std::regex("\"verify_key\": \"([^\"]+)\""))) << info;
  const std::string bea = m[1];
  const fs::path ssh_key = dir_ / "id_ed25519";
  ASSERT_TRUE(platform::testing::run_captured(
                  {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", ssh_key.string()})
                  .status.success());

  // Nobody in a's clone has seen bea's key sign: recorded, and said so.
  Result granted = in("a", {"review", "authority", "grant", "--realm", "team", "--reviewer", bea});
  EXPECT_EQ(granted.status, 0) << granted.err;
  EXPECT_EQ(granted.err, "warning: " + bea +
                             " has signed nothing in this clone and created no realm here, so "
                             "txq cannot tell whose verify key it is; recorded a local grant in "
                             "realm team for it as given \u2014 compare it with the verify_key "
                             "that txq info shows in the reviewer's clone\n");
  const std::string log_before = read_file(at("a") / ".txq/segments/000000.txqs");
  const std::string policy_before = read_file(at("a") / ".txq/policies/review-authority.json");
  for (const std::string& sign : {std::string(), std::string("--sign")}) {
    for (const std::string& key : {bea + "=", bea.substr(1), ssh_key.string() + ".pub"}) {
      std::vector<std::string> grant = {"review", "authority",  "grant", "--realm",
                                        "team",   "--reviewer", key};
      std::vector<std::string> revoke = {"review", "authority",  "revoke", "--realm",
                                         "team",   "--reviewer", key};
      if (!sign.empty()) grant.push_back(sign), revoke.push_back(sign);
      for (const auto& args : {grant, revoke}) {
        Result r = in("a", args);
        EXPECT_EQ(r.status, 2) << testing_join(args) << r.out << r.err;
        EXPECT_NE(r.err.find("txq info shows as verify_key"), std::string::npos) << r.err;
      }
    }
  }
  Result ssh = in("a", {"review", "authority", "grant", "--realm", "team", "--reviewer",
                        ssh_key.string() + ".pub"});
  EXPECT_EQ(ssh.err, "error[usage]: " + ssh_key.string() +
                         ".pub is an SSH public-key file, and txq signs with an identity key of "
                         "its own, never an SSH key: give the verify key that txq info shows as "
                         "verify_key in the clone of the person meant\n");
  EXPECT_EQ(read_file(at("a") / ".txq/segments/000000.txqs"), log_before);
  EXPECT_EQ(read_file(at("a") / ".txq/policies/review-authority.json"), policy_before);
  EXPECT_NE(ok("a", {"review", "authority", "list", "--realm", "team"}).find(bea),
            std::string::npos);

  // The key as given to grant revokes it, without a warning: a grant names it now.
  Result revoked = in("a", {"review", "authority", "revoke", "--realm", "team", "--reviewer", bea});
  EXPECT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.err, "");
}

}  // namespace
}  // namespace txq::e2e
