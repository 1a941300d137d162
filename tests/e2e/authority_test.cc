// Realm authority as a hostile member meets it: a key generation exists only as a statement the
// realm's creator signed. A member who claims a generation in his records, rotates in his own
// clone, or puts an old keychain back changes nothing on the server and seals nothing under a
// key the others lack; the owner keeps pushing, and members keep reading.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "revocation_e2e.h"

namespace txq::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class AuthorityE2e : public RevocationE2e {
 protected:
  // The mate's keychain is plaintext in his clone: he sets the team realm's entry as he likes,
  // as a member with an older build, or one who edits the file, would.
  void mate_sets_team_generation(const std::string& team, const std::string& generation,
                                 bool new_key) {
    const fs::path file = at("mate") / ".txq/keychain.json";
    const std::string text = read_file(file);
    ASSERT_EQ(py(text, "'ciphertext' in d"), "false") << "the mate's keychain is plaintext";
    const std::string script =
        "import json,sys,os,base64\nd=json.load(open(sys.argv[1]))\ne=d['realms'][sys.argv[2]]\n"
        "e.setdefault('previous',[]).append({'generation':e.get('generation',0),'key':e['key'],"
        "'added_at':e['added_at']})\n"
        "if sys.argv[4]=='1':\n"
        "  e['key']=base64.b64encode(os.urandom(32)).decode().rstrip('=')\n"
        "e['generation']=int(sys.argv[3])\njson.dump(d,open(sys.argv[1],'w'),indent=2)\n";
    Result r = run(dir_.path(),
                   {"python3", "-c", script, file.string(), team, generation, new_key ? "1" : "0"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  std::string server_realm_json(const std::string& team) {
    return read_file(realm_dir(repo_id("owner"), team) / "realm.json");
  }
};

// Fault: the server took the newest generation from whatever record arrived, so one record
// claiming generation 99 (or the largest there is) froze the realm for its creator for good.
class ClaimedGeneration : public AuthorityE2e, public ::testing::WithParamInterface<const char*> {};

TEST_P(ClaimedGeneration, ARecordClaimingAGenerationNobodySignedChangesNothing) {
  const std::string claimed = GetParam();
  {
    share_with_mate();
    const std::string team = realm_id("owner", "team");
    const std::string before = server_realm_json(team);
    mate_sets_team_generation(team, claimed, false);
    write_file(at("mate") / "notes.txt", "frozen?\n");
    ok("mate", {"record", "-m", "Claim", "--realm", "team", "notes.txt"}, as(mate_));
    Result pushed = in("mate", {"push"}, as(mate_));
    EXPECT_EQ(pushed.status, 5) << pushed.out << pushed.err;
    EXPECT_THAT(pushed.err, HasSubstr("sealed under key generation " + claimed +
                                      ", which no rotation statement of the realm's creator"));
    EXPECT_EQ(server_realm_json(team), before);

    // The creator records and pushes as before, and rotates and pushes under generation 1.
    write_file(at("owner") / "secret.txt", "token=still\n");
    ok("owner", {"record", "-m", "Still", "--realm", "team", "secret.txt"}, as(owner_));
    ok("owner", {"push"}, as(owner_));
    rotate_and_push_after();
    EXPECT_EQ(py(server_realm_json(team), "d['newest_generation']"), "1");
  }
}
INSTANTIATE_TEST_SUITE_P(Claims, ClaimedGeneration, ::testing::Values("99", "4294967295"));

// Fault: any holder of the key could rotate in his own clone and push under "generation 1" with
// a key of his own making, and every member's clone then failed to open the realm.
TEST_F(AuthorityE2e, OnlyTheCreatorRotatesAndAGenerationIsOneKey) {
  share_with_mate();
  const std::string team = realm_id("owner", "team");
  const std::string keychain = read_file(at("mate") / ".txq/keychain.json");
  Result rotated = in("mate", {"keychain", "rotate", "--realm", "team"}, as(mate_));
  EXPECT_EQ(rotated.status, 5) << rotated.out << rotated.err;
  EXPECT_THAT(rotated.err, HasSubstr("only its creator rotates it"));
  EXPECT_THAT(rotated.err, HasSubstr("Ask the realm's creator"));
  EXPECT_EQ(read_file(at("mate") / ".txq/keychain.json"), keychain);

  // A build without the check makes generation 1 with a key of its own: its records are refused
  // and nobody's clone breaks.
  const std::string before = server_realm_json(team);
  mate_sets_team_generation(team, "1", true);
  write_file(at("mate") / "notes.txt", "my own key\n");
  ok("mate", {"record", "-m", "Rogue", "--realm", "team", "notes.txt"}, as(mate_));
  Result pushed = in("mate", {"push"}, as(mate_));
  EXPECT_EQ(pushed.status, 5) << pushed.out << pushed.err;
  EXPECT_EQ(server_realm_json(team), before);

  // The creator's rotation makes generation 1 on the remote, and every member reads on.
  rotate_and_push_after();
  EXPECT_EQ(py(server_realm_json(team), "d['newest_generation']"), "1");
  ok("owner", {"fetch"}, as(owner_));
  ok("owner", {"status"}, as(owner_));
  EXPECT_THAT(ok("owner", {"log"}, as(owner_)), Not(HasSubstr("Rogue")));
  Result verified = in("owner", {"verify"}, as(owner_));
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  ASSERT_EQ(
      txq(dir_.path(), {"clone", local_url(repo_id("owner")), "third"}, env(as(mate_))).status, 0);
  ok("third", {"bundle", "import", "../mate-keys"}, as(mate_));
  ok("third", {"fetch"}, as(mate_));
  ok("third", {"log"}, as(mate_));
}

// Fault: a pusher may seal a change or a review under a key of his own making and claim a
// generation the realm has; the server, which never holds a key, takes it. Every member's clone
// that fetched it then failed to open the realm: log, status, cat and record all stopped on the
// change, log and review threads on the review, the creator's too. Each is left out with a warning
// that names the way to stop its signer, and following that advice refuses his next push.
TEST_F(AuthorityE2e, ARecordSealedUnderAKeyOfThePushersMakingStopsNobody) {
  share_with_mate();
  const std::string team = realm_id("owner", "team");
  const fs::path cid = ssh_key("id_cid", "cid@desk");
  ASSERT_EQ(txq(dir_.path(), {"clone", local_url(repo_id("owner")), "cid"}, env(as(cid))).status,
            0);
  ok("owner", {"keychain", "revoke", "--realm", "team", "--recipient", pub(mate_)}, as(owner_));
  rotate_and_push_after();
  ok("owner", {"bundle", "export", "both", "../cid-keys", "--recipient", pub(cid)}, as(owner_));
  ok("cid", {"bundle", "import", "../cid-keys"}, as(cid));

  // The revoked mate, who still may push, claims generation 1 with a key of his own.
  mate_sets_team_generation(team, "1", true);
  write_file(at("mate") / "notes.txt", "nobody opens this\n");
  ok("mate", {"record", "-m", "Junk", "--realm", "team", "notes.txt"}, as(mate_));
  const std::string first =
      py(ok("mate", {"--json", "log", "--realm", "team"}, as(mate_)), "d['changes'][-1]['id']");
  ok("mate", {"review", "propose", "--realm", "team", "--title", "Junk", "--change", first},
     as(mate_));
  ok("mate", {"push"}, as(mate_));

  for (const auto& [repo, key] :
       std::vector<std::pair<std::string, fs::path>>{{"owner", owner_}, {"cid", cid}}) {
    SCOPED_TRACE(repo);
    ok(repo, {"fetch"}, as(key));
    Result log = in(repo, {"log"}, as(key));
    ASSERT_EQ(log.status, 0) << log.out << log.err;
    EXPECT_THAT(log.out, HasSubstr("After"));
    EXPECT_THAT(log.out, Not(HasSubstr("Junk")));
    EXPECT_THAT(log.err, HasSubstr("skipping 1 change(s) of realm team that claim key generation "
                                   "1 but do not open under its key"));
    EXPECT_THAT(log.err, HasSubstr("txq attest push --realm team --push-key KEY"));
    EXPECT_THAT(log.err, HasSubstr("skipping 1 review record(s) of realm team that do not open"));
    Result threads = in(repo, {"review", "threads"}, as(key));
    EXPECT_EQ(threads.status, 0) << threads.out << threads.err;
    EXPECT_THAT(threads.out, Not(HasSubstr("Junk")));
    Result status = in(repo, {"status"}, as(key));
    EXPECT_EQ(status.status, 0) << status.out << status.err;
    EXPECT_EQ(ok(repo, {"cat", "secret.txt"}, as(key)), "token=2\n");
    Result verified = in(repo, {"verify"}, as(key));
    EXPECT_NE(verified.status, 0) << verified.out << verified.err;
  }
  // The creator records and pushes on, and cid reads it.
  write_file(at("owner") / "secret.txt", "token=3\n");
  ok("owner", {"record", "-m", "Later", "--realm", "team", "secret.txt"}, as(owner_));
  ok("owner", {"push"}, as(owner_));
  ok("cid", {"fetch"}, as(cid));
  EXPECT_EQ(ok("cid", {"cat", "secret.txt"}, as(cid)), "token=3\n");

  // The advice followed: the creator signs the keys that keep pushing; the mate's next push is
  // refused and the member who stays pushes on.
  const std::string cid_key = py(ok("cid", {"--json", "info"}, as(cid)), "d['verify_key']");
  ok("owner", {"attest", "push", "--realm", "team", "--push-key", cid_key}, as(owner_));
  ok("owner", {"push"}, as(owner_));
  const fs::path segment = realm_dir(repo_id("owner"), team) / "segment.txqs";
  const std::string held = read_file(segment);
  write_file(at("mate") / "notes.txt", "more of it\n");
  ok("mate", {"record", "-m", "More junk", "--realm", "team", "notes.txt"}, as(mate_));
  Result refused = in("mate", {"push"}, as(mate_));
  EXPECT_NE(refused.status, 0) << refused.out << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("the realm creator's signed push list"));
  EXPECT_TRUE(read_file(segment) == held) << "the refused push changed the realm";
  write_file(at("cid") / "cid.txt", "cid stays\n");
  ok("cid", {"record", "-m", "Cid's", "--realm", "team", "cid.txt"}, as(cid));
  ok("cid", {"push"}, as(cid));
  ok("owner", {"fetch"}, as(owner_));
  EXPECT_EQ(ok("owner", {"cat", "cid.txt"}, as(owner_)), "cid stays\n");
}

// Fault: a push that seals this clone's unpushed work again under a newer generation checks that no
// record the remote holds names what it renames, and failed with "decryption failed" on a record
// the remote holds that a pusher sealed under a key of his own making; a fetch that takes an
// author's copy in place of a record failed on it alike. The creator could not push.
TEST_F(AuthorityE2e, WorkSealedAgainIsPushedPastARecordSealedUnderThePushersKey) {
  share_with_mate();
  const std::string team = realm_id("owner", "team");
  ok("owner", {"keychain", "revoke", "--realm", "team", "--recipient", pub(mate_)}, as(owner_));
  rotate_and_push_after();
  mate_sets_team_generation(team, "1", true);
  write_file(at("mate") / "notes.txt", "nobody opens this\n");
  ok("mate", {"record", "-m", "Junk", "--realm", "team", "notes.txt"}, as(mate_));
  ok("mate", {"push"}, as(mate_));

  // The owner's work recorded before the fetch and sealed again after it: the mate's record,
  // which the remote holds, comes after it in her log.
  write_file(at("owner") / "secret.txt", "token=pending\n");
  ok("owner", {"record", "-m", "Pending", "--realm", "team", "secret.txt"}, as(owner_));
  ok("owner", {"keychain", "rotate", "--realm", "team"}, as(owner_));
  ok("owner", {"fetch"}, as(owner_));
  Result pushed = in("owner", {"push"}, as(owner_));
  ASSERT_EQ(pushed.status, 0) << pushed.out << pushed.err;
  const fs::path reader = ssh_key("id_reader", "reader@desk");
  ASSERT_EQ(
      txq(dir_.path(), {"clone", local_url(repo_id("owner")), "reader"}, env(as(reader))).status,
      0);
  ok("owner", {"bundle", "export", "both", "../reader-keys", "--recipient", pub(reader)},
     as(owner_));
  ok("reader", {"bundle", "import", "../reader-keys"}, as(reader));
  EXPECT_EQ(ok("reader", {"cat", "secret.txt"}, as(reader)), "token=pending\n");
  EXPECT_THAT(ok("reader", {"log"}, as(reader)), Not(HasSubstr("Junk")));
}

// Fault: a keychain.json put back from before the rotation sealed the owner's next records under
// the retired generation, which the revoked key reads.
TEST_F(AuthorityE2e, AKeychainPutBackFromBeforeTheRotationSealsNothing) {
  share_with_mate();
  const fs::path file = at("owner") / ".txq/keychain.json";
  const std::string saved = read_file(file);
  ok("owner", {"keychain", "revoke", "--realm", "team", "--recipient", pub(mate_)}, as(owner_));
  rotate_and_push_after();
  write_file(file, saved);
  const std::string log = read_file(at("owner") / ".txq/segments/000000.txqs");
  write_file(at("owner") / "secret.txt", "token=3\n");
  Result sealed =
      in("owner", {"record", "-m", "Rolled", "--realm", "team", "secret.txt"}, as(owner_));
  EXPECT_EQ(sealed.status, 6) << sealed.out << sealed.err;
  EXPECT_THAT(sealed.err, HasSubstr("was rotated to key generation 1 by its creator"));
  EXPECT_THAT(sealed.err, HasSubstr("keychain.json was put back"));
  EXPECT_EQ(read_file(at("owner") / ".txq/segments/000000.txqs"), log);
}

// Fault: push sealed unpushed work again only once the remote had seen the newer generation, so
// a member who recorded under generation 0, then imported a fresh bundle and recorded again,
// pushed the generation-0 records with the rest, where the revoked key reads them.
TEST_F(AuthorityE2e, UnpushedWorkUnderAnOlderGenerationIsSealedAgainWhateverTheRemoteHasSeen) {
  share_with_mate();
  const std::string team = realm_id("owner", "team");
  const std::vector<int> held = generations("owner", team);
  write_file(at("mate") / "notes.txt", "under generation 0\n");
  ok("mate", {"record", "-m", "Old", "--realm", "team", "notes.txt"}, as(mate_));
  // The owner rotates and hands out the new key before pushing anything under it.
  ok("owner", {"keychain", "rotate", "--realm", "team"}, as(owner_));
  mate_gets_the_new_key();
  write_file(at("mate") / "notes.txt", "under generation 1\n");
  ok("mate", {"record", "-m", "New", "--realm", "team", "notes.txt"}, as(mate_));
  const std::string json = ok("mate", {"--json", "push"}, as(mate_));
  EXPECT_EQ(py(json, "[r['generation'] for r in d['resealed']]"), "[1]") << json;
  EXPECT_EQ(py(server_realm_json(team), "d['newest_generation']"), "1");

  ok("owner", {"fetch"}, as(owner_));
  EXPECT_EQ(ok("owner", {"cat", "notes.txt"}, as(owner_)), "under generation 1\n");
  // Of the records the owner has now, only those held before the rotation are under generation 0.
  const std::vector<int> gens = generations("owner", team);
  EXPECT_EQ(std::count(gens.begin(), gens.end(), 0), std::count(held.begin(), held.end(), 0))
      << "nothing the mate sealed under generation 0 was pushed";
  EXPECT_GT(gens.size(), held.size());
}

// Fault: between rotate and the first push under the new generation nobody was told; a push with
// nothing new recorded said "up to date". The rotation's statement now goes by itself, and a
// member who has not heard of it is stopped before sending.
TEST_F(AuthorityE2e, ARotationIsPushedByItselfAndStopsStaleWritersAtOnce) {
  share_with_mate();
  const std::string team = realm_id("owner", "team");
  const std::string rotated = ok("owner", {"keychain", "rotate", "--realm", "team"}, as(owner_));
  EXPECT_THAT(rotated, HasSubstr("push now (txq push)"));
  EXPECT_THAT(rotated, Not(HasSubstr("or keychain backup")));
  ok("owner", {"push"}, as(owner_));
  EXPECT_EQ(py(server_realm_json(team), "[d['newest_generation'],len(d['rotations'])]"), "[1,1]");
  EXPECT_EQ(ok("owner", {"push"}, as(owner_)), "up to date\n");

  write_file(at("mate") / "notes.txt", "stale\n");
  ok("mate", {"record", "-m", "Stale", "--realm", "team", "notes.txt"}, as(mate_));
  Result pushed = in("mate", {"push"}, as(mate_));
  EXPECT_EQ(pushed.status, 5) << pushed.out << pushed.err;
  EXPECT_THAT(pushed.err, HasSubstr("refused before sending"));
  // Fetching teaches the mate's clone the statement: it seals nothing more under the old key.
  ok("mate", {"fetch"}, as(mate_));
  Result sealed = in("mate", {"record", "-m", "More", "--realm", "team", "notes.txt"}, as(mate_));
  EXPECT_EQ(sealed.status, 6) << sealed.out << sealed.err;
  EXPECT_THAT(sealed.err, HasSubstr("was rotated to key generation 1"));
  mate_gets_the_new_key();
  ok("mate", {"push"}, as(mate_));
  ok("owner", {"fetch"}, as(owner_));
  EXPECT_EQ(ok("owner", {"cat", "notes.txt"}, as(owner_)), "stale\n");
}

// Fault: a clone whose log held another member's unpushed change under the retired generation
// (it came in a member-to-member bundle, and the writer's own change joined it) could push
// nothing of the realm, before or after that author pushed the change sealed again under new
// ids. The push holds back what only its author can seal again, with what is tied to it, and
// sends the writer's other work; once the author's copy arrives, it takes the original's place
// and the writer's join goes on it.
TEST_F(AuthorityE2e, AStaleWriterPushesItsWorkAndAnotherAuthorsRecordWaitsForItsCopy) {
  share_with_mate();
  const std::string team = realm_id("owner", "team");
  const std::vector<int> held = generations("owner", team);
  write_file(at("mate") / "notes.txt", "mate's own\n");
  ok("mate", {"record", "-m", "Mine", "--realm", "team", "notes.txt"}, as(mate_));
  write_file(at("owner") / "secret.txt", "owner's unpushed\n");
  ok("owner", {"record", "-m", "Theirs", "--realm", "team", "secret.txt"}, as(owner_));
  ok("owner", {"bundle", "export", "both", "../owner-work", "--recipient", pub(mate_)}, as(owner_));
  ok("mate", {"bundle", "import", "../owner-work"}, as(mate_));
  write_file(at("mate") / "notes.txt", "mate's join\n");
  ok("mate", {"record", "-m", "Join", "--realm", "team", "notes.txt"}, as(mate_));
  ok("owner", {"keychain", "rotate", "--realm", "team"}, as(owner_));
  mate_gets_the_new_key();

  // The owner's change and the join that names it stay; the mate's own change goes, sealed again.
  Result pushed = in("mate", {"push"}, as(mate_));
  ASSERT_EQ(pushed.status, 0) << pushed.out << pushed.err;
  EXPECT_THAT(pushed.out, HasSubstr("held back\tteam\t"));
  EXPECT_THAT(pushed.out, HasSubstr("only its author can seal it again"));
  EXPECT_THAT(pushed.out, HasSubstr("names held-back record"));
  EXPECT_THAT(pushed.out, HasSubstr("pushes these records from their own clone"));
  ok("owner", {"fetch"}, as(owner_));
  const std::string owner_log = ok("owner", {"log"}, as(owner_));
  EXPECT_THAT(owner_log, HasSubstr("Mine"));
  EXPECT_THAT(owner_log, Not(HasSubstr("Join")));
  // Pushing again names them again, and sends nothing more.
  const std::string again = ok("mate", {"push"}, as(mate_));
  EXPECT_THAT(again, HasSubstr("held back\tteam\t"));
  EXPECT_THAT(again, HasSubstr("nothing else to push"));

  // The advice, followed: the author pushes (sealing the change again), the mate fetches and
  // pushes.
  ok("owner", {"push"}, as(owner_));
  const std::string fetched = ok("mate", {"fetch"}, as(mate_));
  EXPECT_THAT(fetched, HasSubstr("its author's copy"));
  const std::string mate_log = ok("mate", {"log"}, as(mate_));
  EXPECT_EQ(mate_log.find("Theirs"), mate_log.rfind("Theirs")) << mate_log;
  ok("mate", {"status"}, as(mate_));
  const std::string last = ok("mate", {"push"}, as(mate_));
  EXPECT_THAT(last, Not(HasSubstr("held back")));
  ok("owner", {"fetch"}, as(owner_));
  EXPECT_THAT(ok("owner", {"log"}, as(owner_)), HasSubstr("Join"));
  EXPECT_EQ(ok("owner", {"cat", "notes.txt"}, as(owner_)), "mate's join\n");
  EXPECT_EQ(ok("owner", {"cat", "secret.txt"}, as(owner_)), "owner's unpushed\n");
  Result verified = in("owner", {"verify"}, as(owner_));
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  // Nothing went under the retired generation: the owner's generation-0 records are those held
  // before the rotation.
  const std::vector<int> gens = generations("owner", team);
  EXPECT_EQ(std::count(gens.begin(), gens.end(), 0), std::count(held.begin(), held.end(), 0));
}

// Fault: a bundle brought the writer the owner's copy of a change he held sealed under the
// retired generation (handed over in an earlier bundle, before the owner pushed it), and his next
// record took the change and its copy for two conflicting heads. And when he fetched the copy
// before the bundle brought its key (found by the revocation property, seeds 30020 and 30025 at
// 30 steps), the fetch could not open it and the import brought no record, so nothing looked at
// it again: the original stayed beside its copy, and the next change handed over on the copy
// made the writer's record refuse.
class CopyRoad : public AuthorityE2e, public ::testing::WithParamInterface<bool> {};

TEST_P(CopyRoad, ABundleThatBringsTheAuthorsCopyOrItsKeyPutsItInTheChangesPlace) {
  const bool fetched_first = GetParam();
  share_with_mate();
  write_file(at("owner") / "handed.txt", "handed\n");
  ok("owner", {"record", "-m", "Handed", "--realm", "team", "handed.txt"}, as(owner_));
  ok("owner", {"bundle", "export", "both", "../handover", "--recipient", pub(mate_)}, as(owner_));
  ok("mate", {"bundle", "import", "../handover"}, as(mate_));
  // The owner's push after her rotation seals the handed change again, under a new id; a fresh
  // bundle brings the mate the new key and that copy while the original is in his log.
  ok("owner", {"keychain", "rotate", "--realm", "team"}, as(owner_));
  ok("owner", {"push"}, as(owner_));
  if (fetched_first) ok("mate", {"fetch"}, as(mate_));
  mate_gets_the_new_key();
  const std::string mate_log = ok("mate", {"log"}, as(mate_));
  EXPECT_EQ(mate_log.find("Handed"), mate_log.rfind("Handed")) << mate_log;
  write_file(at("mate") / "notes.txt", "after the copy\n");
  Result recorded =
      in("mate", {"record", "-m", "After", "--realm", "team", "notes.txt"}, as(mate_));
  ASSERT_EQ(recorded.status, 0) << recorded.out << recorded.err;
  EXPECT_THAT(ok("mate", {"push"}, as(mate_)), Not(HasSubstr("held back")));
  ok("owner", {"fetch"}, as(owner_));
  EXPECT_EQ(ok("owner", {"cat", "notes.txt"}, as(owner_)), "after the copy\n");
  EXPECT_EQ(ok("owner", {"cat", "handed.txt"}, as(owner_)), "handed\n");
  Result verified = in("owner", {"verify"}, as(owner_));
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}
INSTANTIATE_TEST_SUITE_P(Roads, CopyRoad, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "FetchedBeforeItsKey" : "InTheBundle";
                         });

// The way out for a stale writer whose co-author never pushes again (docs/revocation.md,
// "Another author's records"), followed to the end: the writer's own work goes from a fresh
// clone, and every member reads it.
TEST_F(AuthorityE2e, AStaleWritersWorkGoesFromAFreshCloneWhenItsCoAuthorNeverPushes) {
  share_with_mate();
  const std::string team = realm_id("owner", "team");
  const std::string url = local_url(repo_id("owner"));
  const fs::path cid = ssh_key("id_cid", "cid@desk");
  const auto clone_with_keys = [&](const std::string& name, const fs::path& key) {
    ASSERT_EQ(txq(dir_.path(), {"clone", url, name}, env(as(key))).status, 0);
    ok("owner", {"bundle", "export", "both", "../" + name + "-keys", "--recipient", pub(key)},
       as(owner_));
    ok(name, {"bundle", "import", "../" + name + "-keys"}, as(key));
  };
  clone_with_keys("cid", cid);
  const std::vector<int> held = generations("owner", team);
  // Cid hands the mate a change he never pushes; the mate's own change joins it.
  write_file(at("cid") / "cid.txt", "cid's unpushed\n");
  ok("cid", {"record", "-m", "Cids", "--realm", "team", "cid.txt"}, as(cid));
  ok("cid", {"bundle", "export", "both", "../cid-work", "--recipient", pub(mate_)}, as(cid));
  ok("mate", {"bundle", "import", "../cid-work"}, as(mate_));
  write_file(at("mate") / "notes.txt", "the mate's work\n");
  ok("mate", {"record", "-m", "Join", "--realm", "team", "notes.txt"}, as(mate_));
  ok("owner", {"keychain", "rotate", "--realm", "team"}, as(owner_));
  ok("owner", {"push"}, as(owner_));
  mate_gets_the_new_key();
  const std::string pushed = ok("mate", {"push"}, as(mate_));
  EXPECT_THAT(pushed, HasSubstr("held back\tteam\t"));
  EXPECT_THAT(pushed, HasSubstr("only its author can seal it again"));
  // Cid lost his clone: no copy ever comes.
  fs::remove_all(at("cid"));

  // The way out: a fresh clone, the realm's key from a member, the files copied in, record, push.
  ASSERT_EQ(txq(dir_.path(), {"clone", url, "fresh"}, env(as(mate_))).status, 0);
  ok("fresh", {"bundle", "import", "../mate-fresh"}, as(mate_));
  fs::copy_file(at("mate") / "notes.txt", at("fresh") / "notes.txt",
                fs::copy_options::overwrite_existing);
  ok("fresh", {"record", "-m", "The mate's work again", "--realm", "team", "notes.txt"}, as(mate_));
  const std::string sent = ok("fresh", {"push"}, as(mate_));
  EXPECT_THAT(sent, Not(HasSubstr("held back")));

  // Every member reads it: the owner, and cid from a clone made again.
  ok("owner", {"fetch"}, as(owner_));
  EXPECT_EQ(ok("owner", {"cat", "notes.txt"}, as(owner_)), "the mate's work\n");
  EXPECT_THAT(ok("owner", {"log"}, as(owner_)), HasSubstr("The mate's work again"));
  Result verified = in("owner", {"verify"}, as(owner_));
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  clone_with_keys("cid2", cid);
  EXPECT_EQ(ok("cid2", {"cat", "notes.txt"}, as(cid)), "the mate's work\n");
  ok("fresh", {"fetch"}, as(mate_));
  EXPECT_EQ(ok("fresh", {"cat", "notes.txt"}, as(mate_)), "the mate's work\n");
  // Nothing went under the retired generation.
  const std::vector<int> gens = generations("owner", team);
  EXPECT_EQ(std::count(gens.begin(), gens.end(), 0), std::count(held.begin(), held.end(), 0));
}

// A store and a server root from before statements were kept (no .txq/rotations, no `rotations`
// in realm.json), with a rotation already made: members keep pushing under it, and the creator's
// next push signs the statements its keychain holds, after which the chain decides.
TEST_F(AuthorityE2e, AStoreAndRootFromBeforeStatementsReadAsTheirHistory) {
  share_with_mate();
  const std::string team = realm_id("owner", "team");
  rotate_and_push_after();
  mate_gets_the_new_key();
  ok("mate", {"fetch"}, as(mate_));
  // What today's main wrote: the same files without the statements.
  const fs::path realm_json = realm_dir(repo_id("owner"), team) / "realm.json";
  Result stripped = run(dir_.path(), {"python3", "-c",
                                      "import json,sys\nd=json.load(open(sys.argv[1]))\n"
                                      "d.pop('rotations')\njson.dump(d,open(sys.argv[1],'w'))\n",
                                      realm_json.string()});
  ASSERT_EQ(stripped.status, 0) << stripped.err;
  for (const char* repo : {"owner", "mate"}) fs::remove_all(at(repo) / ".txq/rotations");

  write_file(at("mate") / "notes.txt", "legacy generation 1\n");
  ok("mate", {"record", "-m", "Legacy", "--realm", "team", "notes.txt"}, as(mate_));
  ok("mate", {"push"}, as(mate_));
  ok("owner", {"fetch"}, as(owner_));
  EXPECT_EQ(ok("owner", {"cat", "notes.txt"}, as(owner_)), "legacy generation 1\n");
  ok("owner", {"push"}, as(owner_));
  EXPECT_EQ(py(read_file(realm_json), "[d['newest_generation'],len(d['rotations'])]"), "[1,1]");
  Result verified = in("owner", {"verify"}, as(owner_));
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

// Grants in a store the owner shares with grant-only members. Faults: a grant made through an age
// key a member granted himself (two hops from him) was tied to nobody, so revoking him left it
// and the rotation re-wrapped the new generation for it; a grant-only member re-granted the key
// the owner had just revoked; and "granting" an existing member tied her to the granter, so that
// revoking him revoked her too.
TEST_F(AuthorityE2e, GrantOnlyMembersNeitherEscapeNorUndoNorCaptureWithTheirGrants) {
  const fs::path ann = ssh_key("id_ann", "ann@desk");
  make_origin("store");
  ok("store", {"keychain", "lock", "--recipient", pub(owner_)}, as(owner_));
  ok("store", {"keychain", "grant", "--realm", "team", "--recipient", pub(mate_)}, as(owner_));
  ok("store", {"keychain", "grant", "--realm", "team", "--recipient", pub(ann)}, as(owner_));

  // The mate grants himself an age key, opens the store through it alone, and grants onward.
  auto [own, own_pub] = age_key("mate-own");
  ok("store", {"keychain", "grant", "--realm", "team", "--device-pubkey", own_pub}, as(mate_));
  auto [onward, onward_pub] = age_key("mate-onward");
  ok("store", {"keychain", "grant", "--realm", "team", "--device-pubkey", onward_pub},
     as(dir_ / "none", {{"TXQ_DEVICE_IDENTITY_FILE", own.string()}}));
  EXPECT_TRUE(any_opens("store", onward));
  // Ann "grants" Cid, who holds the realm already: nothing changes about whom he is tied to.
  const fs::path cid = ssh_key("id_cid", "cid@desk");
  ok("store", {"keychain", "grant", "--realm", "team", "--recipient", pub(cid)}, as(owner_));
  EXPECT_THAT(
      ok("store", {"keychain", "grant", "--realm", "team", "--recipient", pub(cid)}, as(ann)),
      HasSubstr("granted\t0 grant(s)"));

  ok("store", {"keychain", "revoke", "--realm", "team", "--recipient", pub(mate_)}, as(owner_));
  // Ann cannot grant him again; the owner's revocation stays.
  const std::string keychain = keychain_file("store");
  Result regrant =
      in("store", {"keychain", "grant", "--realm", "team", "--recipient", pub(mate_)}, as(ann));
  EXPECT_EQ(regrant.status, 5) << regrant.out << regrant.err;
  EXPECT_THAT(regrant.err, HasSubstr("only a member who opens the whole keychain"));
  EXPECT_EQ(keychain_file("store"), keychain);

  const std::string rotated = ok("store", {"keychain", "rotate", "--realm", "team"}, as(owner_));
  write_file(at("store") / "secret.txt", "token=2\n");
  ok("store", {"record", "-m", "After", "--all"}, as(owner_));
  for (const fs::path& key : {mate_, own, onward}) {
    EXPECT_FALSE(any_opens("store", key)) << key << "\n" << rotated;
  }
  EXPECT_THAT(rotated, Not(HasSubstr(own_pub)));
  EXPECT_THAT(rotated, Not(HasSubstr(onward_pub)));
  EXPECT_EQ(ok("store", {"cat", "secret.txt"}, as(ann)), "token=2\n");

  // Revoking Ann takes only what is hers: Cid stays and reads the next generation.
  ok("store", {"keychain", "revoke", "--realm", "team", "--recipient", pub(ann)}, as(owner_));
  ok("store", {"keychain", "rotate", "--realm", "team"}, as(owner_));
  write_file(at("store") / "secret.txt", "token=3\n");
  ok("store", {"record", "-m", "Later", "--all"}, as(owner_));
  EXPECT_FALSE(any_opens("store", ann));
  EXPECT_TRUE(any_opens("store", cid));
  EXPECT_EQ(ok("store", {"cat", "secret.txt"}, as(cid)), "token=3\n");
}

// Fault: revocations lived only in the revoking clone, so a member who got the new generation
// exported a bundle of it to the revoked key from her own clone. The creator's rotation statement
// names whom it left out, and travels with the realm.
TEST_F(AuthorityE2e, ARevocationTravelsWithTheRotationToEveryClone) {
  const fs::path ann = ssh_key("id_ann", "ann@desk");
  share_with_mate();
  const std::string team = realm_id("owner", "team");
  ok("owner", {"bundle", "export", "both", "../ann-keys", "--recipient", pub(ann)}, as(owner_));
  ok("owner", {"keychain", "revoke", "--realm", "team", "--recipient", pub(ann)}, as(owner_));
  rotate_and_push_after();
  mate_gets_the_new_key();
  ok("mate", {"fetch"}, as(mate_));

  Result exported =
      in("mate", {"bundle", "export", "both", "../for-ann", "--recipient", pub(ann)}, as(mate_));
  EXPECT_EQ(exported.status, 5) << exported.out << exported.err;
  EXPECT_THAT(exported.err, HasSubstr("by its creator's last rotation"));
  EXPECT_FALSE(fs::exists(at("for-ann") / ".txq/keychain.json"));
  // A member bundle to someone who stays still goes.
  const fs::path cid = ssh_key("id_cid", "cid@desk");
  ok("mate", {"bundle", "export", "both", "../for-cid", "--recipient", pub(cid)}, as(mate_));
  EXPECT_FALSE(any_opens("for-cid", ann));
}

// A store and server root the build before signed membership and rotation statements made
// (tests/fixtures/make-old-authority-store.sh: a lock, a grant, a revocation, a rotation, a push).
// Today's build opens, fetches and pushes them as they are, reads their grants and revocation as
// the realm's history, and the owner's next rotation wraps the new key for the member the old
// store granted, never for the one it revoked.
TEST_F(AuthorityE2e, AStoreAndServerRootFromTheBuildBeforeOpenFetchAndPush) {
  Result unpacked = run(
      dir_.path(),
      {"tar", "-xzf", std::string(TXQ_SOURCE_DIR) + "/tests/fixtures/old-authority-store.tar.gz"});
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  const fs::path owner = dir_ / "keys/id_owner";
  const fs::path mate = dir_ / "keys/id_mate";
  const fs::path gone = dir_ / "keys/id_gone";
  std::string id;
  for (const auto& e : fs::directory_iterator(server() / "repos")) id = e.path().filename();
  // The fixture's remote names the root where it was made; all else stays as it was written.
  Result moved = run(dir_.path(), {"python3", "-c",
                                   "import json,sys\nd=json.load(open(sys.argv[1]))\n"
                                   "d['remotes']['origin']['url']=sys.argv[2]\n"
                                   "json.dump(d,open(sys.argv[1],'w'),indent=2)\n",
                                   (at("owner") / ".txq/remotes.json").string(), local_url()});
  ASSERT_EQ(moved.status, 0) << moved.err;

  EXPECT_EQ(ok("owner", {"cat", "secret.txt"}, as(owner)), "token=2\n");
  EXPECT_EQ(ok("owner", {"cat", "secret.txt"}, as(mate)), "token=2\n");
  // Its envelope lists its recipients unsigned, as that build wrote them: read as they stand.
  EXPECT_EQ(py(keychain_file("owner"), "'recipients_signed_by' in d"), "false");
  ok("owner", {"fetch"}, as(owner));
  EXPECT_THAT(ok("owner", {"keychain", "recipients"}, as(owner)), Not(HasSubstr("unverified")));
  Result verified = in("owner", {"verify"}, as(owner));
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  write_file(at("owner") / "secret.txt", "token=3\n");
  ok("owner", {"record", "-m", "Today", "--realm", "team", "secret.txt"}, as(owner));
  ok("owner", {"push"}, as(owner));

  const std::string rotated = ok("owner", {"keychain", "rotate", "--realm", "team"}, as(owner));
  EXPECT_THAT(rotated, HasSubstr("1 member(s) re-granted"));
  EXPECT_THAT(rotated, Not(HasSubstr("unverified")));
  // The rotation's new envelope signs every recipient it was encrypted to.
  EXPECT_EQ(py(keychain_file("owner"),
               "sorted(d['recipient_signatures'])==sorted(d['recipients']) and "
               "'recipients_signed_by' in d"),
            "true");
  EXPECT_THAT(ok("owner", {"keychain", "recipients"}, as(owner)), Not(HasSubstr("unverified")));
  write_file(at("owner") / "secret.txt", "token=4\n");
  ok("owner", {"record", "-m", "After", "--realm", "team", "secret.txt"}, as(owner));
  ok("owner", {"push"}, as(owner));
  EXPECT_EQ(ok("owner", {"cat", "secret.txt"}, as(mate)), "token=4\n");
  EXPECT_FALSE(any_opens("owner", gone));
  ASSERT_EQ(txq(dir_.path(), {"clone", local_url(id), "later"}, env(as(owner))).status, 0);
  ok("later", {"log"}, as(owner));
}

// Fault: `rotate` trusted the keychain's unsigned membership, so a co-user who could write
// keychain.json added a grant for any key, moved a revoked entry back, or pointed a signed grant
// at another key, and the owner's next rotation wrapped the new generation for it while
// `keychain recipients` and `verify` said nothing.
struct MembershipEdit {
  const char* name;
  // Python over the keychain `d`, the team realm `t`, a stranger's key line `k`, the revoked
  // member's id `i` and the honest member's id `c`.
  const char* script;
  bool honest_keeps_the_realm;
  // The edit drops the rogue's revocation, which this clone recorded: the rotation is refused
  // until it is revoked again, as the refusal says.
  bool drops_revocation;
  bool rotation_names_unverified;
};

class CoUserEditsMembership : public AuthorityE2e,
                              public ::testing::WithParamInterface<MembershipEdit> {};

TEST_P(CoUserEditsMembership, AnEntryNobodyEntitledSignedIsNamedAndNeverWrapped) {
  const MembershipEdit& edit = GetParam();
  const fs::path cid = ssh_key("id_cid", "cid@desk");
  const fs::path rogue = ssh_key("id_rogue", "rogue@desk");
  const fs::path stranger = ssh_key("id_stranger", "stranger@desk");
  make_origin("store");
  ok("store", {"keychain", "lock", "--recipient", pub(owner_)}, as(owner_));
  ok("store", {"keychain", "grant", "--realm", "team", "--recipient", pub(cid)}, as(owner_));
  ok("store", {"keychain", "grant", "--realm", "team", "--recipient", pub(rogue)}, as(owner_));
  ok("store", {"keychain", "revoke", "--realm", "team", "--recipient", pub(rogue)}, as(owner_));
  const std::string team = realm_id("store", "team");
  const fs::path file = at("store") / ".txq/keychain.json";
  const std::string key_line = read_file(pub(stranger));
  const std::string line = key_line.substr(0, key_line.find('\n'));
  const std::string prelude =
      "import json,sys,base64,os\nd=json.load(open(sys.argv[1]))\n"
      "t=d['membership']['realms'][sys.argv[2]]\nk=sys.argv[3]\n"
      "i=[x for x in t['revoked']][0]\nc=[x for x in t['granted']][0]\n"
      "junk=base64.b64encode(os.urandom(64)).decode()\n";
  Result edited =
      run(dir_.path(), {"python3", "-c",
                        prelude + edit.script + "\njson.dump(d,open(sys.argv[1],'w'),indent=2)\n",
                        file.string(), team, line});
  ASSERT_EQ(edited.status, 0) << edited.err;

  const std::string listed = ok("store", {"keychain", "recipients"}, as(owner_));
  EXPECT_THAT(listed, HasSubstr("unverified\tgrant\t" + team)) << listed;
  Result verified = in("store", {"verify"}, as(owner_));
  EXPECT_NE(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out + verified.err, HasSubstr("signed by no member entitled to grant it"));

  std::string rotated;
  if (edit.drops_revocation) {
    const std::string edited_file = read_file(file);
    Result refused = in("store", {"keychain", "rotate", "--realm", "team"}, as(owner_));
    EXPECT_EQ(refused.status, 9) << refused.out << refused.err;
    EXPECT_THAT(refused.err, HasSubstr("keychain.json no longer holds the revocation of "));
    EXPECT_EQ(read_file(file), edited_file);
    ok("store", {"keychain", "revoke", "--realm", "team", "--recipient", pub(rogue)}, as(owner_));
  }
  rotated = ok("store", {"keychain", "rotate", "--realm", "team"}, as(owner_));
  if (edit.rotation_names_unverified) {
    EXPECT_THAT(rotated, HasSubstr("unverified\tteam\t")) << rotated;
  }
  write_file(at("store") / "secret.txt", "token=2\n");
  ok("store", {"record", "-m", "After", "--all"}, as(owner_));
  // Debian age on every age file of the keychain: who opens the new generation.
  const auto opens_new = [&](const fs::path& key) {
    for (const std::string& blob : age_files("store")) {
      std::optional<std::string> plain = age_open(blob, key);
      if (plain && plain->find("\"generation\":1") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_FALSE(opens_new(rogue)) << rotated;
  EXPECT_FALSE(opens_new(stranger)) << rotated;
  EXPECT_EQ(opens_new(cid), edit.honest_keeps_the_realm) << rotated;
  EXPECT_EQ(ok("store", {"cat", "secret.txt"}, as(owner_)), "token=2\n");
}

INSTANTIATE_TEST_SUITE_P(
    Edits, CoUserEditsMembership,
    ::testing::Values(
        MembershipEdit{"forged_grant",
                       "t['granted']['ssh-00000000deadbeef']={'recipient':{'id':"
                       "'ssh-00000000deadbeef','kind':'ssh','public_key':k,'added_at':1},"
                       "'encrypted_key':junk,'granted_at':1}",
                       true, false, true},
        MembershipEdit{"revoked_moved_back",
                       "r=t['revoked'].pop(i)\nt['granted'][i]={'recipient':r['recipient'],"
                       "'encrypted_key':junk,'granted_at':r['revoked_at']}",
                       true, true, false},
        MembershipEdit{"signed_grant_pointed_at_another_key",
                       "t['revoked'].pop(i)\ng=t['granted'][c]\ng['recipient']['public_key']=k",
                       false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Fault: the keychain envelope's clear list of its own recipients was believed by every writer,
// so a co-user who could write keychain.json added a key of his own to it (or put back a
// recipient an earlier lock had left out, or pointed a recipient at his key), and the owner's next
// rotation encrypted the whole keychain, every realm key of every generation, to that key while
// `keychain recipients` and `verify` said nothing.
constexpr const char* kStrangerAdded =
    "e='ssh-00000000deadbeef'\nd['recipients'][e]={'id':e,'kind':'ssh','public_key':k,"
    "'added_at':1}";

struct RecipientEdit {
  const char* name;
  // Python over the keychain `d`, the stranger's key line `k`, the id of the former recipient's
  // entry `f` with `fe` and `fs` its entry and signature from the envelope that still held it,
  // and the honest member's id `c`. Sets `e`, the id the edit wrote in.
  const char* script;
  bool honest_keeps_the_envelope;
};

class CoUserEditsEnvelopeRecipients : public AuthorityE2e,
                                      public ::testing::WithParamInterface<RecipientEdit> {};

TEST_P(CoUserEditsEnvelopeRecipients, ARecipientNobodySignedIsNamedAndNeverEncryptedTo) {
  const RecipientEdit& edit = GetParam();
  const fs::path cid = ssh_key("id_cid", "cid@desk");
  const fs::path former = ssh_key("id_former", "former@desk");
  const fs::path stranger = ssh_key("id_stranger", "stranger@desk");
  make_origin("store");
  const fs::path file = at("store") / ".txq/keychain.json";
  ok("store",
     {"keychain", "lock", "--recipient", pub(owner_), "--recipient", pub(cid), "--recipient",
      pub(former)},
     as(owner_));
  const std::string with_former = read_file(file);
  ok("store", {"keychain", "lock", "--recipient", pub(owner_), "--recipient", pub(cid)},
     as(owner_));
  const fs::path old_file = dir_ / "with-former.json";
  write_file(old_file, with_former);
  const std::string key_line = read_file(pub(stranger));
  const auto edit_file = [&](const std::string& body) {
    const std::string script =
        "import json,sys\nd=json.load(open(sys.argv[1]))\n"
        "o=json.load(open(sys.argv[2]))\nk=sys.argv[3]\n"
        "f=[i for i,r in o['recipients'].items() if 'former@' in r['public_key']][0]\n"
        "fe=o['recipients'][f]; fs=o['recipient_signatures'][f]\n"
        "c=([i for i,r in d['recipients'].items() if 'cid@' in r['public_key']]+[None])[0]\n" +
        body + "\njson.dump(d,open(sys.argv[1],'w'),indent=2)\nprint(e)\n";
    Result edited = run(dir_.path(), {"python3", "-c", script, file.string(), old_file.string(),
                                      key_line.substr(0, key_line.find('\n'))});
    EXPECT_EQ(edited.status, 0) << edited.err;
    return edited.out.substr(0, edited.out.find('\n'));
  };
  const std::string written = edit_file(edit.script);

  const std::string listed = ok("store", {"keychain", "recipients"}, as(owner_));
  EXPECT_THAT(listed, HasSubstr("unverified\trecipient\t" + written + "\t")) << listed;
  Result verified = in("store", {"verify"}, as(owner_));
  EXPECT_NE(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out + verified.err,
              HasSubstr("keychain envelope recipient " + written + " is signed by no person"));

  const std::string rotated = ok("store", {"keychain", "rotate", "--realm", "team"}, as(owner_));
  EXPECT_THAT(rotated, HasSubstr("unverified\trecipient\t" + written)) << rotated;
  const auto opens_envelope = [&](const fs::path& key) {
    return age_open(py(keychain_file("store"), "d['ciphertext']"), key).has_value();
  };
  EXPECT_FALSE(opens_envelope(stranger));
  EXPECT_FALSE(opens_envelope(former));
  EXPECT_TRUE(opens_envelope(owner_));
  EXPECT_EQ(opens_envelope(cid), edit.honest_keeps_the_envelope);
  // The new envelope lists only what it was encrypted to, every entry signed.
  EXPECT_THAT(ok("store", {"keychain", "recipients"}, as(owner_)), Not(HasSubstr("unverified")));
  EXPECT_EQ(in("store", {"verify"}, as(owner_)).status, 0);

  // Nor does a grant, a later rotation or a lock take in a key written in after the rotation.
  EXPECT_EQ(edit_file(kStrangerAdded), "ssh-00000000deadbeef");
  ok("store", {"keychain", "grant", "--realm", "team", "--recipient", pub(mate_)}, as(owner_));
  ok("store", {"keychain", "rotate", "--realm", "team"}, as(owner_));
  EXPECT_FALSE(opens_envelope(stranger));
  EXPECT_FALSE(opens_envelope(former));
  ok("store", {"keychain", "lock", "--recipient", pub(owner_)}, as(owner_));
  EXPECT_FALSE(opens_envelope(stranger));
  EXPECT_FALSE(any_opens("store", stranger));
  EXPECT_EQ(ok("store", {"cat", "secret.txt"}, as(owner_)), "token=1\n");
}

INSTANTIATE_TEST_SUITE_P(
    Edits, CoUserEditsEnvelopeRecipients,
    ::testing::Values(
        RecipientEdit{"stranger_added", kStrangerAdded, true},
        RecipientEdit{"another_recipients_signature_copied",
                      "e='ssh-00000000deadbeef'\nd['recipients'][e]=dict(d['recipients'][c],"
                      "id=e,public_key=k)\nd['recipient_signatures'][e]="
                      "d['recipient_signatures'][c]",
                      true},
        RecipientEdit{"former_recipient_put_back",
                      "e=f\nd['recipients'][f]=fe\nd['recipient_signatures'][f]=fs", true},
        RecipientEdit{"recipient_pointed_at_another_key", "e=c\nd['recipients'][c]['public_key']=k",
                      false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace txq::e2e
