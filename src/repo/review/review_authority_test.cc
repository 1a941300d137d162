/*
 * Tests of who may decide reviews in a realm: local grants and revocations, kept in a policy file,
 * and creator-signed ones, recorded in the realm. Each test acts through the public functions on a
 * store the fixture provides, then reads back the policy file, the revealed records, the log text
 * or the queued warnings. Refused calls are checked from both sides: the exact message, and a log
 * or policy that is the same as before. The last test swaps the policy file for something
 * unreadable, to tell a failed read from a missing file.
 */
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

// Adds four fresh verify keys and two read-back helpers to the shared review store. The helpers
// load policy and report anew on each call, so a test sees what was stored and not what a command
// returned.
class Authority : public testing::ReviewStore {
 protected:
  // Generated keys come in no useful order. Sorting them once lets a test write its expected
  // report order as k0_ before k1_ before k2_ before k3_.
  static std::vector<std::string> sorted_keys(std::size_t n) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back(testing::new_verify_key());
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  // Reviewers' verify keys, in the order reports sort them.
  const std::vector<std::string> keys_ = sorted_keys(4);
  // These references bind to elements of keys_, so keys_ has to stay declared above them: members
  // are initialized in declaration order. keys_ is const, so the elements never move afterwards.
  const std::string& k0_ = keys_[0];
  const std::string& k1_ = keys_[1];
  const std::string& k2_ = keys_[2];
  const std::string& k3_ = keys_[3];

  // Indexing with [] gives an empty entry for a realm the policy does not name, so a caller can
  // test reviewers or revoked without first asking whether the realm is there. The insertion
  // touches only the loaded policy, not the file.
  model::ReviewAuthorityRealm local_entry(const std::string& realm_id) {
    return value_of(read_review_authority_policy(repo_.store())).realms[realm_id];
  }
  // Asking for one realm has to yield exactly one view. The check is an EXPECT because gtest's
  // ASSERT macros need a function returning void, and the empty view keeps a failed check from
  // indexing an empty vector.
  model::ReviewAuthorityRealmView report_of(std::string_view realm) {
    const model::ReviewAuthorityReport report = value_of(review_authority(repo_, realm));
    EXPECT_EQ(report.realms.size(), 1u);
    return report.realms.empty() ? model::ReviewAuthorityRealmView{} : report.realms[0];
  }
};

// Covers both refusals for the local and the signed commands alike, and that neither leaves a
// trace in the log.
TEST_F(Authority, BlankKeysAndTheCreatorsOwnAuthorityAreRefused) {
  const std::string log_before = log_text();
  const std::string blank = "reviewer verify key cannot be empty";
  // The blank inputs differ per command (space and tab, nothing, newline, two spaces), so a check
  // for an empty string alone would not pass: the key has to be trimmed first.
  expect_error(grant_review_authority(repo_, "public", " \t", std::nullopt, std::nullopt), blank);
  expect_error(revoke_review_authority(repo_, "public", "", std::nullopt), blank);
  expect_error(grant_review_authority_signed(repo_, "public", "\n", std::nullopt, std::nullopt,
                                             std::nullopt),
               blank);
  expect_error(revoke_review_authority_signed(repo_, "public", "  ", std::nullopt), blank);
  // The creator's key is padded with spaces here, which shows that trimming also comes before the
  // comparison with the realm's creator.
  expect_error(revoke_review_authority(repo_, "public", " " + own_key_ + " ", std::nullopt),
               "realm creator authority cannot be revoked locally");
  expect_error(revoke_review_authority_signed(repo_, "public", own_key_, std::nullopt),
               "realm creator authority cannot be revoked");
  EXPECT_EQ(log_text(), log_before);
  // The log does not stand in for the policy file, so the file is checked separately: a refused
  // revocation of the creator must leave no revoked entry.
  EXPECT_TRUE(local_entry(public_.id).revoked.empty());
}

