#include "core/read/graph.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace tessal_core::read {
namespace {

using model::ChangeOp;
using model::ChangePlaintext;
using model::DeleteFile;
using model::PutFile;
using Ids = std::vector<std::string>;
using Snapshot = std::map<std::string, FoldedFile>;

ChangeOp put(std::string path, const std::string& content, bool executable = false) {
  return PutFile{std::move(path), "txq-" + content, "h-" + content,
                 content.size(),  executable,       std::nullopt};
}
ChangeOp del(std::string path) { return DeleteFile{std::move(path)}; }

RealmGraph::Change change(std::string id, std::optional<Ids> parents,
                          std::vector<ChangeOp> ops = {}) {
  ChangePlaintext p;
  p.message = "m " + id;
  p.parents = std::move(parents);
  p.ops = std::move(ops);
  return {std::move(id), std::move(p)};
}

RealmGraph::Change timed(RealmGraph::Change c, std::int64_t recorded_at) {
  c.second.recorded_at = recorded_at;
  return c;
}

constexpr std::nullopt_t kAbsent = std::nullopt;

// "path=content@change" per file, or "path=content+x@change" when executable.
std::string show(const Snapshot& s) {
  std::string out;
  for (const auto& [path, f] : s) {
    out += path + "=" + f.content_id + (f.executable ? "+x" : "") + "@" + f.change_id + " ";
  }
  return out;
}

// The graph exactly as first designed: fresh walks of the parents map for every ancestry, the
// merge-base filter over every ordered pair of common ancestors, and a forward fold. Quadratic or
// worse; only for small graphs.
struct LiteralGraph {
  Ids ids;
  std::map<std::string, std::size_t> positions;
  std::map<std::string, std::vector<ChangeOp>> ops;
  std::map<std::string, Ids> parents;
  std::map<std::string, std::int64_t> recorded_at;

  explicit LiteralGraph(const std::vector<RealmGraph::Change>& changes) {
    std::optional<std::string> previous;
    for (const auto& [id, p] : changes) {
      Ids effective = p.parents ? *p.parents : previous ? Ids{*previous} : Ids{};
      positions[id] = ids.size();
      parents[id] = effective;
      ops[id] = p.ops;
      recorded_at[id] = p.recorded_at;
      previous = id;
      ids.push_back(id);
    }
  }

  // Repeats kept, as the first design had it.
  Ids heads() const {
    std::set<std::string> named;
    for (const auto& [id, ps] : parents) named.insert(ps.begin(), ps.end());
    Ids out;
    for (const auto& id : ids) {
      if (!named.count(id)) out.push_back(id);
    }
    return out;
  }

  std::set<std::string> ancestry(const std::string& id) const {
    Ids stack{id};
    std::set<std::string> out;
    while (!stack.empty()) {
      std::string n = stack.back();
      stack.pop_back();
      if (out.count(n)) continue;
      out.insert(n);
      auto it = parents.find(n);
      if (it != parents.end()) stack.insert(stack.end(), it->second.begin(), it->second.end());
    }
    return out;
  }

  // The common ancestors that are no ancestor of another common ancestor, ascending.
  Ids candidates(const Ids& heads) const {
    if (heads.empty()) return {};
    std::set<std::string> common = ancestry(heads[0]);
    for (std::size_t i = 1; i < heads.size(); ++i) {
      std::set<std::string> a = ancestry(heads[i]), kept;
      std::set_intersection(common.begin(), common.end(), a.begin(), a.end(),
                            std::inserter(kept, kept.end()));
      common = kept;
    }
    Ids out;
    for (const auto& c : common) {
      bool dropped = false;
      for (const auto& x : common) {
        if (x != c && ancestry(x).count(c)) dropped = true;
      }
      if (!dropped) out.push_back(c);
    }
    return out;
  }

  // The key the best candidate is chosen by: changes after ids that are none, then by time and
  // by id.
  std::tuple<bool, std::int64_t, std::string> base_key(const std::string& id) const {
    auto it = recorded_at.find(id);
    return {it != recorded_at.end(), it == recorded_at.end() ? 0 : it->second, id};
  }

