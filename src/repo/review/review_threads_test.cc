/*
 * Tests how review records become threads, how each decision's author is audited, and how the
 * listing is filtered. The first fixture works on a real repository: tests propose changes, add
 * records under their own or another signer's key, then read everything back through the filtered
 * listing. The second skips storage and signing, handing hand-made records straight to the report
 * builder, so that forged ids, odd times and unknown realms can be set up. Log order matters in
 * both, because the last decision aimed at a thread sets its status. A final table test covers
 * author matching alone.
 */
#include "repo/review/review_threads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto/clock.h"
#include "core/model/documents.h"
#include "core/model/records.h"
#include "core/model/review.h"
#include "core/model/review_reports.h"
#include "core_aliases.h"
#include "repo/review/path_policy.h"
#include "repo/review/review_authority.h"
#include "repo/review/reviews.h"
#include "testing/review_test_util.h"

namespace txq::repo {
namespace {
using model::ReviewAuthorityAudit;
using model::ReviewThread;
using model::ReviewThreadEvent;
using model::ReviewThreadQuery;
using model::ReviewThreadReport;
using model::ReviewThreadStatus;
using testing::OtherSigner;
using testing::value_of;
using Category = model::ReviewThreadEventCategory;
using K = model::ReviewRecordKind;
using Source = model::ReviewAuthoritySource;

// Repository-backed fixture. The clone's own identity makes the proposals through the normal
// calls, while the extra signers add records under other keys. The fixture grants nobody
// authority, so each test sets up its own grants and revocations before it reads the report.
class Threads : public testing::ReviewStore {
 protected:
  std::string propose(std::vector<std::string> changes, std::string_view realm = "public",
                      std::string_view title = "Ship it") {
    return value_of(propose_review(repo_, realm, title, std::nullopt, changes)).id;
  }

  // The default query has no filter set, so a plain threads() returns the whole report, unthreaded
  // records included.
  ReviewThreadReport threads(ReviewThreadQuery query = {}) {
    return value_of(review_threads_filtered(repo_, query));
  }

  // The authority verdicts of a thread's records after the proposal.
  static std::vector<ReviewAuthorityAudit> audits(const ReviewThread& thread) {
    std::vector<ReviewAuthorityAudit> out;
    // Starts at 1 because a thread's first record is its proposal, which needs no authority and
    // would put the same NotRequired verdict at the head of every expected list.
    for (std::size_t i = 1; i < thread.records.size(); ++i) {
      out.push_back(thread.records[i].authority);
    }
    return out;
  }

  // Keeps thread order, so one comparison checks both which records joined a thread and in what
  // sequence.
  static std::vector<std::string> ids(const ReviewThread& thread) {
    std::vector<std::string> out;
    for (const auto& r : thread.records) out.push_back(r.id);
    return out;
  }

