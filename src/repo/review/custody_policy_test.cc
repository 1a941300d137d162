#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/review_test_util.h"

namespace txq::repo {
namespace {

namespace model = tessal_core::model;
using model::CustodyClass;
using tessal_core::ErrorCode;
using testing::expect_error;
using testing::OtherSigner;
using testing::value_of;

class Custody : public testing::ReviewStore {
 protected:
  Status check(std::string_view realm_id, CustodyClass custody_class) {
    return repo_.ensure_custody_allowed(value_of(repo_.custody_policies()), realm_id, custody_class,
                                        "keychain grant");
  }
};

TEST_F(Custody, RulesAreStoredInClassOrderOnceEachAndOnlyForOwnPrivateRealms) {
  const auto envelope = value_of(repo_.set_custody_rule(
      "secret",
      {CustodyClass::ServerCustody, CustodyClass::LocalDevice, CustodyClass::ServerCustody},
      std::nullopt));
  const auto revealed = value_of(repo_.reveal_reviews());
  ASSERT_EQ(revealed.size(), 1u);
  EXPECT_EQ(revealed[0].envelope.id, envelope.id);
  EXPECT_EQ(revealed[0].plaintext.kind,
            model::ReviewRecordKind(model::ReviewRecordKind::CustodyRule{
                {CustodyClass::LocalDevice, CustodyClass::ServerCustody}, std::nullopt}));

  OtherSigner zed("zed");
  foreign_realm("theirs", zed.verify_key());
  const std::string log_before = log_text();
  expect_error(repo_.set_custody_rule("public", {CustodyClass::Unknown}, std::nullopt),
               "custody policy cannot target public realm public: its key is world-readable by "
               "design",
               ErrorCode::Policy);
  expect_error(repo_.set_custody_rule("local", {CustodyClass::Unknown}, std::nullopt),
               "custody policy cannot target local realm local: local realms never grant their key",
               ErrorCode::Policy);
  expect_error(
      repo_.set_custody_rule("theirs", {CustodyClass::Unknown}, std::nullopt),
      "--sign requires the realm creator for realm theirs in this alpha; use local policy instead",
      ErrorCode::Policy);
  EXPECT_EQ(log_text(), log_before);
}

TEST_F(Custody, ChecksRefuseDeniedClassesWithTheReasonAndClearingLiftsTheRule) {
  auto other = value_of(repo_.create_realm_with_kind("other", model::RealmKind::Private));
  ASSERT_TRUE(
      repo_.set_custody_rule("secret", {CustodyClass::BrowserDevice}, "keys stay home").ok());
  ASSERT_TRUE(repo_.set_custody_rule("other", {CustodyClass::ServerCustody}, std::nullopt).ok());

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
  auto third = value_of(repo_.create_realm_with_kind("third", model::RealmKind::Private));
  ASSERT_TRUE(repo_.set_custody_rule("third", {CustodyClass::ServerCustody}, std::nullopt).ok());
  const std::string first = other.id < third.id ? "other" : "third";
  expect_error(
      repo_.ensure_custody_allowed_everywhere({private_.id, other.id, third.id, public_.id},
                                              CustodyClass::ServerCustody, "device enrollment"),
      "device enrollment refused: realm " + first +
          "'s custody policy denies server-custody recipients",
      ErrorCode::Policy);
  EXPECT_TRUE(repo_
                  .ensure_custody_allowed_everywhere({private_.id, public_.id},
                                                     CustodyClass::ServerCustody, "keychain lock")
                  .ok());

  // Rows by realm name, not id.
  std::vector<std::string> names;
  for (const auto& row : value_of(repo_.custody_policy())) names.push_back(row.realm_name);
  EXPECT_EQ(names, (std::vector<std::string>{"other", "secret", "third"}));

  // A second rule replaces the first; an empty one clears it.
  ASSERT_TRUE(repo_.set_custody_rule("secret", {CustodyClass::Unknown}, std::nullopt).ok());
  EXPECT_TRUE(check(private_.id, CustodyClass::BrowserDevice).ok());
  expect_error(check(private_.id, CustodyClass::Unknown),
               "keychain grant refused: realm secret's custody policy denies unknown recipients",
               ErrorCode::Policy);
  ASSERT_TRUE(repo_.set_custody_rule(private_.id, {}, "open up").ok());
  EXPECT_TRUE(check(private_.id, CustodyClass::Unknown).ok());
  const auto rows = value_of(repo_.custody_policy());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].realm_id, other.id);
  EXPECT_EQ(rows[0].denied, std::vector<CustodyClass>{CustodyClass::ServerCustody});
  EXPECT_EQ(rows[0].reason, std::nullopt);
}

TEST_F(Custody, RulesSignedBySomeoneElseHaveNoEffect) {
  OtherSigner mallory("mallory");
  append_review(private_,
                model::ReviewRecordKind::CustodyRule{{CustodyClass::LocalDevice}, std::nullopt},
                mallory.signer(), 5);
  EXPECT_TRUE(value_of(repo_.custody_policies()).empty());
  EXPECT_TRUE(value_of(repo_.custody_policy()).empty());
  EXPECT_TRUE(check(private_.id, CustodyClass::LocalDevice).ok());
}

}  // namespace
}  // namespace txq::repo
