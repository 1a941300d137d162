/*
 * Promotes files from the view priv, which shows only the private realm secret, mostly into the
 * public realm, and checks both the new change and the promotion record. SetUp stores two private
 * files and one public change; that change serves as the subject of the public proposals, so what
 * is reviewed and what is promoted are separate here. The promote helper fixes the view and the
 * message, and last_promotion reads the outcome back from the log. Each test first moves to the
 * repository root, because the paths are typed relative to it.
 */
#include "repo/workspace/promote.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto/clock.h"
#include "core/model/records.h"
#include "core/model/review.h"
#include "core_aliases.h"
#include "repo/history/review_records.h"
#include "repo/review/path_policy.h"
#include "repo/review/reviews.h"
#include "repo/workspace/snapshots.h"
#include "repo/workspace/views.h"
#include "testing/review_test_util.h"

namespace txq::repo {
namespace {

using testing::error_text;
using testing::expect_error;
using ::testing::HasSubstr;
using testing::OtherSigner;
using testing::put;
using testing::value_of;

class PromoteTest : public testing::ReviewStore {
 protected:
  void SetUp() override {
    ReviewStore::SetUp();
    record({put("report.txt", "quarterly"), put("run.sh", "#!/bin/sh\n", true)}, &private_);
    const std::vector<std::string> realms = {"secret"};
    ASSERT_TRUE(create_view(repo_, "priv", realms).ok());
    // This file exists only in the public realm, which lets a later test ask for a path that priv
    // does not show.
    public_change_ = change("notes.txt", "public notes");
  }

  Result<ChangeEnvelope> promote(std::vector<fs::path> paths,
                                 std::optional<std::string> review = std::nullopt,
                                 std::string_view target = "public") {
    return promote_paths_from_view_with_review(repo_, paths, "priv", target, "publish",
                                               std::move(review));
  }

  // The last promotion record of the log.
  model::review_kind::Promotion last_promotion() {
    const std::vector<RevealedReview> reviews = value_of(reveal_reviews(repo_));
    // Walks from the end of the log, so the newest promotion is found even when other review
    // records follow it.
    for (auto it = reviews.rbegin(); it != reviews.rend(); ++it) {
      if (const auto* p = std::get_if<model::review_kind::Promotion>(&it->plaintext.kind))
        return *p;
    }
    // A fatal assertion cannot be used in a function that returns a value, so the failure is noted
    // and an empty record returned.
    ADD_FAILURE() << "no promotion record";
    return {};
  }

  // Each call opens a new proposal over the same public change, so one test can drive several
  // threads to different states.
  std::string propose() {
    const std::vector<std::string> changes = {public_change_};
    return value_of(propose_review(repo_, "public", "publish the report", std::nullopt, changes))
        .id;
  }

