#include "repo/history/merge_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/model/change.h"
#include "core/model/review.h"
#include "core_aliases.h"

namespace txq::repo {
namespace {

ChangeOp put(std::string path, std::string hash, std::string content_id = "",
             bool executable = false) {
  if (content_id.empty()) content_id = "content-" + hash;
  return PutFile{std::move(path), std::move(content_id), std::move(hash), 1, executable, {}};
}

ChangeOp del(std::string path) { return DeleteFile{std::move(path)}; }

CachedChangeOps change(std::string id, std::optional<std::vector<std::string>> parents,
                       std::vector<ChangeOp> ops) {
  return CachedChangeOps{std::move(id), 0, std::move(parents), 0, std::move(ops)};
}

// The change recorded at `when`, which orders it among the changes the graph leaves unordered.
CachedChangeOps at(CachedChangeOps c, std::int64_t when) {
  c.recorded_at = when;
  return c;
}

using Parents = std::vector<std::string>;

std::vector<std::string> clean_summary(const MergeAnalysis& a) {
  std::vector<std::string> out;
  for (const auto& c : a.clean_paths) {
    std::string line = c.path + " " + c.action;
    for (const auto& h : c.from_heads) line += " " + h;
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> conflict_paths(const MergeAnalysis& a) {
  std::vector<std::string> out;
  for (const auto& c : a.conflicts) out.push_back(c.path);
  return out;
}

TEST(MergeAnalysis, FewerThanTwoHeads) {
  MergeAnalysis none = analyze_merge({});
  EXPECT_TRUE(none.heads.empty());
  EXPECT_TRUE(none.heads_files.empty());
  EXPECT_FALSE(none.base_change_id);

  const std::vector<CachedChangeOps> line = {change("c1", Parents{}, {put("a", "h1")}),
                                             change("c2", std::nullopt, {put("b", "h2")})};
  MergeAnalysis one = analyze_merge(line);
  EXPECT_EQ(one.heads, Parents{"c2"});
  EXPECT_EQ(one.heads_files.size(), 2u);
  EXPECT_EQ(one.heads_files.at("a").change_id, "c1");
  EXPECT_FALSE(one.base_change_id);
  EXPECT_TRUE(one.clean_paths.empty());
  EXPECT_TRUE(one.conflicts.empty());
  EXPECT_TRUE(one.merged_files.empty());

  // Recording asks only for heads and conflicts.
  MergeAnalysis lean = analyze_merge(line, /*fold_lone_head=*/false);
  EXPECT_EQ(lean.heads, Parents{"c2"});
  EXPECT_TRUE(lean.heads_files.empty());
}

TEST(MergeAnalysis, CleanPaths) {
  const std::vector<CachedChangeOps> changes = {
      change("base", Parents{}, {put("same", "s"), put("left", "l0"), put("right", "r0")}),
      change("L", Parents{"base"}, {put("left", "l1"), put("both", "b", "content-1")}),
      change("R", Parents{"base"}, {del("right"), put("both", "b", "content-2")}),
  };
  MergeAnalysis a = analyze_merge(changes);
  EXPECT_EQ(a.heads, (Parents{"L", "R"}));
  EXPECT_EQ(a.base_change_id, "base");
  EXPECT_EQ(clean_summary(a),
            (std::vector<std::string>{"both put L R", "left put L", "right delete R"}));
  EXPECT_TRUE(a.conflicts.empty());
  ASSERT_TRUE(a.merged_files.at("both"));
  EXPECT_EQ(a.merged_files.at("both")->content_id, "content-1") << "the first changed head's";
  EXPECT_EQ(a.merged_files.at("left")->plaintext_blake3, "l1");
  EXPECT_FALSE(a.merged_files.at("right"));
  EXPECT_FALSE(a.merged_files.contains("same"));
  EXPECT_EQ(a.heads_files.at("both").change_id, "R") << "the fold of all heads in graph order";
  EXPECT_FALSE(a.heads_files.contains("right"));
}

TEST(MergeAnalysis, Conflicts) {
  const std::vector<CachedChangeOps> changes = {
      change("base", Parents{}, {put("edit", "e0"), put("mode", "m"), put("calm", "c")}),
      change("L", Parents{"base"}, {put("edit", "e1"), put("mode", "m", "", true)}),
      change("R", Parents{"base"}, {del("edit"), put("mode", "m2")}),
      change("Q", Parents{"base"}, {put("calm", "c2")}),
  };
  MergeAnalysis a = analyze_merge(changes);
  EXPECT_EQ(a.heads, (Parents{"L", "R", "Q"}));
  EXPECT_EQ(conflict_paths(a), (std::vector<std::string>{"edit", "mode"}));
  EXPECT_EQ(clean_summary(a), std::vector<std::string>{"calm put Q"});
  const auto& edit = a.conflicts[0].sides;
  ASSERT_EQ(edit.size(), 3u) << "one side per head, changed or not";
  EXPECT_EQ(edit[0], (ConflictSideState{"L", "content-e1", "e1", false}));
  EXPECT_EQ(edit[1], (ConflictSideState{"R", std::nullopt, std::nullopt, false}));
  EXPECT_EQ(edit[2], (ConflictSideState{"Q", "content-e0", "e0", false}));
  EXPECT_TRUE(a.conflicts[1].sides[0].executable);
  EXPECT_FALSE(a.conflicts[0].conflict_id);

  MergeAnalysis lean = analyze_merge(changes, /*fold_lone_head=*/false);
  EXPECT_EQ(lean.heads, a.heads);
  EXPECT_EQ(conflict_paths(lean), conflict_paths(a));
  EXPECT_EQ(lean.heads_files, a.heads_files) << "divergent heads are analysed in full";
}

TEST(MergeAnalysis, HeadsWithoutACommonAncestorCompareAgainstAbsence) {
  const std::vector<CachedChangeOps> changes = {
      change("A", Parents{}, {put("shared", "x"), put("only-a", "a")}),
      change("B", Parents{}, {put("shared", "y"), put("agree", "z")}),
      change("C", Parents{"A"}, {put("agree", "z")}),
  };
  MergeAnalysis a = analyze_merge(changes);
  EXPECT_EQ(a.heads, (Parents{"B", "C"}));
  EXPECT_FALSE(a.base_change_id);
  EXPECT_EQ(conflict_paths(a), std::vector<std::string>{"shared"});
  EXPECT_EQ(clean_summary(a), (std::vector<std::string>{"agree put B C", "only-a put C"}));
}

// A state one head's history has already replaced is no side: here B deleted the file A's head
// still holds from B's earlier change, and C never had it. The base of all three predates the
// file, so against it alone A's copy would look like a clean addition and undo B's deletion.
TEST(MergeAnalysis, AStateAnotherHeadMovedPastIsNoSide) {
  const std::vector<CachedChangeOps> changes = {
      change("start", Parents{}, {put("f", "f0")}),
      change("add", Parents{"start"}, {put("r", "r1"), put("g", "g0")}),
      change("A", Parents{"add"}, {put("x", "x1")}),
      change("B", Parents{"add"}, {del("r"), put("g", "g1")}),
      change("C", Parents{"start"}, {put("f", "f1"), put("g", "g2")}),
  };
  MergeAnalysis a = analyze_merge(changes);
  EXPECT_EQ(a.heads, (Parents{"A", "B", "C"}));
  EXPECT_EQ(a.base_change_id, "start");
  EXPECT_EQ(clean_summary(a), (std::vector<std::string>{"f put C", "r delete B", "x put A"}));
  EXPECT_FALSE(a.merged_files.at("r"));
  // B and C both changed g, B from A's state: still a conflict, with every head as a side.
  EXPECT_EQ(conflict_paths(a), std::vector<std::string>{"g"});
  EXPECT_EQ(a.conflicts[0].sides.size(), 3u);
  ASSERT_EQ(a.head_files.size(), 3u);
  EXPECT_EQ(a.head_files[0].at("r").plaintext_blake3, "r1");
}

// A criss-cross leaves two best common ancestors, B1 and B2, which hold different states of f.
// Two clones that received the same changes in other orders must name the same one and so make
// the same merge: here B1, recorded later. M and N each resolved f their own way, neither seeing
// the other's choice: f conflicts, whichever of the two is recorded later.
TEST(MergeAnalysis, SeveralBestBasesMergeAlikeInEveryArrivalOrder) {
  const CachedChangeOps root = at(change("root", Parents{}, {put("f", "f0"), put("g", "g0")}), 1);
  const CachedChangeOps b1 = at(change("B1", Parents{"root"}, {put("f", "f1")}), 5);
  const CachedChangeOps b2 = at(change("B2", Parents{"root"}, {put("f", "f2")}), 4);
  const CachedChangeOps m = at(change("M", Parents{"B1", "B2"}, {put("f", "f1")}), 6);
  const CachedChangeOps n =
      at(change("N", Parents{"B2", "B1"}, {put("f", "f2"), put("g", "g1")}), 7);
  const std::vector<std::vector<CachedChangeOps>> orders = {
      {root, b1, b2, m, n}, {root, b2, b1, m, n}, {root, b2, b1, n, m}, {root, b1, b2, n, m}};
  for (const auto& order : orders) {
    SCOPED_TRACE(order[1].id + " " + order[3].id);
    const MergeAnalysis a = analyze_merge(order);
    EXPECT_EQ(a.base_change_id, "B1");
    EXPECT_EQ(clean_summary(a), std::vector<std::string>{"g put N"});
    EXPECT_EQ(conflict_paths(a), std::vector<std::string>{"f"});
  }
}

// A join that restates a state decides nothing: Carol's join J carries Alice's r from X, Alice
// saw X and deleted r after (D). The base the criss-cross leaves (P, recorded last) predates r,
// so if J counted as deciding r, J's copy would look like a fresh addition and undo Alice's
// deletion.
TEST(MergeAnalysis, AJoinRestatingAStateDecidesNothing) {
  const std::vector<CachedChangeOps> changes = {
      at(change("root", Parents{}, {put("f", "f0")}), 1),
      at(change("X", Parents{"root"}, {put("r", "r1")}), 2),
      at(change("P", Parents{"root"}, {put("p", "p1")}), 3),
      at(change("J", Parents{"X", "P"}, {put("r", "r1"), put("p", "p1")}), 4),
      at(change("M", Parents{"X", "P"}, {put("p", "p1")}), 4),
      at(change("D", Parents{"M"}, {del("r")}), 5),
  };
  MergeAnalysis a = analyze_merge(changes);
  EXPECT_EQ(a.heads, (Parents{"J", "D"}));
  EXPECT_EQ(a.base_change_id, "P");
  EXPECT_EQ(clean_summary(a), std::vector<std::string>{"r delete D"});
  EXPECT_TRUE(a.conflicts.empty());
}

// A restatement carries the decision it restated, not a decision of its own, and only as long as
// nothing in a later change's history replaced it. Bob deleted f (D); Carol's join J, which never
// saw D, restated the f she held from the start. Bob's U (an unrecord of his deletion) joins D
// and J and puts f back; Alice's merge O of the same two took D's deletion. U decided f after
// the deletion O rests on, so U's f is the merge's. Had U counted as restating J's old f, Alice's
// merge would have looked like the later decision and Bob's restoration would be undone.
TEST(MergeAnalysis, AStateWrittenBackAfterADeletionDecidesBesideAStaleRestatement) {
  const std::vector<CachedChangeOps> changes = {
      at(change("root", Parents{}, {put("f", "f0")}), 1),
      at(change("D", Parents{"root"}, {del("f")}), 2),
      at(change("P", Parents{"root"}, {put("p", "p1")}), 3),
      at(change("J", Parents{"P"}, {put("f", "f0"), put("p", "p1")}), 4),
      at(change("U", Parents{"D", "J"}, {put("f", "f0"), put("p", "p1")}), 5),
      at(change("O", Parents{"D", "J"}, {del("f"), put("p", "p1")}), 6),
  };
  const MergeAnalysis a = analyze_merge(changes);
  EXPECT_EQ(a.heads, (Parents{"U", "O"}));
  EXPECT_EQ(clean_summary(a), std::vector<std::string>{"f put U"});
  EXPECT_TRUE(a.conflicts.empty());
}

// A head that decided a path by a change the other head lacks, made apart from the last write of
// it they share, changed the path even where its state is the shared one. Bob (B) and Alice (A)
// each deleted n; Carol saw Bob's deletion alone and put n back edited (C). Alice's join J of both
// deletions holds the shared state (n absent, as B left it), yet her deletion is one Carol never
// saw: a conflict, not a clean put of Carol's edit. An edit undone again on top of the shared
// state (B1, then B2 back to n0) is no change beside Alice's edit.
TEST(MergeAnalysis, ADecisionTheOtherHeadNeverSawIsAChangeEvenInTheSharedState) {
  struct Case {
    const char* name;
    std::vector<CachedChangeOps> changes;
    std::vector<std::string> clean, conflicts;
  };
  const std::vector<Case> cases = {
      {"an edit after one deletion beside another deletion",
       {at(change("root", Parents{}, {put("n", "n0")}), 1),
        at(change("B", Parents{"root"}, {del("n")}), 2),
        at(change("A", Parents{"root"}, {del("n")}), 3),
        at(change("C", Parents{"B"}, {put("n", "c1")}), 4),
        at(change("J", Parents{"A", "B"}, {del("n")}), 5)},
       {},
       {"n"}},
      {"an edit undone beside another edit",
       {at(change("root", Parents{}, {put("n", "n0")}), 1),
        at(change("B1", Parents{"root"}, {put("n", "n1")}), 2),
        at(change("B2", Parents{"B1"}, {put("n", "n0")}), 3),
        at(change("A", Parents{"root"}, {put("n", "n2")}), 4)},
       {"n put A"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MergeAnalysis a = analyze_merge(c.changes);
    EXPECT_EQ(a.heads.size(), 2u);
    EXPECT_EQ(clean_summary(a), c.clean);
    EXPECT_EQ(conflict_paths(a), c.conflicts);
  }
}

// Two people each join the same two changes, X (which adds r) and P (recorded later, without r):
// Carol's join C does `carol`, Alice's join A restates p alone and Bob's B on top of it does
// `bob`. X and P are both best common ancestors, and P alone predates r, so against P a
// deletion of r at C looked like no change at all and Bob's edit merged as a clean put.
TEST(MergeAnalysis, SeveralBestBasesCompareAgainstAllTheyHold) {
  struct Case {
    const char* name;
    std::vector<ChangeOp> carol, bob;
    std::vector<std::string> clean, conflicts;
  };
  const std::vector<Case> cases = {
      {"Carol deleted r, Bob changed it", {del("r")}, {put("r", "r2")}, {}, {"r"}},
      {"Carol left r as X wrote it",
       {put("q", "q1")},
       {put("r", "r2")},
       {"q put C", "r put B"},
       {}},
      {"both deleted r", {del("r")}, {del("r")}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<CachedChangeOps> changes = {
        at(change("root", Parents{}, {put("f", "f0")}), 1),
        at(change("X", Parents{"root"}, {put("r", "r1")}), 2),
        at(change("P", Parents{"root"}, {put("p", "p1")}), 3),
        at(change("C", Parents{"X", "P"}, c.carol), 4),
        at(change("A", Parents{"X", "P"}, {put("p", "p1")}), 4),
        at(change("B", Parents{"A"}, c.bob), 5),
    };
    const MergeAnalysis a = analyze_merge(changes);
    EXPECT_EQ(a.heads, (Parents{"C", "B"}));
    EXPECT_EQ(a.base_change_id, "P");
    EXPECT_EQ(clean_summary(a), c.clean);
    EXPECT_EQ(conflict_paths(a), c.conflicts);
  }
}

// Alice and Bob each added r and each deleted it again; Alice's merge of her deletion with Bob's
// addition rightly kept his r (her deletion was of her own file). Bob's join J holds both
// deletions, his after his r. Her merge M has seen his r but not his deletion of it, so his
// deletion is the later decision, whichever deletion the fold of J applies last.
TEST(MergeAnalysis, ADeletionTheOtherHeadHasNotSeenStandsBesideOneItHas) {
  struct Case {
    const char* name;
    std::int64_t alice_deletes, bob_deletes;
  };
  for (const Case& c : {Case{"hers folds first", 4, 5}, Case{"his folds first", 5, 4}}) {
    SCOPED_TRACE(c.name);
    const std::vector<CachedChangeOps> changes = {
        at(change("root", Parents{}, {put("f", "f0")}), 1),
        at(change("A1", Parents{"root"}, {put("r", "alice")}), 2),
        at(change("X", Parents{"root"}, {put("r", "bob")}), 3),
        at(change("A2", Parents{"A1"}, {del("r")}), c.alice_deletes),
        at(change("B2", Parents{"X"}, {del("r")}), c.bob_deletes),
        at(change("J", Parents{"B2", "A2"}, {put("q", "q1")}), 6),
        at(change("M", Parents{"A2", "X"}, {put("r", "bob")}), 6),
    };
    const MergeAnalysis a = analyze_merge(changes);
    EXPECT_EQ(a.heads, (Parents{"J", "M"}));
    EXPECT_EQ(clean_summary(a), (std::vector<std::string>{"q put J", "r delete J"}));
    EXPECT_TRUE(a.conflicts.empty());
  }
}

// Alice added r and deleted it later; Bob added an r of his own and deleted it later. Bob's join
// J of his deletion with Alice's addition took her r, and Alice's merge M of her deletion with
// his addition took his: each head has seen what the other's state rests on and moved past it,
// and each copy is one its own author has since deleted. The history both share holds the two
// additions side by side, so comparing against it takes one of the deleted files back as a clean
// change, whichever of them its fold applies last. Where one join was recorded before the other
// author's deletion, the fold of their whole history sees that deletion replace the file the join
// kept and the other join put the first author's file back after it: that copy is one its author
// deleted too, in a change the join never saw, and decides nothing.
TEST(MergeAnalysis, HeadsThatEachMovedPastTheOtherConflict) {
  struct Case {
    const char* name;
    std::int64_t alice_adds, bob_adds, alice_deletes, bob_deletes, bob_joins, alice_joins;
  };
  const std::vector<Case> cases = {
      {"hers folds first", 2, 3, 4, 5, 6, 7},
      {"his folds first", 3, 2, 4, 5, 6, 7},
      {"his join folds before her deletion", 2, 3, 6, 4, 5, 7},
      {"her join folds before his deletion", 2, 3, 4, 6, 7, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<CachedChangeOps> changes = {
        at(change("root", Parents{}, {put("f", "f0")}), 1),
        at(change("A1", Parents{"root"}, {put("r", "alice")}), c.alice_adds),
        at(change("B1", Parents{"root"}, {put("r", "bob")}), c.bob_adds),
        at(change("A2", Parents{"A1"}, {del("r")}), c.alice_deletes),
        at(change("B2", Parents{"B1"}, {del("r")}), c.bob_deletes),
        at(change("J", Parents{"B2", "A1"}, {put("r", "alice")}), c.bob_joins),
        at(change("M", Parents{"A2", "B1"}, {put("r", "bob")}), c.alice_joins),
    };
    const MergeAnalysis a = analyze_merge(changes);
    Parents heads = a.heads;
    std::sort(heads.begin(), heads.end());
    EXPECT_EQ(heads, (Parents{"J", "M"}));
    EXPECT_EQ(conflict_paths(a), std::vector<std::string>{"r"});
    EXPECT_TRUE(a.clean_paths.empty());
  }
}

// Alice added r and unrecorded it (U); Bob added an r of his own (B) apart from hers. Both then
// joined U and B: Alice's join A restated Bob's r, as the merge of the two decides, while Bob's
// join D deleted it (he renamed it to s). Each head holds what the other's state rests on, and
// the latest write of r in their whole history is A's copy, which never saw D: taking it would
// bring back the file Bob took away. Both joins started from the merge of U and B, Bob's r, and
// only D changed it.
TEST(MergeAnalysis, TwoJoinsOfTheSameChangesCompareAgainstTheirMerge) {
  struct Case {
    const char* name;
    std::int64_t unrecord, bob_adds;
  };
  for (const Case& c : {Case{"his r folds last", 2, 3}, Case{"the unrecord folds last", 3, 2}}) {
    SCOPED_TRACE(c.name);
    const std::vector<CachedChangeOps> changes = {
        at(change("S", Parents{}, {put("r", "alice")}), 1),
        at(change("U", Parents{"S"}, {del("r")}), c.unrecord),
        at(change("B", Parents{}, {put("r", "bob")}), c.bob_adds),
        at(change("D", Parents{"B", "U"}, {put("s", "bob"), del("r")}), 4),
        at(change("A", Parents{"U", "B"}, {put("q", "alice"), put("r", "bob")}), 5),
    };
    const MergeAnalysis a = analyze_merge(changes);
    EXPECT_EQ(a.heads, (Parents{"D", "A"}));
    EXPECT_EQ(clean_summary(a), (std::vector<std::string>{"q put A", "r delete D", "s put D"}));
    EXPECT_TRUE(a.conflicts.empty());
  }
}

// Alice moved a file to r (X); from there Bob edited r (Y) and Alice moved it away again (Z),
// while Carol added an r of her own and moved it away too (W, V). The three heads share only the
// start, which has no r, so against it Alice's deletion looks like no change; but it replaced the
// r that Bob's head holds and Bob's edit never saw: the two conflict. Carol's deletion replaced
// only her own r, which nobody else holds, and stands aside from a fresh addition.
TEST(MergeAnalysis, ADeletionOfAStateAnotherHeadHoldsIsAChangeWhereTheSharedHistoryLacksIt) {
  struct Case {
    const char* name;
    std::vector<CachedChangeOps> changes;
    std::vector<std::string> clean, conflicts;
  };
  const CachedChangeOps root = change("root", Parents{}, {put("f", "f0")});
  const CachedChangeOps carol_adds = change("W", Parents{"root"}, {put("r", "carol")});
  const CachedChangeOps carol_moves = change("V", Parents{"W"}, {del("r"), put("c", "carol")});
  const std::vector<Case> cases = {
      {"an edit beside a deletion of what it edited",
       {root, change("X", Parents{"root"}, {put("r", "notes")}),
        change("Y", Parents{"X"}, {put("r", "bob")}), change("Z", Parents{"X"}, {del("r")}),
        carol_adds, carol_moves},
       {"c put V"},
       {"r"}},
      {"an addition beside an addition moved away",
       {root, change("Y", Parents{"root"}, {put("r", "bob")}), carol_adds, carol_moves},
       {"c put V", "r put Y"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MergeAnalysis a = analyze_merge(c.changes);
    EXPECT_EQ(clean_summary(a), c.clean);
    EXPECT_EQ(conflict_paths(a), c.conflicts);
  }
}

// Alice added r (N), unrecorded it (U) and recorded it again (N2) on Bob's K, then edited it (A1)
// and moved it away (A2). Bob's join J of K and N restated her r, which his tree never took; his
// own r (B) went on K beside it, and his merge R of J and B stopped on r and he took her side.
// Alice's merge M of A2, J and B then took his r as an addition made from the absence her move
// left. R kept her r over his after seeing both, which M never saw: taking M's state would undo
// that resolution without a word, whichever of the two the fold applies last.
TEST(MergeAnalysis, AJoinTakingOneOfTwoChangedSidesDecides) {
  struct Case {
    const char* name;
    std::int64_t bob_resolves, alice_merges;
  };
  for (const Case& c : {Case{"her merge folds last", 10, 11}, Case{"his folds last", 11, 10}}) {
    SCOPED_TRACE(c.name);
    const std::vector<CachedChangeOps> changes = {
        at(change("root", Parents{}, {put("f", "f0")}), 1),
        at(change("N", Parents{"root"}, {put("r", "notes")}), 2),
        at(change("K", Parents{"root"}, {put("k", "k1")}), 3),
        at(change("U", Parents{"N"}, {del("r")}), 4),
        at(change("N2", Parents{"U", "K"}, {put("r", "notes")}), 5),
        at(change("J", Parents{"K", "N"}, {put("j", "j1"), put("r", "notes")}), 6),
        at(change("A1", Parents{"N2"}, {put("r", "alice")}), 7),
        at(change("B", Parents{"K"}, {put("r", "bob")}), 8),
        at(change("A2", Parents{"A1"}, {del("r"), put("s", "alice")}), 9),
        at(change("R", Parents{"J", "B"}, {put("r", "notes")}), c.bob_resolves),
        at(change("M", Parents{"A2", "J", "B"}, {put("j", "j1"), put("r", "bob")}), c.alice_merges),
    };
    const MergeAnalysis a = analyze_merge(changes);
    EXPECT_EQ(a.heads, (Parents{"R", "M"}));
    EXPECT_EQ(conflict_paths(a), std::vector<std::string>{"r"});
  }
}

}  // namespace
}  // namespace txq::repo
