/*
 * Drives the ladder with two in-memory fakes, one for the clone and one for the remote, both built
 * from short strings of letters. Each fake keeps its ids in arrival order, and a position in that
 * order serves as the log offset or the mark's length, so a mark at 3 stands after the first three
 * ids. The remote fake writes down each question it gets and the clone fake counts the digests it
 * computes, so a case checks what an answer cost as well as what it was. Digests, marks and
 * records are plain text here, while range answers and list comparison go through the real sync
 * code.
 */
#include "repo/sync/reconcile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace txq::repo {
namespace {

namespace sync = tessal_sync;

// Takes the ids by value because it sorts them: "cab" and "abc" both give "b:id-a,id-b,id-c," in
// the bucketed form, so arrival order cannot keep two equal sides from settling. The prefix keeps
// a flat and a bucketed digest of the same ids unequal, so a comparison across forms shows up as a
// failed case.
std::string ladder_digest(std::vector<std::string> ids, sync::ManifestForm form) {
  std::sort(ids.begin(), ids.end());
  std::string out = form == sync::ManifestForm::kBuckets ? "b:" : "f:";
  for (const std::string& id : ids) out += id + ",";
  return out;
}

// The clone's realm: its ids in log order (an id's offset in the log is its position).
class ListedLocal final : public LocalIds {
 public:
  // The set sorts the ids and drops duplicates, as ids() promises. The views point into the
  // strings of sorted_, so they are made only once it is filled, and sorted_ must not change
  // afterwards. A copy of this object would still view the strings of the original.
  explicit ListedLocal(std::vector<std::string> log) : log_(std::move(log)) {
    std::set<std::string> sorted(log_.begin(), log_.end());
    sorted_.assign(sorted.begin(), sorted.end());
    for (const std::string& id : sorted_) views_.emplace_back(id);
  }
  std::string digest(sync::ManifestForm form) override {
    // Counted so that a case can tell a digest that was computed from one taken from the facts.
    ++digests_computed;
    return ladder_digest(log_, form);
  }
  std::span<const std::string_view> ids() override { return views_; }
  // The cache text is empty and every id is given among those it lacks, so a comparison has to
  // work from the second part alone.
  repo::SyncSide::HeldIds held() override { return {{}, views_}; }
  // The offset is an index into the log: for the log "abcde", offset 3 gives d and e. It must not
  // exceed the log's size, since it moves an iterator with no check. The set puts the ids in
  // ascending order whatever their order in the log.
  std::vector<std::string> ids_from(std::uint64_t offset) override {
    std::set<std::string> after(log_.begin() + static_cast<std::ptrdiff_t>(offset), log_.end());
    return {after.begin(), after.end()};
  }
  // Starts from the ids asked about and erases those in the log: with the log "abcd", asking for
  // d, e and f leaves e and f. Duplicates in the question collapse in the set.
  Result<std::vector<std::string>> not_held(std::vector<std::string> ids) override {
    std::set<std::string> lacking(ids.begin(), ids.end());
    for (const std::string& id : log_) lacking.erase(id);
    return std::vector<std::string>(lacking.begin(), lacking.end());
  }
  int digests_computed = 0;

 private:
  std::vector<std::string> log_, sorted_;
  std::vector<std::string_view> views_;
};

// The remote's realm: its segment's ids in arrival order, a mark naming a length of it. Ranges are
// answered by the server's own answer_range over the ascending id text.
class ListedRemote final : public RemoteIds {
 public:
  explicit ListedRemote(std::vector<std::string> segment) : segment_(std::move(segment)) {}
  // The tail is derived from the length alone, so a test can build a mark this remote will
  // recognise without having the remote. Changing the tail while keeping the length makes a mark
  // it refuses.
  static sync::LogMark mark_at(std::size_t len) { return {len, "tail-" + std::to_string(len)}; }

