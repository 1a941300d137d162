#include "repo/review/review_authority.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/crypto/base64.h"
#include "core/model/documents.h"
#include "core/model/review.h"
#include "core/model/review_reports.h"
#include "core_aliases.h"
#include "platform/testing/test_util.h"
#include "repo/review/attestations.h"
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
  static std::vector<std::string> sorted_keys(std::size_t n) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back(testing::new_verify_key());
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  // Reviewers' verify keys, in the order reports sort them.
  const std::vector<std::string> keys_ = sorted_keys(4);
  const std::string& k0_ = keys_[0];
  const std::string& k1_ = keys_[1];
  const std::string& k2_ = keys_[2];
  const std::string& k3_ = keys_[3];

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

// A grant names a key that can match a signature: the verify key itself, or an OpenSSH public-key
// file of an Ed25519 key (made by ssh-keygen here, and read back by decoding its blob, whose last
// 32 bytes are the key). Anything else is refused with the form to use and records nothing.
TEST_F(Authority, GrantsTakeVerifyKeysOrTheirSshPublicKeyFiles) {
  const fs::path dir = dir_ / "keys";
  fs::create_directories(dir);
  for (const char* type : {"ed25519", "rsa"}) {
    auto made = platform::testing::run_captured(
        {"ssh-keygen", "-q", "-t", type, "-N", "", "-C", "someone", "-f", (dir / type).string()});
    ASSERT_TRUE(made.status.success()) << made.err;
  }
  std::string line = testing::slurp(dir / "ed25519.pub");
  while (!line.empty() && line.back() == '\n') line.pop_back();
  const std::size_t blob_at = line.find(' ') + 1;
  const auto blob =
      tessal_core::crypto::decode(line.substr(blob_at, line.find(' ', blob_at) - blob_at));
  ASSERT_TRUE(blob.ok() && blob->size() > 32);
  const std::string from_file = tessal_core::crypto::encode(
      std::span<const std::uint8_t>(blob->data() + blob->size() - 32, 32));

  auto granted = value_of(grant_review_authority(repo_, "public", (dir / "ed25519.pub").string(),
                                                 std::nullopt, std::nullopt));
  EXPECT_EQ(granted.verify_key, from_file);
  EXPECT_TRUE(local_entry(public_.id).reviewers.contains(from_file));

  const std::string log_before = log_text();
  const std::string policy_before =
      testing::slurp(policy_file_path(repo_.store(), kReviewAuthorityFileName));
  struct Refused {
    std::string given;
    std::string why;
  };
  const std::vector<Refused> refused = {
      {(dir / "rsa.pub").string(), "only ssh-ed25519 keys are verify keys"},
      {(dir / "ed25519").string(), "the file holds no OpenSSH public key"},
      {(dir / "missing.pub").string(), "neither a verify key nor a readable file"},
      {dir.string(), "neither a verify key nor a readable file"},
      {line, "neither a verify key nor a readable file"},
      {k1_.substr(0, 20), "neither a verify key nor a readable file"},
      {"a,b", "neither a verify key nor a readable file"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.given);
    const std::string message = r.given + " is not a verify key (" + r.why +
                                "); give the base64 verify key that txq info shows, or the path "
                                "of an ssh-ed25519 public-key file (.pub) of that key";
    expect_error(grant_review_authority(repo_, "public", r.given, std::nullopt, std::nullopt),
                 message, ErrorCode::Usage);
    expect_error(grant_review_authority_signed(repo_, "secret", r.given, std::nullopt, std::nullopt,
                                               std::nullopt),
                 message, ErrorCode::Usage);
    expect_error(attest_push_keys(repo_, "secret", std::vector<std::string>{k1_, r.given}), message,
                 ErrorCode::Usage);
  }
  EXPECT_EQ(log_text(), log_before);
  EXPECT_EQ(testing::slurp(policy_file_path(repo_.store(), kReviewAuthorityFileName)),
            policy_before);
  // A key recorded before grants checked their keys can still be revoked.
  model::ReviewAuthorityPolicy policy = value_of(read_review_authority_policy(repo_.store()));
  policy.realms[public_.id].reviewers["old-key"] = {"old-key", std::nullopt, std::nullopt, 1};
  ASSERT_TRUE(write_review_authority_policy(repo_, policy).ok());
  EXPECT_TRUE(value_of(revoke_review_authority(repo_, "public", "old-key", std::nullopt)).revoked);
}

