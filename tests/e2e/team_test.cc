// A team sharing a repository through a real txq-serve root: what a fetch brings is incoming to
// a working tree, never a local edit of it; restore brings it in around local edits; a record of
// a file edited from an older version meets the newer one in a merge; and random sequences of
// edits, records, pushes, fetches, restores and merges by three people never undo a recorded
// change nobody edited, checked against a plain model of each tree.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/model/keychain.h"
#include "platform/testing/record_peer.h"
#include "ssh_e2e.h"
#include "sync_e2e.h"

namespace txq::e2e {
namespace {

namespace json = tessal_core::json;

class TeamE2e : public SyncE2e {
 protected:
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
    auto keychain =
        json::from_str<tessal_core::model::Keychain>(read_file(at(repo) / ".txq/keychain.json"));
    EXPECT_TRUE(keychain.ok());
    std::map<std::string, std::string> keys;
    if (keychain.ok()) {
      for (const auto& [id, entry] : keychain->realms) keys.emplace(id, entry.key);
    }
    const auto run = txq::platform::testing::tree_with_peer(at(repo) / ".txq/segments/000000.txqs",
                                                            realm_id, keys, {head});
    EXPECT_EQ(run.status.code, 0) << run.out << run.err;
    std::map<std::string, std::string> out;
    auto doc = json::parse(run.out);
    if (!doc.ok()) return out;
    for (const auto& [path, file] : doc->find("files")->as_object()) {
      out[path] = file.find("blake3")->as_string();
    }
    return out;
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

// Three people edit, record, push, fetch, restore and merge at random. A plain model holds each
// tree's files and the state each file had when its tree last took it from the log (its base);
// the files whose tree differs from their base are that person's edits, but for a file the tree
// already holds as the view now does (a deletion a fetched change made too). Checked at every
// step: status lists exactly the edits, record --all records exactly them, restore and merge
// never touch an edited file, and nothing but an edit ever changes a file a person recorded.
// Seeds that once told the model something new run every time beside a fresh random one (0
// draws it): 1897873390 is the deletion met by a fetched one.
class TeamRandomE2e : public TeamE2e, public testing::WithParamInterface<unsigned> {};

INSTANTIATE_TEST_SUITE_P(Seeds, TeamRandomE2e, testing::Values(0u, 1897873390u));

TEST_P(TeamRandomE2e, RandomTeamWorkNeverUndoesARecordedChange) {
  const std::vector<std::string> people = {"a", "b", "c"};
  team({"b", "c"});
  const std::vector<std::string> files = {"README", "notes.txt", "src/x.c"};
  struct Tree {
    std::map<std::string, std::string> disk, base;
  };
  std::map<std::string, Tree> model;
  for (const std::string& p : people) {
    for (const std::string f : {"README", "notes.txt"}) {
      model[p].disk[f] = model[p].base[f] = read_file(at(p) / f);
    }
  }
  const auto edits = [&](const std::string& p) {
    std::vector<std::string> out;
    std::set<std::string> paths;
    for (const auto& [f, c] : model[p].disk) paths.insert(f);
    for (const auto& [f, c] : model[p].base) paths.insert(f);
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
  // Takes every file the person did not edit from the disk as its new state and base.
  const auto take_unedited = [&](const std::string& p, const std::vector<std::string>& edited) {
    std::set<std::string> kept;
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
      if (fs::exists(at(p) / f)) {
        model[p].disk[f] = model[p].base[f] = read_file(at(p) / f);
      } else {
        model[p].disk.erase(f);
        model[p].base.erase(f);
      }
    }
  };

  // TXQ_TEAM_SEED replays one run; TXQ_TEAM_STEPS makes runs longer (scripts/soak-team.sh).
  const char* replay = ::getenv("TXQ_TEAM_SEED");
  const char* steps_given = ::getenv("TXQ_TEAM_STEPS");
  const unsigned seed = replay != nullptr ? static_cast<unsigned>(std::stoul(replay))
                        : GetParam() != 0 ? GetParam()
                                          : std::random_device{}();
  const int steps = steps_given != nullptr ? std::stoi(steps_given) : 30;
  SCOPED_TRACE("TXQ_TEAM_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  int edit_no = 0;
  // What each person was told: the texts a record acknowledged (exit 0) per path, in order, and
  // the paths a merge showed as conflicted.
  std::map<std::string, std::vector<std::string>> acknowledged;
  std::set<std::string> shown_conflicts;
  for (int step = 0; step < steps; ++step) {
    const std::string p = people[rng() % people.size()];
    const int op = static_cast<int>(rng() % 6);
    SCOPED_TRACE("step " + std::to_string(step) + " " + p + " op " + std::to_string(op));
    const std::vector<std::string> before = edits(p);
    if (op == 0) {
      const std::string f = files[rng() % files.size()];
      if (model[p].disk.contains(f) && rng() % 4 == 0) {
        fs::remove(at(p) / f);
        model[p].disk.erase(f);
      } else {
        const std::string text = p + " edit " + std::to_string(++edit_no) + "\n";
        fs::create_directories((at(p) / f).parent_path());
        write_file(at(p) / f, text);
        model[p].disk[f] = text;
      }
    } else if (op == 1) {
      Result r = in(p, {"record", "--all", "-m", "step " + std::to_string(step)});
      if (before.empty()) {
        EXPECT_NE(r.status, 0);
      } else if (r.status == 4) {
        // Heads that conflict are merged before anything more is recorded on them.
        EXPECT_NE(r.err.find("txq merge public"), std::string::npos) << r.err;
      } else {
        ASSERT_EQ(r.status, 0) << r.err;
        // Exactly the edits are recorded; a path already as the view has it keeps its base.
        for (const std::string& e : before) {
          const std::string f = e.substr(2);
          acknowledged[f].push_back(e[0] == 'D' ? "(absent)" : model[p].disk[f]);
          if (e[0] == 'D') {
            model[p].base.erase(f);
          } else {
            model[p].base[f] = model[p].disk[f];
          }
        }
      }
    } else if (op == 2) {
      Result r = in(p, {"push"});
      EXPECT_EQ(r.status, 0) << r.err;
    } else if (op == 3) {
      Result r = in(p, {"fetch"});
      EXPECT_EQ(r.status, 0) << r.err;
    } else if (op == 4) {
      Result r = in(p, {"restore"});
      EXPECT_TRUE(r.status == 0 || r.status == 4) << r.err;
      // A file that is merely missing is written back: only files on disk are edits it keeps.
      std::vector<std::string> kept;
      for (const std::string& e : before) {
        if (e[0] != 'D') kept.push_back(e);
      }
      take_unedited(p, kept);
    } else if (before.empty()) {
      // Merging with edits pending is refused where they meet the merge, and a resolution would
      // record them: the model merges only clean trees.
      Result r = in(p, {"merge", "public"});
      bool merged = r.status == 0;
      if (r.status == 4 && r.out.find("stopped") != std::string::npos) {
        for (const std::string& f : files) {
          if (r.out.find("conflict\t" + f + "\n") != std::string::npos) shown_conflicts.insert(f);
        }
        // The person keeps her side of every conflict.
        Result resolved = in(p, {"merge", "public", "--resolve"});
        EXPECT_EQ(resolved.status, 0) << resolved.err;
        merged = resolved.status == 0;
      } else {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
      }
      if (merged) take_unedited(p, before);
    }
    EXPECT_EQ(local_edits(p), edits(p));
    for (const auto& [f, c] : model[p].disk) {
      EXPECT_EQ(read_file(at(p) / f), c) << p << ": " << f;
    }
  }

  // The end: everyone records what is left, and in turn fetches, merges (keeping her side of a
  // conflict, which she was shown) and pushes, until one head stands everywhere.
  for (const std::string& p : people) {
    const std::vector<std::string> left = edits(p);
    if (left.empty()) continue;
    Result r = in(p, {"record", "--all", "-m", "last"});
    if (r.status == 0) {
      for (const std::string& e : left) {
        acknowledged[e.substr(2)].push_back(e[0] == 'D' ? "(absent)" : model[p].disk[e.substr(2)]);
      }
    }
  }
  std::string head;
  for (int round = 0; round < 4; ++round) {
    for (const std::string& p : people) {
      ok(p, {"fetch"});
      Result m = in(p, {"merge", "public"});
      if (m.status == 4 && m.out.find("stopped") != std::string::npos) {
        for (const std::string& f : files) {
          if (m.out.find("conflict\t" + f + "\n") != std::string::npos) shown_conflicts.insert(f);
        }
        Result resolved = in(p, {"merge", "public", "--resolve"});
        EXPECT_EQ(resolved.status, 0) << resolved.out << resolved.err;
      }
      ok(p, {"push"});
    }
    std::set<std::string> heads;
    for (const std::string& p : people) {
      ok(p, {"fetch"});
      const auto [h, realm] = heads_of(p);
      heads.insert(h.size() == 1 ? h[0] : "several");
    }
    if (heads.size() == 1 && *heads.begin() != "several") {
      head = *heads.begin();
      break;
    }
  }
  ASSERT_FALSE(head.empty()) << "the clones did not converge on one head";
  // Every clone and the independent reader give the same files at that head; each acknowledged
  // text of a path stands there unless a later one replaced it or a conflict on it was shown.
  const std::string realm_id = heads_of("a").second;
  const auto peer = peer_tree("a", realm_id, head);
  for (const std::string& p : people) EXPECT_EQ(peer_tree(p, realm_id, head), peer) << p;
  for (const std::string& f : files) {
    const std::string there = at_change("a", head, f);
    for (const std::string& p : people) EXPECT_EQ(at_change(p, head, f), there) << p << ": " << f;
    EXPECT_EQ(peer.contains(f), there != "(absent)") << f;
    auto told = acknowledged.find(f);
    if (told == acknowledged.end() || shown_conflicts.contains(f)) continue;
    EXPECT_EQ(there, told->second.back()) << f << ": the last acknowledged text is not at the head";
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
}

}  // namespace
}  // namespace txq::e2e
