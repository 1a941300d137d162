/*
 * Checks signed_authority_audit against a table of hand-built states, all asked about one key and
 * one decision time. The states are written out directly instead of through the apply functions,
 * which allows combinations those never leave behind, such as a key both granted and revoked.
 */
#include "core/authority.h"

#include <gtest/gtest.h>

namespace tessal_core::authority {
namespace {

using model::ReviewAuthorityAudit;
using model::ReviewAuthorityGrant;
using model::ReviewAuthorityRealm;
using model::ReviewAuthorityRevocation;
using model::ReviewAuthoritySource;

// These three texts repeat the reasons in signed_authority_audit word for word, so rewording one
// there means changing it here too.
constexpr const char* kRevoked =
    "record author was revoked by a signed revocation before this review decision";
constexpr const char* kLaterRevocation =
    "record author was trusted by a signed grant before a later revocation";
constexpr const char* kGranted =
    "record author is trusted by a creator-signed grant for this realm";

// Name and email stay empty because the audit reads neither.
ReviewAuthorityGrant grant(const std::string& key, std::int64_t at) {
  return ReviewAuthorityGrant{key, std::nullopt, std::nullopt, at};
}

// An empty granted_at stands for a revocation that found no grant to remember.
ReviewAuthorityRevocation revocation(const std::string& key, std::int64_t at,
                                     std::optional<std::int64_t> granted_at) {
  return ReviewAuthorityRevocation{key, at, std::nullopt, granted_at};
}

TEST(SignedAuthorityAudit, Verdicts) {
  const std::string k = "KEY";
  const std::int64_t t = 100;  // the decision time
  struct Case {
    const char* name;
    ReviewAuthorityRealm state;
    std::optional<ReviewAuthorityAudit> want;
  };
  // The last two verdicts share their flag and source and differ only in the reason, which tells
  // the branch that answered.
  const ReviewAuthorityAudit revoked{false, ReviewAuthoritySource::Revoked, kRevoked};
  const ReviewAuthorityAudit later{true, ReviewAuthoritySource::SignedReviewer, kLaterRevocation};
  const ReviewAuthorityAudit granted{true, ReviewAuthoritySource::SignedReviewer, kGranted};
  // Each state lists the reviewers first and the revocations second. Revocation times of 99, 100
  // and 101 surround the decision at 100 and pin the inclusive bound.
  const Case cases[] = {
      {"an empty state", {}, std::nullopt},
      {"a key in neither map",
       {{{"OTHER", grant("OTHER", 1)}}, {{"GONE", revocation("GONE", 1, 1)}}},
       std::nullopt},
      {"granted", {{{k, grant(k, 1)}}, {}}, granted},
      {"granted after the decision: grant times are not compared",
       {{{k, grant(k, 500)}}, {}},
       granted},
      {"revoked before the decision", {{}, {{k, revocation(k, t - 1, 1)}}}, revoked},
      {"revoked at the decision time", {{}, {{k, revocation(k, t, std::nullopt)}}}, revoked},
      {"revoked at or before the decision, whatever the grant says",
       {{{k, grant(k, 1)}}, {{k, revocation(k, t, 1)}}},
       revoked},
      {"revoked later, with a grant time, not among the reviewers",
       {{}, {{k, revocation(k, t + 1, 1)}}},
       later},
      {"revoked later, with a grant time, also among the reviewers",
       {{{k, grant(k, 1)}}, {{k, revocation(k, t + 1, 1)}}},
       later},
      {"revoked later without a grant time: the reviewers decide",
       {{{k, grant(k, 1)}}, {{k, revocation(k, t + 1, std::nullopt)}}},
       granted},
      {"revoked later without a grant time, not among the reviewers",
       {{}, {{k, revocation(k, t + 1, std::nullopt)}}},
       std::nullopt},
      {"keys compare byte for byte", {{{"key", grant("key", 1)}}, {}}, std::nullopt},
  };
  // The case name is printed on a mismatch, and the loop goes on to the remaining cases.
  for (const auto& c : cases) {
    EXPECT_EQ(signed_authority_audit(k, t, c.state), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tessal_core::authority