  Result<sync::IdsSinceResponse> ids_since(std::optional<sync::LogMark> since, bool pack) override {
    asked.push_back("ids_since");
    // The answer carries the remote's present mark even when the mark asked about is missing or
    // refused; a fetch without a usable mark learns from it where the remote stands.
    sync::IdsSinceResponse out{"realm-1", mark_at(segment_.size()), {}, {}};
    // The length is checked before the segment is indexed with it below. A refusal returns with
    // neither ids nor records assigned, whereas a recognised mark assigns one of them, even if the
    // list of ids is empty. That difference separates "nothing gained" from "mark not known".
    if (!since || since->len > segment_.size() || *since != mark_at(since->len)) return out;
    std::vector<std::string> gained(segment_.begin() + static_cast<std::ptrdiff_t>(since->len),
                                    segment_.end());
    // Records are announced only when there are some. If nothing was gained, the answer is an
    // empty list of ids even when a pack was asked for, and no records need to be received after
    // it.
    if (pack && !gained.empty()) {
      out.records = gained.size();
      // Kept in arrival order for receive_since_records, which hands out what the last such answer
      // announced.
      pending_ = std::move(gained);
    } else {
      std::sort(gained.begin(), gained.end());
      out.ids = std::move(gained);
    }
    return out;
  }
  Status receive_since_records(std::vector<repo::CheckedLine>& lines,
                               std::vector<std::string>& changes) override {
    asked.push_back("records");
    for (const std::string& id : pending_) lines.push_back({id, "line of " + id});
    // Each record is its own change in this fake, so the change ids equal the record ids.
    changes = pending_;
    return {};
  }
  Result<sync::RangeDiff> diff(std::span<const std::string_view> mine,
                               sync::RangeWant want) override {
    asked.push_back("diff");
    const std::set<std::string> sorted(segment_.begin(), segment_.end());
    // Gives the ids strictly after the given one as a single ascending text, each id ended by a
    // NUL byte. With nothing left, f is not called at all, which is also how an empty remote
    // segment answers.
    const sync::IdTextSource source = [&](std::string_view after, const auto& f) {
      std::string text;
      for (const std::string& id : sorted) {
        if (id > after) text += id + '\0';
      }
      if (!text.empty()) f(text);
      return true;
    };
    return sync::diff_by_ranges(
        mine, want,
        [&](const std::vector<sync::IdRange>& ranges) -> Result<sync::IdRangesResponse> {
          sync::IdRangesResponse response{"realm-1", {}};
          // One answer for each range, in the order the ranges were asked.
          for (const sync::IdRange& range : ranges) {
            response.answers.push_back(*sync::answer_range(source, range));
          }
          return response;
        });
  }
  Result<std::vector<std::string>> lacking_from_list(repo::SyncSide::HeldIds mine) override {
    asked.push_back("list");
    MissingIds compare(mine.lines, mine.more);
    // The ids are fed in ascending order through a set, as a remote's listing would arrive. What
    // finish returns are the clone's ids that were not seen: with "abcd" here and "ab" there, c
    // and d.
    for (const std::string& id : std::set<std::string>(segment_.begin(), segment_.end())) {
      compare.see(id);
    }
    return std::move(compare).finish();
  }
  Status offer_list(std::span<const std::string_view> mine) override {
    // The size is part of the entry, so "offer 0" shows that an empty list was really sent, which
    // differs from no offer being made.
    asked.push_back("offer " + std::to_string(mine.size()));
    return {};
  }
  std::vector<std::string> asked;

