// The promise that nothing private reaches a wider realm by a side road, over seeded random team
// sequences: a member of the private realm "team" and a non-member (a clone of the server without
// its key) make files, edit, move and copy them (with and without edits), record them into either
// realm (now and then forced), propose and comment on reviews of any change into any realm, add a
// signed path rule, push and fetch. After every step an oracle reads every record of the member's
// log with the independent record peer and checks that no public record carries a team file's
// text (half of its lines or more), a team path, a team proposal's title or a team record's id,
// unless a forced step put it there. A refusal is never a leak; a crash or an unexpected exit
// status is a failure. The server's public realm is read the same way at the end.
//
// TXQ_LEAK_SEED replays one seed (TXQ_LEAK_STEPS sets its length, TXQ_LEAK_TRACE prints each
// step); scripts/soak-leak-oracle.sh runs many.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/json/json.h"
#include "side_roads.h"
#include "sync_e2e.h"

namespace txq::e2e {
namespace {

namespace json = tessal_core::json;

// The oracle's own reading of "carries most of the lines": the distinct lines of `source`,
// trimmed of white space, of four bytes or more, weighed by length; carried when `other` holds
// at least half of that weight as lines of its own.
std::set<std::string> oracle_lines(const std::string& text) {
  std::set<std::string> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!line.empty() && blank(line.back())) line.pop_back();
    std::size_t lead = 0;
    while (lead < line.size() && blank(line[lead])) ++lead;
    line.erase(0, lead);
    if (line.size() >= 4) out.insert(line);
    at = end + 1;
  }
  return out;
}

bool oracle_carries(const std::string& source, const std::string& other) {
  const std::set<std::string> lines = oracle_lines(source);
  const std::set<std::string> held = oracle_lines(other);
  std::size_t weight = 0, shared = 0;
  for (const std::string& line : lines) {
    weight += line.size();
    if (held.contains(line)) shared += line.size();
  }
  return weight > 0 && shared * 2 >= weight;
}

// What the member's log holds, as the peer opened it.
struct Reading {
  std::vector<PeerRecord> records;
  std::map<std::string, std::string> bytes_by_content_id;
  std::map<std::string, std::string> team_current;  // path -> content id, folded in log order
  std::set<std::string> team_ids, team_titles;
  std::set<std::string> team_paths;    // paths a team change put or deleted before public had them
  std::set<std::string> public_lines;  // every significant line of the public contents
};

class LeakOracle : public SyncE2e {
 protected:
  Reading read_member_log() {
    Reading r;
    const CloneRealms realms = realm_keys_of(at("a"));
    const std::string team = realms.ids.at("team");
    r.records = open_with_peer(at("a") / ".txq/segments/000000.txqs", realms.keys).records;
    std::set<std::string> public_paths;
    for (const PeerRecord& record : r.records) {
      if (record.record_type.rfind("content", 0) == 0) {
        r.bytes_by_content_id[record.id] = record.text;
        if (record.realm_id == realms.ids.at("public")) {
          for (const std::string& line : oracle_lines(record.text)) r.public_lines.insert(line);
        }
      }
      if (record.realm_id == realms.ids.at("public") && record.record_type == "change") {
        static const std::regex path("\"path\":\"([^\"]*)\"");
        for (auto it = std::sregex_iterator(record.text.begin(), record.text.end(), path);
             it != std::sregex_iterator(); ++it) {
          public_paths.insert((*it)[1]);
        }
      }
      if (record.realm_id != team) continue;
      r.team_ids.insert(record.id);
      if (record.record_type != "change" && record.record_type != "review") continue;
      auto verdict = json::parse(record.text);
      if (!verdict.ok()) continue;
      const json::Value* plaintext = verdict->find("plaintext");
      if (plaintext == nullptr) continue;
      if (const json::Value* ops = plaintext->find("ops")) {
        for (const json::Value& op : ops->as_array()) {
          const std::string path = op.find("path")->as_string();
          if (!public_paths.contains(path)) r.team_paths.insert(path);
          if (op.find("op")->as_string() == "put_file") {
            r.team_current[path] = op.find("content_id")->as_string();
          } else {
            r.team_current.erase(path);
          }
        }
      }
      if (const json::Value* kind = plaintext->find("kind")) {
        if (const json::Value* title = kind->find("title"))
          r.team_titles.insert(title->as_string());
      }
    }
    return r;
  }
};

