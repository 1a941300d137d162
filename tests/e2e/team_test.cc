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

#include "ssh_e2e.h"
#include "sync_e2e.h"

namespace txq::e2e {
namespace {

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

  const unsigned seed = GetParam() != 0 ? GetParam() : std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  int edit_no = 0;
  for (int step = 0; step < 30; ++step) {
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
