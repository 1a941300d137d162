/*
 * Runs the review commands against a store on disk and checks what they leave in the log.
 * Successful commands are read back through the reveal functions and compared as whole kinds,
 * while refused ones are checked by error text and code and by comparing the log text before and
 * after. The realm tests work with a public and a secret realm, whose records must not name each
 * other. Two tests set the strict reveal against the lenient one, and the last checks the change
 * matcher on kinds built in memory, without a store.
 */
#include "repo/review/reviews.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/model/documents.h"
#include "core/model/records.h"
#include "core/model/review.h"
#include "core/model/review_reports.h"
#include "core_aliases.h"
#include "repo/realms/realms.h"
#include "testing/review_test_util.h"

namespace txq::repo {
namespace {
using model::ReviewRecordKind;
using testing::error_text;
using testing::expect_error;
using testing::OtherSigner;
using testing::put;
using testing::value_of;

class Reviews : public testing::ReviewStore {
 protected:
  // Uses the strict reveal, which gives an error for a record it cannot open or verify, where the
  // lenient one would leave it out of the list.
  std::vector<model::RevealedReview> reveal() { return value_of(reveal_reviews(repo_)); }

  // For tests that record exactly one review. The reference returned points into `revealed_`, so
  // it holds until the next call replaces that vector.
  const ReviewRecordKind& only_kind() {
    revealed_ = reveal();
    EXPECT_EQ(revealed_.size(), 1u);
    return revealed_.back().plaintext.kind;
  }

