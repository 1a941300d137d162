/*
 * Checks how review records fold into the policies in force, comparing whole results rather than
 * single fields. Each test appends its records through the fixture, folds them once they are all
 * in place, and inspects the authority, path rules, custody rules and warnings that come out.
 * Append order stands for log order, and the record times are put out of step with it where
 * precedence matters. The fold is computed afresh from the fixture's members on each call, so a
 * test can change the realms and fold again.
 */
#include "repo/review/signed_policies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/model/custody.h"
#include "core/model/documents.h"
#include "core/model/review.h"
#include "core_aliases.h"

namespace txq::repo {
namespace {
using model::CustodyClass;
using model::RealmManifest;
using model::RevealedReview;
using model::ReviewAuthorityGrant;
using model::ReviewAuthorityRevocation;
using K = model::ReviewRecordKind;

constexpr const char* kCreator = "creator-key";

// Builds revealed records in log order, each with its own id and time.
class Fold : public ::testing::Test {
 protected:
  Fold() {
    // Both realms share one creator, and their names differ from their ids so that the warning
    // texts show which of the two is printed.
    realms_["realm-a"] =
        RealmManifest{"realm-a", "alpha", model::RealmKind::Private, 1, kCreator, std::nullopt};
    realms_["realm-b"] =
        RealmManifest{"realm-b", "beta", model::RealmKind::Public, 1, kCreator, std::nullopt};
  }

  void add(K kind, std::int64_t at, std::string realm = "realm-a", std::string author = kCreator) {
    RevealedReview review;
    // Taken before the push, so ids count from zero: the first record is txq-0, which the expected
    // warnings rely on.
    review.envelope.id = "txq-" + std::to_string(reviews_.size());
    review.envelope.realm_id = std::move(realm);
    review.envelope.author.verify_key = std::move(author);
    review.envelope.created_at = at;
    review.plaintext = {at, std::move(kind)};
    reviews_.push_back(std::move(review));
  }

  SignedPolicies fold() const { return derive_signed_policies(reviews_, realms_); }

  std::map<std::string, RealmManifest> realms_;
  std::vector<RevealedReview> reviews_;
};

TEST_F(Fold, AuthorityCancellationKeepsTheGrantTime) {
  add(K::AuthorityGrant{"k", "Kim", std::nullopt, "why"}, 10);
  add(K::AuthorityRevocation{"k", "first"}, 20);
  add(K::AuthorityRevocation{"k", "second"}, 30);  // keeps the grant's time
  add(K::AuthorityRevocation{"never", std::nullopt}, 40);
  // Granted, revoked, then granted again: only the last grant's time and email may remain, and the
  // revocation must be gone.
  add(K::AuthorityGrant{"back", std::nullopt, std::nullopt, std::nullopt}, 50);
  add(K::AuthorityRevocation{"back", std::nullopt}, 60);
  add(K::AuthorityGrant{"back", std::nullopt, "b@x", std::nullopt}, 70);
  const SignedPolicies policies = fold();
  const model::ReviewAuthorityRealm& realm = policies.authority.at("realm-a");

  EXPECT_EQ(
      realm.reviewers,
      (std::map<std::string, ReviewAuthorityGrant>{{"back", {"back", std::nullopt, "b@x", 70}}}));
  // For "k", the revocation at 20 took over the grant time 10, and the one at 30 replaces time and
  // reason but keeps that 10.
  EXPECT_EQ(realm.revoked, (std::map<std::string, ReviewAuthorityRevocation>{
                               {"k", {"k", 30, "second", 10}},
                               {"never", {"never", 40, std::nullopt, std::nullopt}}}));
}

TEST_F(Fold, LaterRecordWinsByLogOrderNotByTime) {
  add(K::PathRule{"docs/*", std::nullopt}, 100);
  // Its time, 5, is earlier than the rule's 100, yet it removes the rule because it comes later in
  // the log.
  add(K::PathRuleRemoval{"docs/*", std::nullopt}, 5);
  add(K::PathRule{"docs/*", "again"}, 50);
  add(K::PathRule{"docs/*", std::nullopt}, 60, "realm-b");
  add(K::PathRule{"*.key", std::nullopt}, 70);
  add(K::PathRuleRemoval{"*.pem", std::nullopt}, 80);  // nothing to remove
  // Given out of class order and with a duplicate; the set in the folded rule sorts the classes
  // and keeps one of each.
  add(K::CustodyRule{{CustodyClass::ServerCustody, CustodyClass::BrowserDevice,
                      CustodyClass::BrowserDevice},
                     "hands off"},
      90);
  add(K::CustodyRule{{CustodyClass::Unknown}, std::nullopt}, 91, "realm-b");
  add(K::CustodyRule{{}, std::nullopt}, 92, "realm-b");  // clears
  const SignedPolicies policies = fold();

  std::vector<std::tuple<std::string, std::string, std::int64_t>> rules;
  for (const auto& [key, rule] : policies.path_rules) {
    EXPECT_EQ(key, std::pair(rule.realm_id, rule.pattern));
    EXPECT_EQ(rule.author_verify_key, kCreator);
    rules.emplace_back(rule.realm_id, rule.pattern, rule.added_at);
  }
  EXPECT_EQ(rules,
            (std::vector<std::tuple<std::string, std::string, std::int64_t>>{
                {"realm-a", "*.key", 70}, {"realm-a", "docs/*", 50}, {"realm-b", "docs/*", 60}}));
  // Realm-b has no entry at all: an empty denial list erases the rule instead of storing an empty
  // one.
  EXPECT_EQ(policies.custody,
            (std::map<std::string, SignedCustodyRule>{
                {"realm-a",
                 {{CustodyClass::BrowserDevice, CustodyClass::ServerCustody}, "hands off", 90}}}));
  EXPECT_TRUE(policies.warnings.empty());
}

TEST_F(Fold, RecordsNotSignedByTheCreatorWarnAndRecordsOfUnknownRealmsVanish) {
  add(K::PathRule{"secret/*", std::nullopt}, 1, "realm-a", "intruder");
  add(K::AuthorityGrant{"intruder", std::nullopt, std::nullopt, std::nullopt}, 2, "realm-b",
      "intruder");
  // Signed by the creator, but without a manifest for its realm it is dropped with no warning.
  add(K::CustodyRule{{CustodyClass::Unknown}, std::nullopt}, 3, "realm-gone");
  add(K::Comment{"txq-x", "not policy"}, 4, "realm-a", "intruder");
  const SignedPolicies policies = fold();

  EXPECT_TRUE(policies.path_rules.empty());
  EXPECT_TRUE(policies.authority.empty());
  EXPECT_TRUE(policies.custody.empty());
  // Matches the exact number and order of warnings, so it also proves that the last two records
  // added none.
  EXPECT_THAT(policies.warnings,
              ::testing::ElementsAre("path rule record txq-0 in realm alpha is not signed by the "
                                     "realm creator; it is recorded but not enforced",
                                     "authority grant record txq-1 in realm beta is not signed by "
                                     "the realm creator; it is recorded but not enforced"));

  // Without manifests there is no creator to compare signers with, so even the two refused records
  // stop producing warnings.
  realms_.clear();
  const SignedPolicies none = fold();
  EXPECT_TRUE(none.warnings.empty());
  EXPECT_TRUE(none.path_rules.empty());
}

}  // namespace
}  // namespace txq::repo