// A grant names a key that can match a signature: a verify key. txq signs with identity keys of
// its own, so an SSH public-key file (the only .pub a team has; made by ssh-keygen here) is
// nobody's verify key and is refused as such, and anything else with the form to use; nothing is
// recorded. A revocation parses its key the same way: a mistyped or padded key would revoke nobody
// and leave the reviewer trusted.
TEST_F(Authority, GrantsAndRevocationsTakeVerifyKeysAndRefuseSshKeyFiles) {
  const fs::path dir = dir_ / "keys";
  fs::create_directories(dir);
  // Both key types are generated because their public files begin with different type names, and
  // each has to be recognised as an SSH key file.
  for (const char* type : {"ed25519", "rsa"}) {
    auto made = platform::testing::run_captured(
        {"ssh-keygen", "-q", "-t", type, "-N", "", "-C", "someone", "-f", (dir / type).string()});
    ASSERT_TRUE(made.status.success()) << made.err;
  }
  // The text of the public-key file is itself one of the refused inputs below. Its trailing
  // newline goes first, so that the expected message can quote the input exactly.
  std::string line = testing::slurp(dir / "ed25519.pub");
  while (!line.empty() && line.back() == '\n') line.pop_back();
  // k1_ is trusted before the snapshots are taken, so the refused revocations below have a real
  // reviewer they could wrongly remove.
  ASSERT_TRUE(grant_review_authority(repo_, "public", k1_, std::nullopt, std::nullopt).ok());

  const std::string log_before = log_text();
  const std::string policy_before =
      testing::slurp(policy_file_path(repo_.store(), kReviewAuthorityFileName));
  const auto not_a_key = [](const std::string& given, std::string_view why) {
    return given + " is not a verify key (" + std::string(why) +
           "); give the base64 verify key that txq info shows as verify_key";
  };
  const auto ssh_file = [](const std::string& given) {
    return given +
           " is an SSH public-key file, and txq signs with an identity key of its own, never an "
           "SSH key: give the verify key that txq info shows as verify_key in the clone of the "
           "person meant";
  };
  struct Refused {
    std::string given;
    std::string message;
  };
  // One character more than the trusted k1_. Accepting it as a different key would report a
  // revocation while k1_ itself kept its authority.
  const std::string padded = k1_ + "=";
  const std::vector<Refused> refused = {
      {(dir / "ed25519.pub").string(), ssh_file((dir / "ed25519.pub").string())},
      {(dir / "rsa.pub").string(), ssh_file((dir / "rsa.pub").string())},
      {(dir / "ed25519").string(), not_a_key((dir / "ed25519").string(), "a file, not a key")},
      {(dir / "missing.pub").string(),
       not_a_key((dir / "missing.pub").string(), "not the base64 of an Ed25519 public key")},
      {line, not_a_key(line, "not the base64 of an Ed25519 public key")},
      {padded, not_a_key(padded, "not the base64 of an Ed25519 public key")},
      {k1_.substr(0, 20), not_a_key(k1_.substr(0, 20), "not the base64 of an Ed25519 public key")},
      {"a,b", not_a_key("a,b", "not the base64 of an Ed25519 public key")},
  };
  // Eight inputs go through five commands each, forty refusals in all, and each must give the same
  // message and the usage code whichever command was asked.
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.given);
    expect_error(grant_review_authority(repo_, "public", r.given, std::nullopt, std::nullopt),
                 r.message, ErrorCode::Usage);
    expect_error(grant_review_authority_signed(repo_, "secret", r.given, std::nullopt, std::nullopt,
                                               std::nullopt),
                 r.message, ErrorCode::Usage);
    expect_error(revoke_review_authority(repo_, "public", r.given, std::nullopt), r.message,
                 ErrorCode::Usage);
    expect_error(revoke_review_authority_signed(repo_, "secret", r.given, std::nullopt), r.message,
                 ErrorCode::Usage);
    // The list starts with a valid key, so this also shows that one bad entry refuses the whole
    // call.
    expect_error(attest_push_keys(repo_, "secret", std::vector<std::string>{k1_, r.given}),
                 r.message, ErrorCode::Usage);
  }
  // Compared once after the loop: a single recorded refusal among the forty would change the log
  // or the policy bytes.
  EXPECT_EQ(log_text(), log_before);
  EXPECT_EQ(testing::slurp(policy_file_path(repo_.store(), kReviewAuthorityFileName)),
            policy_before);
  EXPECT_TRUE(local_entry(public_.id).reviewers.contains(k1_)) << "the reviewer stays trusted";
  // A key recorded before grants checked their keys can still be revoked.
  model::ReviewAuthorityPolicy policy = value_of(read_review_authority_policy(repo_.store()));
  // Written straight into the policy, since the grant command would refuse this text as a key. The
  // revocation is accepted because the realm already lists it.
  policy.realms[public_.id].reviewers["old-key"] = {"old-key", std::nullopt, std::nullopt, 1};
  ASSERT_TRUE(write_review_authority_policy(repo_, policy).ok());
  EXPECT_TRUE(value_of(revoke_review_authority(repo_, "public", "old-key", std::nullopt)).revoked);
}

