// A fetch that asks only for what each realm gained since the mark it kept, and a push that sends
// what the clone added since its last push's mark, never leave a record behind. The promises:
// after every successful fetch, the clone's log holds every record the server's segments hold;
// after every successful push, the server holds every record the clone holds of the realms it
// serves; whatever happened to the clone's store or its marks in between (an older copy of the
// store put back, a newer marks file beside an older log once the refusal of that log as cut is
// answered as it says, a damaged marks file). The oracle reads the server's segments and the
// clone's log as files, line by line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>

#include "sync_e2e.h"

namespace txq::e2e {
namespace {

// The record ids of every line of the files under `dir` whose names end in `suffix`, by the realm
// each line names.
std::map<std::string, std::set<std::string>> line_ids(const fs::path& dir,
                                                      std::string_view suffix) {
  std::map<std::string, std::set<std::string>> out;
  if (!fs::exists(dir)) return out;
  static const std::regex id_field("\"id\":\"([^\"]+)\"");
  static const std::regex realm_field("\"realm_id\":\"([^\"]+)\"");
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || !name.ends_with(suffix)) continue;
    std::ifstream in(e.path());
    std::string line;
    std::smatch id, realm;
    while (std::getline(in, line)) {
      if (std::regex_search(line, id, id_field) && std::regex_search(line, realm, realm_field)) {
        out[realm[1].str()].insert(id[1].str());
      }
    }
  }
  return out;
}

// The ids of `want` that `held` lacks, realm by realm, for the realms of `want` only.
std::vector<std::string> lacking(const std::map<std::string, std::set<std::string>>& want,
                                 const std::map<std::string, std::set<std::string>>& held) {
  std::vector<std::string> out;
  for (const auto& [realm, ids] : want) {
    const auto it = held.find(realm);
    for (const std::string& id : ids) {
      if (it == held.end() || !it->second.contains(id)) out.push_back(realm + " " + id);
    }
  }
  return out;
}

// Where one of the occurrences of `word` in `text` starts (the k-th, counted round), or npos.
std::size_t nth(const std::string& text, std::string_view word, unsigned k) {
  std::vector<std::size_t> at;
  for (std::size_t i = text.find(word); i != std::string::npos; i = text.find(word, i + 1)) {
    at.push_back(i);
  }
  return at.empty() ? std::string::npos : at[k % at.size()];
}

class SyncMarksE2e : public SyncE2e {
 protected:
  void SetUp() override {
    SyncE2e::SetUp();
    make_origin("a");
    ok("a", {"remote", "add", "origin", local_url()});
    ok("a", {"push"});
    id_ = repo_id("a");
    for (const std::string p : {"b", "c"}) {
      ASSERT_EQ(txq(dir_.path(), {"clone", local_url(id_), p}, env()).status, 0);
    }
  }

