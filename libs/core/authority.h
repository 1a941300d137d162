// The review-authority audit by the realm creator's signed grants and revocations: whether the
// author of a review decision held review authority when the decision was made, and why. The
// caller folds the creator-signed authority records of the realm into the state it passes, and
// checks the realm creator and the local review-authority file itself before asking.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/model/documents.h"
#include "core/model/review_reports.h"

namespace tessal_core::authority {

// The verdict of the signed state on the author `verify_key` for a decision made at `decided_at`
// (Unix seconds), or none when the signed state says nothing about the author.
//
// Revocations are consulted before grants. A revocation at or before the decision time makes the
// decision unauthorized ("revoked"). A later revocation that records when its grant was given
// leaves the decision authorized ("signed_reviewer"), even when the grant is no longer among the
// reviewers; one without a grant time defers to the reviewers. Grant times are never compared
// with the decision time.
std::optional<model::ReviewAuthorityAudit> signed_authority_audit(
    const std::string& verify_key, std::int64_t decided_at,
    const model::ReviewAuthorityRealm& signed_state);

// How a grant or a revocation changes a realm's review authority, in a local policy and in the
// signed fold alike. A grant ends any revocation of its key and replaces an earlier grant.
void apply_authority_grant(model::ReviewAuthorityRealm& realm, model::ReviewAuthorityGrant grant);
// A revocation ends the key's grant and keeps when the key was granted (from that grant, else from
// an earlier revocation of the key); it replaces an earlier revocation. True when it removed a
// grant.
bool apply_authority_revocation(model::ReviewAuthorityRealm& realm, const std::string& verify_key,
                                std::int64_t revoked_at, std::optional<std::string> reason);

// One review record of a realm with its plaintext, none when it could not be opened.
struct OpenedReview {
  model::ReviewEnvelope envelope;
  std::optional<model::ReviewPlaintext> plaintext;
};

// The signed reviewer state of one realm: the grants and revocations among `reviews` (in record
// order) that the realm's creator signed, each at its plaintext's `recorded_at`. Records signed by
// anyone else, and records that did not open, change nothing.
model::ReviewAuthorityRealm fold_signed_authority(std::span<const OpenedReview> reviews,
                                                  std::string_view creator);

// Whether the author of a review decision held authority for it, by what a reader without any
// local policy can check: the realm's creator, then the creator-signed state. Kinds that decide
// nothing need no authority.
model::ReviewAuthorityAudit shared_surface_audit(const model::ReviewPlaintext& plaintext,
                                                 const std::string& author_verify_key,
                                                 std::int64_t decided_at, std::string_view creator,
                                                 const model::ReviewAuthorityRealm& signed_state);

}  // namespace tessal_core::authority
