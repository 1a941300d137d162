#include "sync/id_ranges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sync/manifest_buckets.h"
#include "sync/pack.h"

namespace tessal_sync {
namespace {

// A server's ids as the text source its index gives: "id\0id\0..." above `after`, in pieces
// of a few ids so that ranges begin and end inside and across pieces.
IdTextSource source_of(const std::vector<std::string>& ids) {
  return [&ids](std::string_view after, const std::function<bool(std::string_view)>& f) {
    auto it = std::upper_bound(ids.begin(), ids.end(), after);
    std::string piece;
    for (std::size_t n = 0; it != ids.end(); ++it) {
      piece += *it;
      piece.push_back('\0');
      if (++n % 7 == 0) {
        if (!f(piece)) return true;
        piece.clear();
      }
    }
    if (!piece.empty()) (void)f(piece);
    return true;
  };
}

// One side of the session wired to the other through the wire form: each request and answer is
// written and read back as the session would, so the JSON forms are part of what is checked.
struct Wire {
  const std::vector<std::string>* theirs;
  std::function<void(IdRangesResponse&)> spoil;  // what a faulty server does to its answer
  std::size_t asks = 0;
  std::size_t bytes = 0;  // request and answer lines

  Result<IdRangesResponse> operator()(const std::vector<IdRange>& ranges) {
    ++asks;
    const std::string line = TRY(write_message(Request(request::IdRanges{"realm-x", ranges})));
    bytes += line.size();
    const Request read = TRY(read_message<Request>(line));
    const auto& asked = std::get<request::IdRanges>(read);
    TRY(check_id_ranges_request(asked));
    IdRangesResponse response{asked.realm_id, {}};
    for (const IdRange& range : asked.ranges) {
      std::optional<RangeAnswer> answer = answer_range(source_of(*theirs), range);
      if (!answer) return Error("source damaged");
      // A source that knows the range's count (the server's index) answers alike in one walk,
      // and one whose count is off answers nothing.
      const auto lo = std::upper_bound(theirs->begin(), theirs->end(), range.after);
      const auto hi = range.upto ? std::upper_bound(lo, theirs->end(), *range.upto) : theirs->end();
      const auto count = static_cast<std::uint64_t>(hi - lo);
      EXPECT_EQ(answer_range(source_of(*theirs), range, count), answer);
      EXPECT_EQ(answer_range(source_of(*theirs), range, count + 1), std::nullopt);
      if (count > 0) {
        EXPECT_EQ(answer_range(source_of(*theirs), range, count - 1), std::nullopt);
      }
      response.answers.push_back(std::move(*answer));
    }
    if (spoil) spoil(response);
    const std::string reply = TRY(write_message(response));
    bytes += reply.size();
    return read_message<IdRangesResponse>(reply);
  }
};

std::vector<std::string_view> as_views(const std::vector<std::string>& ids) {
  return std::vector<std::string_view>(ids.begin(), ids.end());
}

std::string hex_id(std::mt19937_64& rng, std::string_view prefix) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "txq-";
  id += prefix;
  while (id.size() < 68) id.push_back(kHex[rng() % 16]);
  return id;
}

// Both sides' ids from one seed: a shared part and each side's own, drawn either at random or
// under a few long common prefixes (ids that agree on their first 40 hex digits).
struct Sides {
  std::vector<std::string> mine, theirs;
};
Sides draw(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const std::size_t sizes[] = {0, 1, 2, 17, 40, 41, 255, 256, 257, 600, 3000};
  const auto pick = [&] { return sizes[rng() % std::size(sizes)]; };
  const std::size_t shared = pick(), only_mine = rng() % 3 == 0 ? pick() : rng() % 3,
                    only_theirs = rng() % 3 == 0 ? pick() : rng() % 3;
  std::vector<std::string> prefixes{""};
  if (rng() % 2 == 0) {
    for (int i = 0; i < 3; ++i) prefixes.push_back(hex_id(rng, "").substr(4, 40));
  }
  std::set<std::string> all;
  const auto fresh = [&] {
    for (;;) {
      std::string id = hex_id(rng, prefixes[rng() % prefixes.size()]);
      if (all.insert(id).second) return id;
    }
  };
  std::set<std::string> mine, theirs;
  for (std::size_t i = 0; i < shared; ++i) {
    std::string id = fresh();
    mine.insert(id);
    theirs.insert(id);
  }
  for (std::size_t i = 0; i < only_mine; ++i) mine.insert(fresh());
  for (std::size_t i = 0; i < only_theirs; ++i) theirs.insert(fresh());
  return Sides{{mine.begin(), mine.end()}, {theirs.begin(), theirs.end()}};
}

// Both sides of the negotiation give what the whole-list comparison gives: a push sends the
// clone's ids the server's whole list leaves out, a fetch brings the server's ids the clone's
// whole list leaves out.
void expect_whole_list_difference(const std::vector<std::string>& mine,
                                  const std::vector<std::string>& theirs) {
  for (RangeWant want : {RangeWant::kMineOnly, RangeWant::kTheirsOnly}) {
    Wire wire{&theirs, {}};
    Result<RangeDiff> diff = diff_by_ranges(as_views(mine), want, std::ref(wire));
    ASSERT_TRUE(diff.ok()) << diff.error().message();
    if (want == RangeWant::kMineOnly) {
      EXPECT_EQ(diff->mine_only, missing_ids(theirs, mine));
    } else {
      EXPECT_EQ(diff->theirs_only, missing_ids(mine, theirs));
    }
  }
}

// Property: for any two id sets the negotiation gives exactly what the whole-list comparison
// gives, on the side each operation needs.
TEST(IdRanges, SameDifferenceAsTheWholeListOnRandomSets) {
  const std::uint64_t base = std::random_device{}();
  for (std::uint64_t step = 0; step < 300; ++step) {
    const std::uint64_t seed = base + step;
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Sides sides = draw(seed);
    expect_whole_list_difference(sides.mine, sides.theirs);
  }
}

// The named shapes, each at a size that makes the server split several times.
TEST(IdRanges, EdgeShapes) {
  std::mt19937_64 rng(7);
  std::vector<std::string> base;
  for (int i = 0; i < 5000; ++i) base.push_back(hex_id(rng, i % 2 ? "" : "abcdef0123456789abcd"));
  std::sort(base.begin(), base.end());
  base.erase(std::unique(base.begin(), base.end()), base.end());
  std::vector<std::string> fewer = base;
  fewer.erase(fewer.begin() + 2500);
  std::vector<std::string> other;
  for (int i = 0; i < 300; ++i) other.push_back(hex_id(rng, "ffff"));
  std::sort(other.begin(), other.end());
  struct Case {
    const char* name;
    std::vector<std::string> mine, theirs;
  };
  const Case cases[] = {
      {"both empty", {}, {}},
      {"clone empty", {}, base},
      {"server empty", base, {}},
      {"equal", base, base},
      {"server lacks one", base, fewer},
      {"clone lacks one", fewer, base},
      {"disjoint", other, base},
      {"ids that differ only in their last digit", {base[0].substr(0, 67) + "x"}, {base[0]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_whole_list_difference(c.mine, c.theirs);
  }
}

// One id of difference in a large realm is found in a few small round trips: a round per
// sixteenfold of the realm above a listable range, and bytes far below the realm's list.
TEST(IdRanges, OneDifferenceCostsAFewSmallRoundTrips) {
  std::mt19937_64 rng(11);
  std::vector<std::string> theirs;
  for (int i = 0; i < 60000; ++i) theirs.push_back(hex_id(rng, ""));
  std::sort(theirs.begin(), theirs.end());
  std::vector<std::string> mine = theirs;
  mine.push_back(hex_id(rng, ""));
  std::sort(mine.begin(), mine.end());
  for (RangeWant want : {RangeWant::kMineOnly, RangeWant::kTheirsOnly}) {
    const auto& asker = want == RangeWant::kMineOnly ? mine : theirs;
    const auto& other = want == RangeWant::kMineOnly ? theirs : mine;
    Wire wire{&other, {}};
    Result<RangeDiff> diff = diff_by_ranges(as_views(asker), want, std::ref(wire));
    ASSERT_TRUE(diff.ok()) << diff.error().message();
    EXPECT_EQ((want == RangeWant::kMineOnly ? diff->mine_only : diff->theirs_only).size(), 1u);
    // 60000 ids: 3750, 234, 14 (listed): four rounds, one range asked in each.
    EXPECT_EQ(wire.asks, 4u);
    EXPECT_LT(wire.bytes, 12000u) << "the whole list is " << 70 * theirs.size() << " bytes";
  }
}

// A server whose answers do not fit the question fails the negotiation with code `verification`
// and words naming what was wrong; it never crashes the client nor makes it loop.
TEST(IdRanges, InconsistentAnswersFailClearly) {
  std::mt19937_64 rng(5);
  std::vector<std::string> theirs;
  for (int i = 0; i < 2000; ++i) theirs.push_back(hex_id(rng, ""));
  std::sort(theirs.begin(), theirs.end());
  std::vector<std::string> mine(theirs.begin() + 1, theirs.end());
  mine.push_back(hex_id(rng, ""));
  std::sort(mine.begin(), mine.end());
  using Spoil = std::function<void(IdRangesResponse&)>;
  const auto first = [](IdRangesResponse& r) -> RangeAnswer& { return r.answers.front(); };
  const auto parts = [&](IdRangesResponse& r) -> std::vector<RangePart>* {
    return first(r).parts ? &*first(r).parts : nullptr;
  };
  const auto listed = [&](IdRangesResponse& r) -> std::vector<std::string>* {
    return first(r).ids ? &*first(r).ids : nullptr;
  };
  struct Case {
    const char* name;
    Spoil spoil;
    const char* words;
  };
  const Case cases[] = {
      {"no answer", [](IdRangesResponse& r) { r.answers.clear(); }, "0 answers to 1 ranges"},
      {"an extra answer", [](IdRangesResponse& r) { r.answers.push_back(r.answers.back()); },
       "answers to"},
      {"neither ids nor parts",
       [&](IdRangesResponse& r) { first(r).parts.reset(), first(r).ids.reset(); },
       "either ids or parts"},
      {"one part",
       [&](IdRangesResponse& r) {
         if (auto* p = parts(r)) p->resize(1);
       },
       "split into 1 parts"},
      {"parts that count more than the range",
       [&](IdRangesResponse& r) {
         if (auto* p = parts(r)) p->front().count += 1;
       },
       "do not add up"},
      {"a zero part",
       [&](IdRangesResponse& r) {
         if (auto* p = parts(r)) (*p)[1].count = 0;
       },
       "do not add up"},
      {"a last part that names an end",
       [&](IdRangesResponse& r) {
         if (auto* p = parts(r)) p->back().upto = "txq-zzz";
       },
       "must name where it ends"},
      {"parts out of order",
       [&](IdRangesResponse& r) {
         if (auto* p = parts(r)) std::swap((*p)[0].upto, (*p)[1].upto);
       },
       "ends outside its range"},
      {"a sub-range that grows",
       [&](IdRangesResponse& r) {
         if (!parts(r) && listed(r)) first(r).count += 1;
       },
       "is now"},
      {"listed ids out of order",
       [&](IdRangesResponse& r) {
         if (auto* l = listed(r); l && l->size() > 1) std::swap((*l)[0], (*l)[1]);
       },
       "out of order"},
      {"a listed id outside its range",
       [&](IdRangesResponse& r) {
         if (auto* l = listed(r); l && !l->empty()) l->back() = "txq-~";
       },
       "outside their range"},
      {"more ids than counted",
       [&](IdRangesResponse& r) {
         if (auto* l = listed(r)) l->push_back("txq-zz");
       },
       "listed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (RangeWant want : {RangeWant::kMineOnly, RangeWant::kTheirsOnly}) {
      Wire wire{&theirs, c.spoil};
      Result<RangeDiff> diff = diff_by_ranges(as_views(mine), want, std::ref(wire));
      ASSERT_FALSE(diff.ok());
      EXPECT_EQ(tessal_core::errors::error_code(diff.error()), ErrorCode::Verification);
      EXPECT_NE(diff.error().message().find(c.words), std::string::npos) << diff.error().message();
    }
  }
}

// A server that never narrows is stopped after a bounded number of rounds: this one splits each
// range into all of it but one id and a last part of one id that the clone holds, forever.
TEST(IdRanges, AServerThatNeverNarrowsIsStopped) {
  const auto bound = [](int k) { return "b" + std::to_string(999 - k); };
  std::vector<std::string> mine;
  for (int k = 99; k >= 0; --k) mine.push_back(bound(k) + "x");
  std::size_t asks = 0;
  const AskRanges endless = [&](const std::vector<IdRange>& ranges) -> Result<IdRangesResponse> {
    IdRangesResponse response{"realm-x", {}};
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      const int k = static_cast<int>(asks);
      const std::uint64_t n = 1000000 - asks;
      const std::string held = bound(k) + "x";
      const std::vector<std::string_view> last{held};
      response.answers.push_back(
          RangeAnswer{n, std::nullopt,
                      std::vector<RangePart>{RangePart{n - 1, std::string(64, '0'), bound(k)},
                                             RangePart{1, manifest_blake3(last), std::nullopt}}});
    }
    ++asks;
    return response;
  };
  Result<RangeDiff> diff = diff_by_ranges(as_views(mine), RangeWant::kTheirsOnly, endless);
  ASSERT_FALSE(diff.ok());
  EXPECT_NE(diff.error().message().find("did not narrow"), std::string::npos)
      << diff.error().message();
  EXPECT_LE(asks, 64u);
}

TEST(IdRanges, RequestsBeyondTheLimitsAreRefused) {
  request::IdRanges many{"realm-x", std::vector<IdRange>(kMaxRangesPerRequest + 1)};
  EXPECT_FALSE(check_id_ranges_request(many).ok());
  request::IdRanges longer{"realm-x", {IdRange{std::string(200, 'a'), std::nullopt}}};
  EXPECT_FALSE(check_id_ranges_request(longer).ok());
  request::IdRanges fits{"realm-x", std::vector<IdRange>(kMaxRangesPerRequest)};
  EXPECT_TRUE(check_id_ranges_request(fits).ok());
}

}  // namespace
}  // namespace tessal_sync