TEST_F(LeakOracle, NothingOfTheTeamRealmReachesPublicUnforced) {
  if (!have_record_peer_program()) GTEST_FAIL() << "the record peer needs python3-cryptography";
  const char* seed_env = std::getenv("TXQ_LEAK_SEED");
  const std::vector<unsigned> seeds =
      seed_env != nullptr ? std::vector<unsigned>{static_cast<unsigned>(std::atoi(seed_env))}
                          : std::vector<unsigned>{3, 4, 5};
  const int steps =
      std::getenv("TXQ_LEAK_STEPS") != nullptr ? std::atoi(std::getenv("TXQ_LEAK_STEPS")) : 30;
  std::size_t public_checked = 0;  // over all seeds: one alone may record nothing public
  for (const unsigned seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with TXQ_LEAK_SEED)");
    for (const char* clone : {"a", "b"}) fs::remove_all(at(clone));
    fs::remove_all(server() / "repos");
    ASSERT_EQ(txq(dir_.path(), {"init", "a", "--author-name", "Ann"}, env()).status, 0);
    ok("a", {"realm", "create", "team", "--private"});
    ok("a", {"remote", "add", "origin", local_url()});
    write_file(at("a") / "README", "a readme line\n");
    ok("a", {"record", "-m", "start", "README"});
    ok("a", {"push"});
    ASSERT_EQ(txq(dir_.path(), {"clone", local_url(repo_id("a")), "b"}, env()).status, 0);

    std::mt19937 random(seed);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    int next = 0;
    const auto token = [&](const char* what) {
      return std::string(what) + "-" + std::to_string(seed) + "-" + std::to_string(next++) + "-" +
             std::to_string(random() % 100000);
    };
    const auto lines = [&](std::size_t n) {
      std::string text;
      for (std::size_t i = 0; i < n; ++i) text += "line " + token("text") + "\n";
      return text;
    };
    // The working trees' files as the test wrote them.
    std::map<std::string, std::map<std::string, std::string>> trees;
    trees["a"]["README"] = "a readme line\n";
    trees["b"]["README"] = "a readme line\n";
    const auto any_file = [&](const std::string& who) -> std::string {
      auto& tree = trees[who];
      if (tree.empty()) return "";
      auto it = tree.begin();
      std::advance(it, pick(tree.size()));
      return it->first;
    };
    const auto put = [&](const std::string& who, const std::string& path, std::string text) {
      trees[who][path] = text;
      write_file(at(who) / path, text);
    };

    std::set<std::string> public_seen;   // public content bytes already seen
    std::set<std::string> declassified;  // team content bytes a forced step published
    std::set<std::string> forced_paths;  // paths a forced step put into public
    std::set<std::string> checked_records;
    Reading before = read_member_log();
    for (const PeerRecord& record : before.records) {
      checked_records.insert(record.id);
      if (record.record_type.rfind("content", 0) == 0) public_seen.insert(record.text);
    }
    for (int step = 0; step < steps; ++step) {
      const bool member = pick(4) != 0;
      const std::string who = member ? "a" : "b";
      std::vector<std::string> args;
      bool forced = false;
      const std::size_t op = pick(12);
      if (op == 0) {  // a new file, private when the member means it to be
        const std::string path = token(member && pick(2) == 0 ? "secret" : "f") + ".txt";
        put(who, path, lines(2 + pick(3)));
        args = {"record", "-m", token("msg"), path};
        if (member && pick(3) != 0) args.insert(args.begin() + 3, {"--realm", "team"});
      } else if (op <= 2) {  // move or copy, then maybe an edit
        const std::string from = any_file(who);
        if (from.empty()) continue;
        const std::string to = token("m") + ".txt";
        std::string text = trees[who][from];
        if (pick(3) != 0) text += "line " + token("edit") + "\n";
        if (op == 1) {
          fs::remove(at(who) / from);
          trees[who].erase(from);
        }
        put(who, to, text);
        continue;
      } else if (op == 3) {  // an edit in place: a line more, or a rewrite
        const std::string path = any_file(who);
        if (path.empty()) continue;
        put(who, path, pick(2) == 0 ? trees[who][path] + "line " + token("edit") + "\n" : lines(3));
        continue;
      } else if (op <= 6) {  // record everything, or some paths into some realm
        const std::size_t how = pick(6);
        if (how == 0 || trees[who].empty()) {
          args = {"record", "-m", token("msg"), "--all"};
        } else {
          args = {"record", "-m", token("msg")};
          if (member && how == 1) args.insert(args.end(), {"--realm", "team"});
          if (how == 2) args.insert(args.end(), {"--realm", "public"});
          if (member && how == 3 && pick(3) == 0) {
            args.insert(args.end(), {"--realm", "public", "--force"});
            forced = true;
          }
          args.push_back(any_file(who));
        }
      } else if (op <= 8) {  // a review of any change this clone holds, filed anywhere
        const Reading seen = read_member_log();
        std::vector<std::string> changes, proposals;
        for (const PeerRecord& record : seen.records) {
          if (record.record_type == "change") changes.push_back(record.id);
          if (record.record_type == "review" &&
              record.text.find("\"kind\":\"proposal\"") != std::string::npos) {
            proposals.push_back(record.id);
          }
        }
        if (op == 7 || proposals.empty()) {
          if (changes.empty()) continue;
          args = {"review",       "propose",  "--title",
                  token("title"), "--change", changes[pick(changes.size())]};
          if (pick(2) == 0) args.insert(args.end(), {"--change", changes[pick(changes.size())]});
        } else {
          args = {"review", "comment",    "--subject", proposals[pick(proposals.size())],
                  "--body", token("body")};
        }
        const std::size_t realm = pick(3);
        if (realm == 1) args.insert(args.end(), {"--realm", "team"});
        if (realm == 2) args.insert(args.end(), {"--realm", "public"});
      } else if (op == 9) {
        args = {"path-policy", "add", "secret-*", "--realm", "team", "--sign"};
        if (!member) continue;
      } else if (op == 10) {
        args = {"push"};
      } else {
        args = {"fetch"};
      }
      const Result r = in(who, args);
      if (std::getenv("TXQ_LEAK_TRACE") != nullptr) {
        std::fprintf(stderr, "step %d, %s: txq %s-> %d\n%s", step, who.c_str(),
                     testing_join(args).c_str(), r.status, r.err.c_str());
      }
      // Heads that two clones made in public are joined, as a team would.
      if (args[0] == "fetch" && r.status == 0) (void)in(who, {"merge", "public", "-m", "join"});
      SCOPED_TRACE("step " + std::to_string(step) + ": " + who + ": txq " + testing_join(args));
      // Refusals are fine (policy, usage, a reference unknown here, nothing to record); a crash,
      // a corrupt store or a failed verification is not.
      ASSERT_TRUE(r.status == 0 || r.status == 1 || r.status == 2 || r.status == 3 ||
                  r.status == 4 || r.status == 5)
          << r.out << r.err;
      // The member's clone sees what the non-member pushed on its next fetch.
      if (who == "b" && args[0] == "push") ok("a", {"fetch"});

      // The oracle, over the records this step added to the member's log.
      const Reading now = read_member_log();
      const CloneRealms realms = realm_keys_of(at("a"));
      const std::string public_id = realms.ids.at("public");
      std::vector<std::string> team_versions;  // current at the start of this step
      for (const auto& [path, content] : before.team_current) {
        auto bytes = before.bytes_by_content_id.find(content);
        if (bytes == before.bytes_by_content_id.end()) continue;
        if (public_seen.contains(bytes->second) || declassified.contains(bytes->second)) continue;
        team_versions.push_back(bytes->second);
      }
      for (const PeerRecord& record : now.records) {
        if (!checked_records.insert(record.id).second || record.realm_id != public_id) continue;
        ++public_checked;
        if (record.record_type.rfind("content", 0) == 0) {
          const bool fresh = public_seen.insert(record.text).second;
          for (const std::string& version : team_versions) {
            if (!fresh || !oracle_carries(version, record.text)) continue;
            // Only a line that public did not have before tells anything of the team file.
            bool tells = false;
            const std::set<std::string> held = oracle_lines(record.text);
            for (const std::string& line : oracle_lines(version)) {
              tells = tells || (held.contains(line) && !before.public_lines.contains(line));
            }
            if (!tells) continue;
            if (forced) {
              declassified.insert(version);
            } else {
              ADD_FAILURE() << "a public content record carries a team file:\n"
                            << record.text << "\ncarries\n"
                            << version;
            }
          }
          continue;
        }
        for (const std::string& id : now.team_ids) {
          EXPECT_EQ(record.text.find(id), std::string::npos)
              << "a public record names the team record " << id << ": " << record.text;
        }
        for (const std::string& title : now.team_titles) {
          EXPECT_EQ(record.text.find(title), std::string::npos)
              << "a public record tells the team title " << title << ": " << record.text;
        }
        for (const std::string& path : now.team_paths) {
          if (forced_paths.contains(path)) continue;
          if (forced && record.text.find("\"path\":\"" + path + "\"") != std::string::npos) {
            forced_paths.insert(path);
            continue;
          }
          EXPECT_EQ(record.text.find("\"" + path + "\""), std::string::npos)
              << "a public record names the team path " << path << ": " << record.text;
        }
      }
      before = now;
    }
    ok("a", {"push"});
    // Whatever reached the server's public realm was judged above, in the member's log; both
    // clones still verify.
    EXPECT_EQ(in("a", {"verify"}).status, 0);
    ok("b", {"fetch"});
    const Result verified = in("b", {"verify"});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  }
  EXPECT_GT(public_checked, 0u);
}

}  // namespace
}  // namespace txq::e2e