  fs::path marks(const std::string& p) const {
    return at(p) / ".txq" / "cache" / "sync-marks.json";
  }
  std::map<std::string, std::set<std::string>> server_ids() const {
    return line_ids(server() / "repos", "segment.txqs");
  }
  // The clone's records of the realms the server serves (its local realm never leaves it).
  std::map<std::string, std::set<std::string>> clone_ids(const std::string& p) const {
    std::map<std::string, std::set<std::string>> held =
        line_ids(at(p) / ".txq" / "segments", ".txqs");
    const std::map<std::string, std::set<std::string>> served = server_ids();
    std::erase_if(held, [&](const auto& realm) { return !served.contains(realm.first); });
    return held;
  }
  // What the fetch promise says after a fetch in p: nothing the server holds is missing.
  void expect_holds_everything(const std::string& p) {
    const std::vector<std::string> missing = lacking(server_ids(), clone_ids(p));
    EXPECT_TRUE(missing.empty()) << p << " lacks " << missing.size() << " record(s) the server "
                                 << "holds, the first " << (missing.empty() ? "" : missing[0]);
  }
  // What the push promise says after a push from p: the server lacks nothing p holds.
  void expect_server_holds(const std::string& p) {
    const std::vector<std::string> missing = lacking(clone_ids(p), server_ids());
    EXPECT_TRUE(missing.empty()) << "the server lacks " << missing.size() << " record(s) " << p
                                 << " pushed, the first " << (missing.empty() ? "" : missing[0]);
  }
  // A file of its own per change: an older copy of a store put back records beside what it
  // recorded before, never over it.
  void record_and_push(const std::string& p, const std::string& text) {
    write_file(at(p) / (p + "-" + std::to_string(++files_) + ".txt"), text);
    ok(p, {"record", "--all", "-m", text});
    ok(p, {"push"});
    expect_server_holds(p);
  }
  // An older copy of p's store put back beside newer marks: every command refuses the log as cut,
  // naming the marks, until they are removed as the refusal says.
  void accept_older_copy(const std::string& p) {
    Result refused = in(p, {"fetch"});
    EXPECT_EQ(refused.status, 8) << refused.err;
    EXPECT_THAT(refused.err, ::testing::HasSubstr("If an older copy of the log was put back on "
                                                  "purpose, remove " +
                                                  marks(p).string()));
    fs::remove(marks(p));
  }
  static void copy_tree(const fs::path& from, const fs::path& to) {
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  std::string id_;
  int files_ = 0;
};

// The clone keeps a mark per realm; what others push after it arrives; and an older copy of the
// store put back with the newer marks file beside it fetches again what the older log lacks.
TEST_F(SyncMarksE2e, AMarkBringsWhatWasGainedAndNeverMoreThanTheLogHolds) {
  ASSERT_TRUE(fs::exists(marks("b"))) << "clone kept no marks";
  const std::string kept = read_file(marks("b"));
  EXPECT_NE(kept.find("\"remote\":\"origin\""), std::string::npos) << kept;

  copy_tree(at("b"), at("b.old"));
  record_and_push("c", "one\n");
  record_and_push("a", "two\n");
  ok("b", {"fetch"});
  expect_holds_everything("b");
  EXPECT_NE(read_file(marks("b")), kept);

  // The older store with the newer marks: they remember a longer log than this one, which is
  // refused as cut until the marks go (the way out named for an older copy put back on purpose);
  // the fetch then learns the difference the long way and misses nothing.
  const std::string newer = read_file(marks("b"));
  copy_tree(at("b.old"), at("b"));
  write_file(marks("b"), newer);
  accept_older_copy("b");
  ok("b", {"fetch"});
  expect_holds_everything("b");

  // Marks the server does not recognise, or a file that is no marks file at all.
  record_and_push("c", "three\n");
  std::string bent = read_file(marks("b"));
  const std::size_t tail = bent.find("\"tail_blake3\":\"");
  ASSERT_NE(tail, std::string::npos);
  char& digit = bent[tail + 15];
  digit = digit == '0' ? '1' : '0';
  write_file(marks("b"), bent);
  ok("b", {"fetch"});
  expect_holds_everything("b");
  record_and_push("a", "four\n");
  write_file(marks("b"), "{\"version\":1,\"marks\":[");
  ok("b", {"fetch"});
  expect_holds_everything("b");

  // A push from an older store put back with the newer marks of its last push: the change
  // recorded there (its log now as long as the newer one, but other bytes) reaches the server.
  copy_tree(at("c"), at("c.old"));
  record_and_push("c", "five\n");
  const std::string c_newer = read_file(marks("c"));
  EXPECT_NE(c_newer.find("\"kind\":\"push\""), std::string::npos) << c_newer;
  copy_tree(at("c.old"), at("c"));
  write_file(marks("c"), c_newer);
  accept_older_copy("c");
  record_and_push("c", std::string(400, 's') + "\n");
}

// Three people record, push and fetch at random, and the stores and marks are disturbed between
// the steps; after every fetch the clone holds every record on the server. The seed is printed;
// TXQ_SYNC_MARKS_SEED and TXQ_SYNC_MARKS_STEPS replay or lengthen a run.
TEST_F(SyncMarksE2e, RandomTeamWorkNeverLeavesARecordBehind) {
  const std::vector<std::string> people = {"a", "b", "c"};
  const char* seed_env = std::getenv("TXQ_SYNC_MARKS_SEED");
  const char* steps_env = std::getenv("TXQ_SYNC_MARKS_STEPS");
  const unsigned seed = seed_env ? static_cast<unsigned>(std::strtoul(seed_env, nullptr, 10))
                                 : std::random_device{}();
  const int steps = steps_env ? std::atoi(steps_env) : 48;
  SCOPED_TRACE("TXQ_SYNC_MARKS_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  std::map<std::string, fs::path> saved;  // an older copy of each person's clone
  int edit = 0;
  for (int step = 0; step < steps; ++step) {
    const std::string p = people[rng() % people.size()];
    const int op = static_cast<int>(rng() % 7);
    SCOPED_TRACE("step " + std::to_string(step) + " " + p + " op " + std::to_string(op));
    if (op <= 1) {
      record_and_push(p, p + " " + std::to_string(++edit) + "\n");
    } else if (op <= 3) {
      ok(p, {"fetch"});
      expect_holds_everything(p);
    } else if (op == 4) {
      saved[p] = at(p + ".saved");
      copy_tree(at(p), saved[p]);
    } else if (op == 5 && saved.contains(p)) {
      // The older copy back, with the marks of now or of then, and a fetch at once or after a
      // change of its own (the log then grows past where the newer marks say it was).
      const bool newer_marks = rng() % 2 == 0 && fs::exists(marks(p));
      const std::string now = newer_marks ? read_file(marks(p)) : "";
      copy_tree(saved[p], at(p));
      if (newer_marks) write_file(marks(p), now);
      // Marks of a longer log than the copy's are refused until they go.
      if (newer_marks && in(p, {"status"}).status != 0) accept_older_copy(p);
      if (rng() % 2 == 0) record_and_push(p, p + " " + std::to_string(++edit) + "\n");
      ok(p, {"fetch"});
      expect_holds_everything(p);
    } else if (op == 6 && fs::exists(marks(p))) {
      std::string text = read_file(marks(p));
      switch (rng() % 3) {
        case 0: {
          const std::size_t at_len = nth(text, "\"len\":", rng());
          if (at_len != std::string::npos) text.insert(at_len + 6, "9");
          break;
        }
        case 1: {
          const std::size_t tail = nth(text, "\"tail_blake3\":\"", rng());
          if (tail != std::string::npos) text[tail + 15] = text[tail + 15] == 'a' ? 'b' : 'a';
          break;
        }
        default:
          text.resize(text.size() / 2);
      }
      write_file(marks(p), text);
    }
  }
  for (const std::string& p : people) {
    ok(p, {"fetch"});
    expect_holds_everything(p);
  }
}

}  // namespace
}  // namespace txq::e2e