 private:
  std::vector<std::string> segment_;
  std::vector<std::string> pending_;
};

// Keeps the order of the letters, so the same helper builds a log or segment in arrival order and
// an expected result, whose letters must be written in ascending order.
std::vector<std::string> ladder_ids(std::string_view letters) {
  std::vector<std::string> out;
  for (char c : letters) out.push_back(std::string("id-") + c);
  return out;
}

// Each case: the remote's announced capabilities, the two sides' ids, a kept mark (where the
// remote's segment and the clone's log stood), and whether the clone's digest is kept; then the
// rung the ladder stops at, the ids it gives, the questions it asked and the mark it hands back.
TEST(ReconcileLadder, TakesTheCheapestRungThatAnswers) {
  constexpr RemoteCaps kNone{};
  // The flags stand in the order ids_since, id_ranges, pack_stream, followed by the manifest form.
  constexpr RemoteCaps kRanges{false, true, false, sync::ManifestForm::kBuckets};
  constexpr RemoteCaps kMarks{true, true, false, sync::ManifestForm::kBuckets};
  constexpr RemoteCaps kMarksOnly{true, false, false, sync::ManifestForm::kBuckets};
  constexpr RemoteCaps kStream{true, true, true, sync::ManifestForm::kBuckets};
  constexpr RemoteCaps kFlat{false, true, false, sync::ManifestForm::kFlat};
  struct Mark {
    std::size_t remote_len;
    std::size_t local_len;
    bool stale = false;  // a mark of a segment the remote no longer has
  };
  // The rows fill these fields by position. Three bools stand side by side, so swapping two of
  // them in a row still compiles and quietly tests something else.
  struct Case {
    const char* name;
    Direction direction;
    RemoteCaps caps;
    std::string local, remote;  // ids by letter: the clone's log, the remote's segment
    std::optional<Mark> kept;
    bool digest_kept = true;
    bool must_send = false;
    bool held = true;
    Rung rung;
    std::string ids;
    std::vector<std::string> asked;
    std::optional<std::size_t> mark;  // the remote length of the mark handed back
    int digests_computed = 0;
  };
  const Direction kPush = Direction::kPush, kFetch = Direction::kFetch;
  // Take the push "less what the remote gained since": the clone's log is "abcde" and the mark
  // stands at 3 on both sides. The clone has d and e after it, the remote's segment "abcd" gained
  // d, and so only e is to be sent. Had the remote gained e as well, nothing would be left and the
  // realm would count as settled, with the mark 5 handed back.
  const std::vector<Case> cases = {
      {"push: equal digests settle without a question",
       kPush,
       kRanges,
       "abc",
       "cab",
       {},
       true,
       false,
       true,
       Rung::kSettled,
       "",
       {},
       {},
       0},
      {"push: equal counts, other ids, by ranges",
       kPush,
       kRanges,
       "abd",
       "abc",
       {},
       true,
       false,
       true,
       Rung::kByRanges,
       "d",
       {"diff"},
       {},
       0},
      {"push: unknown digest is computed, then compared",
       kPush,
       kRanges,
       "abc",
       "abc",
       {},
       false,
       false,
       true,
       Rung::kSettled,
       "",
       {},
       {},
       1},
      {"push: a flat remote's digest is computed, never the kept one",
       kPush,
       kFlat,
       "abc",
       "abc",
       {},
       true,
       false,
       true,
       Rung::kSettled,
       "",
       {},
       {},
       1},
      {"push: without capabilities, the remote's whole list",
       kPush,
       kNone,
       "abcd",
       "ab",
       {},
       true,
       false,
       true,
       Rung::kWholeList,
       "cd",
       {"list"},
       {},
       0},
      {"push: by mark, the clone's records since it",
       kPush,
       kMarks,
       "abcde",
       "abc",
       Mark{3, 3},
       true,
       false,
       true,
       Rung::kByMark,
       "de",
       {"ids_since"},
       {},
       0},
      {"push: by mark, less what the remote gained since",
       kPush,
       kMarks,
       "abcde",
       "abcd",
       Mark{3, 3},
       true,
       false,
       true,
       Rung::kByMark,
       "e",
       {"ids_since"},
       {},
       0},
      {"push: by mark, the remote gained them all: settled at its mark",
       kPush,
       kMarks,
       "abcde",
       "abced",
       Mark{3, 3},
       false,
       false,
       true,
       Rung::kSettled,
       "",
       {"ids_since"},
       5,
       0},
      {"push: a kept mark skips the digest",
       kPush,
       kMarks,
       "abcd",
       "abce",
       Mark{3, 3},
       false,
       false,
       true,
       Rung::kByMark,
       "d",
       {"ids_since"},
       {},
       0},
      {"push: a stale mark falls to ranges",
       kPush,
       kMarks,
       "abcde",
       "abc",
       Mark{3, 3, true},
       true,
       false,
       true,
       Rung::kByRanges,
       "de",
       {"ids_since", "diff"},
       {},
       0},
      {"push: a mark needs ranges too",
       kPush,
       kMarksOnly,
       "abcde",
       "abc",
       Mark{3, 3},
       true,
       false,
       true,
       Rung::kWholeList,
       "de",
       {"list"},
       {},
       0},
      {"push: statements ahead are never settled",
       kPush,
       kRanges,
       "abc",
       "abc",
       {},
       true,
       true,
       true,
       Rung::kByRanges,
       "",
       {"diff"},
       {},
       0},
      {"push: statements ahead go even when the mark finds nothing",
       kPush,
       kMarks,
       "abc",
       "abc",
       Mark{3, 3},
       true,
       true,
       true,
       Rung::kByMark,
       "",
       {"ids_since"},
       {},
       0},
      {"push: a realm new to the remote",
       kPush,
       kRanges,
       "ab",
       "",
       {},
       true,
       false,
       true,
       Rung::kByRanges,
       "ab",
       {"diff"},
       {},
       0},
      {"fetch: equal digests settle",
       kFetch,
       kStream,
       "abc",
       "abc",
       {},
       true,
       false,
       true,
       Rung::kSettled,
       "",
       {},
       {},
       0},
      {"fetch: by ranges, the remote's ids the clone lacks",
       kFetch,
       kRanges,
       "abd",
       "abce",
       {},
       true,
       false,
       true,
       Rung::kByRanges,
       "ce",
       {"diff"},
       {},
       0},
      {"fetch: without capabilities, the clone offers its list",
       kFetch,
       kNone,
       "ab",
       "abc",
       {},
       true,
       false,
       true,
       Rung::kWholeList,
       "",
       {"offer 2"},
       {},
       0},
      {"fetch: a realm new here offers an empty list",
       kFetch,
       kRanges,
       "",
       "abc",
       {},
       true,
       false,
       false,
       Rung::kWholeList,
       "",
       {"offer 0"},
       {},
       0},
      {"fetch: without a kept mark, learns the remote's mark, then ranges",
       kFetch,
       kMarks,
       "ab",
       "abc",
       {},
       true,
       false,
       true,
       Rung::kByRanges,
       "c",
       {"ids_since", "diff"},
       3,
       0},
      {"fetch: by mark, what the remote gained less what the clone holds",
       kFetch,
       kMarks,
       "abcd",
       "abcdef",
       Mark{3, 3},
       true,
       false,
       true,
       Rung::kByMark,
       "ef",
       {"ids_since"},
       6,
       0},
      {"fetch: by mark, gained only the clone's own: settled at the mark",
       kFetch,
       kMarks,
       "abcd",
       "abcd",
       Mark{3, 3},
       false,
       false,
       true,
       Rung::kSettled,
       "",
       {"ids_since"},
       4,
       0},
      {"fetch: by mark with the records themselves",
       kFetch,
       kStream,
       "abc",
       "abcde",
       Mark{3, 3},
       true,
       false,
       true,
       Rung::kByMark,
       "",
       {"ids_since", "records"},
       5,
       0},
      {"fetch: a stale mark learns the mark now, then ranges",
       kFetch,
       kMarks,
       "abc",
       "abd",
       Mark{2, 2, true},
       true,
       false,
       true,
       Rung::kByRanges,
       "d",
       {"ids_since", "diff"},
       3,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both fakes are made anew for each case, because the questions and the digest count add up
    // over their lifetime.
    ListedLocal local(ladder_ids(c.local));
    ListedRemote remote(ladder_ids(c.remote));
    RealmFacts facts;
    facts.caps = c.caps;
    facts.held = c.held;
    // One letter is one id, so the letters of a case must be distinct for this count to match the
    // ids.
    facts.local_count = c.local.size();
    // The kept digest is bucketed whatever form the remote uses, which is why the flat case
    // expects one digest to be computed although one is kept. Left empty, it means the digest is
    // unknown.
    if (c.digest_kept)
      facts.local_digest = ladder_digest(ladder_ids(c.local), sync::ManifestForm::kBuckets);
    // An empty segment leaves the count unset, meaning the remote does not hold the realm, rather
    // than holding it with zero records.
    if (!c.remote.empty()) {
      facts.remote_count = c.remote.size();
      facts.remote_digest = ladder_digest(ladder_ids(c.remote), c.caps.form);
    }
    // The mark is set even where the capabilities do not let a push use it, so the case with marks
    // but no ranges expects reconcile itself to pass over it without asking ids_since.
    if (c.kept) {
      sync::LogMark mark = ListedRemote::mark_at(c.kept->remote_len);
      // Only the tail changes. The length still fits the segment, so the remote refuses the mark
      // by comparing it and not because it is too long.
      if (c.kept->stale) mark.tail_blake3 = "another segment";
      facts.kept = KeptMark{mark, c.kept->local_len};
    }
    facts.must_send = c.must_send;
    Result<Reconciled> got = reconcile(c.direction, facts, local, remote);
    // Stops the whole test at the first failed ladder, since the checks below read the result.
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Compared by name so that a failure prints the rungs in readable form.
    EXPECT_EQ(rung_name(got->rung), rung_name(c.rung));
    EXPECT_EQ(got->ids, ladder_ids(c.ids));
    EXPECT_EQ(remote.asked, c.asked);
    // Only the length of the mark is compared; an unset value expects that no mark was handed
    // back.
    EXPECT_EQ(got->mark ? std::optional<std::size_t>(got->mark->len) : std::nullopt, c.mark);
    EXPECT_EQ(local.digests_computed, c.digests_computed);
  }
}

// A fetch by mark with records hands on every record received, with their change ids: the ones
// the clone holds already are left out where they are applied.
TEST(ReconcileLadder, RecordsThatCameWithTheMarkAreHandedOn) {
  // The clone already holds d, which lies after the mark at 3, yet d is expected among the
  // records: the remote sends d, e and f, and reconcile must not filter them.
  ListedLocal local(ladder_ids("abcd"));
  ListedRemote remote(ladder_ids("abcdef"));
  RealmFacts facts;
  facts.caps = RemoteCaps{true, true, true, sync::ManifestForm::kBuckets};
  facts.local_count = 4;
  facts.remote_count = 6;
  facts.kept = KeptMark{ListedRemote::mark_at(3), 3};
  Result<Reconciled> got = reconcile(Direction::kFetch, facts, local, remote);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_TRUE(got->lines.has_value());
  std::vector<std::string> ids;
  for (const repo::CheckedLine& line : *got->lines) ids.push_back(line.id);
  EXPECT_EQ(ids, ladder_ids("def"));
  EXPECT_EQ(got->changes, ladder_ids("def"));
}

// Two digests settle a realm only when both are known and the counts agree: an empty digest is one
// nobody computed.
TEST(ReconcileLadder, DigestsSettleOnlyWhenKnownAndEqual) {
  struct Case {
    std::uint64_t local_count;
    std::string local;
    std::uint64_t remote_count;
    std::string remote;
    bool settled;
  };
  // The second row has equal digests but different counts, and the last two have equal counts but
  // empty digests. Even two empty realms do not settle while their digests are unknown.
  for (const Case& c : std::vector<Case>{{3, "d", 3, "d", true},
                                         {3, "d", 4, "d", false},
                                         {3, "d", 3, "e", false},
                                         {3, "", 3, "", false},
                                         {0, "", 0, "", false}}) {
    EXPECT_EQ(digests_settled(c.local_count, c.local, c.remote_count, c.remote), c.settled)
        << c.local_count << " " << c.local << " " << c.remote_count << " " << c.remote;
  }
}

}  // namespace
}  // namespace txq::repo