TEST_F(Authority, LocalGrantsAndRevocationsCancelEachOtherKeepingTheGrantTime) {
  auto granted =
      value_of(grant_review_authority(repo_, "public", "  " + k1_ + " ", "Kim", std::nullopt));
  EXPECT_EQ(granted.verify_key, k1_);
  EXPECT_EQ(granted.reviewers, 1u);
  const std::int64_t granted_at = local_entry(public_.id).reviewers.at(k1_).granted_at;

  auto first = value_of(revoke_review_authority(repo_, "public", k1_, "left"));
  EXPECT_TRUE(first.revoked);
  EXPECT_EQ(first.reviewers, 0u);
  EXPECT_TRUE(first.forward_only);
  EXPECT_EQ(first.note,
            "revocation is forward-only; decisions signed before the revocation keep their audit "
            "result, and revoked reviewers may already have read review context");
  auto second = value_of(revoke_review_authority(repo_, "public", k1_, std::nullopt));
  EXPECT_FALSE(second.revoked);
  EXPECT_TRUE(second.forward_only);
  auto never = value_of(revoke_review_authority(repo_, "public", k2_, std::nullopt));
  EXPECT_FALSE(never.revoked);

  model::ReviewAuthorityRealm entry = local_entry(public_.id);
  EXPECT_TRUE(entry.reviewers.empty());
  EXPECT_EQ(entry.revoked.at(k1_).granted_at, granted_at);
  EXPECT_EQ(entry.revoked.at(k1_).reason, std::nullopt);
  EXPECT_EQ(entry.revoked.at(k2_).granted_at, std::nullopt);

  ASSERT_TRUE(grant_review_authority(repo_, "public", k1_, std::nullopt, "k@x").ok());
  entry = local_entry(public_.id);
  EXPECT_EQ(entry.reviewers.at(k1_).email, "k@x");
  EXPECT_FALSE(entry.revoked.contains(k1_));
  EXPECT_TRUE(entry.revoked.contains(k2_));
}

TEST_F(Authority, SignedCommandsNeedTheRealmCreator) {
  OtherSigner zed("zed");
  const model::RealmManifest theirs = foreign_realm("theirs", zed.verify_key());
  const std::string log_before = log_text();
  expect_error(
      grant_review_authority_signed(repo_, "theirs", k1_, std::nullopt, std::nullopt, std::nullopt),
      "--sign requires the realm creator for realm theirs in this alpha; use local policy instead",
      ErrorCode::Policy);
  EXPECT_EQ(log_text(), log_before);
  EXPECT_TRUE(grant_review_authority(repo_, "theirs", k1_, std::nullopt, std::nullopt).ok());

  const auto envelope = value_of(grant_review_authority_signed(repo_, "secret", " " + k1_ + " ",
                                                               "Kim", std::nullopt, "trusted"));
  const auto revealed = value_of(reveal_reviews(repo_));
  ASSERT_EQ(revealed.size(), 1u);
  EXPECT_EQ(revealed[0].envelope.id, envelope.id);
  EXPECT_EQ(revealed[0].plaintext.kind,
            model::ReviewRecordKind(
                model::ReviewRecordKind::AuthorityGrant{k1_, "Kim", std::nullopt, "trusted"}));
}

TEST_F(Authority, ReportListsEveryRealmWithItsCreatorThenLocalBeforeSignedByKey) {
  ASSERT_TRUE(grant_review_authority(repo_, "secret", k2_, "Two", std::nullopt).ok());
  ASSERT_TRUE(grant_review_authority(repo_, "secret", k1_, std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(
      grant_review_authority_signed(repo_, "secret", k1_, "One", "one@x", std::nullopt).ok());
  ASSERT_TRUE(
      grant_review_authority_signed(repo_, "secret", k0_, std::nullopt, std::nullopt, std::nullopt)
          .ok());
  ASSERT_TRUE(revoke_review_authority_signed(repo_, "secret", k3_, "gone").ok());
  ASSERT_TRUE(revoke_review_authority(repo_, "secret", k3_, std::nullopt).ok());
  // A local entry of a realm without a manifest is not reported.
  model::ReviewAuthorityPolicy policy = value_of(read_review_authority_policy(repo_.store()));
  policy.realms["realm-gone"].reviewers[k0_] = {k0_, std::nullopt, std::nullopt, 1};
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
  EXPECT_EQ(reviewers, (std::vector<std::pair<std::string, S>>{{k0_, S::SignedReviewer},
                                                               {k1_, S::ExplicitReviewer},
                                                               {k1_, S::SignedReviewer},
                                                               {k2_, S::ExplicitReviewer}}));
  EXPECT_EQ(secret.reviewers[2].name, "One");
  ASSERT_EQ(secret.revoked.size(), 2u);
  EXPECT_EQ(secret.revoked[0].source, "local");
  EXPECT_EQ(secret.revoked[1].source, "signed");
  EXPECT_EQ(secret.revoked[1].reason, "gone");
  EXPECT_EQ(secret.revoked[1].granted_at, std::nullopt);

  expect_error(review_authority(repo_, "nowhere"), "unknown realm nowhere", ErrorCode::NotFound);
}

TEST_F(Authority, AnUnreadableFileFailsInsteadOfDroppingRevocations) {
  ASSERT_TRUE(revoke_review_authority(repo_, "public", k1_, std::nullopt).ok());
  const fs::path file = policy_file_path(repo_.store(), kReviewAuthorityFileName);
  const std::string kept = testing::slurp(file);
  fs::rename(file, repo_.store() / "moved");
  fs::create_directory(file);
  const std::string error = "failed to read " + file.string();
  expect_error(grant_review_authority(repo_, "public", k1_, std::nullopt, std::nullopt), error);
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
