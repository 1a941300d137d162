// The review-authority audit by the realm creator's signed grants and revocations: whether the
// author of a review decision held review authority when the decision was made, and why. The
// caller folds the creator-signed authority records of the realm into the state it passes, and
// checks the realm creator and the local review-authority file itself before asking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace tessal_core::authority