  std::string public_change_;
};

TEST_F(PromoteTest, WithoutReviewRecordsChangeAndPromotionRecord) {
  testing::ScopedCwd cwd(repo_.root());
  const ChangeEnvelope change = value_of(promote({"report.txt", "run.sh"}));
  EXPECT_EQ(change.realm_id, public_.id);
  const Snapshot snapshot = value_of(view_snapshot(repo_, "public"));
  ASSERT_TRUE(snapshot.contains("report.txt"));
  // The content came from secret, but the visible file now belongs to the target realm.
  EXPECT_EQ(snapshot.at("report.txt").realm_id, public_.id);
  EXPECT_TRUE(snapshot.at("run.sh").executable);
  const model::review_kind::Promotion promotion = last_promotion();
  EXPECT_EQ(promotion.promoted_change_id, change.id);
  EXPECT_EQ(promotion.target_realm_name, "public");
  EXPECT_FALSE(promotion.review_id);
  // The view is not handed on when the promotion is recorded, so the record does not name it.
  EXPECT_FALSE(promotion.source_view);
  ASSERT_EQ(promotion.paths.size(), 2u);
  EXPECT_EQ(promotion.paths[0].path, "report.txt");
  // No path rule exists in this test, so none is recorded as governing the file.
  EXPECT_FALSE(promotion.paths[0].policy);
}

TEST_F(PromoteTest, RefusalsBeforeAnythingIsWritten) {
  testing::ScopedCwd cwd(repo_.root());
  // Compared once at the end, so it covers all the refusals together. Adding the path rule in
  // between does not alter this text.
  const std::string log_before = log_text();
  expect_error(promote({}), "promote needs at least one path", ErrorCode::Usage);
  expect_error(promote({"report.txt", repo_.root() / "report.txt"}),
               "report.txt was passed more than once");
  expect_error(promote({"notes.txt"}), "notes.txt is not present in view priv",
               ErrorCode::NotFound);
  // The rule assigns the file to secret, so promoting it to public must fail with the policy code.
  ASSERT_TRUE(add_path_policy_rule(repo_, "report.txt", "secret").ok());
  auto routed = promote({"report.txt"});
  ASSERT_FALSE(routed.ok());
  EXPECT_EQ(tessal_core::errors::error_code(routed.error()), ErrorCode::Policy);
  EXPECT_EQ(log_text(), log_before);
}

TEST_F(PromoteTest, UnderAnApprovedReview) {
  testing::ScopedCwd cwd(repo_.root());
  const std::string proposal = propose();
  expect_error(promote({"report.txt"}, proposal),
               "review " + proposal + " must be approved before promotion");
  expect_error(promote({"report.txt"}, "txq-0000"), "unknown record txq-0000", ErrorCode::NotFound);
  const std::string approval = value_of(approve_review(repo_, "public", proposal, std::nullopt)).id;
  // Naming the approval finds the proposal's thread.
  const ChangeEnvelope change = value_of(promote({"report.txt"}, approval));
  const model::review_kind::Promotion promotion = last_promotion();
  // The record names the proposal even though the approval's id was passed in.
  EXPECT_EQ(promotion.review_id, std::optional<std::string>(proposal));
  EXPECT_EQ(promotion.promoted_change_id, change.id);
  // A different file is asked for this time, yet it is refused: one approved thread covers a
  // single promotion.
  expect_error(promote({"run.sh"}, proposal), "review " + proposal + " was already promoted");
}

TEST_F(PromoteTest, ThreadStatesRealmAndUnprovenApprovals) {
  testing::ScopedCwd cwd(repo_.root());
  // Approved, then rejected.
  const std::string rejected = propose();
  value_of(approve_review(repo_, "public", rejected, std::nullopt));
  // The later rejection outweighs the approval before it.
  value_of(reject_review(repo_, "public", rejected, "not yet"));
  expect_error(promote({"report.txt"}, rejected), "review " + rejected + " was rejected");

  // Approved only by a key no grant proves.
  const std::string unproven = propose();
  const OtherSigner stranger("stranger");
  // An approval signed by a key without a grant still moves the thread to approved. It passes the
  // status check and is stopped only by the search for an authorized approval.
  append_review(public_, model::review_kind::Approval{unproven, std::nullopt}, stranger.signer(),
                tessal_core::crypto::now_unix());
  expect_error(promote({"report.txt"}, unproven),
               "review " + unproven +
                   " was approved, but no approval is provably authorized here; grant the "
                   "approver with txq review authority grant --realm public --reviewer "
                   "<verify-key>, or have an authorized reviewer approve",
               ErrorCode::Policy);

  // A thread of another realm.
  const std::string secret_change = record({put("other.txt", "x")}, &private_).id;
  const std::vector<std::string> changes = {secret_change};
  const std::string elsewhere =
      value_of(propose_review(repo_, "secret", "t", std::nullopt, changes)).id;
  // With the thread approved in its own realm, the realm is the only thing left to refuse.
  value_of(approve_review(repo_, "secret", elsewhere, std::nullopt));
  expect_error(promote({"report.txt"}, elsewhere),
               "review " + elsewhere + " is not in the target realm");

  // A record that is no proposal's thread.
  expect_error(promote({"report.txt"}, public_change_),
               "review " + public_change_ + " does not identify a proposal thread");
}

}  // namespace
}  // namespace txq::repo
