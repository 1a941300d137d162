// A team sharing a repository through a real txq-serve root: what a fetch brings is incoming to
// a working tree, never a local edit of it; restore brings it in around local edits; a record of
// a file edited from an older version meets the newer one in a merge; and random sequences of
// edits, records, pushes, fetches, restores and merges by three people never undo a recorded
// change nobody edited, checked against a plain model of each tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json/json.h"
#include "platform/testing/record_peer.h"
#include "ssh_e2e.h"
#include "sync_e2e.h"

namespace txq::e2e {
namespace {

namespace json = tessal_core::json;

class TeamE2e : public SyncE2e {
 protected:
  // Once a clock is set, every command runs at a second of its own, ten after the one before, as
  // the programs' test clock: a run replayed from its seed dates its changes as the first did.
  std::optional<std::int64_t> clock_;
  Env env(Env extra = {}) override {
    if (clock_) {
      *clock_ += 10;
      extra.emplace_back("TXQ_TEST_CLOCK", std::to_string(*clock_));
    }
    return SyncE2e::env(std::move(extra));
  }

  // "a" pushed a public README and notes.txt to the server; the others cloned it.
  void team(const std::vector<std::string>& others) {
    ASSERT_EQ(txq(dir_.path(), {"init", "a"}, env()).status, 0);
    write_file(at("a") / "README", "hello\n");
    write_file(at("a") / "notes.txt", "notes\n");
    ok("a", {"record", "-m", "Start", "README", "notes.txt", ".txqignore"});
    ok("a", {"remote", "add", "origin", local_url()});
    const std::string pushed = ok("a", {"push"});
    const std::string id = repo_id("a");
    // The push that brought the repository to the server says what the others clone.
    EXPECT_NE(pushed.find("others clone it with: txq clone " + local_url(id) + "\n"),
              std::string::npos)
        << pushed;
    for (const std::string& name : others) {
      ASSERT_EQ(txq(dir_.path(), {"clone", local_url(id), name}, env()).status, 0);
    }
  }

  // The realm's heads and id, from the merge preview.
  std::pair<std::vector<std::string>, std::string> heads_of(const std::string& repo,
                                                            const std::string& realm = "public") {
    auto doc = json::parse(ok(repo, {"--json", "merge", realm, "--preview"}));
    std::vector<std::string> heads;
    if (!doc.ok()) return {heads, ""};
    for (const json::Value& h : doc->find("heads")->as_array()) heads.push_back(h.as_string());
    return {heads, doc->find("realm_id")->as_string()};
  }

  // A file at a change as the clone's `cat --change` gives it; "(absent)" when it is not there.
  std::string at_change(const std::string& repo, const std::string& change,
                        const std::string& path) {
    Result r = in(repo, {"cat", "--change", change, path});
    return r.status == 0 ? r.out : "(absent)";
  }

  // The independent reader's files at `head` in the clone's own log: path -> plaintext hash.
  std::map<std::string, std::string> peer_tree(const std::string& repo, const std::string& realm_id,
                                               const std::string& head) {
    const auto run = txq::platform::testing::tree_with_peer(at(repo) / ".txq/segments/000000.txqs",
                                                            realm_id, realm_keys(repo), {head});
    EXPECT_EQ(run.status.code, 0) << run.out << run.err;
    std::map<std::string, std::string> out;
    auto doc = json::parse(run.out);
    if (!doc.ok()) return out;
    for (const auto& [path, file] : doc->find("files")->as_object()) {
      out[path] = file.find("blake3")->as_string();
    }
    return out;
  }

