/*
 * Takes custody rules from being recorded to refusing an operation: set_custody_rule stores them,
 * custody_policies and custody_policy read them back, and the two ensure calls enforce them. Each
 * test works on the fixture's repository and addresses realms by name or by id, so a rule set
 * early in a test stays in force until a later one replaces or clears it. Expected refusals spell
 * out the message and the error code, so a change of wording has to be made here too.
 */
#include "repo/review/custody_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/model/custody.h"
#include "core/model/documents.h"
#include "core/model/review.h"
#include "core_aliases.h"
#include "repo/review/reviews.h"
#include "testing/review_test_util.h"

namespace txq::repo {
namespace {
using model::CustodyClass;
using testing::expect_error;
using testing::OtherSigner;
using testing::value_of;

class Custody : public testing::ReviewStore {
 protected:
  // Reads the rules again on each call, so a check made right after set_custody_rule already sees
  // the new rule.
  Status check(std::string_view realm_id, CustodyClass custody_class) {
    return ensure_custody_allowed(repo_, value_of(custody_policies(repo_)), realm_id, custody_class,
                                  "keychain grant");
  }
};

TEST_F(Custody, RulesAreStoredInClassOrderOnceEachAndOnlyForOwnPrivateRealms) {
  // ServerCustody is given twice and ahead of LocalDevice, so the stored list matches only if
  // duplicates are dropped and the classes sorted: three go in, two come out.
  const auto envelope = value_of(set_custody_rule(
      repo_, "secret",
      {CustodyClass::ServerCustody, CustodyClass::LocalDevice, CustodyClass::ServerCustody},
      std::nullopt));
  const auto revealed = value_of(reveal_reviews(repo_));
  ASSERT_EQ(revealed.size(), 1u);
  EXPECT_EQ(revealed[0].envelope.id, envelope.id);
  EXPECT_EQ(revealed[0].plaintext.kind,
            model::ReviewRecordKind(model::ReviewRecordKind::CustodyRule{
                {CustodyClass::LocalDevice, CustodyClass::ServerCustody}, std::nullopt}));

  OtherSigner zed("zed");
  foreign_realm("theirs", zed.verify_key());
  // Taken after the valid rule, so the comparison at the end shows that the three refusals left
  // the log as it was.
  const std::string log_before = log_text();
  expect_error(set_custody_rule(repo_, "public", {CustodyClass::Unknown}, std::nullopt),
               "custody policy cannot target public realm public: its key is world-readable by "
               "design",
               ErrorCode::Policy);
  expect_error(set_custody_rule(repo_, "local", {CustodyClass::Unknown}, std::nullopt),
               "custody policy cannot target local realm local: local realms never grant their key",
               ErrorCode::Policy);
  expect_error(
      set_custody_rule(repo_, "theirs", {CustodyClass::Unknown}, std::nullopt),
      "--sign requires the realm creator for realm theirs in this alpha; use local policy instead",
      ErrorCode::Policy);
  EXPECT_EQ(log_text(), log_before);
}

TEST_F(Custody, ChecksRefuseDeniedClassesWithTheReasonAndClearingLiftsTheRule) {
  auto other = value_of(create_realm_with_kind(repo_, "other", model::RealmKind::Private));
  ASSERT_TRUE(
      set_custody_rule(repo_, "secret", {CustodyClass::BrowserDevice}, "keys stay home").ok());
  ASSERT_TRUE(set_custody_rule(repo_, "other", {CustodyClass::ServerCustody}, std::nullopt).ok());

  // The rule on secret denies BrowserDevice alone, so another class passes there, and a realm
  // without a rule lets BrowserDevice through.
  EXPECT_TRUE(check(private_.id, CustodyClass::LocalDevice).ok());
  EXPECT_TRUE(check(public_.id, CustodyClass::BrowserDevice).ok());
  expect_error(check(private_.id, CustodyClass::BrowserDevice),
               "keychain grant refused: realm secret's custody policy denies browser-device "
               "recipients (keys stay home)",
               ErrorCode::Policy);
  expect_error(check(other.id, CustodyClass::ServerCustody),
               "keychain grant refused: realm other's custody policy denies server-custody "
               "recipients",
               ErrorCode::Policy);
  // The first refusal in ascending realm-id order.
  auto third = value_of(create_realm_with_kind(repo_, "third", model::RealmKind::Private));
  ASSERT_TRUE(set_custody_rule(repo_, "third", {CustodyClass::ServerCustody}, std::nullopt).ok());
  // Both realms deny the class and their ids differ from run to run, so the expected name is
  // worked out from whichever id sorts first.
  const std::string first = other.id < third.id ? "other" : "third";
  expect_error(
      ensure_custody_allowed_everywhere(repo_, {private_.id, other.id, third.id, public_.id},
                                        CustodyClass::ServerCustody, "device enrollment"),
      "device enrollment refused: realm " + first +
          "'s custody policy denies server-custody recipients",
      ErrorCode::Policy);
  // The rules of other and third still deny ServerCustody, but neither realm is in this set, so
  // they must not count.
  EXPECT_TRUE(ensure_custody_allowed_everywhere(repo_, {private_.id, public_.id},
                                                CustodyClass::ServerCustody, "keychain lock")
                  .ok());

  // Rows by realm name, not id.
  std::vector<std::string> names;
  for (const auto& row : value_of(custody_policy(repo_))) names.push_back(row.realm_name);
  EXPECT_EQ(names, (std::vector<std::string>{"other", "secret", "third"}));

  // A second rule replaces the first; an empty one clears it.
  ASSERT_TRUE(set_custody_rule(repo_, "secret", {CustodyClass::Unknown}, std::nullopt).ok());
  // The first rule denied BrowserDevice; that it passes now shows that the two lists are not
  // merged.
  EXPECT_TRUE(check(private_.id, CustodyClass::BrowserDevice).ok());
  expect_error(check(private_.id, CustodyClass::Unknown),
               "keychain grant refused: realm secret's custody policy denies unknown recipients",
               ErrorCode::Policy);
  // Addresses the realm by id where the earlier calls used its name. The reason given does not
  // keep a rule without classes in force.
  ASSERT_TRUE(set_custody_rule(repo_, private_.id, {}, "open up").ok());
  EXPECT_TRUE(check(private_.id, CustodyClass::Unknown).ok());
  const auto rows = value_of(custody_policy(repo_));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].realm_id, other.id);
  EXPECT_EQ(rows[0].denied, std::vector<CustodyClass>{CustodyClass::ServerCustody});
  EXPECT_EQ(rows[0].reason, std::nullopt);
}

TEST_F(Custody, RulesSignedBySomeoneElseHaveNoEffect) {
  OtherSigner mallory("mallory");
  // Puts the record into the store without set_custody_rule and its creator check, so the rule has
  // to be dropped when the rules are read.
  append_review(private_,
                model::ReviewRecordKind::CustodyRule{{CustodyClass::LocalDevice}, std::nullopt},
                mallory.signer(), 5);
  EXPECT_TRUE(value_of(custody_policies(repo_)).empty());
  EXPECT_TRUE(value_of(custody_policy(repo_)).empty());
  EXPECT_TRUE(check(private_.id, CustodyClass::LocalDevice).ok());
}

}  // namespace
}  // namespace txq::repo
