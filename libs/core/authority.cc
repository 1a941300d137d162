/*
 * Judges review decisions from a state of two maps keyed by verify key, the current reviewers and
 * the revocations. fold_signed_authority builds that state by replaying the creator's records
 * through the grant and revocation functions, and shared_surface_audit reads it through
 * signed_authority_audit. Each of the two apply functions leaves its key in just one of the maps,
 * but the audit also accepts a state that has a key in both.
 */
#include "core/authority.h"

namespace tessal_core::authority {

std::optional<model::ReviewAuthorityAudit> signed_authority_audit(
    const std::string& verify_key, std::int64_t decided_at,
    const model::ReviewAuthorityRealm& signed_state) {
  using model::ReviewAuthoritySource;
  if (auto r = signed_state.revoked.find(verify_key); r != signed_state.revoked.end()) {
    // The bound is inclusive: for a decision at 100, a revocation at 100 denies it and one at 101
    // does not.
    if (r->second.revoked_at <= decided_at) {
      return model::ReviewAuthorityAudit{
          false, ReviewAuthoritySource::Revoked,
          "record author was revoked by a signed revocation before this review decision"};
    }
    // Only the presence of a grant time counts, since applying the revocation took the grant
    // itself out of the reviewers.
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
  // None instead of a refusal leaves the verdict to the caller; shared_surface_audit turns it into
  // Unproven.
  return std::nullopt;
}

void apply_authority_grant(model::ReviewAuthorityRealm& realm, model::ReviewAuthorityGrant grant) {
  realm.revoked.erase(grant.verify_key);
  // The map key needs its own copy, because the grant that holds the string is moved into the
  // value.
  std::string key = grant.verify_key;
  realm.reviewers.insert_or_assign(std::move(key), std::move(grant));
}

bool apply_authority_revocation(model::ReviewAuthorityRealm& realm, const std::string& verify_key,
                                std::int64_t revoked_at, std::optional<std::string> reason) {
  // Stays empty when the key was never granted, so the audit cannot take this revocation as proof
  // of earlier trust.
  std::optional<std::int64_t> granted_at;
  bool removed = false;
  if (auto grant = realm.reviewers.find(verify_key); grant != realm.reviewers.end()) {
    granted_at = grant->second.granted_at;
    realm.reviewers.erase(grant);
    removed = true;
  } else if (auto earlier = realm.revoked.find(verify_key); earlier != realm.revoked.end()) {
    // Read before the entry is overwritten below: a grant at 10 revoked at 50 and again at 80 ends
    // with revoked_at 80 and granted_at still 10.
    granted_at = earlier->second.granted_at;
  }
  realm.revoked.insert_or_assign(
      verify_key,
      model::ReviewAuthorityRevocation{verify_key, revoked_at, std::move(reason), granted_at});
  return removed;
}

model::ReviewAuthorityRealm fold_signed_authority(std::span<const OpenedReview> reviews,
                                                  std::string_view creator) {
  using Kind = model::ReviewRecordKind;
  model::ReviewAuthorityRealm state;
  // Position in the span decides, not the recorded time: a grant placed after a revocation of the
  // same key restores it.
  for (const OpenedReview& review : reviews) {
    if (!review.plaintext || review.envelope.author.verify_key != creator) continue;
    const std::int64_t at = review.plaintext->recorded_at;
    if (const auto* grant = std::get_if<Kind::AuthorityGrant>(&review.plaintext->kind)) {
      apply_authority_grant(
          state, model::ReviewAuthorityGrant{grant->verify_key, grant->name, grant->email, at});
    } else if (const auto* revocation =
                   std::get_if<Kind::AuthorityRevocation>(&review.plaintext->kind)) {
      apply_authority_revocation(state, revocation->verify_key, at, revocation->reason);
    }
  }
  return state;
}

model::ReviewAuthorityAudit shared_surface_audit(const model::ReviewPlaintext& plaintext,
                                                 const std::string& author_verify_key,
                                                 std::int64_t decided_at, std::string_view creator,
                                                 const model::ReviewAuthorityRealm& signed_state) {
  using Kind = model::ReviewRecordKind;
  using model::ReviewAuthoritySource;
  const bool decides = std::holds_alternative<Kind::Promotion>(plaintext.kind) ||
                       std::holds_alternative<Kind::Approval>(plaintext.kind) ||
                       std::holds_alternative<Kind::Rejection>(plaintext.kind) ||
                       std::holds_alternative<Kind::Abandonment>(plaintext.kind) ||
                       std::holds_alternative<Kind::Supersession>(plaintext.kind);
  if (!decides) {
    return {true, ReviewAuthoritySource::NotRequired, "review kind does not require authority"};
  }
  // Tested before the signed state, so a revocation that names the creator's own key does not
  // change this verdict.
  if (author_verify_key == creator) {
    return {true, ReviewAuthoritySource::RealmCreator, "record author created the realm"};
  }
  if (auto audit = signed_authority_audit(author_verify_key, decided_at, signed_state)) {
    return *std::move(audit);
  }
  return {false, ReviewAuthoritySource::Unproven,
          "creator-signed policy cannot prove this review decision"};
}

}  // namespace tessal_core::authority