  // Gives `to` the key of `from`'s realm `realm` in a bundle sealed to an SSH key of `to`'s own,
  // and routes new files under `realm`/ there as `from` does.
  void share_realm(const std::string& from, const std::string& to, const std::string& realm) {
    const fs::path key = dir_ / (to + "-key");
    Result keygen = run(
        dir_.path(), {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", to, "-f", key.string()});
    ASSERT_EQ(keygen.status, 0) << keygen.err;
    ok(from, {"view", "create", "for-" + to, "--realm", realm});
    ok(from,
       {"bundle", "export", "for-" + to, "../for-" + to, "--recipient", key.string() + ".pub"});
    ok(to, {"bundle", "import", "../for-" + to}, {{"TXQ_KEYCHAIN_IDENTITY", key.string()}});
    ok(to, {"path-policy", "add", realm + "/*", "--realm", realm});
  }

  // The paths status lists as local edits, as "M path".
  std::vector<std::string> local_edits(const std::string& repo) {
    std::string json = ok(repo, {"--json", "status"});
    std::vector<std::string> out;
    const std::regex entry("\"code\": \"([AMD])\",\\s*\"path\": \"([^\"]*)\"");
    for (std::sregex_iterator it(json.begin(), json.end(), entry), end; it != end; ++it) {
      out.push_back((*it)[1].str() + " " + (*it)[2].str());
    }
    return out;
  }
};

TEST_F(TeamE2e, FetchedWorkIsIncomingAndRestoreBringsItAroundLocalEdits) {
  team({"b", "c"});
  // Carol edits notes.txt; Bob changes README and pushes.
  write_file(at("c") / "notes.txt", "notes\ncarol\n");
  write_file(at("b") / "README", "hello\nbob was here\n");
  ok("b", {"record", "-m", "Bob", "README"});
  // A push into a repository the server holds already says nothing about cloning.
  EXPECT_EQ(ok("b", {"push"}).find("clone"), std::string::npos);

  Result fetched = in("c", {"fetch"});
  ASSERT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_NE(fetched.err.find("txq restore brings it in"), std::string::npos) << fetched.err;
  // Bob's change is incoming, not Carol's reversal of it.
  EXPECT_EQ(local_edits("c"), std::vector<std::string>{"M notes.txt"});
  const std::string status = ok("c", {"status"});
  EXPECT_NE(status.find("behind: 1 changes in public; txq restore brings them\n"),
            std::string::npos)
      << status;
  EXPECT_EQ(ok("c", {"diff"}).find("bob was here"), std::string::npos);

  // Recording everything records Carol's edit alone.
  ok("c", {"record", "--all", "-m", "Carol"});
  EXPECT_EQ(read_file(at("c") / "README"), "hello\n");
  EXPECT_EQ(local_edits("c"), std::vector<std::string>{});

  // Restore brings Bob's README in and leaves nothing behind.
  Result restored = in("c", {"restore"});
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(read_file(at("c") / "README"), "hello\nbob was here\n");
  EXPECT_EQ(read_file(at("c") / "notes.txt"), "notes\ncarol\n");
  EXPECT_EQ(ok("c", {"status"}).find("behind"), std::string::npos);

  // A file that is merely missing is written back by restore.
  fs::remove(at("c") / "notes.txt");
  ASSERT_EQ(in("c", {"restore"}).status, 0);
  EXPECT_EQ(read_file(at("c") / "notes.txt"), "notes\ncarol\n");
}

TEST_F(TeamE2e, EditOfAnOlderVersionMeetsTheNewerOneInAMerge) {
  team({"b", "c"});
  write_file(at("b") / "README", "hello\nbob\n");
  ok("b", {"record", "-m", "Bob", "README"});
  ok("b", {"push"});
  // Carol had edited README herself; she fetches, as a careful user would.
  write_file(at("c") / "README", "hello\ncarol\n");
  ok("c", {"fetch"});
  EXPECT_EQ(local_edits("c"), std::vector<std::string>{"M README"});

  // Restore keeps her edit and names where it meets Bob's.
  Result restore = in("c", {"restore"});
  EXPECT_EQ(restore.status, 4) << restore.err;
  EXPECT_NE(restore.err.find("README"), std::string::npos) << restore.err;
  EXPECT_EQ(read_file(at("c") / "README"), "hello\ncarol\n");

  // Her record does not take Bob's head as its parent: the two heads meet in a merge.
  ok("c", {"record", "-m", "Carol", "README"});
  EXPECT_NE(ok("c", {"merge", "public", "--preview"}).find("README"), std::string::npos);
  Result pushed = in("c", {"push"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  EXPECT_NE(pushed.err.find("txq merge public"), std::string::npos) << pushed.err;

  // The merge stops on the conflict with Bob's side beside her file and her message kept.
  Result stopped = in("c", {"merge", "public", "-m", "Both lines"});
  EXPECT_EQ(stopped.status, 4);
  EXPECT_NE(stopped.out.find("stopped"), std::string::npos) << stopped.out << stopped.err;
  EXPECT_EQ(read_file(at("c") / "README"), "hello\ncarol\n");
  EXPECT_EQ(read_file(at("c") / "README.theirs"), "hello\nbob\n");
  const std::string status = ok("c", {"status"});
  EXPECT_NE(status.find("conflicted  README"), std::string::npos) << status;
  EXPECT_EQ(local_edits("c"), std::vector<std::string>{});

  write_file(at("c") / "README", "hello\nbob\ncarol\n");
  Result resolved = in("c", {"merge", "public", "--resolve"});
  ASSERT_EQ(resolved.status, 0) << resolved.err;
  EXPECT_FALSE(fs::exists(at("c") / "README.theirs"));
  EXPECT_NE(ok("c", {"log"}).find("Both lines"), std::string::npos);
  EXPECT_EQ(ok("c", {"status"}).find("conflicted"), std::string::npos);
  EXPECT_EQ(local_edits("c"), std::vector<std::string>{});
}

TEST_F(TeamE2e, ForcedRestoreListsAndKeepsTheEditsItOverwrites) {
  team({"b"});
  write_file(at("b") / "README", "hello\nbob\n");
  ok("b", {"record", "-m", "Bob", "README"});
  ok("b", {"push"});
  write_file(at("a") / "README", "hello\nalice\n");
  write_file(at("a") / "notes.txt", "notes\nalice\n");
  ok("a", {"fetch"});
  Result forced = in("a", {"restore", "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(forced.out.find("kept\tREADME\n"), std::string::npos) << forced.out;
  EXPECT_NE(forced.out.find("kept\tnotes.txt\n"), std::string::npos) << forced.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(forced.out, m, std::regex("copies are in (\\S+)\n"))) << forced.out;
  const fs::path kept = m[1].str();
  EXPECT_EQ(read_file(kept / "README"), "hello\nalice\n");
  EXPECT_EQ(read_file(kept / "notes.txt"), "notes\nalice\n");
  EXPECT_EQ(read_file(at("a") / "README"), "hello\nbob\n");
  EXPECT_EQ(read_file(at("a") / "notes.txt"), "notes\n");
}

// The same head holds the same files in every clone: a record that joins two heads states what
// the merge of them decided, so the clone that received the other side first and the one that
// received it last (and a fresh clone, and the independent reader) agree, and the pushed fix is
// not folded away under the other side's older changes.
TEST_F(TeamE2e, AJoinByRecordHoldsTheSameFilesInEveryClone) {
  team({"b"});
  // Bob changes notes.txt and changes it back; Alice fixes it and pushes first.
  write_file(at("b") / "notes.txt", "v2\n");
  ok("b", {"record", "-m", "v2", "notes.txt"});
  write_file(at("b") / "notes.txt", "notes\n");
  ok("b", {"record", "-m", "back", "notes.txt"});
  write_file(at("a") / "notes.txt", "v1-a\n");
  ok("a", {"record", "-m", "fix", "notes.txt"});
  ok("a", {"push"});
  ok("b", {"fetch"});
  ok("b", {"push"});
  ok("a", {"fetch"});
  EXPECT_NE(ok("a", {"merge", "public", "--preview"}).find("clean\tput\tnotes.txt\n"),
            std::string::npos);
  write_file(at("a") / "other.txt", "other\n");
  Result joined = in("a", {"record", "-m", "other", "other.txt"});
  ASSERT_EQ(joined.status, 0) << joined.err;
  const auto [heads, realm_id] = heads_of("a");
  ASSERT_EQ(heads.size(), 1u);
  const std::string join = heads[0];
  ok("a", {"push"});
  ok("b", {"fetch"});
  ASSERT_EQ(txq(dir_.path(), {"clone", local_url(repo_id("a")), "fresh"}, env()).status, 0);

  const auto reference = peer_tree("a", realm_id, join);
  for (const std::string who : {"a", "b", "fresh"}) {
    SCOPED_TRACE(who);
    EXPECT_EQ(at_change(who, join, "notes.txt"), "v1-a\n");
    EXPECT_EQ(peer_tree(who, realm_id, join), reference);
  }
  EXPECT_EQ(ok("a", {"cat", "notes.txt"}), "v1-a\n");
  ok("a", {"restore"});
  EXPECT_EQ(read_file(at("a") / "notes.txt"), "v1-a\n");
  ok("b", {"restore"});
  EXPECT_EQ(read_file(at("b") / "notes.txt"), "v1-a\n");
}

// A merge states every path the three-way merge decided, also where the merging clone's own fold
// already had it: a recorded delete that one clone folds last and another first stays a delete in
// both.
TEST_F(TeamE2e, AMergeStatesEveryPathItDecided) {
  team({});
  write_file(at("a") / "n.txt", "n\n");
  ok("a", {"record", "-m", "n", "n.txt"});
  ok("a", {"push"});
  for (const std::string who : {"b", "c"}) {
    ASSERT_EQ(txq(dir_.path(), {"clone", local_url(repo_id("a")), who}, env()).status, 0);
  }
  ok("a", {"amend", "-m", "n, better said"});
  fs::remove(at("c") / "n.txt");
  ok("c", {"record", "-m", "drop n", "n.txt"});
  ok("c", {"push"});
  ok("a", {"push"});
  ok("a", {"fetch"});
  EXPECT_NE(ok("a", {"merge", "public", "--preview"}).find("clean\tdelete\tn.txt\n"),
            std::string::npos);
  ok("a", {"merge", "public", "-m", "join"});
  ok("a", {"push"});
  const auto [heads, realm_id] = heads_of("a");
  ASSERT_EQ(heads.size(), 1u);
  for (const std::string who : {"a", "b", "c"}) {
    SCOPED_TRACE(who);
    ok(who, {"fetch"});
    ok(who, {"restore"});
    EXPECT_FALSE(fs::exists(at(who) / "n.txt"));
    EXPECT_EQ(at_change(who, heads[0], "n.txt"), "(absent)");
    EXPECT_FALSE(peer_tree(who, realm_id, heads[0]).contains("n.txt"));
  }
}

// Three heads whose common base predates a file: Bob added it and then deleted it, Alice's head
// still holds his first change, Carol never had it. The merge takes Bob's deletion, since his
// history has seen the file Alice still holds and removed it.
TEST_F(TeamE2e, AMergeOfThreeHeadsKeepsADeletionMadeAfterTheFileWasShared) {
  team({"b", "c"});
  write_file(at("b") / "r.txt", "bob's\n");
  ok("b", {"record", "-m", "r", "r.txt"});
  ok("b", {"push"});
  ok("a", {"fetch"});
  ok("a", {"restore"});
  write_file(at("c") / "c.txt", "carol's\n");
  ok("c", {"record", "-m", "c", "c.txt"});
  ok("c", {"push"});
  fs::remove(at("b") / "r.txt");
  ok("b", {"record", "-m", "no r", "r.txt"});
  ok("b", {"push"});
  write_file(at("a") / "a.txt", "alice's\n");
  ok("a", {"record", "-m", "a", "a.txt"});
  ok("a", {"push"});
  ok("a", {"fetch"});
  ASSERT_EQ(heads_of("a").first.size(), 3u);
  const std::string preview = ok("a", {"merge", "public", "--preview"});
  EXPECT_NE(preview.find("clean\tdelete\tr.txt\n"), std::string::npos) << preview;
  ok("a", {"merge", "public", "-m", "join"});
  EXPECT_FALSE(fs::exists(at("a") / "r.txt"));
  ok("a", {"push"});
  const auto [heads, realm_id] = heads_of("a");
  ASSERT_EQ(heads.size(), 1u);
  for (const std::string who : {"a", "b", "c"}) {
    SCOPED_TRACE(who);
    ok(who, {"fetch"});
    ok(who, {"restore"});
    EXPECT_FALSE(fs::exists(at(who) / "r.txt"));
    for (const std::string kept : {"a.txt", "c.txt"}) EXPECT_TRUE(fs::exists(at(who) / kept));
    EXPECT_FALSE(peer_tree(who, realm_id, heads[0]).contains("r.txt"));
  }
}

// Alice's tree holds Bob's file as he first recorded it, brought in by a restore while the realm
// had two heads; Bob has changed it since. Her tree is at what it was last brought to there, no
// edit of hers, so her merge takes his newer file; an edit of hers there still refuses it.
TEST_F(TeamE2e, AMergeTakesATreeStillAtItsBaseAsUnedited) {
  team({"b"});
  write_file(at("b") / "n.txt", "bob's first\n");
  ok("b", {"record", "-m", "n", "n.txt"});
  ok("b", {"push"});
  write_file(at("a") / "a.txt", "alice's\n");
  ok("a", {"record", "-m", "a", "a.txt"});
  ok("a", {"fetch"});
  ok("a", {"restore"});
  ASSERT_EQ(read_file(at("a") / "n.txt"), "bob's first\n");
  write_file(at("b") / "n.txt", "bob's second\n");
  ok("b", {"record", "-m", "n again", "n.txt"});
  ok("b", {"push"});
  ok("a", {"fetch"});
  EXPECT_EQ(local_edits("a"), std::vector<std::string>{});

  write_file(at("a") / "n.txt", "alice's edit\n");
  Result refused = in("a", {"merge", "public", "-m", "join"});
  EXPECT_EQ(refused.status, 4) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("n.txt has unrecorded local modifications"), std::string::npos)
      << refused.err;
  EXPECT_EQ(read_file(at("a") / "n.txt"), "alice's edit\n");
  EXPECT_EQ(heads_of("a").first.size(), 2u);

  write_file(at("a") / "n.txt", "bob's first\n");
  Result merged = in("a", {"merge", "public", "-m", "join"});
  ASSERT_EQ(merged.status, 0) << merged.out << merged.err;
  EXPECT_NE(merged.out.find("clean\tput\tn.txt\n"), std::string::npos) << merged.out;
  EXPECT_EQ(read_file(at("a") / "n.txt"), "bob's second\n");
  EXPECT_EQ(local_edits("a"), std::vector<std::string>{});
  EXPECT_EQ(heads_of("a").first.size(), 1u);
}

// Bob takes notes.txt away after a fetch brought Alice's deletion of it: his tree holds what the
// view holds, no edit. Once she writes the file anew and he fetches that, his deletion meets her
// new file: status lists it, and the merge of its recording shows a conflict instead of removing
// her file unseen.
TEST_F(TeamE2e, ADeletionTheViewHeldMeetsTheFileWrittenAnew) {
  team({"b"});
  fs::remove(at("a") / "notes.txt");
  ok("a", {"record", "-m", "no notes", "notes.txt"});
  ok("a", {"push"});
  ok("b", {"fetch"});
  fs::remove(at("b") / "notes.txt");
  EXPECT_EQ(local_edits("b"), std::vector<std::string>{});

  write_file(at("a") / "notes.txt", "notes again\n");
  ok("a", {"record", "-m", "notes again", "notes.txt"});
  ok("a", {"push"});
  ok("b", {"fetch"});
  EXPECT_EQ(local_edits("b"), std::vector<std::string>{"D notes.txt"});
  ok("b", {"record", "-m", "Bob's deletion", "--all"});
  ASSERT_EQ(heads_of("b").first.size(), 2u);
  Result stopped = in("b", {"merge", "public"});
  EXPECT_EQ(stopped.status, 4) << stopped.out << stopped.err;
  EXPECT_NE(stopped.out.find("conflict\tnotes.txt\n"), std::string::npos) << stopped.out;
  EXPECT_EQ(read_file(at("b") / "notes.txt.theirs"), "notes again\n");
}

// One record --all of Alice's makes two changes: a join of the two heads for her new file, and her
// edit of notes.txt, made from an older version than Bob's, on her tree's old base. The join
// restates Bob's notes.txt, but her tree holds her own: once Bob's merge settles the path, it is
// no edit of hers, and recording everything records nothing.
TEST_F(TeamE2e, AJoinRestatingAPathTheSameRecordWroteLeavesItRecorded) {
  team({"b"});
  write_file(at("b") / "notes.txt", "bob\n");
  ok("b", {"record", "-m", "Bob", "notes.txt"});
  ok("b", {"push"});
  write_file(at("a") / "x.txt", "x\n");
  ok("a", {"record", "-m", "x", "x.txt"});
  ok("a", {"fetch"});
  write_file(at("a") / "notes.txt", "alice\n");
  write_file(at("a") / "y.txt", "y\n");
  const std::string both = ok("a", {"record", "-m", "both", "--all"});
  EXPECT_NE(both.find("joined 2 heads"), std::string::npos) << both;
  ok("a", {"push"});

  ok("b", {"fetch"});
  EXPECT_EQ(in("b", {"merge", "public"}).status, 4);
  write_file(at("b") / "notes.txt", "bob\nalice\n");
  ok("b", {"merge", "public", "--resolve"});
  ok("b", {"push"});
  ok("a", {"fetch"});
  EXPECT_EQ(local_edits("a"), std::vector<std::string>{});
  EXPECT_EQ(in("a", {"record", "-m", "again", "--all"}).status, 2);
  ok("a", {"restore"});
  EXPECT_EQ(read_file(at("a") / "notes.txt"), "bob\nalice\n");
  EXPECT_EQ(heads_of("a").first.size(), 1u);
}

// One recording of two changes: Alice's notes.txt, edited from the version Bob has since changed,
// goes on her tree's base, and her new file on the realm's two heads, which that change joins,
// restating Bob's notes.txt. Both texts are nine bytes long: the tree's file must still be known
// as hers, not as the other side's text the join restated, or once she merges and keeps her text,
// status shows her recorded file as an edit.
TEST_F(TeamE2e, ARecordingThatJoinsHeadsKnowsTheTreeHoldsItsOwnFiles) {
  team({"b", "c"});
  write_file(at("b") / "notes.txt", "notes, b\n");
  ok("b", {"record", "-m", "Bob", "notes.txt"});
  ok("b", {"push"});
  write_file(at("c") / "c.txt", "c\n");
  ok("c", {"record", "-m", "Carol", "c.txt"});
  ok("c", {"push"});
  ok("a", {"fetch"});
  write_file(at("a") / "notes.txt", "notes, a\n");
  write_file(at("a") / "a.txt", "a\n");
  // Past the window in which a file's stamp is too fresh to be trusted from the cache.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const std::string both = ok("a", {"record", "-m", "Alice", "--all"});
  ASSERT_NE(both.find("joined 2 heads"), std::string::npos) << both;
  ASSERT_EQ(read_file(at("a") / "notes.txt"), "notes, a\n");
  // She merges the two heads and keeps her own text.
  EXPECT_EQ(in("a", {"merge", "public"}).status, 4);
  ok("a", {"merge", "public", "--resolve"});
  ASSERT_EQ(read_file(at("a") / "notes.txt"), "notes, a\n");
  EXPECT_EQ(local_edits("a"), std::vector<std::string>{})
      << "status took the tree's notes.txt for the text the join restated";
  EXPECT_EQ(in("a", {"record", "-m", "again", "--all"}).status, 2);
}

// Carol renames notes.txt to r.txt; Bob, who has not fetched it, records a README change a
// second later. Both then join those two changes on their own: Carol deleting r.txt as she
// records, Bob by a merge, after which he edits r.txt. Each of the two changes is a best common
// ancestor of the heads, and Bob's alone predates r.txt: against it Carol's deletion looked like
// no change, and the merge took Bob's edit as a clean put.
TEST_F(TeamE2e, ADeletionInOneJoinMeetsAnEditOnAnotherJoinOfTheSameHeads) {
  team({"b", "c"});
  fs::rename(at("c") / "notes.txt", at("c") / "r.txt");
  ok("c", {"record", "-m", "rename", "notes.txt", "r.txt"});
  ok("c", {"push"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  write_file(at("b") / "README", "bob\n");
  ok("b", {"record", "-m", "Bob", "README"});
  ok("b", {"push"});
  ok("c", {"fetch"});
  fs::remove(at("c") / "r.txt");
  Result joined = in("c", {"record", "-m", "no r", "r.txt"});
  ASSERT_EQ(joined.status, 0) << joined.err;
  ASSERT_NE((joined.out + joined.err).find("joined 2 heads"), std::string::npos) << joined.out;
  ok("b", {"fetch"});
  ok("b", {"merge", "public", "-m", "join"});
  write_file(at("b") / "r.txt", "bob's r\n");
  ok("b", {"record", "-m", "r", "r.txt"});
  ok("b", {"push"});
  ok("c", {"fetch"});
  const std::string preview = ok("c", {"merge", "public", "--preview"});
  EXPECT_NE(preview.find("conflict\tr.txt\n"), std::string::npos) << preview;
  EXPECT_EQ(preview.find("clean\tput\tr.txt"), std::string::npos) << preview;
  Result stopped = in("c", {"merge", "public"});
  EXPECT_EQ(stopped.status, 4) << stopped.out << stopped.err;
  EXPECT_EQ(read_file(at("c") / "r.txt.theirs"), "bob's r\n");
}

// The change id a `recorded change` line names.
std::string team_recorded_id(const std::string& out) {
  const std::string head = "recorded change ";
  const std::size_t at = out.find(head);
  return at == std::string::npos ? "" : out.substr(at + head.size(), 68);
}

// Heads that disagree are not incoming changes: status says a merge is due, and a plain restore
// keeps the tree's (recorded, unpushed) files where they are, says so and names the merge.
TEST_F(TeamE2e, RestoreNeverTakesOneSideOfHeadsThatDisagree) {
  team({"b"});
  write_file(at("b") / "README", "bob\n");
  write_file(at("b") / "notes.txt", "bob's notes\n");
  ok("b", {"record", "-m", "Bob", "README", "notes.txt"});
  fs::remove(at("a") / "notes.txt");
  write_file(at("a") / "README", "alice\n");
  ok("a", {"record", "-m", "Alice", "README", "notes.txt"});
  ok("a", {"push"});
  ok("b", {"fetch"});
  const std::string status = ok("b", {"status"});
  EXPECT_EQ(status.find("behind:"), std::string::npos) << status;
  EXPECT_EQ(status.find("clean"), std::string::npos) << status;
  EXPECT_NE(status.find("unmerged: the heads of realm public disagree on README, notes.txt; txq "
                        "merge public first\n"),
            std::string::npos)
      << status;
  Result restored = in("b", {"restore"});
  EXPECT_EQ(restored.status, 4) << restored.err;
  EXPECT_NE(restored.err.find("txq merge public first"), std::string::npos) << restored.err;
  EXPECT_EQ(restored.err.find("REALM"), std::string::npos) << restored.err;
  EXPECT_EQ(read_file(at("b") / "README"), "bob\n");
  EXPECT_EQ(read_file(at("b") / "notes.txt"), "bob's notes\n");
  // The merge shows both sides; the tree holds Bob's.
  Result merged = in("b", {"merge", "public"});
  EXPECT_EQ(merged.status, 4) << merged.out << merged.err;
  EXPECT_EQ(read_file(at("b") / "README.theirs"), "alice\n");
  EXPECT_EQ(read_file(at("b") / "README"), "bob\n");
}

// A plain restore restores the public view: a file the tree holds as a private realm records it
// is not one the view dropped, whether it was just recorded after a fetch or recorded again after
// an unrecord.
TEST_F(TeamE2e, RestoreKeepsPrivateFilesJustRecorded) {
  team({"b"});
  ok("a", {"realm", "create", "sec", "--private"});
  fs::create_directories(at("a") / "sec");
  write_file(at("a") / "sec/old.txt", "old\n");
  ok("a", {"record", "--realm", "sec", "-m", "old", "sec/old.txt"});
  write_file(at("b") / "README", "bob\n");
  ok("b", {"record", "-m", "Bob", "README"});
  ok("b", {"push"});
  ok("a", {"fetch"});
  write_file(at("a") / "sec/new.txt", "new\n");
  ok("a", {"record", "--realm", "sec", "-m", "new", "sec/new.txt"});
  ok("a", {"restore"});
  EXPECT_EQ(read_file(at("a") / "sec/new.txt"), "new\n");
  EXPECT_EQ(read_file(at("a") / "README"), "bob\n");
  EXPECT_EQ(local_edits("a"), std::vector<std::string>{});

  write_file(at("a") / "sec/old.txt", "edited\n");
  const std::string edit = team_recorded_id(ok("a", {"record", "-m", "edit", "sec/old.txt"}));
  ok("a", {"unrecord", edit});
  ok("a", {"record", "-m", "again", "sec/old.txt"});
  ok("a", {"restore"});
  EXPECT_EQ(read_file(at("a") / "sec/old.txt"), "edited\n");
  EXPECT_EQ(local_edits("a"), std::vector<std::string>{});
}

// A merge that must write a file holding unrecorded edits refuses before it records or writes
// anything; a conflict that appears only at --resolve (a head recorded since the stop) stops with
// its other side beside it instead of being resolved unseen; every conflict ends resolved.
TEST_F(TeamE2e, MergeRefusesUpFrontAndNeverResolvesAnUnseenConflict) {
  team({"b"});
  write_file(at("a") / "notes.txt", "alice\n");
  ok("a", {"record", "-m", "Alice", "notes.txt"});
  write_file(at("b") / "notes.txt", "bob\n");
  write_file(at("b") / "README", "hello\nbob\n");
  ok("b", {"record", "-m", "Bob", "notes.txt", "README"});
  ok("b", {"push"});
  ok("a", {"fetch"});
  write_file(at("a") / "README", "hello\nalice\n");
  Result refused = in("a", {"merge", "public"});
  EXPECT_EQ(refused.status, 4) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("README has unrecorded local modifications"), std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(at("a") / "notes.txt.theirs"));
  EXPECT_EQ(ok("a", {"conflicts"}).find("open"), std::string::npos);

  // Without the edit the merge stops on notes.txt; recorded afterwards (from the old README) the
  // edit is a head of its own, and --resolve stops on the conflict it brings instead of taking it.
  write_file(at("a") / "README", "hello\n");
  Result stopped = in("a", {"merge", "public"});
  EXPECT_EQ(stopped.status, 4) << stopped.out << stopped.err;
  EXPECT_EQ(read_file(at("a") / "notes.txt.theirs"), "bob\n");
  write_file(at("a") / "README", "hello\nalice\n");
  Result third = in("a", {"record", "-m", "Alice's README", "README"});
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_NE(third.err.find("txq merge public joins them"), std::string::npos) << third.err;
  Result unseen = in("a", {"merge", "public", "--resolve"});
  EXPECT_EQ(unseen.status, 4) << unseen.out << unseen.err;
  EXPECT_EQ(read_file(at("a") / "README.theirs"), "hello\nbob\n");
  EXPECT_EQ(read_file(at("a") / "README"), "hello\nalice\n");
  write_file(at("a") / "notes.txt", "alice and bob\n");
  write_file(at("a") / "README", "hello\nalice\nbob\n");
  Result resolved = in("a", {"merge", "public", "--resolve"});
  EXPECT_EQ(resolved.status, 0) << resolved.out << resolved.err;
  EXPECT_EQ(ok("a", {"cat", "README"}), "hello\nalice\nbob\n");
  EXPECT_EQ(ok("a", {"cat", "notes.txt"}), "alice and bob\n");
  const std::string conflicts = ok("a", {"conflicts"});
  EXPECT_EQ(conflicts.find("open"), std::string::npos) << conflicts;
  EXPECT_NE(conflicts.find("resolved"), std::string::npos) << conflicts;
}

// A file recorded again after an unrecord survives the merge of the file edited from an older
// version beside it: the paths that are not behind go on the realm's current heads, not on the
// old base, where they would stand as unchanged against the unrecord.
TEST_F(TeamE2e, AFileRecordedAgainAfterUnrecordSurvivesTheMerge) {
  team({"b"});
  write_file(at("a") / "n.txt", "n\n");
  const std::string n = team_recorded_id(ok("a", {"record", "-m", "n", "n.txt"}));
  write_file(at("b") / "notes.txt", "notes\nbob\n");
  ok("b", {"record", "-m", "Bob", "notes.txt"});
  ok("b", {"push"});
  ok("a", {"fetch"});
  ok("a", {"unrecord", n});
  EXPECT_EQ(read_file(at("a") / "n.txt"), "n\n");
  write_file(at("a") / "notes.txt", "notes\nalice\n");
  ok("a", {"record", "-m", "again", "notes.txt", "n.txt"});
  const std::string preview = ok("a", {"merge", "public", "--preview"});
  EXPECT_EQ(preview.find("delete\tn.txt"), std::string::npos) << preview;
  Result stopped = in("a", {"merge", "public"});
  EXPECT_EQ(stopped.status, 4) << stopped.out << stopped.err;
  write_file(at("a") / "notes.txt", "notes\nalice\nbob\n");
  Result resolved = in("a", {"merge", "public", "--resolve"});
  ASSERT_EQ(resolved.status, 0) << resolved.out << resolved.err;
  EXPECT_EQ(read_file(at("a") / "n.txt"), "n\n");
  EXPECT_EQ(ok("a", {"cat", "n.txt"}), "n\n");
  EXPECT_EQ(ok("a", {"cat", "notes.txt"}), "notes\nalice\nbob\n");
}

// Recording into several realms checks every realm first: one that refuses leaves the others
// unrecorded, so the exit code tells the whole truth.
TEST_F(TeamE2e, RecordAllAcrossRealmsIsAllOrNothing) {
  team({"b"});
  // The private file sorts first, so that its realm is the one a partial recording would land.
  ok("a", {"realm", "create", "sec", "--private"});
  write_file(at("a") / "A-secret.txt", "s\n");
  ok("a", {"record", "--realm", "sec", "-m", "secret", "A-secret.txt"});
  write_file(at("a") / "notes.txt", "alice\n");
  ok("a", {"record", "-m", "Alice", "notes.txt"});
  write_file(at("b") / "notes.txt", "bob\n");
  ok("b", {"record", "-m", "Bob", "notes.txt"});
  ok("b", {"push"});
  ok("a", {"fetch"});
  write_file(at("a") / "README", "hello\nalice\n");
  write_file(at("a") / "A-secret.txt", "s2\n");
  const std::string log_before = ok("a", {"log"});
  Result all = in("a", {"record", "--all", "-m", "both"});
  EXPECT_EQ(all.status, 4) << all.out << all.err;
  EXPECT_NE(all.err.find("txq merge public"), std::string::npos) << all.err;
  EXPECT_EQ(ok("a", {"log"}), log_before);
  EXPECT_EQ(ok("a", {"cat", "A-secret.txt"}), "s\n");
}

// A typed path names the stored path it spells: a link in the tree is refused by cat, cat
// --change and restore --path as by record, never followed to rewrite or show its target.
TEST_F(TeamE2e, TypedPathsNeverFollowLinks) {
  team({});
  write_file(at("a") / "notes.txt", "notes v2\n");
  const std::string first = team_recorded_id(ok("a", {"record", "-m", "x", "notes.txt"}));
  write_file(at("a") / "notes.txt", "notes\nunrecorded\n");
  fs::create_symlink("notes.txt", at("a") / "link");
  fs::create_directories(at("a") / "real");
  write_file(at("a") / "real/f.txt", "f\n");
  fs::create_symlink("real", at("a") / "dir");
  const std::vector<std::vector<std::string>> commands = {
      {"cat", "link"},
      {"cat", "--change", first.empty() ? "x" : first, "link"},
      {"restore", "--path", "link"},
      {"cat", "dir/f.txt"},
      {"restore", "--path", "dir/f.txt"},
      {"record", "-m", "l", "link"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(testing_join(args));
    Result r = in("a", args);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.err.find("link"), std::string::npos) << r.err;
  }
  EXPECT_EQ(read_file(at("a") / "notes.txt"), "notes\nunrecorded\n");
  // The link's target itself is read as usual.
  EXPECT_EQ(ok("a", {"cat", "--change", first, "notes.txt"}), "notes v2\n");
}

// A record that joins two heads restates what the merge decided for a path the user did not
// touch, while the tree still holds what it was taken from there: that path is incoming (restore
// brings it), not an edit that a record --all would turn back.
TEST_F(TeamE2e, PathsAJoinRestatesAreIncomingNotEdits) {
  team({"b"});
  write_file(at("b") / "notes.txt", "bob\n");
  ok("b", {"record", "-m", "Bob", "notes.txt"});
  ok("b", {"push"});
  // Alice changes notes.txt and back, the second after Bob's change in time: the fold of the two
  // heads ends on her old text, while the merge takes Bob's, the only side that changed it.
  write_file(at("a") / "notes.txt", "alice\n");
  ok("a", {"record", "-m", "Alice", "notes.txt"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  write_file(at("a") / "notes.txt", "notes\n");
  ok("a", {"record", "-m", "Back", "notes.txt"});
  ok("a", {"fetch"});
  write_file(at("a") / "other.txt", "other\n");
  Result joined = in("a", {"record", "-m", "Other", "other.txt"});
  ASSERT_EQ(joined.status, 0) << joined.err;
  EXPECT_NE((joined.out + joined.err).find("joined 2 heads"), std::string::npos) << joined.out;
  EXPECT_EQ(ok("a", {"cat", "notes.txt"}), "bob\n");
  EXPECT_EQ(local_edits("a"), std::vector<std::string>{});
  EXPECT_NE(ok("a", {"status"}).find("behind: "), std::string::npos);
  EXPECT_EQ(in("a", {"record", "--all", "-m", "all"}).status, 2);
  ok("a", {"restore"});
  EXPECT_EQ(read_file(at("a") / "notes.txt"), "bob\n");
  EXPECT_EQ(local_edits("a"), std::vector<std::string>{});
}

// Bob deleted notes.txt as Alice did, before her deletion reached him, and recorded something
// else: his tree is at the view there. When Alice writes notes.txt again, it is incoming for Bob,
// not a deletion of his that recording everything would make over her new file.
TEST_F(TeamE2e, AFileDeletedOnBothSidesAndWrittenAgainIsIncoming) {
  team({"b"});
  fs::remove(at("a") / "notes.txt");
  ok("a", {"record", "-m", "Drop", "--all"});
  ok("a", {"push"});
  fs::remove(at("b") / "notes.txt");
  ok("b", {"fetch"});
  write_file(at("b") / "other.txt", "other\n");
  ok("b", {"record", "-m", "Other", "--all"});
  write_file(at("a") / "notes.txt", "again\n");
  ok("a", {"record", "-m", "Again", "notes.txt"});
  ok("a", {"push"});
  ok("b", {"fetch"});
  EXPECT_EQ(local_edits("b"), std::vector<std::string>{});
  EXPECT_NE(ok("b", {"status"}).find("behind: "), std::string::npos);
  EXPECT_EQ(in("b", {"record", "--all", "-m", "all"}).status, 2);
  ok("b", {"restore"});
  EXPECT_EQ(read_file(at("b") / "notes.txt"), "again\n");
}

// The same through amend: an amend of the message alone made while the realm has two heads joins
// them and restates notes.txt as the merge decides; the tree still holds Alice's old text there,
// which is incoming, not her edit, though the tree's base was at both heads and follows the amend.
TEST_F(TeamE2e, PathsAnAmendRestatesAreIncomingNotEdits) {
  team({"b"});
  write_file(at("b") / "notes.txt", "bob\n");
  ok("b", {"record", "-m", "Bob", "notes.txt"});
  ok("b", {"push"});
  write_file(at("a") / "notes.txt", "alice\n");
  ok("a", {"record", "-m", "Alice", "notes.txt"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  write_file(at("a") / "notes.txt", "notes\n");
  ok("a", {"record", "-m", "Back", "notes.txt"});
  write_file(at("a") / "other.txt", "other\n");
  ok("a", {"record", "-m", "Other", "other.txt"});
  ok("a", {"fetch"});
  // Restore takes the tree's base to both heads, leaving notes.txt, where they disagree.
  EXPECT_EQ(in("a", {"restore"}).status, 4);
  Result amended = in("a", {"amend", "-m", "Other, better said"});
  ASSERT_EQ(amended.status, 0) << amended.err;
  ASSERT_EQ(heads_of("a").first.size(), 1u);
  EXPECT_EQ(ok("a", {"cat", "notes.txt"}), "bob\n");
  EXPECT_EQ(local_edits("a"), std::vector<std::string>{});
  EXPECT_EQ(in("a", {"record", "--all", "-m", "all"}).status, 2);
  ok("a", {"restore"});
  EXPECT_EQ(read_file(at("a") / "notes.txt"), "bob\n");
}

// An amend re-reads the change's paths from the tree, but not those whose state the tree was not
// brought to: the first amend below joins two heads and restates Bob's file, which Alice's tree
// never took, and read from the tree again it would be her deletion of his file. A change whose
// every path is such is refused, naming restore, rather than undoing what arrived on top of it.
TEST_F(TeamE2e, AnAmendLeavesPathsTheTreeWasNotBroughtToAsTheyStand) {
  team({"b"});
  write_file(at("b") / "bob.txt", "bob\n");
  ok("b", {"record", "-m", "Bob", "bob.txt"});
  ok("b", {"push"});
  write_file(at("a") / "other.txt", "other\n");
  ok("a", {"record", "-m", "Other", "other.txt"});
  ok("a", {"fetch"});
  ok("a", {"amend", "-m", "Other, joined"});
  ASSERT_EQ(heads_of("a").first.size(), 1u);
  ASSERT_FALSE(fs::exists(at("a") / "bob.txt"));
  const std::string again = ok("a", {"amend", "-m", "Other, better said"});
  EXPECT_EQ(ok("a", {"cat", "bob.txt"}), "bob\n") << again;
  EXPECT_EQ(local_edits("a"), std::vector<std::string>{});
  ok("a", {"push"});

  // Bob edits Alice's file on top of her change; she fetches without restoring and amends it.
  ok("b", {"fetch"});
  ok("b", {"restore"});
  write_file(at("b") / "other.txt", "other, by bob\n");
  ok("b", {"record", "-m", "Bob's other", "other.txt"});
  ok("b", {"push"});
  ok("a", {"fetch"});
  Result refused = in("a", {"amend", "-m", "Other, once more"});
  EXPECT_EQ(refused.status, 4) << refused.out;
  EXPECT_NE(refused.err.find("other.txt"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("txq restore"), std::string::npos) << refused.err;
  EXPECT_EQ(ok("a", {"cat", "other.txt"}), "other, by bob\n");
  EXPECT_EQ(ok("a", {"cat", "bob.txt"}), "bob\n");
}

// Alice edits her recorded notes.txt again to amend it, but Bob's change of the same file arrived
// first: on top of hers (the realm's head, or behind a later change of his), or beside it as a
// head of its own. Read from her tree and written on the current heads, her amend would replace
// his file unseen; it is refused, naming the path, and the recording it names meets his change in
// a merge instead.
struct ArrivedSince {
  const char* name;
  bool bob_saw_alice;  // Bob's change descends from Alice's
  bool bob_went_on;    // and a change of README on top of it is the head
};
class TeamAmendE2e : public TeamE2e, public testing::WithParamInterface<ArrivedSince> {};

INSTANTIATE_TEST_SUITE_P(Where, TeamAmendE2e,
                         testing::Values(ArrivedSince{"OnTop", true, false},
                                         ArrivedSince{"BehindTheHead", true, true},
                                         ArrivedSince{"Beside", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(TeamAmendE2e, AnAmendNeverWritesOverAChangeThatArrivedSince) {
  const ArrivedSince& c = GetParam();
  // Bob's change is recorded after Alice's, so that the view shows his notes.txt.
  clock_ = 1780000000;
  team({"b"});
  write_file(at("a") / "notes.txt", "alice\n");
  ok("a", {"record", "-m", "Alice", "notes.txt"});
  if (c.bob_saw_alice) {
    ok("a", {"push"});
    ok("b", {"fetch"});
    ok("b", {"restore"});
  }
  write_file(at("b") / "notes.txt", "bob\n");
  ok("b", {"record", "-m", "Bob", "notes.txt"});
  if (c.bob_went_on) {
    write_file(at("b") / "README", "bob\n");
    ok("b", {"record", "-m", "Bob's README", "README"});
  }
  ok("b", {"push"});
  ok("a", {"fetch"});
  const std::vector<std::string> heads = heads_of("a").first;

  write_file(at("a") / "notes.txt", "alice, better\n");
  Result refused = in("a", {"amend", "-m", "Alice, better"});
  EXPECT_EQ(refused.status, 4) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("notes.txt changed in realm public since the working tree"),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("txq record notes.txt"), std::string::npos) << refused.err;
  EXPECT_EQ(heads_of("a").first, heads);
  EXPECT_EQ(read_file(at("a") / "notes.txt"), "alice, better\n");

  ok("a", {"record", "-m", "Alice, better", "notes.txt"});
  EXPECT_NE(ok("a", {"merge", "public", "--preview"}).find("conflict\tnotes.txt\n"),
            std::string::npos);
}

// A path named to an amend that the tree holds as it was last brought to, while a change that
// arrived since wrote it: read from the tree it would put the old file back over that change.
TEST_F(TeamE2e, AnAmendLeavesANamedPathThatArrivedNewerAsItStands) {
  team({"b"});
  write_file(at("a") / "a.txt", "a\n");
  ok("a", {"record", "-m", "a", "a.txt"});
  write_file(at("b") / "notes.txt", "bob\n");
  ok("b", {"record", "-m", "Bob", "notes.txt"});
  ok("b", {"push"});
  ok("a", {"fetch"});
  ok("a", {"amend", "-m", "a, with notes", "notes.txt"});
  EXPECT_EQ(ok("a", {"cat", "notes.txt"}), "bob\n");
  EXPECT_EQ(ok("a", {"cat", "a.txt"}), "a\n");
  EXPECT_EQ(local_edits("a"), std::vector<std::string>{});
}

// A stopped merge names what it wrote beside each conflicted file, in its note and in status: the
// other side's file where the tree holds a deletion, and no file where the other side deletes.
TEST_F(TeamE2e, AStoppedMergeNamesTheSidesItWrote) {
  team({"b"});
  fs::remove(at("a") / "notes.txt");
  write_file(at("a") / "README", "alice\n");
  ok("a", {"record", "-m", "Alice", "--all"});
  write_file(at("b") / "notes.txt", "bob\n");
  fs::remove(at("b") / "README");
  ok("b", {"record", "-m", "Bob", "--all"});
  ok("b", {"push"});
  ok("a", {"fetch"});
  Result stopped = in("a", {"merge", "public"});
  EXPECT_EQ(stopped.status, 4) << stopped.out << stopped.err;
  EXPECT_EQ(read_file(at("a") / "notes.txt.theirs"), "bob\n");
  EXPECT_FALSE(fs::exists(at("a") / "README.theirs"));
  EXPECT_NE(stopped.out.find("the other sides are beside them as notes.txt.theirs; a side deleted "
                             "README"),
            std::string::npos)
      << stopped.out;
  const std::string status = ok("a", {"status"});
  EXPECT_NE(status.find("conflicted  README (another side deletes it: remove the file to take "
                        "the deletion); edit it, then txq merge public --resolve\n"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find("conflicted  notes.txt (the other side is beside it as notes.txt.theirs)"),
            std::string::npos)
      << status;
  const std::string json = ok("a", {"--json", "status"});
  EXPECT_TRUE(
      std::regex_search(json, std::regex("\"sides\":\\s*\\[\\s*\"notes.txt.theirs\"\\s*\\]")))
      << json;
}

// Fetch speaks of the working tree only when a change arrived: review records alone change no
// file.
// One path held by two realms: the realm whose change was recorded last decides it, in every
// clone, whichever order their logs received the two changes in.
TEST_F(TeamE2e, APathTwoRealmsHoldIsTheSameInEveryClone) {
  team({"b"});
  ok("a", {"realm", "create", "sec", "--private"});
  write_file(at("a") / "start.txt", "start\n");
  ok("a", {"record", "-m", "sec", "--realm", "sec", "start.txt"});
  ok("a", {"push"});
  ok("b", {"fetch"});
  share_realm("a", "b", "sec");
  // Each writes p.txt, Alice into public, Bob into sec; Bob pushes first, so Alice's log holds
  // her change before his and Bob's the other way round.
  write_file(at("a") / "p.txt", "alice's\n");
  ok("a", {"record", "-m", "p", "--realm", "public", "p.txt"});
  write_file(at("b") / "p.txt", "bob's\n");
  ok("b", {"record", "-m", "p", "--realm", "sec", "p.txt"});
  ok("b", {"push"});
  ok("a", {"fetch"});
  ok("a", {"push"});
  ok("b", {"fetch"});
  const std::string there = ok("a", {"cat", "p.txt"});
  EXPECT_EQ(ok("b", {"cat", "p.txt"}), there);
  // Before, each clone took the change last in its own log: one of the two showed the other
  // file, and verify says so there.
  int noted = 0;
  for (const std::string who : {"a", "b"}) {
    ok(who, {"restore", "reach"});
    EXPECT_EQ(read_file(at(who) / "p.txt"), there) << who;
    Result verified = in(who, {"verify"});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    const std::string said = verified.out + verified.err;
    const std::size_t note = said.find("paths several realms hold now take the realm whose");
    if (note != std::string::npos) {
      ++noted;
      EXPECT_NE(said.find("showed at p.txt;", note), std::string::npos) << said;
    }
  }
  EXPECT_EQ(noted, 1);
}

TEST_F(TeamE2e, FetchNotesTheTreeOnlyWhenChangesArrive) {
  team({"b"});
  std::string first = ok("b", {"--json", "log"});
  const std::size_t at_id = first.find("txq-");
  ASSERT_NE(at_id, std::string::npos) << first;
  ok("b", {"review", "propose", "--title", "Start", "--change", first.substr(at_id, 68)});
  ok("b", {"push"});
  Result reviews = in("a", {"fetch"});
  EXPECT_EQ(reviews.status, 0) << reviews.err;
  EXPECT_NE(reviews.out.find("1 record(s)"), std::string::npos) << reviews.out;
  EXPECT_EQ(reviews.err.find("working tree"), std::string::npos) << reviews.err;
  write_file(at("b") / "README", "bob\n");
  ok("b", {"record", "-m", "Bob", "README"});
  ok("b", {"push"});
  Result change = in("a", {"fetch"});
  EXPECT_NE(change.err.find("note: the working tree is unchanged"), std::string::npos)
      << change.err;
}

// Carol's restore took her tree's base to two heads: Alice's fix of notes.txt, and Bob's change
// of it and back, recorded after. An edit of README from an older version than Alice's newer one
// then goes on that base, joining both heads: the join states what their merge decided for
// notes.txt (Alice's fix), not whichever side the fold applies last, and the next merge keeps it.
TEST_F(TeamE2e, ARecordOnABaseOfTwoHeadsStatesWhatTheirMergeDecided) {
  team({"b", "c"});
  write_file(at("a") / "notes.txt", "fix\n");
  ok("a", {"record", "-m", "fix", "notes.txt"});
  ok("a", {"push"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  write_file(at("b") / "notes.txt", "v2\n");
  ok("b", {"record", "-m", "v2", "notes.txt"});
  write_file(at("b") / "notes.txt", "notes\n");
  ok("b", {"record", "-m", "back", "notes.txt"});
  ok("b", {"push"});
  ok("c", {"fetch"});
  (void)in("c", {"restore"});
  write_file(at("a") / "README", "alice\n");
  ok("a", {"record", "-m", "Alice", "README"});
  ok("a", {"push"});
  ok("c", {"fetch"});
  write_file(at("c") / "README", "carol\n");
  Result beside = in("c", {"record", "-m", "Carol", "README"});
  ASSERT_EQ(beside.status, 0) << beside.err;
  ASSERT_NE(beside.err.find("recorded on the working tree's base"), std::string::npos)
      << beside.err;
  const std::string carol = team_recorded_id(beside.out);
  EXPECT_EQ(at_change("c", carol, "notes.txt"), "fix\n");
  EXPECT_EQ(at_change("c", carol, "README"), "carol\n");
  const std::string preview = ok("c", {"merge", "public", "--preview"});
  EXPECT_NE(preview.find("conflict\tREADME\n"), std::string::npos) << preview;
  EXPECT_EQ(local_edits("c"), std::vector<std::string>{});
  Result stopped = in("c", {"merge", "public"});
  EXPECT_EQ(stopped.status, 4) << stopped.out << stopped.err;
  write_file(at("c") / "README", "alice\ncarol\n");
  Result resolved = in("c", {"merge", "public", "--resolve"});
  ASSERT_EQ(resolved.status, 0) << resolved.out << resolved.err;
  EXPECT_EQ(ok("c", {"cat", "notes.txt"}), "fix\n");
  EXPECT_EQ(ok("c", {"cat", "README"}), "alice\ncarol\n");
}

// Carol deleted notes.txt; Bob, who had not fetched that, edited it and wrote it back, so the
// fold of the two heads shows his notes.txt while their merge takes her deletion. His next edit
// of it is made from his file, not from that decision, so it meets her deletion in a merge rather
// than a join writing it over a deletion he never saw. Made from his tree's old base, it goes
// beside her deletion; after a restore that took both heads into his tree's base (and left his
// file), it goes on the head that left notes.txt as his tree has it, and so it does where Carol
// has joined the two heads since (taking her deletion) and his base is behind again.
enum class FoldBase { kUnrestored, kRestored, kRestoredThenJoined };
class TeamFoldE2e : public TeamE2e, public testing::WithParamInterface<FoldBase> {};

INSTANTIATE_TEST_SUITE_P(Restores, TeamFoldE2e,
                         testing::Values(FoldBase::kUnrestored, FoldBase::kRestored,
                                         FoldBase::kRestoredThenJoined),
                         [](const auto& info) {
                           switch (info.param) {
                             case FoldBase::kUnrestored:
                               return "Unrestored";
                             case FoldBase::kRestored:
                               return "Restored";
                             case FoldBase::kRestoredThenJoined:
                               break;
                           }
                           return "RestoredThenJoined";
                         });

TEST_P(TeamFoldE2e, AnEditWhereTheMergeSettlesOtherwiseThanTheFoldMeetsThatDecision) {
  const FoldBase base = GetParam();
  clock_ = 1780000000;
  team({"b", "c"});
  fs::remove(at("c") / "notes.txt");
  ok("c", {"record", "-m", "Carol", "--all"});
  ok("c", {"push"});
  write_file(at("b") / "notes.txt", "bob\n");
  ok("b", {"record", "-m", "Bob", "notes.txt"});
  write_file(at("b") / "notes.txt", "notes\n");
  ok("b", {"record", "-m", "back", "notes.txt"});
  ok("b", {"fetch"});
  if (base != FoldBase::kUnrestored) {
    (void)in("b", {"restore"});
    ASSERT_EQ(read_file(at("b") / "notes.txt"), "notes\n");
  }
  if (base == FoldBase::kRestoredThenJoined) {
    ok("b", {"push"});
    ok("c", {"fetch"});
    const std::string joined = ok("c", {"merge", "public"});
    ASSERT_NE(joined.find("clean\tdelete\tnotes.txt\n"), std::string::npos) << joined;
    ok("c", {"push"});
    ok("b", {"fetch"});
  }
  write_file(at("b") / "notes.txt", "bob again\n");
  Result again = in("b", {"record", "-m", "again", "notes.txt"});
  ASSERT_EQ(again.status, 0) << again.err;
  if (base == FoldBase::kRestored) {
    EXPECT_EQ(local_edits("b"), std::vector<std::string>{});
  } else {
    EXPECT_NE(again.err.find("recorded on the working tree's base"), std::string::npos)
        << again.err;
  }
  const std::string preview = ok("b", {"merge", "public", "--preview"});
  EXPECT_NE(preview.find("conflict\tnotes.txt\n"), std::string::npos) << preview;
}

// Carol deleted notes.txt; Bob edited it and wrote it back in a change that also edits README,
// and fetched her deletion without restoring. His tree holds notes.txt as the fold of the heads
// shows it, but their merge takes Carol's deletion. An amend of his message joins the heads: it
// restates that merge, and never writes his copy over her deletion.
TEST_F(TeamE2e, AnAmendOfTheMessageKeepsADeletionTheHeadsMergeTakes) {
  clock_ = 1780000000;
  team({"b", "c"});
  fs::remove(at("c") / "notes.txt");
  ok("c", {"record", "-m", "Carol", "--all"});
  ok("c", {"push"});
  write_file(at("b") / "notes.txt", "bob\n");
  ok("b", {"record", "-m", "Bob", "notes.txt"});
  write_file(at("b") / "notes.txt", "notes\n");
  write_file(at("b") / "README", "hello\nbob\n");
  ok("b", {"record", "-m", "back", "notes.txt", "README"});
  ok("b", {"fetch"});
  ASSERT_NE(ok("b", {"merge", "public", "--preview"}).find("clean\tdelete\tnotes.txt\n"),
            std::string::npos);

  Result amended = in("b", {"amend", "-m", "back, and README"});
  ASSERT_EQ(amended.status, 0) << amended.err;
  ASSERT_EQ(heads_of("b").first.size(), 1u);
  EXPECT_EQ(in("b", {"cat", "notes.txt"}).status, 3) << "Carol's deletion was undone";
  EXPECT_EQ(ok("b", {"cat", "README"}), "hello\nbob\n");
  EXPECT_EQ(local_edits("b"), std::vector<std::string>{});
}

// Bob and Carol both hold the key of Alice's private realm, which Carol's tree never took
// anything of. Bob records a file there and pushes; Carol writes the same file herself and
// records it after fetching Bob's. Her change goes beside his, not on top of it: the two meet in
// a merge instead of her file silently replacing his.
TEST_F(TeamE2e, ARecordInARealmTheTreeNeverTookMeetsWhatArrived) {
  clock_ = 1780000000;
  team({"b", "c"});
  ok("a", {"realm", "create", "sec", "--private"});
  ok("a", {"path-policy", "add", "sec/*", "--realm", "sec"});
  ok("a", {"push"});
  for (const std::string p : {"b", "c"}) {
    ok(p, {"fetch"});
    share_realm("a", p, "sec");
  }
  fs::create_directories(at("b") / "sec");
  write_file(at("b") / "sec/s.txt", "bob\n");
  ok("b", {"record", "-m", "Bob", "--realm", "sec", "sec/s.txt"});
  ok("b", {"push"});
  fs::create_directories(at("c") / "sec");
  write_file(at("c") / "sec/s.txt", "carol\n");
  ok("c", {"fetch"});
  Result carol = in("c", {"record", "-m", "Carol", "--all"});
  ASSERT_EQ(carol.status, 0) << carol.err;
  EXPECT_NE(carol.err.find("recorded on the working tree's base"), std::string::npos) << carol.err;
  const std::string preview = ok("c", {"merge", "sec", "--preview"});
  EXPECT_NE(preview.find("conflict\tsec/s.txt\n"), std::string::npos) << preview;
}

// Bob edited README and, after fetching Carol's notes.txt (which his tree did not take),
// unrecorded the edit; his tree still holds it. Carol meanwhile deleted README. When Bob records
// his README again (with or without a restore in between, which brings in her notes.txt and
// leaves README where the heads disagree), it is a change of the README his unrecord put back,
// and it meets her deletion in a merge: neither written over her deletion by a join, nor put on
// his unrecorded change, whose text it repeats and where the merge would take it for no decision
// at all.
class TeamUnrecordE2e : public TeamE2e, public testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Restores, TeamUnrecordE2e, testing::Bool(),
                         [](const auto& info) { return info.param ? "Restored" : "Unrestored"; });

TEST_P(TeamUnrecordE2e, AnEditRecordedAgainAfterAnUnrecordMeetsADeletionMadeBesideIt) {
  clock_ = 1780000000;
  team({"b", "c"});
  write_file(at("c") / "notes.txt", "carol\n");
  ok("c", {"record", "-m", "notes", "notes.txt"});
  ok("c", {"push"});
  fs::remove(at("c") / "README");
  ok("c", {"record", "-m", "gone", "README"});
  write_file(at("b") / "README", "bob\n");
  const std::string bob = team_recorded_id(ok("b", {"record", "-m", "Bob", "README"}));
  ok("b", {"fetch"});
  Result unrecorded = in("b", {"unrecord", bob});
  ASSERT_EQ(unrecorded.status, 0) << unrecorded.err;
  EXPECT_NE(unrecorded.err.find("recorded on the working tree's base"), std::string::npos)
      << unrecorded.err;
  ok("c", {"push"});
  ok("b", {"fetch"});
  if (GetParam()) (void)in("b", {"restore"});
  ASSERT_EQ(read_file(at("b") / "README"), "bob\n");
  Result again = in("b", {"record", "-m", "again", "README"});
  ASSERT_EQ(again.status, 0) << again.err;
  const std::string preview = ok("b", {"merge", "public", "--preview"});
  EXPECT_NE(preview.find("conflict\tREADME\n"), std::string::npos) << preview;
}

// Carol recorded README and fetched Bob's and Alice's edits of notes.txt, which conflict: her
// restore stopped there but brought in the r4.txt Alice added, so her tree's base holds that file
// while its heads stay on her own change. Alice then deleted r4.txt. Carol's edit of r4.txt was
// made from Alice's file, so it meets the deletion in a merge rather than going on a history that
// never held r4.txt, where the merge would take it for a new file.
TEST_F(TeamE2e, AnEditOfAFileARestoreBroughtInBesideAConflictMeetsItsDeletion) {
  clock_ = 1780000000;
  team({"b", "c"});
  write_file(at("c") / "README", "carol\n");
  ok("c", {"record", "-m", "readme", "README"});
  ok("c", {"push"});
  write_file(at("b") / "notes.txt", "bob\n");
  ok("b", {"record", "-m", "bob", "notes.txt"});
  ok("b", {"push"});
  write_file(at("a") / "notes.txt", "alice\n");
  write_file(at("a") / "r4.txt", "hello\n");
  ok("a", {"record", "-m", "alice", "notes.txt", "r4.txt"});
  ok("a", {"push"});
  ok("c", {"fetch"});
  Result restored = in("c", {"restore"});
  ASSERT_EQ(restored.status, 4) << restored.out << restored.err;
  ASSERT_EQ(read_file(at("c") / "r4.txt"), "hello\n");
  fs::remove(at("a") / "r4.txt");
  ok("a", {"record", "-m", "gone", "r4.txt"});
  ok("a", {"push"});
  ok("c", {"fetch"});
  write_file(at("c") / "r4.txt", "carol\n");
  Result edited = in("c", {"record", "-m", "edit", "r4.txt"});
  ASSERT_EQ(edited.status, 0) << edited.err;
  const std::string preview = ok("c", {"merge", "public", "--preview"});
  EXPECT_NE(preview.find("conflict\tr4.txt\n"), std::string::npos) << preview;
}

// Carol's one change edited notes.txt and added new.txt. Alice, with notes.txt edited herself,
// restores: new.txt comes in, notes.txt stays hers and her base stays behind. Carol edits new.txt
// again, and Alice edits it too: her record joins Carol's first change, whose new.txt her tree was
// brought to, but her notes.txt was made from the older text: on Carol's change it would pass for
// an edit of Carol's and undo it unseen. Both paths meet Carol's in the merge.
TEST_F(TeamE2e, ARecordJoiningTheChangeARestoreBroughtAFileFromLeavesTheEditItMetBeside) {
  clock_ = 1780000000;
  team({"c"});
  write_file(at("c") / "notes.txt", "carol\n");
  write_file(at("c") / "new.txt", "new\n");
  ok("c", {"record", "-m", "carol", "notes.txt", "new.txt"});
  ok("c", {"push"});
  write_file(at("a") / "notes.txt", "alice\n");
  ok("a", {"fetch"});
  Result restored = in("a", {"restore"});
  ASSERT_EQ(restored.status, 4) << restored.out << restored.err;
  ASSERT_EQ(read_file(at("a") / "new.txt"), "new\n");
  write_file(at("c") / "new.txt", "carol's new\n");
  ok("c", {"record", "-m", "again", "new.txt"});
  ok("c", {"push"});
  ok("a", {"fetch"});
  write_file(at("a") / "new.txt", "alice's new\n");
  Result recorded = in("a", {"record", "-m", "alice", "--all"});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  const std::string preview = ok("a", {"merge", "public", "--preview"});
  for (const std::string path : {"notes.txt", "new.txt"}) {
    EXPECT_NE(preview.find("conflict\t" + path + "\n"), std::string::npos) << path << preview;
  }
}

// Carol changed README and added new.txt; Alice, who had recorded a change of her own, fetched
// them and recorded x.txt, which joined the two heads and restated Carol's files there, files her
// tree never took. Her later edit of README, her deletion of it, or her own new.txt is made from
// what her tree holds, so it meets Carol's change in a merge, whether or not Bob's change arrived
// in between: recorded on top of the join, it would pass for a decision made after Carol's. So it
// does where she recorded y.txt on the join before, and where she had no change of her own, so that
// x.txt went on Carol's change itself: the heads' history holds Carol's files either way.
struct RestatedPathCase {
  const char* name;
  const char* path;
  std::optional<std::string> alice;  // none: she deletes it
};
enum class Restated { kJoin, kJoinThenMore, kOnTheirHead };
class TeamRestatedE2e
    : public TeamE2e,
      public testing::WithParamInterface<std::tuple<RestatedPathCase, bool, Restated>> {};

INSTANTIATE_TEST_SUITE_P(
    Edits, TeamRestatedE2e,
    testing::Combine(testing::Values(RestatedPathCase{"Edit", "README", "alice\n"},
                                     RestatedPathCase{"Deletion", "README", std::nullopt},
                                     RestatedPathCase{"NewFile", "new.txt", "alice\n"}),
                     testing::Bool(),
                     testing::Values(Restated::kJoin, Restated::kJoinThenMore,
                                     Restated::kOnTheirHead)),
    [](const auto& info) {
      const Restated shape = std::get<2>(info.param);
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "AfterMoreArrived" : "") +
             (shape == Restated::kJoinThenMore  ? "UnderARecording"
              : shape == Restated::kOnTheirHead ? "OnTheirHead"
                                                : "");
    });

TEST_P(TeamRestatedE2e, AnEditOfAPathAJoinRestatedMeetsTheOtherSideInAMerge) {
  const auto& [edit, arrived, shape] = GetParam();
  clock_ = 1780000000;
  team({"b", "c"});
  write_file(at("c") / "README", "carol\n");
  write_file(at("c") / "new.txt", "carol\n");
  ok("c", {"record", "-m", "Carol", "README", "new.txt"});
  ok("c", {"push"});
  if (shape != Restated::kOnTheirHead) {
    write_file(at("a") / "a.txt", "a\n");
    ok("a", {"record", "-m", "Alice", "a.txt"});
  }
  ok("a", {"fetch"});
  write_file(at("a") / "x.txt", "x\n");
  const std::string joined = ok("a", {"record", "-m", "x", "x.txt"});
  EXPECT_EQ(joined.find("joined 2 heads") != std::string::npos, shape != Restated::kOnTheirHead)
      << joined;
  ASSERT_EQ(read_file(at("a") / "README"), "hello\n");
  if (shape == Restated::kJoinThenMore) {
    write_file(at("a") / "y.txt", "y\n");
    ok("a", {"record", "-m", "y", "y.txt"});
  }
  if (arrived) {
    write_file(at("b") / "b.txt", "b\n");
    ok("b", {"record", "-m", "Bob", "b.txt"});
    ok("b", {"push"});
    ok("a", {"fetch"});
  }
  if (edit.alice) {
    write_file(at("a") / edit.path, *edit.alice);
  } else {
    fs::remove(at("a") / edit.path);
  }
  Result recorded = in("a", {"record", "-m", "again", edit.path});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  EXPECT_NE(recorded.err.find("recorded on the working tree's base"), std::string::npos)
      << recorded.err;
  const std::string preview = ok("a", {"merge", "public", "--preview"});
  EXPECT_NE(preview.find("conflict\t" + std::string(edit.path) + "\n"), std::string::npos)
      << preview;
}

// Bob records (and amends) a file of his own after fetching Alice's notes.txt without bringing it
// in: his change goes on hers, but his tree still holds notes.txt as it was before her change, so
// an edit of it made later is of that older version and meets hers in a merge.
TEST_F(TeamE2e, ARecordOnChangesTheTreeNeverTookLeavesItsOtherPathsBehind) {
  team({"b"});
  write_file(at("a") / "notes.txt", "notes\nalice\n");
  ok("a", {"record", "-m", "alice", "notes.txt"});
  ok("a", {"push"});
  ok("b", {"fetch"});
  write_file(at("b") / "todo.txt", "todo\n");
  ok("b", {"record", "-m", "todo", "todo.txt"});
  // Amending that change replaces it on the same heads: no second head beside it.
  write_file(at("b") / "todo.txt", "todo\nmore\n");
  ok("b", {"amend", "todo.txt"});
  EXPECT_EQ(heads_of("b").first.size(), 1u);
  EXPECT_EQ(local_edits("b"), std::vector<std::string>{});
  EXPECT_EQ(read_file(at("b") / "notes.txt"), "notes\n");

  write_file(at("b") / "notes.txt", "notes\nbob\n");
  EXPECT_EQ(local_edits("b"), std::vector<std::string>{"M notes.txt"});
  Result recorded = in("b", {"record", "-m", "bob", "notes.txt"});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  EXPECT_NE(recorded.err.find("beside the changes of realm public"), std::string::npos)
      << recorded.err;
  const std::string preview = ok("b", {"merge", "public", "--preview"});
  EXPECT_NE(preview.find("conflict\tnotes.txt\n"), std::string::npos) << preview;
}

// Three people edit, create, delete and rename files (Alice also in her private realm), record
// them (--all or by name), amend, unrecord, push, fetch, restore and merge (resolving each
// conflict shown by a script: her side, the other side, or a text of her own) at random. A plain
// model holds each tree's files and the state each file had when its tree last took it from the
// log (its base); the files whose tree differs from their base are that person's edits, but for
// a file the tree already holds as the view now does (a deletion a fetched change made too) and a
// path the realm's heads disagree on. Checked at every step: status lists exactly the edits, a
// record records exactly them, restore and merge never touch an edited file, and every exit code
// is the one the step calls for. At the end (everyone fetches, merges, restores and records what
// she put aside) every clone and the independent reader hold the same files at the one head, and
// each path holds one of its latest acknowledged states (see judge below).
// Seeds that once found a fault run every time, as far as the step that found it: 13 is a
// deletion restore left where the heads disagree, 7 the paths a join restated, which the base
// took while the tree did not. The soak (scripts/soak-team.sh) draws the rest; seeds 11 and 12 at
// 80 steps found a merge of three heads that took back a file one head had deleted (too long to
// replay here: AMergeOfThreeHeadsKeepsADeletionMadeAfterTheFileWasShared holds it). Seed 5 with
// all three holding the private realm found a join that restated a file Alice had recorded, then
// amended and deleted: the final merge took the join's copy as a fresh addition and put the file
// back (MergeAnalysis.AJoinRestatingAStateDecidesNothing holds it too). The 200-step soak's seed 6
// found an amend that joined two heads and moved the tree's base to the join, so the path the heads
// disagreed on showed as the user's edit (PathsAnAmendRestatesAreIncomingNotEdits holds it).
// Seeds 6 and 16 at 200 steps then found the model's own fault: an unrecord puts a path back as
// the change's history held it, which is not the tree's base where incoming changes lay beneath.
// Seed 21 at 200 steps found a merge that took a tree still at its base, a state of a head that
// had moved on since, for an unrecorded edit (AMergeTakesATreeStillAtItsBaseAsUnedited holds it;
// the seed needs 182 steps). Seed 35 found the model's fault about a plain restore, which brings
// the public view and leaves a private file Alice took away as her edit; seed 29 its fault about
// the end, where a path the heads disagreed on, taken away by a rename, becomes the person's edit
// once another person's merge settles it.
// Seed 13 at 124 steps and seed 6 at 55 with three holders found a merge after a criss-cross that
// compared against one of the two best common ancestors alone, the one that predates a renamed
// file: one side's deletion of it looked unchanged and the other side's edit merged as a clean put
// (ADeletionInOneJoinMeetsAnEditOnAnotherJoinOfTheSameHeads holds it). Seed 15 at 200 steps then
// found the model's fault about a record on the tree's old base: it took Bob's file as made from
// Alice's version his log held, which his tree never took and his change does not descend from.
// Seed 6003 at 80 steps with three holders found a recording of two changes that cached the text a
// join restated from another head as the tree's file of the same length, so a later status showed
// that file as an edit (ARecordingThatJoinsHeadsKnowsTheTreeHoldsItsOwnFiles holds it).
// Seed 1013 at 80 steps found two joins that had each kept the other person's file, each since
// deleted by its author, and a merge of them that took one back
// (MergeAnalysis.HeadsThatEachMovedPastTheOtherConflict holds it); seed 3007 with three holders an
// amend of the message alone that read from the tree a path its change had restated from another
// head, which the tree never took, and so deleted Bob's file
// (AnAmendLeavesPathsTheTreeWasNotBroughtToAsTheyStand holds it); seed 2027 the model's fault
// about a file deleted by two people apart and written anew by one of them, which merges cleanly
// once the deletion is shared. Seed 7127 found the model's fault about the end: a deletion the
// view also held is no edit until another person writes the file anew, and a fetch at the end can
// bring that change, so what the person puts aside is looked at again after each fetch. Seed
// 11014 with three holders found the model's fault about a merge: it moves the tree's base only
// at the paths it merged, so such a deletion elsewhere keeps its base, and a file written there
// later is an edit of that base, not an addition. Seed 21462 with three holders found two joins
// of the same two changes, one restating Bob's file and one (his own) renaming it away, and a
// merge of them that took the restated copy back
// (MergeAnalysis.TwoJoinsOfTheSameChangesCompareAgainstTheirMerge holds it); seeds 21110 and
// 31013 a merge of three heads that took Bob's edit of a file over Alice's move of it away, the
// third head never having held it (held by
// MergeAnalysis.ADeletionOfAStateAnotherHeadHoldsIsAChangeWhereTheSharedHistoryLacksIt). Seed
// 31107 found a record that joined two heads over a path whose merge took Carol's deletion while
// their fold showed Bob's file, writing his edit over the deletion he never saw
// (TeamFoldE2e's AnEditWhereTheMergeSettlesOtherwiseThanTheFoldMeetsThatDecision holds it); seed
// 21338 a record in the private realm by Carol, whose tree had taken nothing of it, on top of Bob's
// file there (ARecordInARealmTheTreeNeverTookMeetsWhatArrived holds it). Seed 60082 with three
// holders found the model's fault about a recording of one realm that made two changes (the path
// edited from an older version on the tree's base, the others on the current heads): it judged an
// unrecord of the first by the paths of both; seed 60034 its fault about a path Carol recorded
// beside Bob's version of it and then deleted, again beside it: the second recording was made
// from her own first one, not from Bob's version, which her tree never took. Seed 41086 found
// Bob's README, unrecorded after he fetched changes his tree did not take and recorded again,
// put on his unrecorded change, whose text it repeated: the merge took Carol's deletion beside it
// without a conflict (AnEditRecordedAgainAfterAnUnrecordMeetsADeletionMadeBesideIt holds it).
// Seed 74092 found Carol's edit of an r4.txt her stopped restore had brought in from Alice
// recorded on her base's heads, whose history never held it: it merged cleanly over Alice's
// deletion (AnEditOfAFileARestoreBroughtInBesideAConflictMeetsItsDeletion holds it). Seed 86021
// with three holders found the model's fault about a text recorded again: Carol unrecorded
// notes.txt and recorded the same text once more, which Alice had renamed away, and Bob had renamed
// away the older one; the merge rightly took the deletion, Carol's text being the one Alice moved
// past. Seeds 81414 and 80162 (the second with three holders) found a recording that joined heads
// and restated Carol's README (Carol's r11.txt) in Alice's clone, whose tree never took it; Alice's
// later deletion of README (her own r11.txt) went on that join and merged cleanly over Carol's file
// (TeamRestatedE2e's AnEditOfAPathAJoinRestatedMeetsTheOtherSideInAMerge holds it). Seed
// 95037 at 200 steps with two holders found Alice's recording of other paths after a fetch, which
// joined the heads and restated Carol's r10.txt her tree never took, moving her base's heads to
// that join; her next recordings moved them on past it, and her own r10.txt, recorded on them,
// merged cleanly over Carol's (ARecordOnChangesTheTreeNeverTookLeavesItsOtherPathsBehind holds it).
// Seed 96007 at 200 steps with three holders found Alice and Carol each adding sec/s.txt apart and
// each deleting her own; Carol's join kept Alice's file before Alice's deletion, Alice's join kept
// Carol's after it, and their merge took Carol's deleted file back as the last write of the two
// histories (MergeAnalysis.HeadsThatEachMovedPastTheOtherConflict holds it).
// Seed 96004 at 200 steps with three holders found the model's fault about an amend of the message
// alone: Alice had removed her own r11.txt, where the heads disagreed and status listed no edit,
// and the amend rightly re-recorded the deletion from her tree, which the model took for no change.
// Seed 93058 at 200 steps found Bob's resolution of his own r10.txt against Alice's, which his join
// had restated, taken for a restatement of her side: Alice's merge, which saw both sides but not
// his choice, then passed for having moved past it, and the end undid his resolution without a
// conflict (MergeAnalysis.AJoinTakingOneOfTwoChangedSidesDecides holds it). Seed 100101 at 200
// steps found Bob's amend of a message, his tree holding Alice's old r1.txt where the heads' merge
// took her deletion of it, joining the heads with his copy restated over that deletion
// (AnAmendOfTheMessageKeepsADeletionTheHeadsMergeTakes holds it).
// Seed 102050 at 200 steps with three holders found Alice's recording of r20.txt, which a stopped
// restore had brought in from Carol's change, and of her own r3.txt, kept by that restore as it met
// Carol's edit of it in the same change: both went on that change's join, and her r3.txt merged
// cleanly over Carol's (ARecordJoiningTheChangeARestoreBroughtAFileFromLeavesTheEditItMetBeside
// holds it). Seed 102094 with three holders found Alice's sec/r14.txt written where her base held
// both heads' states, her own deletion and Carol's file (a root of its own, whose merge with the
// deletion keeps it), after Bob's join of the two had arrived: her record joined the two heads
// again and put her file over Carol's unseen (TeamFoldE2e's RestoredThenJoined holds it). Seed
// 102151 with three holders found the model's fault about a recording of one realm in two changes,
// one beside the changes that arrived: it took every path of the realm as made beside them, and so
// Alice's sec/s.txt, recorded on the current heads after Carol's deletion and unrecord, as made
// without them.
// With `holders` above one, Alice gives the private realm's key to Bob (and Carol) first: they
// edit, record and merge its files too, and bring them in with `restore reach`.
struct TeamSeed {
  unsigned seed;
  int steps;
  int holders = 1;
};
class TeamRandomE2e : public TeamE2e, public testing::WithParamInterface<TeamSeed> {};

INSTANTIATE_TEST_SUITE_P(Seeds, TeamRandomE2e,
                         testing::Values(TeamSeed{13, 124}, TeamSeed{7, 58}, TeamSeed{5, 80, 3},
                                         TeamSeed{35, 87}, TeamSeed{6, 55, 3}, TeamSeed{81414, 80},
                                         TeamSeed{80162, 80, 3}, TeamSeed{95037, 200, 2},
                                         TeamSeed{96007, 200, 3}, TeamSeed{93058, 200},
                                         TeamSeed{100101, 200}, TeamSeed{102050, 200, 3},
                                         TeamSeed{102094, 200, 3}));

TEST_P(TeamRandomE2e, RandomTeamWorkNeverUndoesARecordedChange) {
  const std::vector<std::string> people = {"a", "b", "c"};
  clock_ = 1780000000;
  team({"b", "c"});
  // TXQ_TEAM_HOLDERS sets how many hold the private realm's key (scripts/soak-team.sh).
  const char* holders_given = ::getenv("TXQ_TEAM_HOLDERS");
  const int holders =
      std::clamp(holders_given != nullptr ? std::stoi(holders_given) : GetParam().holders, 1, 3);
  // Alice keeps a private realm for sec/: a path rule of her clone routes new files there. Only
  // she holds its key, or she shares it with the next `holders` - 1 people; the others fetch and
  // push its records unread.
  ok("a", {"realm", "create", "sec", "--private"});
  ok("a", {"path-policy", "add", "sec/*", "--realm", "sec"});
  if (holders > 1) {
    ok("a", {"push"});
    for (int i = 1; i < holders; ++i) {
      ok(people[i], {"fetch"});
      share_realm("a", people[i], "sec");
    }
  }
  const auto holds_sec = [&](const std::string& p) {
    return std::find(people.begin(), people.begin() + holders, p) != people.begin() + holders;
  };
  // One holder restores what it holds, the realm shared restores the reach.
  const std::vector<std::string> restore_cmd = holders > 1
                                                   ? std::vector<std::string>{"restore", "reach"}
                                                   : std::vector<std::string>{"restore"};
  // The paths in play; a rename adds a fresh name.
  std::vector<std::string> files = {"README", "notes.txt", "src/x.c", "sec/s.txt"};
  const auto realm_of = [](const std::string& f) -> std::string {
    return f.starts_with("sec/") ? "sec" : "public";
  };
  const auto may_touch = [&](const std::string& p, const std::string& f) {
    return holds_sec(p) || realm_of(f) == "public";
  };
  using State = std::optional<std::string>;  // a file's text, none when absent
  struct Tree {
    std::map<std::string, std::string> disk, base;
  };
  // A person's last recorded change while it stands alone in one realm: what it replaced and
  // what it wrote, so that an unrecord is judged against them.
  struct Own {
    std::string id;
    std::map<std::string, State> before, after;
  };
  std::map<std::string, Tree> model;
  std::map<std::string, std::optional<Own>> last;
  for (const std::string& p : people) {
    for (const std::string f : {"README", "notes.txt"}) {
      model[p].disk[f] = model[p].base[f] = read_file(at(p) / f);
    }
  }
  const auto state = [](const std::map<std::string, std::string>& m, const std::string& f) {
    auto it = m.find(f);
    return it == m.end() ? State() : State(it->second);
  };
  const auto set_state = [](std::map<std::string, std::string>& m, const std::string& f,
                            const State& s) {
    if (s) {
      m[f] = *s;
    } else {
      m.erase(f);
    }
  };
  // The paths status names as unmerged (the realm's heads disagree on them) and lists no edit
  // of: the tree holds one of the sides there, which is the merge's to settle, not an edit.
  const auto left_to_merge = [&](const std::string& p) {
    std::set<std::string> out;
    auto doc = json::parse(ok(p, {"--json", "status"}));
    const json::Value* unmerged = doc.ok() ? doc->find("unmerged") : nullptr;
    if (unmerged == nullptr) return out;
    for (const json::Value& u : unmerged->as_array()) out.insert(u.find("path")->as_string());
    for (const std::string& e : local_edits(p)) out.erase(e.substr(2));
    return out;
  };
  const auto edits = [&](const std::string& p) {
    std::vector<std::string> out;
    std::set<std::string> paths;
    for (const auto& [f, c] : model[p].disk) paths.insert(f);
    for (const auto& [f, c] : model[p].base) paths.insert(f);
    for (const std::string& f : left_to_merge(p)) paths.erase(f);
    for (const std::string& f : paths) {
      auto d = model[p].disk.find(f);
      auto b = model[p].base.find(f);
      if (d == model[p].disk.end()) {
        // A deletion that a fetched change made as well leaves the tree as the view now is:
        // nothing to record. Edits write texts nobody else writes, so only deletions meet.
        Result held = in(p, {"cat", f});
        if (held.status == 0 || held.err.find("is not present") == std::string::npos) {
          out.push_back("D " + f);
        }
      } else if (b == model[p].base.end()) {
        out.push_back("A " + f);
      } else if (d->second != b->second) {
        out.push_back("M " + f);
      }
    }
    return out;
  };
  // What each person was told: every state a record, an unrecord or a merge's resolution
  // acknowledged (exit 0), with the acknowledgements her clone's log held then (records travel by
  // push and fetch through the server); and the paths a merge showed as conflicted.
  struct Ack {
    std::string path;
    State state;
    std::set<std::size_t> known;
  };
  std::vector<Ack> acks;
  std::map<std::string, std::set<std::size_t>> logs;  // by person, and "server"
  std::set<std::string> open_conflicts, ever_shown;
  // By person and path, the acknowledgements of the path her log held when her tree's base was
  // last set there. A record that goes on the tree's base, beside the changes that arrived since
  // (the path was edited from an older version than the realm now holds), is made from what the
  // tree was brought to, not from those changes: its change does not descend from them and meets
  // them in a merge. For that record's paths it knows only these of the path.
  std::map<std::string, std::map<std::string, std::set<std::size_t>>> based_on;
  const auto set_base_known = [&](const std::string& p, const std::string& f) {
    std::set<std::size_t>& known = based_on[p][f];
    known.clear();
    for (std::size_t i : logs[p]) {
      if (acks[i].path == f) known.insert(i);
    }
  };
  const auto acknowledge = [&](const std::string& p, const std::string& f, const State& s,
                               bool beside = false) {
    std::set<std::size_t> known = logs[p];
    if (beside) {
      std::erase_if(
          known, [&](std::size_t i) { return acks[i].path == f && !based_on[p][f].contains(i); });
    }
    acks.push_back({f, s, std::move(known)});
    logs[p].insert(acks.size() - 1);
  };
  // Takes every file the person did not edit from the disk as its new state and base. After a
  // merge (`merged`: the paths it merged), a deletion the view held as well at a path the merge
  // did not write keeps the base it had: a merge moves the base only where it merged.
  const auto take_unedited = [&](const std::string& p, const std::vector<std::string>& edited,
                                 const std::set<std::string>* merged = nullptr) {
    std::set<std::string> kept = left_to_merge(p);  // restore leaves those, base and all
    for (const std::string& e : edited) kept.insert(e.substr(2));
    for (const std::string& f : files) {
      if (kept.contains(f)) {
        if (model[p].disk.contains(f)) {
          EXPECT_EQ(read_file(at(p) / f), model[p].disk[f]) << p << " lost the edit of " << f;
        } else {
          EXPECT_FALSE(fs::exists(at(p) / f)) << p << " got back the deleted " << f;
        }
        continue;
      }
      if (merged != nullptr && !merged->contains(f) && !model[p].disk.contains(f) &&
          model[p].base.contains(f)) {
        EXPECT_FALSE(fs::exists(at(p) / f)) << p << " got back the deleted " << f;
        set_base_known(p, f);
        continue;
      }
      // Nor does a merge move the base of a path it did not write that the tree holds as its base
      // does: a change that arrived there (Alice's file Carol's tree never took) stays incoming,
      // and the tree's base knows no more of the path than before.
      if (merged != nullptr && !merged->contains(f) &&
          state(model[p].disk, f) == state(model[p].base, f)) {
        continue;
      }
      if (fs::exists(at(p) / f)) {
        model[p].disk[f] = model[p].base[f] = read_file(at(p) / f);
      } else {
        model[p].disk.erase(f);
        model[p].base.erase(f);
      }
      set_base_known(p, f);
    }
  };

  // TXQ_TEAM_SEED replays one run; TXQ_TEAM_STEPS makes runs longer (scripts/soak-team.sh).
  const char* replay = ::getenv("TXQ_TEAM_SEED");
  const char* steps_given = ::getenv("TXQ_TEAM_STEPS");
  const unsigned seed =
      replay != nullptr ? static_cast<unsigned>(std::stoul(replay)) : GetParam().seed;
  const int steps = steps_given != nullptr ? std::stoi(steps_given) : GetParam().steps;
  SCOPED_TRACE("TXQ_TEAM_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  // TXQ_TEAM_TRACE prints every command and its answer, to read a failing run step by step.
  const bool tracing = ::getenv("TXQ_TEAM_TRACE") != nullptr;
  const auto in = [&](const std::string& p, const std::vector<std::string>& args) {
    Result r = TeamE2e::in(p, args);
    if (tracing) {
      std::fprintf(stderr, "== %s: txq %s-> %d\n%s%s", p.c_str(), testing_join(args).c_str(),
                   r.status, r.out.c_str(), r.err.c_str());
    }
    return r;
  };
  const auto note = [&](const std::string& p, const std::string& what) {
    if (tracing) std::fprintf(stderr, "== %s: %s\n", p.c_str(), what.c_str());
  };
  int edit_no = 0;

  // A record (--all, or the paths named) as the model expects it: exactly the edits are recorded;
  // heads that conflict are merged before anything more is recorded on them.
  const auto record = [&](const std::string& p, const std::vector<std::string>& before,
                          const std::vector<std::string>& named, const std::string& message,
                          const std::string& realm = "public") {
    std::vector<std::string> args = {"record", "-m", message};
    if (named.empty()) args.push_back("--all");
    if (realm != "public") args.insert(args.end(), {"--realm", realm});
    args.insert(args.end(), named.begin(), named.end());
    Result r = in(p, args);
    std::vector<std::string> recorded;
    for (const std::string& e : before) {
      const std::string f = e.substr(2);
      if (named.empty() || std::find(named.begin(), named.end(), f) != named.end()) {
        recorded.push_back(f);
      }
    }
    if (recorded.empty()) {
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      return;
    }
    if (r.status == 4) {
      EXPECT_NE(r.err.find("txq merge "), std::string::npos) << r.err;
      return;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    Own own{team_recorded_id(r.out), {}, {}};
    std::set<std::string> realms;
    // A recording can go beside the changes that arrived with some of its paths alone: of both
    // realms, or of one realm in two changes (Alice's sec/r6.txt, edited from an older version, on
    // her base; her sec/s.txt on the current heads). The warning names each change that went
    // beside, and only its paths were made without those changes. Looked up at the second of the
    // record, so that a replayed run keeps its dates.
    std::set<std::string> beside_paths;
    const std::regex warned(
        "warning: change (txq-[0-9a-f]+) was recorded on the working tree's base");
    const std::optional<std::int64_t> recorded_at = clock_;
    for (std::sregex_iterator it(r.err.begin(), r.err.end(), warned), end; it != end; ++it) {
      for (const std::string& line : lines_of(in(p, {"show", (*it)[1].str()}).out)) {
        for (const std::string op : {"  put\t", "  delete\t"}) {
          if (line.starts_with(op)) {
            beside_paths.insert(line.substr(op.size(), line.find('\t', op.size()) - op.size()));
          }
        }
      }
    }
    clock_ = recorded_at;
    const auto beside = [&](const std::string& f) { return beside_paths.contains(f); };
    for (const std::string& f : recorded) {
      realms.insert(realm_of(f));
      own.before[f] = state(model[p].base, f);
      own.after[f] = state(model[p].disk, f);
      acknowledge(p, f, own.after[f], beside(f));
      set_state(model[p].base, f, own.after[f]);
      if (beside(f)) {
        // The change went on the tree's base, whose history holds none of what arrived since:
        // the tree's base is now that change, and a later record beside it knows no more of the
        // path than it did.
        based_on[p][f].insert(acks.size() - 1);
      } else {
        set_base_known(p, f);
      }
    }
    // A recording also takes as the tree's base every other path where the tree already holds
    // the view's state (a deletion the view holds as well), outside the paths its heads disagree
    // on: a later edit there is compared with what the tree holds.
    const std::set<std::string> unsettled = left_to_merge(p);
    for (const std::string& f : files) {
      if (!may_touch(p, f) || unsettled.contains(f)) continue;
      if (std::find(recorded.begin(), recorded.end(), f) != recorded.end()) continue;
      const State on_disk = state(model[p].disk, f);
      if (on_disk == state(model[p].base, f)) continue;
      Result held = in(p, {"cat", f});
      const bool absent = held.status != 0 && held.err.find("is not present") != std::string::npos;
      if ((held.status == 0 && on_disk == State(held.out)) || (absent && !on_disk)) {
        set_state(model[p].base, f, on_disk);
        set_base_known(p, f);
      }
    }
    // One change, recorded alone (not a join of heads), is one an unrecord can be judged on. A
    // recording of one realm can make two changes (the paths edited from an older version go on
    // the tree's base, the others on the current heads): the first change then holds only some
    // of the recorded paths, and an unrecord of it leaves the others as the second recorded them.
    const bool one_change = r.out.find("recorded change ") == r.out.rfind("recorded change ");
    const bool alone = realms.size() == 1 && one_change &&
                       r.err.find("joined") == std::string::npos &&
                       r.out.find("joined") == std::string::npos;
    last[p] = alone ? std::optional<Own>(std::move(own)) : std::nullopt;
  };

  // A merge of `realm` by a person with a clean tree. A stop shows conflicts; the person then
  // resolves each one by a script (her side, the other side, or a text of her own) and runs
  // --resolve, which acknowledges what she wrote.
  std::set<std::string> merged;  // the paths the last merge merged
  const auto note_merged = [&](const std::string& out) {
    for (const std::string& line : lines_of(out)) {
      for (const std::string word : {"clean\tput\t", "clean\tdelete\t", "conflict\t"}) {
        if (line.starts_with(word)) merged.insert(line.substr(word.size()));
      }
    }
  };
  const auto merge = [&](const std::string& p, const std::string& realm) {
    Result r = in(p, {"merge", realm});
    merged.clear();
    note_merged(r.out);
    if (r.status == 4 && r.out.find("stopped") != std::string::npos) {
      std::vector<std::string> shown;
      for (const std::string& f : files) {
        if (r.out.find("conflict\t" + f + "\n") != std::string::npos) shown.push_back(f);
      }
      EXPECT_FALSE(shown.empty()) << r.out;
      for (const std::string& f : shown) {
        open_conflicts.insert(f);
        ever_shown.insert(f);
        const int how = static_cast<int>(rng() % 3);
        if (how == 1) {
          // The other side: its file beside, or its deletion where none was written. Of several
          // heads' files the first by text, not by the numbering, which follows the order the
          // heads' changes came into this clone and so their random ids.
          std::vector<std::string> sides;
          for (int n = 1;; ++n) {
            const fs::path side = at(p) / (f + ".theirs" + (n > 1 ? "." + std::to_string(n) : ""));
            if (!fs::exists(side)) break;
            sides.push_back(read_file(side));
          }
          std::sort(sides.begin(), sides.end());
          if (!sides.empty()) {
            write_file(at(p) / f, sides.front());
          } else {
            fs::remove(at(p) / f);
          }
        } else if (how == 2) {
          write_file(at(p) / f, p + " resolves " + std::to_string(++edit_no) + "\n");
        }
        note(p, "resolves " + f + " by " + std::to_string(how));
      }
      Result resolved = in(p, {"merge", realm, "--resolve"});
      note_merged(resolved.out);
      EXPECT_EQ(resolved.status, 0) << resolved.out << resolved.err;
      if (resolved.status != 0) return false;
      for (const std::string& f : shown) {
        acknowledge(p, f, fs::exists(at(p) / f) ? State(read_file(at(p) / f)) : State());
        open_conflicts.erase(f);
        EXPECT_FALSE(fs::exists(at(p) / (f + ".theirs"))) << f;
      }
      last[p].reset();
      return true;
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    if (r.status == 0 && r.out.find("merged ") != std::string::npos) last[p].reset();
    return r.status == 0;
  };

  for (int step = 0; step < steps; ++step) {
    const std::string p = people[rng() % people.size()];
    const int op = static_cast<int>(rng() % 9);
    SCOPED_TRACE("step " + std::to_string(step) + " " + p + " op " + std::to_string(op));
    const std::vector<std::string> before = edits(p);
    if (op == 0) {
      const std::string f = files[rng() % files.size()];
      if (!may_touch(p, f)) continue;
      if (model[p].disk.contains(f) && rng() % 4 == 0) {
        fs::remove(at(p) / f);
        model[p].disk.erase(f);
        note(p, "rm " + f);
      } else {
        const std::string text = p + " edit " + std::to_string(++edit_no) + "\n";
        fs::create_directories((at(p) / f).parent_path());
        write_file(at(p) / f, text);
        model[p].disk[f] = text;
        note(p, "write " + f + " " + text);
      }
    } else if (op == 1) {
      record(p, before, {}, "step " + std::to_string(step));
    } else if (op == 2) {
      Result r = in(p, {"push"});
      EXPECT_EQ(r.status, 0) << r.err;
      if (r.status == 0) logs["server"].insert(logs[p].begin(), logs[p].end());
    } else if (op == 3) {
      Result r = in(p, {"fetch"});
      EXPECT_EQ(r.status, 0) << r.err;
      if (r.status == 0) logs[p].insert(logs["server"].begin(), logs["server"].end());
    } else if (op == 4) {
      Result r = in(p, restore_cmd);
      EXPECT_TRUE(r.status == 0 || r.status == 4) << r.err;
      // A file that is merely missing is written back, but where the realm's heads disagree on it
      // or an incoming change meets it: there restore leaves the deletion and names the path.
      std::vector<std::string> kept;
      for (const std::string& e : before) {
        if (e[0] != 'D') {
          kept.push_back(e);
        } else if (restore_cmd.size() == 1 && realm_of(e.substr(2)) == "sec") {
          // A plain restore brings the public view: a private file taken away stays her edit.
          EXPECT_FALSE(fs::exists(at(p) / e.substr(2))) << e;
          kept.push_back(e);
        } else if (!fs::exists(at(p) / e.substr(2))) {
          EXPECT_EQ(r.status, 4) << e;
          EXPECT_NE(r.err.find(e.substr(2)), std::string::npos) << e << ": " << r.err;
          kept.push_back(e);
        }
      }
      take_unedited(p, kept);
    } else if (op == 5) {
      // Merging with edits pending is refused where they meet the merge, and a resolution would
      // record them: the model merges only clean trees.
      if (!before.empty()) continue;
      const std::string realm = holds_sec(p) && rng() % 4 == 0 ? "sec" : "public";
      if (merge(p, realm)) take_unedited(p, before, &merged);
    } else if (op == 6) {
      // A rename of a file on disk to a fresh name in the same realm.
      std::vector<std::string> present;
      for (const auto& [f, c] : model[p].disk) {
        if (may_touch(p, f)) present.push_back(f);
      }
      if (present.empty()) continue;
      const std::string from = present[rng() % present.size()];
      const std::string to =
          (realm_of(from) == "sec" ? "sec/r" : "r") + std::to_string(++edit_no) + ".txt";
      fs::rename(at(p) / from, at(p) / to);
      model[p].disk[to] = model[p].disk[from];
      model[p].disk.erase(from);
      files.push_back(to);
      note(p, "mv " + from + " " + to);
    } else if (op == 7) {
      // A record of some of the edits of one realm by name (Alice's private ones with --realm:
      // a new file there is refused in public by her path rule).
      if (before.empty()) continue;
      const std::string realm = realm_of(before[rng() % before.size()].substr(2));
      std::vector<std::string> named;
      for (const std::string& e : before) {
        if (realm_of(e.substr(2)) == realm && rng() % 2 == 0) named.push_back(e.substr(2));
      }
      if (named.empty()) {
        for (const std::string& e : before) {
          if (realm_of(e.substr(2)) == realm) named.push_back(e.substr(2));
        }
      }
      record(p, before, named, "named " + std::to_string(step), realm);
    } else if (!before.empty() || !last[p]) {
      continue;
    } else if (rng() % 2 == 0) {
      // An amend of the message alone restates the change's paths as the clean tree holds them:
      // it acknowledges nothing new, and must undo nobody's change.
      Result r = in(p, {"amend", "-m", "amended " + std::to_string(step)});
      EXPECT_TRUE(r.status == 0 || r.status == 4) << r.out << r.err;
      if (r.status == 0) {
        const std::size_t with = r.out.find("\twith\t");
        ASSERT_NE(with, std::string::npos) << r.out;
        last[p]->id = r.out.substr(with + 6, r.out.find('\n', with) - with - 6);
        // The amend re-records the change's paths from the tree, and the tree need not hold
        // what the change wrote at a path the heads disagree on: status lists no edit there
        // (Alice's rm of her r11.txt, one side's deletion), yet the amend records the deletion.
        // That is her acknowledged state and her base there now.
        const bool beside = r.err.find("beside the changes of realm ") != std::string::npos;
        for (auto& [f, s] : last[p]->after) {
          const State on_disk = state(model[p].disk, f);
          if (on_disk == state(model[p].base, f)) continue;
          Result held = in(p, {"cat", "--change", last[p]->id, f});
          EXPECT_EQ(held.status == 0 ? State(held.out) : State(), on_disk)
              << p << ": the amend did not record the tree's " << f;
          s = on_disk;
          acknowledge(p, f, s, beside);
          set_state(model[p].base, f, s);
          if (beside) {
            based_on[p][f].insert(acks.size() - 1);
          } else {
            set_base_known(p, f);
          }
        }
      }
    } else {
      // An unrecord of the person's last change while her tree still holds what it wrote: the
      // tree keeps those files, which become edits against what the change replaced.
      Own own = *last[p];
      bool holds = true;
      for (const auto& [f, s] : own.after) holds = holds && state(model[p].base, f) == s;
      if (!holds) continue;
      Result r = in(p, {"unrecord", own.id});
      EXPECT_TRUE(r.status == 0 || r.status == 4 || r.status == 2) << r.out << r.err;
      if (r.status == 0) {
        // The unrecord puts back each path the change wrote (and any it restated from another
        // head) as the change's own history held it before: the tree's base when the change was
        // recorded on it, else the older state beneath incoming changes the tree had not taken.
        // Its new change says which, and that is the tree's base there now.
        const std::size_t with = r.out.find("\twith\t");
        ASSERT_NE(with, std::string::npos) << r.out;
        const std::string undo = r.out.substr(with + 6, r.out.find('\n', with) - with - 6);
        std::map<std::string, State> put_back = own.before;
        for (const std::string& line : lines_of(r.out)) {
          for (const std::string word : {"restored\t", "deleted\t"}) {
            if (line.starts_with(word)) put_back.emplace(line.substr(word.size()), State());
          }
        }
        // From a tree behind in the realm, it goes on the tree's base, beside the changes that
        // arrived since, and is made without them.
        const bool beside = r.err.find("beside the changes of realm ") != std::string::npos;
        for (auto& [f, s] : put_back) {
          Result held = in(p, {"cat", "--change", undo, f});
          s = held.status == 0 ? State(held.out) : State();
          acknowledge(p, f, s, beside);
          set_state(model[p].base, f, s);
          if (beside) {
            // As for a recording beside them: the tree's base is now that change, and a later
            // record beside the arrived changes knows no more of the path than it did.
            based_on[p][f].insert(acks.size() - 1);
          } else {
            set_base_known(p, f);
          }
        }
        last[p].reset();
      }
    }
    const std::vector<std::string> listed = local_edits(p);
    const std::vector<std::string> modelled = edits(p);
    EXPECT_EQ(listed, modelled);
    if (tracing && listed != modelled) {
      // Shown at the second of the command before, so that the traced run keeps the dates of the
      // run it replays.
      const std::optional<std::int64_t> at = clock_;
      (void)in(p, {"status"});
      clock_ = at;
    }
    for (const auto& [f, c] : model[p].disk) {
      EXPECT_EQ(read_file(at(p) / f), c) << p << ": " << f;
    }
  }

  // The end: everyone puts her unrecorded edits aside, and in turn fetches, merges (resolving
  // what she is shown), restores, records her edits on top and pushes, until one head stands
  // everywhere.
  // TXQ_TEAM_KEEP copies the three clones and the server root there before the end, to replay it.
  if (const char* keep = ::getenv("TXQ_TEAM_KEEP")) {
    fs::copy(dir_.path(), keep, fs::copy_options::recursive);
  }
  std::map<std::string, std::map<std::string, State>> aside;
  // Puts the person's edits aside, her tree back at its base there. Run again after each fetch: a
  // deletion the view also held was no edit, but once another person writes the file anew, it is
  // her deletion meeting that change, and her merge rightly refuses to write over it.
  const auto put_aside = [&](const std::string& p) {
    std::vector<std::string> pending = edits(p);
    // A path the heads disagree on that the person changed from her base (a rename takes the file
    // away, as one side did) counts as a side until a merge settles it; once another person's
    // merge has, it is her unrecorded edit, and her merge rightly refuses to write over it.
    for (const std::string& f : left_to_merge(p)) {
      if (state(model[p].disk, f) != state(model[p].base, f)) pending.push_back("M " + f);
    }
    for (const std::string& e : pending) {
      const std::string f = e.substr(2);
      aside[p].emplace(f, state(model[p].disk, f));
      const State base = state(model[p].base, f);
      if (base) {
        fs::create_directories((at(p) / f).parent_path());
        write_file(at(p) / f, *base);
      } else {
        fs::remove(at(p) / f);
      }
      set_state(model[p].disk, f, base);
      note(p, "puts aside " + f);
    }
  };
  for (const std::string& p : people) put_aside(p);
  std::string head;
  for (int round = 0; round < 4 && head.empty(); ++round) {
    for (const std::string& p : people) {
      SCOPED_TRACE("end round " + std::to_string(round) + " " + p);
      ok(p, {"fetch"});
      logs[p].insert(logs["server"].begin(), logs["server"].end());
      put_aside(p);
      for (const std::string realm : {"public", "sec"}) {
        if (realm == std::string("sec") && !holds_sec(p)) continue;
        if (merge(p, realm)) take_unedited(p, {}, &merged);
      }
      Result restored = in(p, restore_cmd);
      EXPECT_EQ(restored.status, 0) << restored.err;
      take_unedited(p, {});
      if (!aside[p].empty()) {
        for (const auto& [f, s] : aside[p]) {
          if (s) {
            fs::create_directories((at(p) / f).parent_path());
            write_file(at(p) / f, *s);
          } else {
            fs::remove(at(p) / f);
          }
          set_state(model[p].disk, f, s);
        }
        aside[p].clear();
        const std::vector<std::string> left = edits(p);
        if (!left.empty()) record(p, left, {}, "last");
        EXPECT_EQ(local_edits(p), std::vector<std::string>{});
      }
      ok(p, {"push"});
      logs["server"].insert(logs[p].begin(), logs[p].end());
    }
    std::set<std::string> heads, sec_heads;
    for (const std::string& p : people) {
      ok(p, {"fetch"});
      const auto [h, realm] = heads_of(p);
      heads.insert(h.size() == 1 ? h[0] : "several");
      if (holders > 1 && holds_sec(p)) {
        const auto [s, sec] = heads_of(p, "sec");
        sec_heads.insert(s.size() > 1 ? "several" : s.empty() ? "" : s[0]);
      }
    }
    const bool sec_one = sec_heads.size() <= 1 && !sec_heads.contains("several");
    if (heads.size() == 1 && *heads.begin() != "several" && sec_one) head = *heads.begin();
  }
  ASSERT_FALSE(head.empty()) << "the clones did not converge on one head";
  EXPECT_TRUE(open_conflicts.empty());
  // Every clone and the independent reader give the same files at that head (for Alice's private
  // realm, its head in her clone). There each path holds what one of its latest acknowledgements
  // says: one no later acknowledgement of the path knew of. Two such that differ and were made
  // from the same known state both changed it, so a merge must have shown the path conflicted.
  const auto judge = [&](const std::string& f, const std::string& there) {
    std::vector<std::size_t> on;
    for (std::size_t i = 0; i < acks.size(); ++i) {
      if (acks[i].path == f) on.push_back(i);
    }
    if (on.empty()) return;
    // The latest acknowledgements among `among` (those none of the others knew of).
    const auto latest = [&](const std::vector<std::size_t>& among) {
      std::vector<std::size_t> out;
      for (std::size_t i : among) {
        const bool known = std::any_of(among.begin(), among.end(),
                                       [&](std::size_t j) { return acks[j].known.contains(i); });
        if (!known) out.push_back(i);
      }
      return out;
    };
    const std::vector<std::size_t> front = latest(on);
    std::set<std::string> allowed;
    for (std::size_t i : front) allowed.insert(acks[i].state.value_or("(absent)"));
    EXPECT_TRUE(allowed.contains(there)) << f << ": " << there << " is none of its latest "
                                         << "acknowledged states";
    const State initial = f == "README"      ? State("hello\n")
                          : f == "notes.txt" ? State("notes\n")
                                             : State();
    // The state an acknowledgement was made from: that of the latest ones it knew of (none when
    // they differ; two people's deletions agree).
    const auto made_from = [&](std::size_t i) -> std::optional<State> {
      std::vector<std::size_t> known;
      for (std::size_t j : on) {
        if (acks[i].known.contains(j)) known.push_back(j);
      }
      const std::vector<std::size_t> at = latest(known);
      if (at.empty()) return initial;
      const bool agree = std::all_of(
          at.begin(), at.end(), [&](std::size_t j) { return acks[j].state == acks[at[0]].state; });
      return agree ? std::optional<State>(acks[at[0]].state) : std::nullopt;
    };
    for (std::size_t x : front) {
      for (std::size_t y : front) {
        if (x >= y || acks[x].state == acks[y].state) continue;
        // One made from the state the other left continues it rather than changing what the
        // other changed: Carol deleted README and later wrote a new one, Alice deleted it apart
        // from her (or Alice and Bob each deleted it, and Alice wrote a new one). Once a merge's
        // shared history holds a deletion, it is their base there and the new file merges cleanly;
        // only deletions can meet so, as edits write texts of their own.
        if (made_from(y) == std::optional<State>(acks[x].state) ||
            made_from(x) == std::optional<State>(acks[y].state)) {
          continue;
        }
        // So does a third one the path now holds that was made from the one's state and agrees
        // with the other: Alice renamed away Carol's text, Bob his older one, and Carol, after
        // unrecording and recording again, came back to that same text. The merge compares by
        // content, so Carol's text is the one Alice moved past, not a change beside Bob's.
        const auto bridged = [&](std::size_t from, std::size_t to) {
          return std::any_of(front.begin(), front.end(), [&](std::size_t z) {
            return acks[z].state == acks[to].state && acks[z].state.value_or("(absent)") == there &&
                   made_from(z) == std::optional<State>(acks[from].state);
          });
        };
        if (bridged(x, y) || bridged(y, x)) continue;
        std::vector<std::size_t> both;
        for (std::size_t i : on) {
          if (acks[x].known.contains(i) && acks[y].known.contains(i)) both.push_back(i);
        }
        const std::vector<std::size_t> base = latest(both);
        if (base.size() > 1) continue;  // no one state both started from
        const State from = base.empty() ? initial : acks[base[0]].state;
        if (acks[x].state != from && acks[y].state != from) {
          EXPECT_TRUE(ever_shown.contains(f))
              << f << ": two people changed it from one state and no merge showed a conflict";
        }
      }
    }
  };
  const std::string realm_id = heads_of("a").second;
  const auto peer = peer_tree("a", realm_id, head);
  for (const std::string& p : people) EXPECT_EQ(peer_tree(p, realm_id, head), peer) << p;
  const auto [sec_heads, sec_id] = heads_of("a", "sec");
  EXPECT_LE(sec_heads.size(), 1u);
  // Every holder of the private realm and the reader give the same files at its head.
  if (sec_heads.size() == 1 && holders > 1) {
    const auto sec_peer = peer_tree("a", sec_id, sec_heads[0]);
    for (const std::string& p : people) {
      if (holds_sec(p)) {
        EXPECT_EQ(peer_tree(p, sec_id, sec_heads[0]), sec_peer) << p;
      }
    }
  }
  for (const std::string& f : files) {
    if (realm_of(f) == "sec") {
      if (sec_heads.size() != 1) continue;
      const std::string there = at_change("a", sec_heads[0], f);
      for (const std::string& p : people) {
        if (holds_sec(p)) {
          EXPECT_EQ(at_change(p, sec_heads[0], f), there) << p << ": " << f;
        }
      }
      judge(f, there);
      continue;
    }
    const std::string there = at_change("a", head, f);
    for (const std::string& p : people) EXPECT_EQ(at_change(p, head, f), there) << p << ": " << f;
    EXPECT_EQ(peer.contains(f), there != "(absent)") << f;
    judge(f, there);
  }
}

// The team flow the README gives, over a real OpenSSH server, each person in a home of their own:
// Alice made the repository with a private realm, Bob gets its key in a bundle, Carol has none.
class TeamSsh : public SyncSsh {
 protected:
  std::string ok_ssh(const std::string& repo, const std::vector<std::string>& args) {
    return ok(repo, args, ssh_env());
  }
  Result in_ssh(const std::string& repo, const std::vector<std::string>& args) {
    return in(repo, args, ssh_env());
  }
  // The id a `recorded review` or `recorded change` line names, first field after the words.
  static std::string id_in(const std::string& out, const std::string& head) {
    const std::size_t at = out.find(head);
    if (at == std::string::npos) return "";
    const std::size_t start = at + head.size();
    return out.substr(start, out.find_first_of(" \t\n", start) - start);
  }
};

TEST_F(TeamSsh, TheReadmeFlowForThreeClones) {
  make_origin("a");
  ok("a", {"record", "-m", "Ignore rules", ".txqignore"});
  ok("a", {"remote", "add", "origin", ssh_url()});
  const std::string id = repo_id("a");
  EXPECT_NE(ok_ssh("a", {"push"}).find("others clone it with: txq clone " + ssh_url(id) + "\n"),
            std::string::npos);
  for (const std::string name : {"b", "c"}) {
    Result cloned = txq(dir_.path(), {"clone", ssh_url(id), name}, env(ssh_env()));
    ASSERT_EQ(cloned.status, 0) << cloned.err;
  }

  // Bob gets the private realm's key in a bundle sealed to his SSH key; restore writes its files.
  Result keygen = run(dir_.path(), {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "bob",
                                    "-f", (dir_ / "bob").string()});
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  ok("a", {"view", "create", "both", "--realm", "team", "--realm", "public"});
  ok("a", {"bundle", "export", "both", "../for-bob", "--recipient", "../bob.pub"});
  ok("b", {"bundle", "import", "../for-bob"}, {{"TXQ_KEYCHAIN_IDENTITY", (dir_ / "bob").string()}});
  EXPECT_FALSE(fs::exists(at("b") / "secret.txt"));
  // Plain restore brings the default view (public); the reach holds the realm just opened, and
  // status names it.
  const std::string behind = ok("b", {"status"});
  EXPECT_NE(behind.find(" changes in team; txq restore reach brings them\n"), std::string::npos)
      << behind;
  ok("b", {"restore", "reach"});
  EXPECT_EQ(read_file(at("b") / "secret.txt"), "token=1\n");
  EXPECT_EQ(ok("b", {"--json", "status"}).find("\"path\""), std::string::npos);

  // Bob changes README and the private file.
  write_file(at("b") / "README", "hello\nbob\n");
  write_file(at("b") / "secret.txt", "token=2\n");
  ok("b", {"record", "-m", "Bob", "README"});
  ok("b", {"record", "-m", "Rotate token", "secret.txt"});
  ok_ssh("b", {"push"});

  // Carol had a note of her own; Bob's README reaches her tree through fetch and restore, and her
  // record --all records her note alone.
  write_file(at("c") / "carol.txt", "carol\n");
  ok_ssh("c", {"fetch"});
  EXPECT_NE(ok("c", {"status"}).find("behind: 1 changes in public; txq restore brings them"),
            std::string::npos);
  const std::string note = id_in(ok("c", {"record", "-m", "Note", "--all"}), "recorded change ");
  ASSERT_FALSE(note.empty());
  EXPECT_EQ(read_file(at("c") / "README"), "hello\n");
  ok("c", {"restore"});
  EXPECT_EQ(read_file(at("c") / "README"), "hello\nbob\n");
  EXPECT_FALSE(fs::exists(at("c") / "secret.txt"));
  const std::string log = ok("c", {"log", "--verbose"});
  EXPECT_EQ(log.find("- hello\nbob"), std::string::npos) << log;

  // Without the private realm's key Carol still gets clean answers, with a warning.
  Result verified = in("c", {"verify"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_NE((verified.out + verified.err).find("skipped: this clone holds no key for it"),
            std::string::npos)
      << verified.out << verified.err;
  Result threads = in("c", {"review", "threads"});
  EXPECT_EQ(threads.status, 0) << threads.err;

  // Carol proposes her note and approves it herself: nobody granted her authority, so the
  // approval does not count and the thread is not shown as approved, here or at Bob's.
  const std::string proposal =
      id_in(ok("c", {"review", "propose", "--title", "Note", "--change", note}),
            "recorded review\tproposal\t");
  ASSERT_FALSE(proposal.empty());
  ok("c", {"review", "approve", "--subject", proposal});
  ok_ssh("c", {"push"});
  ok_ssh("b", {"fetch"});
  for (const std::string who : {"b", "c"}) {
    const std::string shown = ok(who, {"review", "threads"});
    const std::size_t at = shown.find(proposal);
    ASSERT_NE(at, std::string::npos) << shown;
    const std::string thread = shown.substr(at, shown.find('\n', at) - at);
    EXPECT_NE(thread.find("pending (no authorised approval)"), std::string::npos) << shown;
    EXPECT_TRUE(shown.find("\tUNPROVEN: ") != std::string::npos ||
                shown.find("\tUNAUTHORISED: ") != std::string::npos)
        << shown;
  }

  // Alice and Bob both change README from the same version: the second push warns, and the merge
  // leaves both sides visible.
  ok_ssh("a", {"fetch"});
  ok("a", {"restore"});
  write_file(at("a") / "README", "hello\nbob\nalice\n");
  ok("a", {"record", "-m", "Alice", "README"});
  write_file(at("b") / "README", "hello\nbob\nbob again\n");
  ok("b", {"record", "-m", "Bob again", "README"});
  ok_ssh("a", {"push"});
  Result diverged = in_ssh("b", {"push"});
  ASSERT_EQ(diverged.status, 0) << diverged.err;
  EXPECT_NE(diverged.err.find("txq fetch"), std::string::npos) << diverged.err;
  EXPECT_NE(diverged.err.find("txq merge public"), std::string::npos) << diverged.err;
  ok_ssh("b", {"fetch"});
  Result stopped = in("b", {"merge", "public"});
  EXPECT_EQ(stopped.status, 4) << stopped.out << stopped.err;
  EXPECT_EQ(read_file(at("b") / "README"), "hello\nbob\nbob again\n");
  EXPECT_EQ(read_file(at("b") / "README.theirs"), "hello\nbob\nalice\n");

  // Bob keeps both lines and pushes the merge; after everyone's fetch and restore, every person's
  // work stands in every tree that may read it, with nothing left to record or bring in.
  const std::string both = "hello\nbob\nalice\nbob again\n";
  write_file(at("b") / "README", both);
  Result resolved = in("b", {"merge", "public", "--resolve"});
  ASSERT_EQ(resolved.status, 0) << resolved.out << resolved.err;
  EXPECT_FALSE(fs::exists(at("b") / "README.theirs"));
  ok_ssh("b", {"push"});
  for (const std::string who : {"a", "b", "c"}) {
    SCOPED_TRACE(who);
    ok_ssh(who, {"fetch"});
    ok(who, {"restore"});
    if (who != "c") ok(who, {"restore", "reach"});
    EXPECT_EQ(read_file(at(who) / "README"), both);
    EXPECT_EQ(read_file(at(who) / "carol.txt"), "carol\n");
    if (who == "c") {
      EXPECT_FALSE(fs::exists(at(who) / "secret.txt"));
    } else {
      EXPECT_EQ(read_file(at(who) / "secret.txt"), "token=2\n");
    }
    const std::string status = ok(who, {"status", "--view", "reach"});
    EXPECT_EQ(status.find("behind"), std::string::npos) << status;
    EXPECT_EQ(ok(who, {"--json", "status"}).find("\"path\""), std::string::npos);
  }
}

}  // namespace
}  // namespace txq::e2e