// Whose key a well-formed key is, txq can only tell from what it has seen sign: a key nobody here
// has used is recorded as given, with a warning saying what was recorded; a known one is not.
TEST_F(Authority, AKeyNobodyHereHasUsedIsRecordedWithAWarningSayingWhat) {
  (void)repo_.take_warnings();
  // A comment signed by this key is enough to make it known here. It needs no grant or realm of
  // its own.
  OtherSigner known("kim");
  append_review(public_, model::ReviewRecordKind::Comment{change(), "seen"}, known.signer(), 5);
  ASSERT_TRUE(
      grant_review_authority(repo_, "public", known.verify_key(), std::nullopt, std::nullopt).ok());
  EXPECT_EQ(repo_.take_warnings(), std::vector<std::string>{});

  // Builds the whole expected queue, one warning about k2_, with only the description of what was
  // recorded left open.
  const auto told = [&](std::string_view recorded) {
    return std::vector<std::string>{
        "warning: " + k2_ +
        " has signed nothing in this clone and created no realm here, so txq cannot tell whose "
        "verify key it is; recorded " +
        std::string(recorded) +
        " for it as given \u2014 compare it with the verify_key that txq info shows in the "
        "reviewer's clone\n"};
  };
  ASSERT_TRUE(
      grant_review_authority_signed(repo_, "secret", k2_, std::nullopt, std::nullopt, std::nullopt)
          .ok());
  // Taking the warnings also empties the queue, so each check sees only what was raised since the
  // one before it.
  EXPECT_EQ(repo_.take_warnings(), told("a signed grant in realm secret"));
  // Uses k3_ because the signed grant has just made k2_ known. A revocation of an unknown key
  // warns too, and is still recorded.
  ASSERT_TRUE(revoke_review_authority(repo_, "public", k3_, std::nullopt).ok());
  EXPECT_EQ(repo_.take_warnings().size(), 1u);
  // Once a grant names it, the key is known to this clone.
  ASSERT_TRUE(revoke_review_authority_signed(repo_, "secret", k2_, std::nullopt).ok());
  EXPECT_EQ(repo_.take_warnings(), std::vector<std::string>{});
}

// Follows one key through grant, two revocations and a new grant, next to a second key that is
// revoked without ever having been granted.
TEST_F(Authority, LocalGrantsAndRevocationsCancelEachOtherKeepingTheGrantTime) {
  auto granted =
      value_of(grant_review_authority(repo_, "public", "  " + k1_ + " ", "Kim", std::nullopt));
  EXPECT_EQ(granted.verify_key, k1_);
  EXPECT_EQ(granted.reviewers, 1u);
  // Saved now because the revocation removes the reviewer entry, after which the time survives
  // only in the revoked entry.
  const std::int64_t granted_at = local_entry(public_.id).reviewers.at(k1_).granted_at;

  auto first = value_of(revoke_review_authority(repo_, "public", k1_, "left"));
  EXPECT_TRUE(first.revoked);
  EXPECT_EQ(first.reviewers, 0u);
  EXPECT_TRUE(first.forward_only);
  EXPECT_EQ(first.note,
            "revocation is forward-only; decisions signed before the revocation keep their audit "
            "result, and revoked reviewers may already have read review context");
  auto second = value_of(revoke_review_authority(repo_, "public", k1_, std::nullopt));
  // The result says whether this call took trust away, not whether the key is now revoked: false
  // for a repeated revocation and for a key that was never a reviewer.
  EXPECT_FALSE(second.revoked);
  EXPECT_TRUE(second.forward_only);
  auto never = value_of(revoke_review_authority(repo_, "public", k2_, std::nullopt));
  EXPECT_FALSE(never.revoked);

  model::ReviewAuthorityRealm entry = local_entry(public_.id);
  EXPECT_TRUE(entry.reviewers.empty());
  // The grant time outlives the second revocation, although the reviewer entry was already gone by
  // then. The reason does not: the second call gave none, so "left" is replaced by nothing.
  EXPECT_EQ(entry.revoked.at(k1_).granted_at, granted_at);
  EXPECT_EQ(entry.revoked.at(k1_).reason, std::nullopt);
  // A key that was never granted has no grant time to carry over. The thread audit reads this
  // difference to decide whether earlier decisions count.
  EXPECT_EQ(entry.revoked.at(k2_).granted_at, std::nullopt);

  ASSERT_TRUE(grant_review_authority(repo_, "public", k1_, std::nullopt, "k@x").ok());
  entry = local_entry(public_.id);
  EXPECT_EQ(entry.reviewers.at(k1_).email, "k@x");
  // A new grant lifts the revocation of its own key and leaves the one for k2_ in place.
  EXPECT_FALSE(entry.revoked.contains(k1_));
  EXPECT_TRUE(entry.revoked.contains(k2_));
}