  // Signers distinct from the clone's identity. Their names matter beyond telling them apart: the
  // filter test finds alice through "ALICE@Example".
  OtherSigner alice_{"alice"};
  OtherSigner bob_{"bob"};
  OtherSigner carol_{"carol"};
};

// An argument left out, or passed as {}, becomes an empty optional and leaves that filter off. So
// query({}, {}, "TEST AUTHOR") filters by author alone.
ReviewThreadQuery query(std::optional<std::string> realm,
                        std::optional<ReviewThreadStatus> status = std::nullopt,
                        std::optional<std::string> author = std::nullopt,
                        std::optional<std::string> change = std::nullopt) {
  ReviewThreadQuery q;
  q.realm = std::move(realm);
  q.status = status;
  q.author = std::move(author);
  q.change = std::move(change);
  return q;
}

// An event's fields, comparable.
std::tuple<std::string, Category, bool, std::string> event(const ReviewThreadEvent& e) {
  return {e.record_id, e.category, e.ok, e.summary};
}

// The reason text is part of the comparison, so rewording a verdict in the audit breaks these
// tests even when its outcome and source stay the same.
ReviewAuthorityAudit audit(bool ok, Source source, const char* reason) {
  return ReviewAuthorityAudit{ok, source, reason};
}

// Four approvals of one proposal, each reaching its verdict by a different route: alice by a local
// grant, bob by a signed one, carol by none, and the clone's identity as creator of the realm. The
// status is Approved whatever the audits say, since they are reported beside it.
TEST_F(Threads, ApprovalsAreAuditedByLocalGrantSignedGrantCreatorAndNothing) {
  const std::string a = change();
  const std::string proposal = propose({a});
  ASSERT_TRUE(
      grant_review_authority(repo_, "public", alice_.verify_key(), "Alice", std::nullopt).ok());
  // Unlike the local grant above, a signed grant is itself a record in the review log. Its id is
  // kept because the report must list it as unthreaded.
  const std::string grant =
      value_of(grant_review_authority_signed(repo_, "public", bob_.verify_key(), std::nullopt,
                                             std::nullopt, "trusted"))
          .id;
  const std::int64_t now = tessal_core::crypto::now_unix();
  append_review(public_, K::Approval{proposal, std::nullopt}, alice_.signer(), now);
  append_review(public_, K::Approval{proposal, "fine"}, bob_.signer(), now);
  append_review(public_, K::Approval{proposal, std::nullopt}, carol_.signer(), now);
  ASSERT_TRUE(approve_review(repo_, "public", proposal, std::nullopt).ok());

  const ReviewThreadReport report = threads();
  ASSERT_EQ(report.threads.size(), 1u);
  const ReviewThread& thread = report.threads[0];
  EXPECT_EQ(thread.proposal_id, proposal);
  EXPECT_EQ(thread.status, ReviewThreadStatus::Approved);
  EXPECT_EQ(thread.records[0].authority,
            audit(true, Source::NotRequired, "review kind does not require authority"));
  EXPECT_THAT(audits(thread),
              ::testing::ElementsAre(
                  audit(true, Source::ExplicitReviewer,
                        "record author was explicitly trusted for this realm"),
                  audit(true, Source::SignedReviewer,
                        "record author is trusted by a creator-signed grant for this realm"),
                  audit(false, Source::Unproven,
                        "local authority policy cannot prove this imported review decision"),
                  audit(true, Source::RealmCreator, "record author created the realm")));

  // Each decision: its lifecycle event, then its authority event.
  ASSERT_EQ(thread.events.size(), 9u);
  // The proposal gives one event and each of the four approvals two, hence 1 + 4 * 2 = 9. Carol's
  // approval is record 3, so its pair sits at 2 * 3 - 1 = 5 and 6.
  EXPECT_EQ(event(thread.events[0]),
            event({proposal, Category::Structure, true, "opened proposal Ship it"}));
  EXPECT_EQ(event(thread.events[5]),
            event({thread.records[3].id, Category::Lifecycle, true, "approved proposal thread"}));
  EXPECT_EQ(event(thread.events[6]),
            event({thread.records[3].id, Category::Authority, false,
                   "local authority policy cannot prove this imported review decision"}));

  // The signed grant is policy, never part of a thread.
  ASSERT_EQ(report.unthreaded.size(), 1u);
  EXPECT_EQ(report.unthreaded[0].id, grant);
}

// A revocation acts from its own time onward: what the author decided earlier keeps its authority.
// When local and signed policy disagree, the local entry wins.
TEST_F(Threads, RevocationsAreForwardOnlyAndLocalPolicyBeatsSigned) {
  const std::string proposal = propose({change()});
  OtherSigner dave("dave");
  ASSERT_TRUE(
      grant_review_authority(repo_, "public", alice_.verify_key(), std::nullopt, std::nullopt)
          .ok());
  // Alice ends with a local grant and a later revocation, carol with a revocation alone. The two
  // must read the same for a decision made afterwards.
  ASSERT_TRUE(revoke_review_authority(repo_, "public", alice_.verify_key(), "left").ok());
  ASSERT_TRUE(revoke_review_authority(repo_, "public", carol_.verify_key(), std::nullopt).ok());
  // Bob and dave get the same signed grant and revocation, so the local grant given to dave next
  // is the one difference that can explain his better verdict.
  for (const OtherSigner* signer : {&bob_, &dave}) {
    ASSERT_TRUE(grant_review_authority_signed(repo_, "public", signer->verify_key(), std::nullopt,
                                              std::nullopt, std::nullopt)
                    .ok());
    ASSERT_TRUE(
        revoke_review_authority_signed(repo_, "public", signer->verify_key(), std::nullopt).ok());
  }
  ASSERT_TRUE(
      grant_review_authority(repo_, "public", dave.verify_key(), std::nullopt, std::nullopt).ok());
  // Read after the policy changes, so now - 1000 falls before the revocations and now + 1000 after
  // them, with a margin that the running time of the test cannot blur. The early approvals are
  // older than the grants too and still pass: the verdict depends on the revocation time, not on
  // when the grant was made.
  const std::int64_t now = tessal_core::crypto::now_unix();
  const K approve = K::Approval{proposal, std::nullopt};
  append_review(public_, approve, alice_.signer(), now - 1000);
  append_review(public_, approve, alice_.signer(), now + 1000);
  append_review(public_, approve, bob_.signer(), now - 1000);
  append_review(public_, approve, bob_.signer(), now + 1000);
  append_review(public_, approve, carol_.signer(), now + 1000);
  append_review(public_, approve, dave.signer(), now + 1000);

  const ReviewThreadReport report = threads();
  ASSERT_EQ(report.threads.size(), 1u);
  EXPECT_THAT(
      audits(report.threads[0]),
      ::testing::ElementsAre(
          audit(true, Source::ExplicitReviewer,
                "record author was trusted for this realm before a later revocation"),
          audit(false, Source::Revoked, "record author was revoked before this review decision"),
          audit(true, Source::SignedReviewer,
                "record author was trusted by a signed grant before a later revocation"),
          audit(false, Source::Revoked,
                "record author was revoked by a signed revocation before this review decision"),
          // Revoked without ever being granted.
          audit(false, Source::Revoked, "record author was revoked before this review decision"),
          // Revoked by signature, granted locally: the local grant wins.
          audit(true, Source::ExplicitReviewer,
                "record author was explicitly trusted for this realm")));
}

// Here zed, not this clone, created the realm, so the clone's own rejection has nothing to back
// it. It is marked NotReviewer rather than Unproven, because the author is this clone itself and
// not someone whose standing it cannot check.
TEST_F(Threads, OwnUnprovenDecisionIsThatOfAKnownNonReviewer) {
  OtherSigner zed("zed");
  const model::RealmManifest theirs = foreign_realm("theirs", zed.verify_key());
  const std::string proposal =
      propose({record({testing::put("t.txt", "t")}, &theirs).id}, "theirs");
  ASSERT_TRUE(reject_review(repo_, "theirs", proposal, "nope").ok());
  // Appended after the rejection, so it decides the status although it is stamped 5: log order
  // counts, not the recorded time.
  append_review(theirs, K::Approval{proposal, std::nullopt}, zed.signer(), 5);

  const ReviewThreadReport report = threads();
  ASSERT_EQ(report.threads.size(), 1u);
  EXPECT_EQ(report.threads[0].realm_name, "theirs");
  EXPECT_EQ(report.threads[0].status, ReviewThreadStatus::Approved);
  EXPECT_THAT(audits(report.threads[0]),
              ::testing::ElementsAre(
                  audit(false, Source::NotReviewer,
                        "record author is not trusted for review decisions in this realm"),
                  audit(true, Source::RealmCreator, "record author created the realm")));
}

// Two proposals share change b, which makes b useless for finding a thread while a still points to
// the first. Joining a thread and deciding its status are separate: a record can join through
// another record and leave the status as it was.
TEST_F(Threads, RecordsFindTheirThreadByProposalChangeAndSubjectChain) {
  const std::string a = change("a.txt");
  const std::string b = change("b.txt");
  const std::string c = change("c.txt");
  const std::string first = propose({a, b}, "public", "first");
  const std::string second = propose({b, c}, "public", "second");

  // By change id: a is listed by the first proposal only.
  const std::string approval = value_of(approve_review(repo_, "public", a, std::nullopt)).id;
  // b is listed by both proposals: no thread.
  const std::string ambiguous = value_of(approve_review(repo_, "public", b, std::nullopt)).id;
  // A rejection of a comment joins through the comment and leaves the status alone.
  const std::string comment = value_of(comment_review(repo_, "public", second, "hm")).id;
  const std::string rejection = value_of(reject_review(repo_, "public", comment, "no")).id;
  // The second proposal supersedes the first; an approval of that supersession record joins the
  // first thread by the chain, without deciding it.
  const std::string supersession =
      value_of(supersede_review(repo_, "public", first, second, std::nullopt)).id;
  const std::string chained =
      value_of(approve_review(repo_, "public", supersession, std::nullopt)).id;
  const std::string rule =
      value_of(add_path_rule_signed(repo_, "docs/*", "public", std::nullopt)).id;

  const ReviewThreadReport report = threads();
  ASSERT_EQ(report.threads.size(), 2u);
  // Threads come in the order their proposals were logged. The approval of a first makes this
  // thread Approved, the supersession then replaces that, and the chained approval changes nothing
  // because its subject is the supersession record, not the proposal or a listed change.
  const ReviewThread& one = report.threads[0];
  const ReviewThread& two = report.threads[1];
  EXPECT_EQ(one.title, "first");
  EXPECT_EQ(ids(one), (std::vector<std::string>{first, approval, supersession, chained}));
  EXPECT_EQ(one.status, ReviewThreadStatus::Superseded);
  // Index 3 follows the opening event and the lifecycle and authority pair of the first approval.
  EXPECT_EQ(one.events[3].summary, "superseded by " + second);
  EXPECT_EQ(ids(two), (std::vector<std::string>{second, comment, rejection}));
  // The rejection is listed in the thread and has its event, yet the status stays Open because its
  // subject is the comment.
  EXPECT_EQ(two.status, ReviewThreadStatus::Open);
  EXPECT_EQ(two.events[2].summary, "rejected proposal thread");
  EXPECT_EQ(two.updated_at, report.threads[1].records.back().recorded_at);
  std::vector<std::string> unthreaded;
  for (const auto& r : report.unthreaded) unthreaded.push_back(r.id);
  EXPECT_EQ(unthreaded, (std::vector<std::string>{ambiguous, rule}));
}

// Uses one open thread in the private realm and one approved thread in the public realm, so that
// each filter has something to keep and something to drop.
TEST_F(Threads, FiltersRemoveEntriesAfterTheWholeReportIsBuilt) {
  const std::string a = record({testing::put("a.txt", "a")}, &private_).id;
  const std::string b = change("b.txt");
  const std::string open_one = propose({a}, "secret", "open one");
  const std::string approved_one = propose({b}, "public", "approved one");
  append_review(public_, K::Approval{approved_one, std::nullopt}, alice_.signer(), 9);
  // If this comment failed to join the open thread, its id would turn up among the titles expected
  // below.
  const std::string stray = value_of(comment_review(repo_, "secret", a, "about a")).id;

  // Flattens a report into one list: thread titles first, then the ids of unthreaded records, so a
  // stray record cannot go unnoticed.
  auto titles = [](const ReviewThreadReport& report) {
    std::vector<std::string> out;
    for (const auto& t : report.threads) out.push_back(t.title);
    for (const auto& r : report.unthreaded) out.push_back(r.id);
    return out;
  };
  using V = std::vector<std::string>;
  // `a` is listed by the open proposal, so the comment on it joins that thread.
  EXPECT_EQ(titles(threads()), (V{"open one", "approved one"}));
  EXPECT_EQ(titles(threads(query("secret"))), (V{"open one"}));
  EXPECT_EQ(titles(threads(query({}, ReviewThreadStatus::Approved))), (V{"approved one"}));
  EXPECT_EQ(titles(threads(query({}, ReviewThreadStatus::Rejected))), V{});
  // Alice wrote an approval in this thread, not the proposal, so one record by a matching author
  // is enough to keep the thread.
  EXPECT_EQ(titles(threads(query({}, {}, alice_.verify_key().substr(0, 8)))), (V{"approved one"}));
  EXPECT_EQ(titles(threads(query({}, {}, " ALICE@Example "))), (V{"approved one"}));
  EXPECT_EQ(titles(threads(query({}, {}, "TEST AUTHOR"))), (V{"open one", "approved one"}));
  EXPECT_EQ(titles(threads(query({}, {}, {}, b.substr(0, 12)))), (V{"approved one"}));

  // An unthreaded record passes the realm, author and change filters on its own, but never a
  // status filter.
  const std::string c = change("c.txt");
  // No proposal lists c, so this amendment stays unthreaded, even though its other change, a, is
  // listed by the open proposal.
  const std::string amendment_id =
      append_own_review(public_, K::Amendment{model::AmendmentAction::Amend, c, a, std::nullopt}, 9)
          .id;
  EXPECT_EQ(titles(threads(query({}, {}, {}, c))), (V{amendment_id}));
  EXPECT_EQ(titles(threads(query("public", {}, "test author"))), (V{"approved one", amendment_id}));
  EXPECT_EQ(titles(threads(query({}, ReviewThreadStatus::Open))), (V{"open one"}));

  // An unknown realm name is an error, not an empty report, so a mistyped filter cannot pass for a
  // realm without reviews.
  auto unknown = review_threads_filtered(repo_, query("nowhere"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(tessal_core::errors::error_code(unknown.error()), tessal_core::ErrorCode::NotFound);
  (void)stray;
}

// ---- The report over given records -------------------------------------------------------------

class ThreadReport : public ::testing::Test {
 protected:
  // The realm's creator is "creator" while add() defaults to the author "someone", so decisions in
  // these tests get no authority from creating the realm.
  ThreadReport() {
    realms_["realm-a"] = model::RealmManifest{"realm-a", "alpha",   model::RealmKind::Public,
                                              1,         "creator", std::nullopt};
  }

  // Appends a record in log order, with `at` used for both the envelope and the plaintext time. An
  // empty id becomes "txq-" plus the record's position, so the fifth record is txq-4. The returned
  // reference points into reviews_ and holds only until the next add, which may move the elements.
  const std::string& add(K kind, std::int64_t at, std::string id = "",
                         std::string author = "someone") {
    model::RevealedReview review;
    review.envelope.id = id.empty() ? "txq-" + std::to_string(reviews_.size()) : id;
    review.envelope.realm_id = "realm-a";
    review.envelope.author.verify_key = std::move(author);
    review.envelope.created_at = at;
    review.realm_name = "alpha";
    review.plaintext = {at, std::move(kind)};
    reviews_.push_back(std::move(review));
    return reviews_.back().envelope.id;
  }

  // Passes no local authority and names "own" as this clone's key. A decision by "someone" is
  // therefore Unproven, and one by "own" is NotReviewer.
  ReviewThreadReport build() {
    return build_review_thread_report(reviews_, realms_, {}, std::string("own"));
  }

  RealmsById realms_;
  std::vector<model::RevealedReview> reviews_;
};

// Following loop-a leads to loop-b and back without meeting a proposal, so the search has to
// notice the repeat for build() to return at all. The remaining records check which kinds may join
// through a change id.
TEST_F(ThreadReport, CyclesEndTheChainAndPromotionsJoinByReviewRecordOrChange) {
  add(K::Proposal{"p", "d", {"change-1"}}, 10, "prop");
  // A comment and an approval that name each other (only forged records can): no thread.
  add(K::Comment{"loop-b", "x"}, 11, "loop-a");
  add(K::Approval{"loop-a", std::nullopt}, 12, "loop-b");
  add(K::Approval{"prop", std::nullopt}, 13, "ok");
  // A promotion naming the approval record promotes the thread.
  add(K::Promotion{std::nullopt, "realm-a", "alpha", "promoted", std::string("ok"), {}}, 30);
  // Without a review: by the promoted change, only when a proposal lists it.
  add(K::Promotion{std::nullopt, "realm-a", "alpha", "change-1", std::nullopt, {}}, 20);
  // Both this amendment and the conflict after it name change-1, but just the amendment joins the
  // thread. The conflict ends up third among the unthreaded records.
  add(K::Amendment{model::AmendmentAction::Unrecord, "change-1", "change-2", std::nullopt}, 25);
  add(K::Conflict{"f", {"change-1", "x"}, std::nullopt, {}}, 26);

  const ReviewThreadReport report = build();
  ASSERT_EQ(report.threads.size(), 1u);
  const ReviewThread& thread = report.threads[0];
  EXPECT_EQ(thread.status, ReviewThreadStatus::Promoted);
  EXPECT_EQ(thread.opened_at, 10);
  // The latest time of any record in the thread, not that of the last one: the promotion stamped
  // 30 is followed by records stamped 20 and 25.
  EXPECT_EQ(thread.updated_at, 30);
  ASSERT_EQ(thread.records.size(), 5u);
  std::vector<std::string> summaries;
  for (const auto& e : thread.events) summaries.push_back(e.summary);
  EXPECT_THAT(summaries, ::testing::ElementsAre(
                             "opened proposal p", "approved proposal thread",
                             "local authority policy cannot prove this imported review decision",
                             "promoted as promoted",
                             "local authority policy cannot prove this imported review decision",
                             "promoted as change-1",
                             "local authority policy cannot prove this imported review decision",
                             "unrecorded change change-1 with change-2"));
  EXPECT_EQ(thread.events[3].category, Category::Promotion);
  ASSERT_EQ(report.unthreaded.size(), 3u);
  EXPECT_EQ(report.unthreaded[0].id, "loop-a");
  EXPECT_EQ(report.unthreaded[1].id, "loop-b");
  EXPECT_EQ(report.unthreaded[2].authority,
            audit(true, Source::NotRequired, "review kind does not require authority"));
}

// The decisions run approve, reject, approve, two of them aimed at the listed change c1 instead of
// the proposal. The last one sets the status though its author is no reviewer, and the comment
// after it changes nothing.
TEST_F(ThreadReport, LastTargetingDecisionWinsWhateverItsAuthority) {
  add(K::Proposal{"p", std::nullopt, {"c1"}}, 1, "prop");
  add(K::Approval{"prop", std::nullopt}, 2);
  add(K::Rejection{"c1", "r"}, 3);
  add(K::Approval{"c1", std::nullopt}, 4, "", "own");
  add(K::Comment{"prop", "still"}, 5);
  const ReviewThreadReport report = build();
  ASSERT_EQ(report.threads.size(), 1u);
  EXPECT_EQ(report.threads[0].status, ReviewThreadStatus::Approved);
  EXPECT_EQ(report.threads[0].records[3].authority.source, Source::NotReviewer);

  // With no manifest for the realm the thread is still built, and its decisions are audited as
  // UnknownRealm instead of the build failing.
  realms_.clear();
  const ReviewThreadReport unknown = build();
  EXPECT_EQ(unknown.threads[0].records[1].authority,
            audit(false, Source::UnknownRealm, "review realm is unknown"));
}

// The key is matched from its start and with exact case, so "AbC" passes while "abc" and "bCd" do
// not; neither of those occurs in the name or email, which would match in any case. Blanks around
// the filter are dropped, and a blank filter matches everyone.
TEST(ReviewAuthorMatches, PrefixOfKeyOrCaseBlindPartOfNameOrEmail) {
  const model::Author author{"Ada Lovelace", "ada@Example.org", "AbCdEf123"};
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},         {"   ", true},         {"AbC", true},
      {"  AbCd ", true},  {"abc", false},        {"bCd", false},
      {"LOVE", true},     {"ada@example", true}, {"EXAMPLE.ORG", true},
      {"babbage", false},
  };
  for (const auto& [filter, matches] : cases) {
    EXPECT_EQ(review_author_matches(author, filter), matches) << "filter: " << filter;
  }
}

}  // namespace
}  // namespace txq::repo
