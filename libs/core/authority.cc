#include "core/authority.h"

namespace tessal_core::authority {

std::optional<model::ReviewAuthorityAudit> signed_authority_audit(
    const std::string& verify_key, std::int64_t decided_at,
    const model::ReviewAuthorityRealm& signed_state) {
  using model::ReviewAuthoritySource;
  if (auto r = signed_state.revoked.find(verify_key); r != signed_state.revoked.end()) {
    if (r->second.revoked_at <= decided_at) {
      return model::ReviewAuthorityAudit{
          false, ReviewAuthoritySource::Revoked,
          "record author was revoked by a signed revocation before this review decision"};
    }
    if (r->second.granted_at.has_value()) {
      return model::ReviewAuthorityAudit{
          true, ReviewAuthoritySource::SignedReviewer,
          "record author was trusted by a signed grant before a later revocation"};
    }
  }
  if (signed_state.reviewers.contains(verify_key)) {
    return model::ReviewAuthorityAudit{
        true, ReviewAuthoritySource::SignedReviewer,
        "record author is trusted by a creator-signed grant for this realm"};
  }
  return std::nullopt;
}

}  // namespace tessal_core::authority