  std::optional<std::string> merge_base(const Ids& heads) const {
    std::optional<std::string> best;
    for (const auto& c : candidates(heads)) {
      if (!best || base_key(c) > base_key(*best)) best = c;
    }
    return best;
  }

  Snapshot snapshot_at(const Ids& heads) const {
    std::set<std::string> reach;
    for (const auto& h : heads) {
      auto a = ancestry(h);
      reach.insert(a.begin(), a.end());
    }
    // The fold order, by its definition: among the changes not yet placed, those whose parents
    // (changes of the reach) are all placed; of them the earliest by (recorded_at, id); when a
    // cycle leaves none, the earliest of all remaining.
    std::set<std::string> left;
    for (const auto& id : reach) {
      if (ops.count(id)) left.insert(id);
    }
    Ids order;
    while (!left.empty()) {
      std::optional<std::string> best, best_any;
      auto earlier = [&](const std::string& a, const std::optional<std::string>& b) {
        return !b || std::make_pair(recorded_at.at(a), a) < std::make_pair(recorded_at.at(*b), *b);
      };
      for (const auto& id : left) {
        bool is_ready = true;
        for (const auto& p : parents.at(id)) is_ready = is_ready && !left.count(p);
        if (is_ready && earlier(id, best)) best = id;
        if (earlier(id, best_any)) best_any = id;
      }
      order.push_back(best ? *best : *best_any);
      left.erase(order.back());
    }
    Snapshot out;
    for (const auto& id : order) {
      for (const auto& op : ops.at(id)) {
        if (const auto* p = std::get_if<PutFile>(&op)) {
          out[p->path] =
              FoldedFile{p->content_id, p->plaintext_blake3, p->byte_len, p->executable, id};
        } else {
          out.erase(std::get<DeleteFile>(op).path);
        }
      }
    }
    return out;
  }
};

Ids without_repeats(const Ids& ids) {
  Ids out;
  for (const auto& id : ids) {
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

TEST(RealmGraph, ParentsAbsentEmptyAndGiven) {
  // Absent parents chain to the previous change; an empty list is a root even mid-history, and
  // the change after it still chains to it.
  auto g = RealmGraph::from_changes({change("A", kAbsent), change("B", kAbsent),
                                     change("C", kAbsent), change("R", Ids{}), change("D", kAbsent),
                                     change("E", Ids{"C", "D"})});
  EXPECT_EQ(g.ids(), (Ids{"A", "B", "C", "R", "D", "E"}));
  EXPECT_EQ(g.parents().at("A"), Ids{});
  EXPECT_EQ(g.parents().at("B"), Ids{"A"});
  EXPECT_EQ(g.parents().at("R"), Ids{});
  EXPECT_EQ(g.parents().at("D"), Ids{"R"});
  EXPECT_EQ(g.heads(), Ids{"E"});
  EXPECT_EQ(g.ancestry("C"), (std::set<std::string>{"A", "B", "C"}));
  EXPECT_EQ(g.ancestry("E"), (std::set<std::string>{"A", "B", "C", "D", "E", "R"}));
  EXPECT_EQ(g.positions().at("E"), 5u);

  // A moved graph still answers (its tables refer to its own storage).
  RealmGraph moved = std::move(g);
  RealmGraph assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.merge_base(Ids{"E", "B"}), "B");
  EXPECT_EQ(assigned.ancestry("D"), (std::set<std::string>{"D", "R"}));

  auto chain =
      RealmGraph::from_changes({change("A", kAbsent), change("B", kAbsent), change("C", kAbsent)});
  EXPECT_EQ(chain.heads(), Ids{"C"});
  EXPECT_EQ(chain.merge_base(Ids{"C"}), "C");
  EXPECT_EQ(chain.merge_base(Ids{"C", "A"}), "A");
}

TEST(RealmGraph, MergeBaseCases) {
  struct Case {
    const char* name;
    std::vector<RealmGraph::Change> changes;
    Ids heads;
    std::optional<std::string> base;
  };
  std::vector<Case> cases;
  cases.push_back({"fork",
                   {change("A", Ids{}), change("B", Ids{"A"}), change("C", Ids{"A"})},
                   {"B", "C"},
                   "A"});
  // Two unrelated roots both common: the one recorded later in time, whatever the id order and
  // wherever the log holds it.
  cases.push_back({"two roots",
                   {timed(change("R1", Ids{}), 2), timed(change("R2", Ids{}), 1),
                    change("X", Ids{"R1", "R2"}), change("Y", Ids{"R2", "R1"})},
                   {"X", "Y"},
                   "R1"});
  // Criss-cross: both B and C are best; C was recorded later, though the log holds B after it.
  cases.push_back(
      {"criss-cross",
       {change("A", Ids{}), timed(change("C", Ids{"A"}), 3), timed(change("B", Ids{"A"}), 2),
        change("M", Ids{"B", "C"}), change("N", Ids{"C", "B"})},
       {"M", "N"},
       "C"});
  // Recorded in the same second: the greatest id.
  cases.push_back({"criss-cross in one second",
                   {change("A", Ids{}), change("C", Ids{"A"}), change("B", Ids{"A"}),
                    change("M", Ids{"B", "C"}), change("N", Ids{"C", "B"})},
                   {"M", "N"},
                   "C"});
  // Shared parents that are no changes: the greatest id wins.
  cases.push_back({"unknown parents",
                   {change("B", Ids{"p1", "p2"}), change("C", Ids{"p2", "p1"})},
                   {"B", "C"},
                   "p2"});
  // An unknown parent against a change: the change, though the other's id is greater.
  cases.push_back({"unknown parent against a change",
                   {change("Z", Ids{}), change("B", Ids{"Z", "a"}), change("C", Ids{"a", "Z"})},
                   {"B", "C"},
                   "Z"});
  cases.push_back(
      {"no common ancestor", {change("A", Ids{}), change("B", Ids{})}, {"A", "B"}, std::nullopt});
  cases.push_back({"no heads", {change("A", Ids{})}, {}, std::nullopt});
  cases.push_back({"unknown head alone", {change("A", Ids{})}, {"zz", "zz"}, "zz"});
  cases.push_back({"unknown head with another", {change("A", Ids{})}, {"A", "zz"}, std::nullopt});
  cases.push_back({"head is ancestor of the other",
                   {change("A", Ids{}), change("B", Ids{"A"}), change("C", Ids{"B"})},
                   {"C", "B"},
                   "B"});
  cases.push_back({"three heads",
                   {change("A", Ids{}), change("B", Ids{"A"}), change("C", Ids{"B"}),
                    change("D", Ids{"B"}), change("E", Ids{"A"})},
                   {"C", "D", "E"},
                   "A"});
  // Every common ancestor lies on a cycle with another: none is kept.
  cases.push_back(
      {"cycle",
       {change("A", Ids{"B"}), change("B", Ids{"A"}), change("C", Ids{"A"}), change("D", Ids{"B"})},
       {"C", "D"},
       std::nullopt});
  // Below a cycle, a common ancestor off it is still dropped (the cycle members reach it).
  cases.push_back({"cycle over a root",
                   {change("R", Ids{}), change("A", Ids{"B", "R"}), change("B", Ids{"A"}),
                    change("C", Ids{"A"}), change("D", Ids{"B"})},
                   {"C", "D"},
                   std::nullopt});
  // A change naming itself is not its own "other" common ancestor.
  cases.push_back({"self parent", {change("A", Ids{"A"})}, {"A"}, "A"});

  for (auto& c : cases) {
    LiteralGraph literal(c.changes);
    auto g = RealmGraph::from_changes(std::move(c.changes));
    EXPECT_EQ(g.merge_base(c.heads), c.base) << c.name;
    EXPECT_EQ(literal.merge_base(c.heads), c.base) << c.name;
  }
}

TEST(RealmGraph, CyclesEnd) {
  auto g = RealmGraph::from_changes({change("A", Ids{"C"}), change("B", Ids{"A"}),
                                     change("C", Ids{"B"}, {put("f", "1")}),
                                     change("D", Ids{"D", "A"}, {put("g", "2")})});
  EXPECT_EQ(g.heads(), Ids{});  // every change is someone's parent
  EXPECT_EQ(g.ancestry("A"), (std::set<std::string>{"A", "B", "C"}));
  EXPECT_EQ(g.ancestry("D"), (std::set<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(g.merge_base(Ids{"A"}), std::nullopt);
  EXPECT_EQ(g.merge_base(Ids{"D"}), "D");
  EXPECT_EQ(show(g.snapshot_at(Ids{"B"})), "f=txq-1@C ");
}

TEST(RealmGraph, RepeatedIds) {
  // The later entry of a repeated id replaces the earlier one; the repeat's missing parents
  // chain to the change just before it.
  auto g = RealmGraph::from_changes(
      {change("A", Ids{}, {put("f", "1")}), change("B", Ids{"A"}, {put("f", "2")}),
       change("A", kAbsent, {put("f", "3")}), change("C", Ids{}, {put("g", "4")})});
  EXPECT_EQ(g.ids(), (Ids{"A", "B", "A", "C"}));
  EXPECT_EQ(g.positions().at("A"), 2u);
  EXPECT_EQ(g.parents().at("A"), Ids{"B"});
  EXPECT_EQ(g.heads(), Ids{"C"});

  // Two copies of one change are one head, not two divergent ones.
  auto twice =
      RealmGraph::from_changes({change("A", Ids{}), change("B", Ids{"A"}), change("B", Ids{"A"})});
  EXPECT_EQ(twice.heads(), Ids{"B"});
  EXPECT_EQ(twice.merge_base(Ids{"B", "B"}), "B");

  // A's later entry carries its operations; two roots recorded at the same time fold in id order,
  // wherever they stand in the log.
  auto fork = RealmGraph::from_changes({change("A", Ids{}, {put("f", "1")}),
                                        change("B", Ids{}, {put("f", "2")}),
                                        change("A", Ids{}, {put("f", "3")})});
  EXPECT_EQ(show(fork.snapshot_at(Ids{"A", "B"})), "f=txq-2@B ");
  EXPECT_EQ(fork.heads(), (Ids{"A", "B"}));
}

TEST(RealmGraph, SnapshotFoldsInGraphOrder) {
  // D deletes f and C puts it again, both on A: D sorts after C, wherever the log holds them; E
  // deletes g.
  auto g = RealmGraph::from_changes({
      change("A", Ids{}, {put("f", "1"), put("g", "2", true), put("h", "3")}),
      change("D", Ids{"A"}, {del("f")}),
      change("C", Ids{"A"}, {put("f", "4")}),
      change("E", Ids{"A"}, {del("g")}),
      change("X", Ids{"C"}, {put("x", "5"), del("x")}),
      change("Y", Ids{"C"}, {del("y"), put("y", "6")}),
  });
  EXPECT_EQ(show(g.snapshot_at(Ids{"A"})), "f=txq-1@A g=txq-2+x@A h=txq-3@A ");
  EXPECT_EQ(show(g.snapshot_at(Ids{"C", "D"})), "g=txq-2+x@A h=txq-3@A ");
  EXPECT_EQ(g.fold_sequence(Ids{"C", "D"}), (Ids{"A", "C", "D"}));
  EXPECT_EQ(show(g.snapshot_at(Ids{"D", "E"})), "h=txq-3@A ");
  EXPECT_EQ(show(g.snapshot_at(Ids{"X", "Y"})), "f=txq-4@C g=txq-2+x@A h=txq-3@A y=txq-6@Y ");
  // Unknown heads add nothing; no heads give nothing.
  EXPECT_EQ(show(g.snapshot_at(Ids{"nope", "D"})), "g=txq-2+x@A h=txq-3@A ");
  EXPECT_TRUE(g.snapshot_at(Ids{}).empty());
  EXPECT_TRUE(RealmGraph::from_changes({}).snapshot_at(Ids{"A"}).empty());

  const FoldedFile f = g.snapshot_at(Ids{"A"}).at("g");
  EXPECT_EQ(f, (FoldedFile{"txq-2", "h-2", 1, true, "A"}));
}

TEST(RealmGraph, EmptyGraphAndUnknownIds) {
  auto g = RealmGraph::from_changes({});
  EXPECT_TRUE(g.heads().empty());
  EXPECT_EQ(g.ancestry("x"), std::set<std::string>{"x"});
  EXPECT_EQ(g.merge_base(Ids{"x"}), "x");
  EXPECT_EQ(g.merge_base(Ids{"x", "y"}), std::nullopt);

  auto h = RealmGraph::from_changes({change("A", Ids{"ghost"})});
  EXPECT_EQ(h.ancestry("ghost"), std::set<std::string>{"ghost"});
  EXPECT_EQ(h.ancestry("A"), (std::set<std::string>{"A", "ghost"}));
  EXPECT_EQ(h.heads(), Ids{"A"});
  EXPECT_EQ(h.merge_base(Ids{"A", "ghost"}), "ghost");
}

// Random small histories of every shape: repeated ids, absent, empty and unknown parents,
// cycles, self-links. Every query must give what the first design gives (heads without repeats).
TEST(RealmGraph, AgreesWithLiteralDesignOnRandomHistories) {
  const Ids pool = {"a", "b", "c", "d", "e", "f", "g", "h"};
  const Ids outside = {"x", "y"};
  Ids names = pool;
  names.insert(names.end(), outside.begin(), outside.end());
  const Ids paths = {"p", "q", "r"};
  std::mt19937_64 rng(7);
  auto pick = [&](const Ids& from) { return from[rng() % from.size()]; };
  for (int round = 0; round < 3000; ++round) {
    std::vector<RealmGraph::Change> changes;
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      std::optional<Ids> parents;
      const int kind = static_cast<int>(rng() % 10);
      if (kind >= 4) {
        parents.emplace();
        const int count = kind - 4 > 3 ? 1 : kind - 4;  // 0..3, mostly 1
        for (int k = 0; k < count; ++k) parents->push_back(pick(rng() % 5 ? pool : names));
      }
      std::vector<ChangeOp> ops;
      for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
        ops.push_back(rng() % 3 ? put(pick(paths), std::to_string(rng() % 5), rng() % 2)
                                : del(pick(paths)));
      }
      changes.push_back(change(pick(pool), std::move(parents), std::move(ops)));
      changes.back().second.recorded_at = static_cast<std::int64_t>(rng() % 3);
    }
    LiteralGraph literal(changes);
    auto g = RealmGraph::from_changes(changes);
    ASSERT_EQ(g.heads(), without_repeats(literal.heads())) << round;
    ASSERT_EQ(g.positions(), literal.positions) << round;
    ASSERT_EQ(g.parents(), literal.parents) << round;
    for (const auto& id : names) ASSERT_EQ(g.ancestry(id), literal.ancestry(id)) << round;
    for (int q = 0; q < 8; ++q) {
      Ids heads;
      for (int k = static_cast<int>(rng() % 4); k > 0; --k) heads.push_back(pick(names));
      if (q == 0) heads = literal.heads();
      ASSERT_EQ(g.merge_base(heads), literal.merge_base(heads)) << round << " q" << q;
      ASSERT_EQ(show(g.snapshot_at(heads)), show(literal.snapshot_at(heads))) << round;
    }
  }
}

// A random history shaped like real work: branches off recent changes, merges of two or three of
// them (criss-crosses among them) and a few extra roots. Ids are random, so id order differs from
// record order. Returns (id, parents) in record order.
std::vector<std::pair<std::string, Ids>> random_dag(std::mt19937_64& rng, int n) {
  std::vector<std::pair<std::string, Ids>> out;
  std::set<std::string> used;
  for (int i = 0; i < n; ++i) {
    std::string id;
    do {
      id = "c" + std::to_string(rng() % 1000000);
    } while (!used.insert(id).second);
    Ids parents;
    if (i > 0 && rng() % 12 != 0) {
      const int want = rng() % 10 < 6 ? 1 : rng() % 3 ? 2 : 3;
      for (int k = 0; k < want * 3 && static_cast<int>(parents.size()) < want; ++k) {
        const int back = 1 + static_cast<int>(rng() % std::min(i, 7));
        const std::string& p = out[i - back].first;
        if (std::find(parents.begin(), parents.end(), p) == parents.end()) parents.push_back(p);
      }
    }
    out.emplace_back(std::move(id), std::move(parents));
  }
  return out;
}

// git, a program no one here wrote, finds the same merge bases in the same histories made into
// commits.
class GitPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("git --version >/dev/null 2>&1") != 0) {
      GTEST_FAIL() << "git is not installed: run scripts/setup.sh to compare merge bases with git";
    }
    std::string pattern = ::testing::TempDir() + "graph-git-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Git's `merge-base --all` of each pair, names sorted.
  std::vector<Ids> git_merge_bases(const std::vector<std::pair<std::string, Ids>>& dag,
                                   const std::vector<std::pair<std::string, std::string>>& pairs,
                                   const std::string& tag) {
    const std::string in = dir_ + "/" + tag + ".in", out = dir_ + "/" + tag + ".out";
    {
      std::ofstream f(in);
      for (const auto& [id, parents] : dag) {
        f << "commit " << id;
        for (const auto& p : parents) f << " " << p;
        f << "\n";
      }
      for (const auto& [a, b] : pairs) f << "query " << a << " " << b << "\n";
    }
    const std::string cmd = "/usr/bin/python3 " TXQ_SOURCE_DIR "/tests/peers/git_merge_base.py " +
                            in + " " + out + " " + dir_ + "/" + tag + ".git";
    const int status = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
    std::vector<Ids> result;
    std::ifstream f(out);
    for (std::string line; std::getline(f, line);) {
      std::istringstream words(line);
      Ids bases;
      for (std::string w; words >> w;) bases.push_back(w);
      result.push_back(bases);
    }
    return result;
  }

