#include "repo/review/review_authority.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/model/documents.h"
#include "core/model/review.h"
#include "core/model/review_reports.h"
#include "core_aliases.h"
#include "repo/review/policy_files.h"
#include "repo/review/review_threads.h"
#include "repo/review/reviews.h"
#include "testing/review_test_util.h"

namespace txq::repo {
namespace {
using model::ReviewAuthoritySource;
using testing::expect_error;
using testing::OtherSigner;
using testing::value_of;

class Authority : public testing::ReviewStore {
 protected:
  model::ReviewAuthorityRealm local_entry(const std::string& realm_id) {
    return value_of(read_review_authority_policy(repo_.store())).realms[realm_id];
  }
  model::ReviewAuthorityRealmView report_of(std::string_view realm) {
    const model::ReviewAuthorityReport report = value_of(review_authority(repo_, realm));
    EXPECT_EQ(report.realms.size(), 1u);
    return report.realms.empty() ? model::ReviewAuthorityRealmView{} : report.realms[0];
  }
};

TEST_F(Authority, BlankKeysAndTheCreatorsOwnAuthorityAreRefused) {
  const std::string log_before = log_text();
  const std::string blank = "reviewer verify key cannot be empty";
  expect_error(grant_review_authority(repo_, "public", " \t", std::nullopt, std::nullopt), blank);
  expect_error(revoke_review_authority(repo_, "public", "", std::nullopt), blank);
  expect_error(grant_review_authority_signed(repo_, "public", "\n", std::nullopt, std::nullopt,
                                             std::nullopt),
               blank);
  expect_error(revoke_review_authority_signed(repo_, "public", "  ", std::nullopt), blank);
  expect_error(revoke_review_authority(repo_, "public", " " + own_key_ + " ", std::nullopt),
               "realm creator authority cannot be revoked locally");
  expect_error(revoke_review_authority_signed(repo_, "public", own_key_, std::nullopt),
               "realm creator authority cannot be revoked");
  EXPECT_EQ(log_text(), log_before);
  EXPECT_TRUE(local_entry(public_.id).revoked.empty());
}

TEST_F(Authority, LocalGrantsAndRevocationsCancelEachOtherKeepingTheGrantTime) {
  auto granted = value_of(grant_review_authority(repo_, "public", "  k1 ", "Kim", std::nullopt));
  EXPECT_EQ(granted.verify_key, "k1");
  EXPECT_EQ(granted.reviewers, 1u);
  const std::int64_t granted_at = local_entry(public_.id).reviewers.at("k1").granted_at;

  auto first = value_of(revoke_review_authority(repo_, "public", "k1", "left"));
  EXPECT_TRUE(first.revoked);
  EXPECT_EQ(first.reviewers, 0u);
  EXPECT_TRUE(first.forward_only);
  EXPECT_EQ(first.note,
            "revocation is forward-only; decisions signed before the revocation keep their audit "
            "result, and revoked reviewers may already have read review context");
  auto second = value_of(revoke_review_authority(repo_, "public", "k1", std::nullopt));
  EXPECT_FALSE(second.revoked);
  EXPECT_TRUE(second.forward_only);
  auto never = value_of(revoke_review_authority(repo_, "public", "k2", std::nullopt));
  EXPECT_FALSE(never.revoked);

  model::ReviewAuthorityRealm entry = local_entry(public_.id);
  EXPECT_TRUE(entry.reviewers.empty());
  EXPECT_EQ(entry.revoked.at("k1").granted_at, granted_at);
  EXPECT_EQ(entry.revoked.at("k1").reason, std::nullopt);
  EXPECT_EQ(entry.revoked.at("k2").granted_at, std::nullopt);

  ASSERT_TRUE(grant_review_authority(repo_, "public", "k1", std::nullopt, "k@x").ok());
  entry = local_entry(public_.id);
  EXPECT_EQ(entry.reviewers.at("k1").email, "k@x");
  EXPECT_FALSE(entry.revoked.contains("k1"));
  EXPECT_TRUE(entry.revoked.contains("k2"));
}

TEST_F(Authority, SignedCommandsNeedTheRealmCreator) {
  OtherSigner zed("zed");
  const model::RealmManifest theirs = foreign_realm("theirs", zed.verify_key());
  const std::string log_before = log_text();
  expect_error(
      grant_review_authority_signed(repo_, "theirs", "k", std::nullopt, std::nullopt, std::nullopt),
      "--sign requires the realm creator for realm theirs in this alpha; use local policy instead",
      ErrorCode::Policy);
  EXPECT_EQ(log_text(), log_before);
  EXPECT_TRUE(grant_review_authority(repo_, "theirs", "k", std::nullopt, std::nullopt).ok());

  const auto envelope = value_of(
      grant_review_authority_signed(repo_, "secret", " k ", "Kim", std::nullopt, "trusted"));
  const auto revealed = value_of(reveal_reviews(repo_));
  ASSERT_EQ(revealed.size(), 1u);
  EXPECT_EQ(revealed[0].envelope.id, envelope.id);
  EXPECT_EQ(revealed[0].plaintext.kind,
            model::ReviewRecordKind(
                model::ReviewRecordKind::AuthorityGrant{"k", "Kim", std::nullopt, "trusted"}));
}

TEST_F(Authority, ReportListsEveryRealmWithItsCreatorThenLocalBeforeSignedByKey) {
  ASSERT_TRUE(grant_review_authority(repo_, "secret", "k2", "Two", std::nullopt).ok());
  ASSERT_TRUE(grant_review_authority(repo_, "secret", "k1", std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(
      grant_review_authority_signed(repo_, "secret", "k1", "One", "one@x", std::nullopt).ok());
  ASSERT_TRUE(
      grant_review_authority_signed(repo_, "secret", "k0", std::nullopt, std::nullopt, std::nullopt)
          .ok());
  ASSERT_TRUE(revoke_review_authority_signed(repo_, "secret", "k3", "gone").ok());
  ASSERT_TRUE(revoke_review_authority(repo_, "secret", "k3", std::nullopt).ok());
  // A local entry of a realm without a manifest is not reported.
  model::ReviewAuthorityPolicy policy = value_of(read_review_authority_policy(repo_.store()));
  policy.realms["realm-gone"].reviewers["x"] = {"x", std::nullopt, std::nullopt, 1};
  ASSERT_TRUE(write_review_authority_policy(repo_, policy).ok());

  const model::ReviewAuthorityReport all = value_of(review_authority(repo_, std::nullopt));
  ASSERT_EQ(all.realms.size(), 3u);  // public, local and secret, by id
  EXPECT_TRUE(std::is_sorted(all.realms.begin(), all.realms.end(),
                             [](const auto& a, const auto& b) { return a.realm_id < b.realm_id; }));

  const model::ReviewAuthorityRealmView plain = report_of("public");
  EXPECT_EQ(plain.creator.verify_key, own_key_);
  EXPECT_EQ(plain.creator.granted_at, public_.created_at);
  EXPECT_EQ(plain.creator.source, ReviewAuthoritySource::RealmCreator);
  EXPECT_EQ(plain.creator.name, std::nullopt);
  EXPECT_TRUE(plain.reviewers.empty());
  EXPECT_TRUE(plain.revoked.empty());

  const model::ReviewAuthorityRealmView secret = report_of("secret");
  std::vector<std::pair<std::string, ReviewAuthoritySource>> reviewers;
  for (const auto& r : secret.reviewers) reviewers.emplace_back(r.verify_key, r.source);
  using S = ReviewAuthoritySource;
  EXPECT_EQ(reviewers, (std::vector<std::pair<std::string, S>>{{"k0", S::SignedReviewer},
                                                               {"k1", S::ExplicitReviewer},
                                                               {"k1", S::SignedReviewer},
                                                               {"k2", S::ExplicitReviewer}}));
  EXPECT_EQ(secret.reviewers[2].name, "One");
  ASSERT_EQ(secret.revoked.size(), 2u);
  EXPECT_EQ(secret.revoked[0].source, "local");
  EXPECT_EQ(secret.revoked[1].source, "signed");
  EXPECT_EQ(secret.revoked[1].reason, "gone");
  EXPECT_EQ(secret.revoked[1].granted_at, std::nullopt);

  expect_error(review_authority(repo_, "nowhere"), "unknown realm nowhere", ErrorCode::NotFound);
}

TEST_F(Authority, AnUnreadableFileFailsInsteadOfDroppingRevocations) {
  ASSERT_TRUE(revoke_review_authority(repo_, "public", "k", std::nullopt).ok());
  const fs::path file = policy_file_path(repo_.store(), kReviewAuthorityFileName);
  const std::string kept = testing::slurp(file);
  fs::rename(file, repo_.store() / "moved");
  fs::create_directory(file);
  const std::string error = "failed to read " + file.string();
  expect_error(grant_review_authority(repo_, "public", "k", std::nullopt, std::nullopt), error);
  expect_error(review_threads_filtered(repo_, {}), error);
  expect_error(review_authority(repo_, std::nullopt), error);
  fs::remove(file);
  // A missing file is the empty policy.
  EXPECT_TRUE(value_of(read_review_authority_policy(repo_.store())).realms.empty());
  fs::rename(repo_.store() / "moved", file);
  EXPECT_EQ(testing::slurp(file), kept);
}

}  // namespace
}  // namespace txq::repo