  // A member rather than a local of only_kind(), so that the kind it returns by reference outlives
  // the call.
  std::vector<model::RevealedReview> revealed_;
};

TEST_F(Reviews, ProposalStoresTrimmedTitleUntouchedDescriptionAndFullChangeIds) {
  const std::string a = change("a.txt");
  const std::string b = change("b.txt");
  // One reference is a 16-character prefix and the other a full id, with the later change first.
  // The stored list {b, a} then shows both that prefixes are expanded and that the given order is
  // kept.
  const std::vector<std::string> refs = {b.substr(0, 16), a};
  const auto envelope =
      value_of(propose_review(repo_, "public", "  Fix the thing \n", "  as is  ", refs));

  const auto revealed = reveal();
  ASSERT_EQ(revealed.size(), 1u);
  EXPECT_EQ(revealed[0].envelope, envelope);
  EXPECT_EQ(revealed[0].realm_name, "public");
  // The time sealed inside the record and the one on its envelope have to agree.
  EXPECT_EQ(revealed[0].plaintext.recorded_at, envelope.created_at);
  // Only the title is trimmed: the spaces inside it stay, and the description keeps the two at
  // each end.
  EXPECT_EQ(revealed[0].plaintext.kind,
            ReviewRecordKind(ReviewRecordKind::Proposal{"Fix the thing", "  as is  ", {b, a}}));
  EXPECT_EQ(envelope.author.verify_key, own_key_);
}

TEST_F(Reviews, RefusalsWriteNothing) {
  const std::string a = change("a.txt");
  const std::string b = change("b.txt");
  const std::vector<std::string> none;
  const std::vector<std::string> one = {a};
  const std::vector<std::string> unknown = {"txq-ffff"};
  // Taken after both changes are recorded, so any difference at the end can only come from the
  // refused commands.
  const std::string log_before = log_text();

  // A blank title is reported before the missing changes.
  expect_error(propose_review(repo_, "public", " \t ", std::nullopt, none),
               "review proposal title cannot be empty");
  // The title is valid here, so the check for missing changes is reached. It comes before the
  // realm and the references are looked up.
  expect_error(propose_review(repo_, "public", "t", std::nullopt, none),
               "review proposal needs at least one --change", ErrorCode::Usage);
  expect_error(propose_review(repo_, "nowhere", "t", std::nullopt, one), "unknown realm nowhere",
               ErrorCode::NotFound);
  expect_error(propose_review(repo_, "public", "t", std::nullopt, unknown),
               "unknown record txq-ffff", ErrorCode::NotFound);
  expect_error(comment_review(repo_, "public", a, "  "), "review comment body cannot be empty");
  expect_error(reject_review(repo_, "public", a, "\n"), "review rejection reason cannot be empty");
  // Every record id starts with "txq-", and the log already holds two changes, so this prefix fits
  // more than one record.
  expect_error(approve_review(repo_, "public", "txq-", std::nullopt),
               "record reference txq- is ambiguous", ErrorCode::Conflict);
  // Two prefixes of one record name the same subject and replacement.
  expect_error(supersede_review(repo_, "public", a.substr(0, 12), a.substr(0, 20), std::nullopt),
               "review supersession replacement must differ from subject");
  EXPECT_EQ(log_text(), log_before);
}

// A review is read by everyone who holds its realm's key: one naming a record of another realm
// would tell a private change's id and title to the readers of a wider realm, and leave a record
// that never verifies clean. Each command is refused with the realm to file it in, a proposal over
// two realms' changes as a whole, before anything is written; in the record's own realm it goes.
TEST_F(Reviews, RecordsOfAnotherRealmAreRefusedWithTheRealmToUse) {
  // One change in the public realm and two in the secret one; the second secret change is needed
  // only for the supersession that succeeds at the end.
  const std::string a = change("a.txt");
  const std::string s = record({put("s.txt", "s")}, &private_).id;
  const std::string s2 = record({put("s2.txt", "t")}, &private_).id;
  // A review record that is itself filed in the secret realm, so the cases below can show that the
  // realm rule covers reviews as subjects as well as changes. It is written before the log is
  // copied.
  const std::string secret_proposal =
      value_of(
          propose_review(repo_, "secret", "secret plan", std::nullopt, std::vector<std::string>{s}))
          .id;
  const std::string log_before = log_text();
  // Builds the refusal for a record in the wrong realm. `realm` is where the record is filed, and
  // with just two realms in play the one the command was given must be the other: for "secret" the
  // text says "not public".
  const auto to = [](std::string_view id, std::string_view realm, std::string_view command) {
    return std::string(id) + " is in realm " + std::string(realm) + ", not " +
           (realm == "secret" ? "public" : "secret") +
           "; a review is filed in the realm of the records it names, so that their ids reach no "
           "other readers: run txq review " +
           std::string(command) + " --realm " + std::string(realm);
  };
  // The realm names are sorted in the message, so it reads "public, secret" even though the case
  // below names the secret change first.
  const std::string mixed =
      "the records named are in realms public, secret; a review covers the records of one realm, "
      "so that none is told to readers of another: run txq review propose once per realm, with "
      "--realm";
  // `got` holds a finished result, not a call to make later.
  struct Case {
    const char* what;
    Result<model::ReviewEnvelope> got;
    std::string message;
  };
  // Every command runs while this array is being built, so all the refusals have happened before
  // the loop checks the first one. The last case names a public subject and a secret replacement,
  // which makes two realms and so gives the refusal for the whole request instead of the one that
  // names a realm to use.
  const Case cases[] = {
      {"proposal of a secret change in public",
       propose_review(repo_, "public", "secret plan", std::nullopt, std::vector<std::string>{s}),
       to(s, "secret", "propose")},
      {"proposal of a public change in secret",
       propose_review(repo_, "secret", "t", std::nullopt, std::vector<std::string>{a}),
       to(a, "public", "propose")},
      {"proposal over two realms, whichever realm is named",
       propose_review(repo_, "secret", "t", std::nullopt, std::vector<std::string>{s, a}), mixed},
      {"comment on a secret proposal in public",
       comment_review(repo_, "public", secret_proposal, "ok"),
       to(secret_proposal, "secret", "comment")},
      {"approval of a secret change in public", approve_review(repo_, "public", s, std::nullopt),
       to(s, "secret", "approve")},
      {"rejection in public", reject_review(repo_, "public", s, "no"), to(s, "secret", "reject")},
      {"abandonment in public", abandon_review(repo_, "public", secret_proposal, std::nullopt),
       to(secret_proposal, "secret", "abandon")},
      {"supersession by a secret replacement in public",
       supersede_review(repo_, "public", a, s, std::nullopt),
       "the records named are in realms public, secret; a review covers the records of one "
       "realm, so that none is told to readers of another: run txq review supersede once per "
       "realm, with --realm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_error(c.got, c.message, ErrorCode::Policy);
  }
  EXPECT_EQ(log_text(), log_before);

  // Filed in the realm of what they name, they are recorded.
  EXPECT_TRUE(comment_review(repo_, "secret", secret_proposal, "ok").ok());
  // Subject and replacement are both in the secret realm, so the same command that was refused for
  // two realms now succeeds.
  EXPECT_TRUE(supersede_review(repo_, "secret", s, s2, std::nullopt).ok());
  EXPECT_TRUE(propose_review(repo_, "public", "t", std::nullopt, std::vector<std::string>{a}).ok());
}

TEST_F(Reviews, CommandsWaitForNoOtherProcessHoldingTheLock) {
  const std::string a = change();
  // A second handle on the same root stands in for another process.
  auto other = Repository::open(repo_.root());
  ASSERT_TRUE(other.ok());
  // Has to stay in scope until the command has returned, since the lock is held through this
  // value.
  auto held = other->lock_store();
  ASSERT_TRUE(held.ok());
  auto r = approve_review(repo_, "public", a, std::nullopt);
  ASSERT_FALSE(r.ok());
  // The command gives up with Busy; it does not wait for the lock to come free.
  EXPECT_EQ(tessal_core::errors::error_code(r.error()), ErrorCode::Busy);
}

// The subject is a plain change that no proposal lists, which the commands accept. Comment bodies
// and rejection reasons are required texts and lose their outer spaces; the optional abandonment
// reason keeps them.
TEST_F(Reviews, DecisionsOnAnyRecordAreStoredAsGiven) {
  const std::string a = change("a.txt");
  const std::string b = change("b.txt");
  ASSERT_TRUE(comment_review(repo_, "public", a, "  looks fine ").ok());
  ASSERT_TRUE(approve_review(repo_, "public", a, std::nullopt).ok());
  ASSERT_TRUE(reject_review(repo_, "public", a, " no ").ok());
  ASSERT_TRUE(abandon_review(repo_, "public", a, "  why  ").ok());
  ASSERT_TRUE(supersede_review(repo_, "public", a, b.substr(0, 10), std::nullopt).ok());

  const auto revealed = reveal();
  // The indexes below rely on the reveal returning records in the order they were written.
  ASSERT_EQ(revealed.size(), 5u);
  EXPECT_EQ(revealed[0].plaintext.kind,
            ReviewRecordKind(ReviewRecordKind::Comment{a, "looks fine"}));
  EXPECT_EQ(revealed[1].plaintext.kind,
            ReviewRecordKind(ReviewRecordKind::Approval{a, std::nullopt}));
  EXPECT_EQ(revealed[2].plaintext.kind, ReviewRecordKind(ReviewRecordKind::Rejection{a, "no"}));
  EXPECT_EQ(revealed[3].plaintext.kind,
            ReviewRecordKind(ReviewRecordKind::Abandonment{a, "  why  "}));
  // The replacement was given as a 10-character prefix and is stored as the full id of b.
  EXPECT_EQ(revealed[4].plaintext.kind,
            ReviewRecordKind(ReviewRecordKind::Supersession{a, b, std::nullopt}));
}

TEST_F(Reviews, PromotionRecordHasNoSourceViewAndNoReviewWithoutOne) {
  const std::string a = change();
  std::vector<model::PromotionPath> paths = {{"a.txt", std::nullopt}};
  {
    auto lock = repo_.lock_store();
    ASSERT_TRUE(
        record_promotion_review(repo_, testing::take_lock(repo_), public_, a, std::nullopt, paths)
            .ok());
  }
  // The pointer leads into `revealed_`, which nothing refills before the checks below.
  const auto* promotion = std::get_if<ReviewRecordKind::Promotion>(&only_kind());
  ASSERT_NE(promotion, nullptr);
  // The parentheses around the expected value are needed: without them the macro would take the
  // commas inside the braces as separators between its own arguments.
  EXPECT_EQ(*promotion, (ReviewRecordKind::Promotion{std::nullopt, public_.id, "public", a,
                                                     std::nullopt, paths}));
}

TEST_F(Reviews, RevealSkipsRealmsWithoutManifestAndStrictnessDecidesUnopenableRecords) {
  const std::string a = change();
  ASSERT_TRUE(comment_review(repo_, "public", a, "kept").ok());

  // A realm whose manifest is gone: absent from both reveals, no error.
  const std::string s = record({put("s.txt", "s")}, &private_).id;
  ASSERT_TRUE(comment_review(repo_, "secret", s, "gone").ok());
  // Removed only after the comment is recorded, because the command must still resolve the realm
  // by name.
  std::filesystem::remove(realm_manifest_path(repo_, private_.id));
  EXPECT_EQ(reveal().size(), 1u);
  EXPECT_EQ(value_of(reveal_reviews_lenient(repo_)).size(), 1u);

  // A realm without a local key: the strict reveal fails, the lenient one skips the record.
  auto other = value_of(create_realm_with_kind(repo_, "other", model::RealmKind::Private));
  const std::string o = record({put("o.txt", "o")}, &other).id;
  ASSERT_TRUE(comment_review(repo_, "other", o, "locked away").ok());
  // The key goes last for the same reason: the record has to be sealed in the realm first. The
  // manifest stays, and that is what separates this case from the one above.
  forget_key(other.id);
  auto strict = reveal_reviews(repo_);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(tessal_core::errors::error_code(strict.error()), ErrorCode::Locked);
  // Still one: the public comment. The records of the realm without a manifest and of the realm
  // without a key are both left out.
  EXPECT_EQ(value_of(reveal_reviews_lenient(repo_)).size(), 1u);
}

TEST_F(Reviews, ForgedSignatureFailsStrictRevealAndIsSkippedLeniently) {
  const std::string a = change();
  OtherSigner mallory("mallory");
  // This call already writes a properly signed comment by the other signer to the log. The
  // returned copy is then altered and appended as a second record.
  auto forged = append_review(public_, ReviewRecordKind::Comment{a, "hi"}, mallory.signer(), 5);
  forged.author.verify_key = own_key_;  // claims to be this clone's identity
  forged.id = "txq-" + std::string(64, '0');
  append({model::StoreRecord(std::in_place_index<model::StoreRecord::kReview>, forged)});

  // A single bad record fails the whole strict reveal, although the other one verifies.
  EXPECT_FALSE(reveal_reviews(repo_).ok());
  const auto lenient = value_of(reveal_reviews_lenient(repo_));
  ASSERT_EQ(lenient.size(), 1u);
  // The survivor is the record whose stated key matches its signature. Its signer is not this
  // clone's identity, which a reveal does not require.
  EXPECT_EQ(lenient[0].envelope.author.verify_key, mallory.verify_key());
}

TEST(ReviewRecordMatchesChange, OnlyKindsThatCarryTheChangeMatch) {
  using K = ReviewRecordKind;
  const std::string c = "txq-c";
  // Pairs a kind with whether it concerns "txq-c". The conflict rows put the change in the heads,
  // the base and the sides one at a time, so each place has to match without help from the others.
  // A resolution matches by the change it resolved into, not by its first field.
  const std::vector<std::pair<K, bool>> cases = {
      {K::Proposal{"t", std::nullopt, {"txq-x", c}}, true},
      {K::Proposal{"t", std::nullopt, {"txq-x"}}, false},
      {K::Promotion{std::nullopt, "r", "n", c, std::nullopt, {}}, true},
      {K::Amendment{model::AmendmentAction::Amend, c, "txq-y", std::nullopt}, true},
      {K::Amendment{model::AmendmentAction::Unrecord, "txq-y", c, std::nullopt}, true},
      {K::Conflict{"p", {"txq-h", c}, std::nullopt, {}}, true},
      {K::Conflict{"p", {"txq-h"}, c, {}}, true},
      {K::Conflict{"p", {"txq-h"}, std::nullopt, {{c, std::nullopt, std::nullopt, false}}}, true},
      {K::Conflict{"p", {"txq-h"}, std::nullopt, {}}, false},
      {K::Resolution{"txq-k", c, std::nullopt}, true},
      {K::Resolution{c, "txq-m", std::nullopt}, false},
      // Decisions never match, even when their subject is the change.
      {K::Comment{c, "b"}, false},
      {K::Approval{c, std::nullopt}, false},
      {K::Rejection{c, "r"}, false},
      {K::Abandonment{c, std::nullopt}, false},
      {K::Supersession{c, c, std::nullopt}, false},
  };
  for (const auto& [kind, matches] : cases) {
    // Only the kind is filled in, as the matcher reads nothing else of the record.
    model::ReviewThreadRecord record;
    record.kind = kind;
    EXPECT_EQ(review_record_matches_change(record, c), matches) << kind.tag();
  }
}

}  // namespace
}  // namespace txq::repo