// The local identity did not create "theirs", so signing there is refused with the policy code,
// while a local grant for the same realm and key goes through.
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
  // Exactly one record is revealed: the refused signed grant and the local grant in "theirs" added
  // none. The stored grant carries the trimmed key.
  const auto revealed = value_of(reveal_reviews(repo_));
  ASSERT_EQ(revealed.size(), 1u);
  EXPECT_EQ(revealed[0].envelope.id, envelope.id);
  EXPECT_EQ(revealed[0].plaintext.kind,
            model::ReviewRecordKind(
                model::ReviewRecordKind::AuthorityGrant{k1_, "Kim", std::nullopt, "trusted"}));
}

// Grants are made out of key order, local k2_ before k1_ and signed k1_ before k0_, so a report
// that kept the order of recording would fail.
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
  // The policy entry for "realm-gone" would make a fourth realm if it were reported.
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
  // Key order comes first and source breaks ties. k1_, granted both ways, appears twice, its local
  // grant ahead of its signed one; the two are not merged.
  EXPECT_EQ(reviewers, (std::vector<std::pair<std::string, S>>{{k0_, S::SignedReviewer},
                                                               {k1_, S::ExplicitReviewer},
                                                               {k1_, S::SignedReviewer},
                                                               {k2_, S::ExplicitReviewer}}));
  EXPECT_EQ(secret.reviewers[2].name, "One");
  ASSERT_EQ(secret.revoked.size(), 2u);
  // Both revocations are of k3_, and the signed one was recorded first, so local before signed is
  // the report's order and not that of recording.
  EXPECT_EQ(secret.revoked[0].source, "local");
  EXPECT_EQ(secret.revoked[1].source, "signed");
  EXPECT_EQ(secret.revoked[1].reason, "gone");
  EXPECT_EQ(secret.revoked[1].granted_at, std::nullopt);

  expect_error(review_authority(repo_, "nowhere"), "unknown realm nowhere", ErrorCode::NotFound);
}

// Reading a damaged policy as an empty one would quietly restore trust in revoked keys, so each
// reader has to fail.
TEST_F(Authority, AnUnreadableFileFailsInsteadOfDroppingRevocations) {
  ASSERT_TRUE(revoke_review_authority(repo_, "public", k1_, std::nullopt).ok());
  const fs::path file = policy_file_path(repo_.store(), kReviewAuthorityFileName);
  const std::string kept = testing::slurp(file);
  fs::rename(file, repo_.store() / "moved");
  // A directory under the file's name exists but cannot be read as a file, which sets this case
  // apart from a missing file.
  fs::create_directory(file);
  const std::string error = "failed to read " + file.string();
  // A grant rewrites the policy it has read. Had it gone on from an empty one, the stored
  // revocation would be lost.
  expect_error(grant_review_authority(repo_, "public", k1_, std::nullopt, std::nullopt), error);
  expect_error(review_threads_filtered(repo_, {}), error);
  expect_error(review_authority(repo_, std::nullopt), error);
  // The directory has to go before the original can be renamed back, and its absence serves the
  // missing-file check in between.
  fs::remove(file);
  // A missing file is the empty policy.
  EXPECT_TRUE(value_of(read_review_authority_policy(repo_.store())).realms.empty());
  fs::rename(repo_.store() / "moved", file);
  EXPECT_EQ(testing::slurp(file), kept);
}

}  // namespace
}  // namespace txq::repo
