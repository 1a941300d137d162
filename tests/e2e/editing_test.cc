// Editing history as a user does: two clones of one repository record concurrently, exchange
// their records (spliced from one store into the other through the store's own append, as a fetch
// would), preview and merge the heads, stop on a conflict, resolve it, and amend and unrecord.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/model/keychain.h"
#include "e2e.h"
#include "platform/testing/record_peer.h"

namespace txq::e2e {
namespace {

namespace json = tessal_core::json;

class EditingE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    Result r = txq(dir_.path(), {"init", "a", "--author-name", "Ann Example", "--author-email",
                                 "ann@example.org"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  fs::path a() const { return dir_ / "a"; }
  fs::path b() const { return dir_ / "b"; }

  Result in(const fs::path& root, const std::vector<std::string>& args) { return txq(root, args); }

  // Records paths of a clone; returns the change id.
  std::string record(const fs::path& root, const std::vector<std::string>& paths,
                     const std::string& message = "change") {
    std::vector<std::string> args{"record", "-m", message};
    args.insert(args.end(), paths.begin(), paths.end());
    Result r = in(root, args);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string head = "recorded change ";
    EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    return r.out.size() >= head.size() + 68 ? r.out.substr(head.size(), 68) : "";
  }

  // A second clone made from the first as it stands (one init, so one set of realms and keys).
  void clone_b() {
    Result r = run(dir_.path(), {"cp", "-a", a().string(), b().string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Brings the records of `from` into `to`, as a fetch would.
  void splice(const fs::path& to, const fs::path& from) {
    Result r = run(to, {TXQ_HISTORY_HELPER, "splice", to.string(), from.string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The base both clones start from, then one edit in each: `mine` in a, `theirs` in b.
  void diverge(const std::map<std::string, std::string>& mine,
               const std::map<std::string, std::string>& theirs) {
    write_file(a() / "shared.txt", "base\n");
    write_file(a() / "a-only.txt", "base\n");
    write_file(a() / "b-only.txt", "base\n");
    record(a(), {".txqignore", "shared.txt", "a-only.txt", "b-only.txt"}, "base");
    clone_b();
    std::vector<std::string> paths;
    for (const auto& [path, text] : mine) {
      write_file(a() / path, text);
      paths.push_back(path);
    }
    mine_ = record(a(), paths, "mine");
    paths.clear();
    for (const auto& [path, text] : theirs) {
      write_file(b() / path, text);
      paths.push_back(path);
    }
    theirs_ = record(b(), paths, "theirs");
    splice(a(), b());
  }

  std::map<std::string, std::string> realm_keys(const fs::path& root) {
    auto keychain =
        json::from_str<tessal_core::model::Keychain>(read_file(root / ".txq/keychain.json"));
    EXPECT_TRUE(keychain.ok());
    std::map<std::string, std::string> keys;
    if (keychain.ok()) {
      for (const auto& [id, entry] : keychain->realms) keys.emplace(id, entry.key);
    }
    return keys;
  }

  TempDir dir_;
  std::string mine_;
  std::string theirs_;
};

bool have_record_peer() {
  return ::access("/usr/bin/python3", X_OK) == 0 &&
         run("/", {"/usr/bin/python3", "-c", "import cryptography"}).status == 0;
}

TEST_F(EditingE2e, ACleanMergeOfTwoClonesIsReadByTheIndependentPeer) {
  diverge({{"shared.txt", "mine\n"}, {"a-only.txt", "mine\n"}}, {{"b-only.txt", "theirs\n"}});

  Result preview = in(a(), {"merge", "public", "--preview"});
  ASSERT_EQ(preview.status, 0) << preview.err;
  // Both heads, in the realm graph's order.
  const bool heads_line =
      preview.out.find("heads\t" + mine_ + " " + theirs_ + "\n") != std::string::npos ||
      preview.out.find("heads\t" + theirs_ + " " + mine_ + "\n") != std::string::npos;
  EXPECT_TRUE(heads_line) << preview.out;
  EXPECT_NE(preview.out.find("clean\tput\tb-only.txt\n"), std::string::npos) << preview.out;
  Result preview_json = in(a(), {"--json", "merge", "public", "--preview"});
  ASSERT_EQ(preview_json.status, 0);
  auto doc = json::parse(preview_json.out);
  ASSERT_TRUE(doc.ok()) << preview_json.out;
  EXPECT_TRUE(doc->find("diverged")->as_bool());
  EXPECT_EQ(doc->find("heads")->as_array().size(), 2u);

  Result merged = in(a(), {"merge", "public"});
  ASSERT_EQ(merged.status, 0) << merged.err;
  const std::string mark = "\nmerged\t";
  const std::size_t at = merged.out.find(mark);
  ASSERT_NE(at, std::string::npos) << merged.out;
  const std::string merge_id = merged.out.substr(at + mark.size(), 68);
  EXPECT_NE(merged.out.find("note\tmerged 2 heads in realm public as " + merge_id + "\n"),
            std::string::npos);
  // The other clone's edit is in the working tree, and nothing is left to record.
  EXPECT_EQ(read_file(a() / "b-only.txt"), "theirs\n");
  EXPECT_EQ(read_file(a() / "shared.txt"), "mine\n");
  Result status = in(a(), {"status"});
  EXPECT_EQ(status.out.rfind("clean", 0), 0u) << status.out;
  Result single = in(a(), {"merge", "public", "--preview"});
  EXPECT_NE(single.out.find("single head; nothing to merge\n"), std::string::npos) << single.out;
  Result log = in(a(), {"log"});
  ASSERT_EQ(log.status, 0);
  EXPECT_NE(log.out.find(merge_id.substr(0, 16)), std::string::npos) << log.out;

  if (!have_record_peer()) GTEST_FAIL() << "the record peer needs python3-cryptography";
  const auto peer = txq::platform::testing::verify_log_with_peer(a() / ".txq/segments/000000.txqs",
                                                                 realm_keys(a()));
  ASSERT_EQ(peer.run.status.code, 0) << peer.run.out << peer.run.err;
  bool found = false;
  for (const std::string& line : peer.lines) {
    auto verdict = json::parse(line);
    ASSERT_TRUE(verdict.ok()) << line;
    EXPECT_EQ(verdict->find("verdict")->as_string(), "ok") << line;
    if (verdict->find("id")->as_string() != merge_id) continue;
    found = true;
    const json::Value* parents = verdict->find("plaintext")->find("parents");
    ASSERT_NE(parents, nullptr) << line;
    std::set<std::string> ids;
    for (const json::Value& p : parents->as_array()) ids.insert(p.as_string());
    EXPECT_EQ(ids, (std::set<std::string>{mine_, theirs_}));
  }
  EXPECT_TRUE(found);
}

TEST_F(EditingE2e, AConflictStopsWithExitFourAndIsResolvedFromTheTree) {
  diverge({{"shared.txt", "mine\n"}}, {{"shared.txt", "theirs\n"}, {"b-only.txt", "theirs\n"}});

  Result stop = in(a(), {"merge", "public"});
  EXPECT_EQ(stop.status, 4) << stop.out << stop.err;
  EXPECT_NE(stop.out.find("conflict\tshared.txt\n"), std::string::npos) << stop.out;
  EXPECT_NE(stop.out.find("conflict_recorded\t"), std::string::npos) << stop.out;
  EXPECT_EQ(stop.err, "error[conflict]: merge stopped on 1 conflicted path(s)\n");
  // With --json: the summary on standard output and the error object on standard error.
  Result stop_json = in(a(), {"--json", "merge", "public"});
  EXPECT_EQ(stop_json.status, 4);
  auto summary = json::parse(stop_json.out);
  ASSERT_TRUE(summary.ok()) << stop_json.out;
  EXPECT_FALSE(summary->find("merged")->as_bool());
  EXPECT_TRUE(summary->find("conflicts_recorded")->as_array().empty());  // recorded once only
  EXPECT_NE(stop_json.err.find("\"code\":\"conflict\""), std::string::npos) << stop_json.err;

  Result open = in(a(), {"conflicts"});
  ASSERT_EQ(open.status, 0) << open.err;
  EXPECT_EQ(open.out.rfind("open\tpublic\tshared.txt\ttxq-", 0), 0u) << open.out;
  EXPECT_NE(open.out.find("  side\t" + mine_ + "\tput\t"), std::string::npos) << open.out;
  EXPECT_EQ(in(a(), {"conflicts", "--status", "resolved"}).out,
            "no conflict records in your reach\n");
  Result bad = in(a(), {"conflicts", "--status", "Open"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "error[usage]: unknown conflict status Open; expected open or resolved\n");
  Result cross = in(a(), {"conflicts", "--cross-realm"});
  EXPECT_EQ(cross.status, 0) << cross.err;
  EXPECT_EQ(cross.out, "no cross-realm overlaps in your reach\n");
  EXPECT_EQ(in(a(), {"conflicts", "--cross-realm", "--realm", "public"}).status, 2);
  EXPECT_EQ(in(a(), {"merge", "public", "--preview", "--resolve"}).status, 2);

  write_file(a() / "shared.txt", "mine and theirs\n");
  Result resolved = in(a(), {"merge", "public", "--resolve", "-m", "joined"});
  ASSERT_EQ(resolved.status, 0) << resolved.err;
  EXPECT_NE(resolved.out.find("resolution_recorded\t"), std::string::npos) << resolved.out;
  EXPECT_EQ(read_file(a() / "b-only.txt"), "theirs\n");

  Result done = in(a(), {"conflicts", "--status", "resolved"});
  ASSERT_EQ(done.status, 0);
  EXPECT_EQ(done.out.rfind("resolved\tpublic\tshared.txt\t", 0), 0u) << done.out;
  EXPECT_NE(done.out.find("  resolved_by\t"), std::string::npos) << done.out;
  EXPECT_EQ(in(a(), {"conflicts", "--status", "open"}).out, "no conflict records in your reach\n");
  EXPECT_NE(in(a(), {"merge", "public", "--preview"}).out.find("single head; nothing to merge"),
            std::string::npos);
  EXPECT_EQ(in(a(), {"cat", "shared.txt"}).out, "mine and theirs\n");
}

TEST_F(EditingE2e, AmendAndUnrecord) {
  write_file(a() / "a.txt", "one\n");
  const std::string first = record(a(), {"a.txt"}, "first");
  write_file(a() / "a.txt", "two\n");
  write_file(a() / "extra.txt", "extra\n");
  Result amended = in(a(), {"amend", "-m", "first, fixed", "extra.txt"});
  ASSERT_EQ(amended.status, 0) << amended.err;
  ASSERT_EQ(amended.out.rfind("amended\t" + first + "\twith\ttxq-", 0), 0u) << amended.out;
  EXPECT_NE(amended.out.find("\nnote\tamend is forward-only;"), std::string::npos);
  Result again = in(a(), {"amend", "--change", first});
  EXPECT_EQ(again.status, 4) << again.err;
  EXPECT_EQ(in(a(), {"cat", "extra.txt"}).out, "extra\n");

  // A change that created one file and edited another: its inverse deletes and restores.
  write_file(a() / "a.txt", "three\n");
  write_file(a() / "created.txt", "new\n");
  const std::string change = record(a(), {"a.txt", "created.txt"});
  Result json_out = in(a(), {"--json", "unrecord", change, "--reason", "oops"});
  ASSERT_EQ(json_out.status, 0) << json_out.err;
  auto doc = json::parse(json_out.out);
  ASSERT_TRUE(doc.ok()) << json_out.out;
  EXPECT_EQ(doc->find("restored_paths")->as_array().at(0).as_string(), "a.txt");
  EXPECT_EQ(doc->find("deleted_paths")->as_array().at(0).as_string(), "created.txt");
  EXPECT_TRUE(doc->find("forward_only")->as_bool());
  EXPECT_EQ(in(a(), {"cat", "a.txt"}).out, "two\n");
  EXPECT_EQ(read_file(a() / "a.txt"), "three\n");  // the working tree is left alone

  // Later changes to the same path: refused, then forced.
  write_file(a() / "a.txt", "four\n");
  const std::string edit = record(a(), {"a.txt"});
  write_file(a() / "a.txt", "five\n");
  record(a(), {"a.txt"});
  Result refused = in(a(), {"unrecord", edit});
  EXPECT_EQ(refused.status, 4);
  EXPECT_EQ(refused.err,
            "error[conflict]: later changes in realm public touched a.txt; use --force to "
            "unrecord over them\n");
  Result forced = in(a(), {"unrecord", edit, "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(forced.out.find("\nrestored\ta.txt\n"), std::string::npos) << forced.out;
  EXPECT_EQ(in(a(), {"cat", "a.txt"}).out, "two\n");
}

// The files at a change are a function of the history alone. Three clones write the same paths
// on branches of their own, and a join made the way older versions made them (restating nothing,
// so the fold order alone decides between the sides) ties them together; fresh stores receive the
// same records in random orders that keep parents first. Every store, and the independent reader,
// gives the same files at every change and at the heads. TXQ_PERMUTATION_SEED replays one run.
TEST_F(EditingE2e, TheFilesAtEveryChangeDoNotDependOnArrivalOrder) {
  const char* given = ::getenv("TXQ_PERMUTATION_SEED");
  const unsigned seed =
      given != nullptr ? static_cast<unsigned>(std::stoul(given)) : std::random_device{}();
  SCOPED_TRACE("TXQ_PERMUTATION_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::vector<std::string> paths = {"p.txt", "q.txt"};
  for (const std::string& path : paths) write_file(a() / path, "base\n");
  record(a(), {".txqignore", "p.txt", "q.txt"}, "base");
  const fs::path base = dir_ / "base";
  ASSERT_EQ(run(dir_.path(), {"cp", "-a", a().string(), base.string()}).status, 0);

  // Each branch: two changes, each stored as it then stood ("a1", "a2", ...). Recorded times are
  // drawn from a small range, so that ties and clocks older than a parent occur.
  auto helper = [&](const fs::path& root, std::vector<std::string> args) {
    args.insert(args.begin() + 1, root.string());
    args.insert(args.begin(), TXQ_HISTORY_HELPER);
    Result r = run(root, args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  };
  std::vector<std::string> sources;
  std::vector<std::string> changes;
  for (const std::string who : {"a", "b", "c"}) {
    const fs::path root = dir_ / who;
    if (who != "a") {
      ASSERT_EQ(run(dir_.path(), {"cp", "-a", base.string(), root.string()}).status, 0);
    }
    for (int k = 1; k <= 2; ++k) {
      std::vector<std::string> args = {"record", "--at", std::to_string(1000 + rng() % 3), "-m",
                                       who + std::to_string(k)};
      for (const std::string& path : paths) {
        if (rng() % 3 == 0) continue;
        if (rng() % 4 == 0) {
          args.push_back("del:" + path);
        } else {
          write_file(root / path, who + " " + std::to_string(k) + "\n");
          args.push_back("put:" + path);
        }
      }
      if (args.size() == 5) {
        write_file(root / "p.txt", who + " only\n");
        args.push_back("put:p.txt");
      }
      changes.push_back(helper(root, args));
      const fs::path kept = dir_ / (who + std::to_string(k));
      ASSERT_EQ(run(dir_.path(), {"cp", "-a", root.string(), kept.string()}).status, 0);
      sources.push_back(who + std::to_string(k));
    }
  }
  // The join: every head as parent, one new path, nothing restated.
  splice(a(), dir_ / "b2");
  splice(a(), dir_ / "c2");
  write_file(a() / "j.txt", "join\n");
  const std::string join = helper(a(), {"record", "--at", "1001", "-m", "join", "put:j.txt"});
  changes.push_back(join);

  const auto files_at = [&](const fs::path& root) {
    std::vector<std::string> out;
    for (const std::string& change : changes) {
      for (const std::string& path : paths) {
        Result r = in(root, {"cat", "--change", change, path});
        out.push_back(change.substr(0, 12) + " " + path + ": " +
                      (r.status == 0 ? r.out : "(absent)"));
      }
    }
    for (const std::string& path : paths) {
      Result r = in(root, {"cat", path});
      out.push_back("view " + path + ": " + (r.status == 0 ? r.out : "(absent)"));
    }
    return out;
  };
  const std::vector<std::string> reference = files_at(a());
  if (!have_record_peer()) GTEST_FAIL() << "the record peer needs python3-cryptography";
  std::string realm_id;
  for (const auto& [id, key] : realm_keys(a())) {
    const auto tree = txq::platform::testing::tree_with_peer(a() / ".txq/segments/000000.txqs", id,
                                                             realm_keys(a()), {join});
    if (tree.status.code == 0 && tree.out.find("j.txt") != std::string::npos) realm_id = id;
  }
  ASSERT_FALSE(realm_id.empty());
  const auto peer_at = [&](const fs::path& root) {
    return txq::platform::testing::tree_with_peer(root / ".txq/segments/000000.txqs", realm_id,
                                                  realm_keys(root), {join})
        .out;
  };
  const std::string peer_reference = peer_at(a());
  for (int order = 0; order < 3; ++order) {
    SCOPED_TRACE("order " + std::to_string(order));
    // A random order of the stored states that keeps each branch's first before its second.
    std::vector<std::string> left = sources, picked;
    while (!left.empty()) {
      std::vector<std::size_t> ready;
      for (std::size_t i = 0; i < left.size(); ++i) {
        const std::string& s = left[i];
        const std::string first = s.substr(0, 1) + "1";
        if (s.back() == '1' || std::find(picked.begin(), picked.end(), first) != picked.end()) {
          ready.push_back(i);
        }
      }
      const std::size_t i = ready[rng() % ready.size()];
      picked.push_back(left[i]);
      left.erase(left.begin() + static_cast<std::ptrdiff_t>(i));
    }
    const fs::path fresh = dir_ / ("fresh" + std::to_string(order));
    ASSERT_EQ(run(dir_.path(), {"cp", "-a", base.string(), fresh.string()}).status, 0);
    for (const std::string& s : picked) splice(fresh, dir_ / s);
    splice(fresh, a());
    EXPECT_EQ(files_at(fresh), reference);
    EXPECT_EQ(peer_at(fresh), peer_reference);
  }
  // The reader's files at the join are the client's.
  auto peer = json::parse(peer_reference);
  ASSERT_TRUE(peer.ok()) << peer_reference;
  for (const std::string& path : paths) {
    Result r = in(a(), {"cat", "--change", join, path});
    const json::Value* file = peer->find("files")->find(path);
    EXPECT_EQ(r.status == 0, file != nullptr) << path;
  }
}

}  // namespace
}  // namespace txq::e2e