  std::string dir_;
};

TEST_F(GitPeer, MergeBasesMatchGit) {
  std::mt19937_64 rng(11);
  std::vector<std::vector<std::pair<std::string, Ids>>> dags;
  // A criss-cross over two roots, written out.
  dags.push_back({{"r1", {}},
                  {"r2", {}},
                  {"a", {"r1", "r2"}},
                  {"b", {"r2", "r1"}},
                  {"m", {"a", "b"}},
                  {"n", {"b", "a"}},
                  {"x", {"m", "n"}},
                  {"y", {"n", "m"}}});
  for (int k = 0; k < 6; ++k) dags.push_back(random_dag(rng, 45));

  for (std::size_t d = 0; d < dags.size(); ++d) {
    const auto& dag = dags[d];
    std::vector<RealmGraph::Change> changes;
    for (const auto& [id, parents] : dag) changes.push_back(change(id, parents));
    LiteralGraph literal(changes);
    auto g = RealmGraph::from_changes(std::move(changes));

    std::vector<std::pair<std::string, std::string>> pairs;
    const Ids heads = g.heads();
    for (std::size_t i = 0; i + 1 < heads.size(); ++i) pairs.emplace_back(heads[i], heads[i + 1]);
    for (int q = 0; q < 40; ++q) {
      pairs.emplace_back(dag[rng() % dag.size()].first, dag[rng() % dag.size()].first);
    }
    const std::vector<Ids> git = git_merge_bases(dag, pairs, "dag" + std::to_string(d));
    ASSERT_EQ(git.size(), pairs.size());

    int several = 0;
    for (std::size_t q = 0; q < pairs.size(); ++q) {
      const Ids pair = {pairs[q].first, pairs[q].second};
      const Ids& bases = git[q];
      several += bases.size() > 1;
      EXPECT_EQ(literal.candidates(pair), bases)
          << "dag " << d << ": " << pair[0] << " " << pair[1];
      // Recorded at one time, the greatest id.
      const std::optional<std::string> expected =
          bases.empty() ? std::nullopt : std::optional<std::string>(bases.back());
      EXPECT_EQ(g.merge_base(pair), expected) << "dag " << d << ": " << pair[0] << " " << pair[1];
    }
    if (d == 0) {
      EXPECT_GT(several, 0) << "the criss-cross must give several bases";
    }
  }
}

