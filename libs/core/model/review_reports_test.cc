// Review, authority and policy report forms: nulls where these reports write them, the one
// optional left out, and the enumerations' texts.
#include "core/model/review_reports.h"

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/testing/model_test_util.h"

namespace tessal_core::model {
namespace {

using testing::expect_written;

// Each case builds a value by positional aggregate initialisation and compares it with the whole
// JSON text, so key order, null handling and nesting are checked together. Moving a member within
// one of these types changes what the initialisers below mean, even where the types still fit.
TEST(ReviewReports, WrittenForms) {
  // Empty lists are written as [], neither left out nor null.
  expect_written(ReviewThreadReport{}, R"({"threads":[],"unthreaded":[]})");
  // The record's own id is "txq-9", while the approval inside it names its subject, "txq-1", which
  // is the proposal id of the thread built next.
  ReviewThreadRecord record{"txq-9",
                            "r",
                            "docs",
                            Author{"a", "e", "k"},
                            ReviewAuthorityAudit{true, ReviewAuthoritySource::SignedReviewer, "ok"},
                            5,
                            ReviewRecordKind::Approval{"txq-1", std::nullopt}};
  // The two bare numbers are `opened_at` (1) and `updated_at` (5), and the latter equals the
  // record's `recorded_at`. The values are supplied by hand, so nothing here shows how a thread is
  // derived from its records.
  ReviewThread thread{
      "txq-1",
      "r",
      "docs",
      ReviewThreadStatus::Approved,
      "t",
      std::nullopt,
      {"c1"},
      1,
      5,
      {record},
      {ReviewThreadEvent{"txq-9", ReviewThreadEventCategory::Authority, true, "s"}}};
  // The absent description and the approval's absent message both appear as null, at different
  // depths of the same text.
  expect_written(
      ReviewThreadReport{{thread}, {}},
      R"({"threads":[{"proposal_id":"txq-1","realm_id":"r","realm_name":"docs","status":"approved","title":"t","description":null,"change_ids":["c1"],"opened_at":1,"updated_at":5,"records":[{"id":"txq-9","realm_id":"r","realm_name":"docs","author":{"name":"a","email":"e","verify_key":"k"},"authority":{"authorized":true,"source":"signed_reviewer","reason":"ok"},"recorded_at":5,"kind":{"kind":"approval","subject_id":"txq-1","message":null}}],"events":[{"record_id":"txq-9","category":"authority","ok":true,"summary":"s"}]}],"unthreaded":[]})");

  // The creator is a single grant and the reviewers a list of the same type, told apart by
  // `source`. A revocation's source is a plain string here ("signed"), not a
  // ReviewAuthoritySource.
  ReviewAuthorityRealmView realm{
      "r",
      "docs",
      ReviewAuthorityGrantView{"ck", std::nullopt, std::nullopt, 1,
                               ReviewAuthoritySource::RealmCreator},
      {ReviewAuthorityGrantView{"k1", "Ann", std::nullopt, 2,
                                ReviewAuthoritySource::ExplicitReviewer}},
      {ReviewAuthorityRevocationView{"k2", 3, std::nullopt, std::nullopt, "signed"}}};
  expect_written(
      ReviewAuthorityReport{{realm}},
      R"({"realms":[{"realm_id":"r","realm_name":"docs","creator":{"verify_key":"ck","name":null,"email":null,"granted_at":1,"source":"realm_creator"},"reviewers":[{"verify_key":"k1","name":"Ann","email":null,"granted_at":2,"source":"explicit_reviewer"}],"revoked":[{"verify_key":"k2","revoked_at":3,"reason":null,"granted_at":null,"source":"signed"}]}]})");

  // Five values are given but seven keys are written: `forward_only` and `note` appear without
  // being set here.
  ReviewAuthorityRevokeSummary revoke{"r", "docs", "k2", false, 0};
  // `revoked` false and `reviewers` 0 are still written, so a value of false or zero is not taken
  // as absent.
  expect_written(
      revoke,
      R"({"realm_id":"r","realm_name":"docs","verify_key":"k2","revoked":false,"reviewers":0,"forward_only":true,"note":"revocation is forward-only; decisions signed before the revocation keep their audit result, and revoked reviewers may already have read review context"})");
  // Counts the note's bytes, so a change of its wording has to be made here as well as in the
  // expected text above.
  EXPECT_EQ(kReviewRevocationNote.size(), 150u);
  // The update summary has the count of reviewers but neither `forward_only` nor `note`, which
  // belong to the revoke form.
  expect_written(ReviewAuthorityUpdateSummary{"r", "docs", "k1", 2},
                 R"({"realm_id":"r","realm_name":"docs","verify_key":"k1","reviewers":2})");

  // `unproven` holds bare strings beside the structured attestations, and the 2 and 9 are the
  // sequence and the time attested.
  expect_written(
      AttestationReport{{AttestationView{"r", "docs", 2, {"k1"}, 9}}, {"not signed"}},
      R"({"attestations":[{"realm_id":"r","realm_name":"docs","sequence":2,"push_keys":["k1"],"attested_at":9}],"unproven":["not signed"]})");

  // Shared by the report and the successful check below, which shows that a rule has the same
  // object form in both places.
  PathPolicyRuleView rule{"docs/*", "r", "docs", 4};
  // Signed rules go to an array of their own and carry `author_verify_key` just before `added_at`.
  expect_written(
      PathPolicyReport{{rule}, {SignedPathRuleView{"src/*", "r", "docs", "vk", 5}}},
      R"({"rules":[{"pattern":"docs/*","realm_id":"r","realm_name":"docs","added_at":4}],"signed_rules":[{"pattern":"src/*","realm_id":"r","realm_name":"docs","author_verify_key":"vk","added_at":5}]})");
  // No match is an explicit null, so the key `matched` is present whether or not a rule applies.
  expect_written(PathPolicyCheck{"x/y", std::nullopt}, R"({"path":"x/y","matched":null})");
  expect_written(
      PathPolicyCheck{"docs/a", rule},
      R"({"path":"docs/a","matched":{"pattern":"docs/*","realm_id":"r","realm_name":"docs","added_at":4}})");
  // Here `rules` is a number, whereas in the policy report the same key holds an array.
  expect_written(PathPolicyUpdateSummary{"docs/*", "r", "docs", 3},
                 R"({"pattern":"docs/*","realm_id":"r","realm_name":"docs","rules":3})");
  // A removal that found nothing is written as a count of 0, with no realm keys.
  expect_written(PathPolicyRemoveSummary{"nope/*", 0}, R"({"pattern":"nope/*","removed":0})");

  // A custody rule's absent reason is left out, unlike every other optional of these reports.
  expect_written(
      CustodyPolicyReport{
          {CustodyPolicyView{"r", "docs", {CustodyClass::ServerCustody}, 6, std::nullopt},
           CustodyPolicyView{"r2", "x", {}, 7, "why"}}},
      R"({"rules":[{"realm_id":"r","realm_name":"docs","denied":["server-custody"],"set_at":6},{"realm_id":"r2","realm_name":"x","denied":[],"set_at":7,"reason":"why"}]})");
}

// Vectors let one comparison cover a whole list of values, in the order given. An enumerator added
// later is checked only once it is listed here.
TEST(ReviewReports, EnumerationTexts) {
  // Names of several words become snake case: RealmCreator gives "realm_creator".
  EXPECT_EQ(
      json::to_compact(std::vector<ReviewAuthoritySource>{
                           ReviewAuthoritySource::RealmCreator,
                           ReviewAuthoritySource::ExplicitReviewer,
                           ReviewAuthoritySource::SignedReviewer, ReviewAuthoritySource::Revoked,
                           ReviewAuthoritySource::NotReviewer, ReviewAuthoritySource::Unproven,
                           ReviewAuthoritySource::NotRequired, ReviewAuthoritySource::UnknownRealm})
          .value(),
      R"(["realm_creator","explicit_reviewer","signed_reviewer","revoked","not_reviewer","unproven","not_required","unknown_realm"])");
  EXPECT_EQ(json::to_compact(std::vector<ReviewThreadStatus>{
                                 ReviewThreadStatus::Open, ReviewThreadStatus::Approved,
                                 ReviewThreadStatus::Rejected, ReviewThreadStatus::Abandoned,
                                 ReviewThreadStatus::Superseded, ReviewThreadStatus::Promoted})
                .value(),
            R"(["open","approved","rejected","abandoned","superseded","promoted"])");
  EXPECT_EQ(json::to_compact(
                std::vector<ReviewThreadEventCategory>{
                    ReviewThreadEventCategory::Structure, ReviewThreadEventCategory::Lifecycle,
                    ReviewThreadEventCategory::Authority, ReviewThreadEventCategory::Promotion})
                .value(),
            R"(["structure","lifecycle","authority","promotion"])");
}

}  // namespace
}  // namespace tessal_core::model