// The files at a change are a function of the history alone: the same changes given in any order
// that keeps parents before children fold to the same files at every change, and at every set of
// heads, and give the same merge base for every pair.
TEST(RealmGraph, SnapshotIgnoresArrivalOrder) {
  std::mt19937_64 rng(23);
  const Ids paths = {"p", "q", "r", "s"};
  for (int round = 0; round < 60; ++round) {
    const auto dag = random_dag(rng, 5 + static_cast<int>(rng() % 30));
    std::vector<RealmGraph::Change> changes;
    for (const auto& [id, parents] : dag) {
      std::vector<ChangeOp> ops;
      for (int k = 1 + static_cast<int>(rng() % 2); k > 0; --k) {
        const std::string& path = paths[rng() % paths.size()];
        ops.push_back(rng() % 4 ? put(path, std::to_string(rng() % 6)) : del(path));
      }
      changes.push_back(change(id, parents, std::move(ops)));
      // Clocks disagree with the graph now and then: a child may seem older than its parent.
      changes.back().second.recorded_at = static_cast<std::int64_t>(rng() % 4);
    }
    const auto reference = RealmGraph::from_changes(changes);
    Ids every;
    for (const auto& c : changes) every.push_back(c.first);
    for (int order = 0; order < 8; ++order) {
      // A random order that keeps every parent before its children.
      std::vector<RealmGraph::Change> shuffled, left = changes;
      std::set<std::string> placed;
      while (!left.empty()) {
        std::vector<std::size_t> ready;
        for (std::size_t i = 0; i < left.size(); ++i) {
          bool ok = true;
          for (const auto& p : *left[i].second.parents) ok = ok && placed.count(p);
          if (ok) ready.push_back(i);
        }
        const std::size_t pick = ready[rng() % ready.size()];
        placed.insert(left[pick].first);
        shuffled.push_back(left[pick]);
        left.erase(left.begin() + static_cast<std::ptrdiff_t>(pick));
      }
      const auto g = RealmGraph::from_changes(std::move(shuffled));
      for (const auto& id : every) {
        ASSERT_EQ(show(g.snapshot_at(Ids{id})), show(reference.snapshot_at(Ids{id})))
            << "round " << round << " order " << order << " at " << id;
      }
      ASSERT_EQ(show(g.snapshot_at(g.heads())), show(reference.snapshot_at(reference.heads())));
      // And so is where two changes last agreed, also where several ancestors are best.
      for (int q = 0; q < 12; ++q) {
        const Ids pair = {every[rng() % every.size()], every[rng() % every.size()]};
        ASSERT_EQ(g.merge_base(pair), reference.merge_base(pair))
            << "round " << round << " order " << order << " at " << pair[0] << " " << pair[1];
      }
    }
  }
}

// Long histories must not take quadratic time or deep recursion.
TEST(RealmGraph, LongHistory) {
  std::vector<RealmGraph::Change> changes;
  constexpr int kN = 200000;
  for (int i = 0; i < kN; ++i) {
    changes.push_back(change("c" + std::to_string(i), kAbsent, {put("f", std::to_string(i))}));
  }
  auto g = RealmGraph::from_changes(std::move(changes));
  EXPECT_EQ(g.heads(), Ids{"c199999"});
  EXPECT_EQ(g.merge_base(Ids{"c199999", "c5"}), "c5");
  EXPECT_EQ(show(g.snapshot_at(Ids{"c199999"})), "f=txq-199999@c199999 ");
  EXPECT_EQ(g.ancestry("c199999").size(), static_cast<std::size_t>(kN));
}

}  // namespace
}  // namespace tessal_core::read
