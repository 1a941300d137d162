// Review authority: who may decide reviews in a realm. The realm's creator always may; others by a
// grant in this clone's own `policies/review-authority.json` or by a grant the creator signed and
// recorded in the realm.
#include <algorithm>
#include <utility>

#include "core/crypto/clock.h"
#include "core_aliases.h"
#include "repo/realms/realms.h"
#include "repo/review/policy_files.h"
#include "repo/review/reviews.h"
#include "repo/review/signed_policies.h"
#include "repo/store/repository.h"

namespace txq::repo {

namespace {
using model::RealmManifest;
using model::ReviewAuthorityGrant;
using model::ReviewAuthorityGrantView;
using model::ReviewAuthorityPolicy;
using model::ReviewAuthorityRealm;
using model::ReviewAuthorityRealmView;
using model::ReviewAuthorityRevocationView;
using model::ReviewAuthoritySource;
using model::ReviewEnvelope;
using model::ReviewRecordKind;

// A realm's grants and revocations from one source appended to its view.
void add_to_view(ReviewAuthorityRealmView& view, const ReviewAuthorityRealm& realm,
                 ReviewAuthoritySource grant_source, const char* revocation_source) {
  for (const auto& [key, grant] : realm.reviewers) {
    view.reviewers.push_back(ReviewAuthorityGrantView{grant.verify_key, grant.name, grant.email,
                                                      grant.granted_at, grant_source});
  }
  for (const auto& [key, revocation] : realm.revoked) {
    view.revoked.push_back(ReviewAuthorityRevocationView{revocation.verify_key,
                                                         revocation.revoked_at, revocation.reason,
                                                         revocation.granted_at, revocation_source});
  }
}

// The key a revocation names: as a grant takes it, or (a key recorded before grants checked their
// keys) the text as given, so that a grant that can never match can still be taken back.
Result<std::string> revoked_key_argument(std::string_view given) {
  Result<std::string> key = verify_key_argument(given);
  if (key.ok()) return key;
  return required_text(given, kEmptyReviewerKeyMessage);
}

}  // namespace

Result<ReviewAuthorityPolicy> read_review_authority_policy(const fs::path& store) {
  return read_policy(policy_file_path(store, kReviewAuthorityFileName),
                     model::read_review_authority_policy);
}

Status write_review_authority_policy(const Repository& repo, const ReviewAuthorityPolicy& policy) {
  return write_policy(repo.store(), kReviewAuthorityFileName, policy);
}

Status ensure_realm_creator(const Repository& repo, const RealmManifest& realm) {
  const model::IdentityFile identity = TRY(repo.identity());
  if (identity.verify_key == realm.created_by) return {};
  return Error(ErrorCode::Policy, "--sign requires the realm creator for realm " + realm.name +
                                      " in this alpha; use local policy instead");
}

Result<model::ReviewAuthorityUpdateSummary> grant_review_authority(
    const Repository& repo, std::string_view realm_ref, std::string_view verify_key,
    std::optional<std::string> name, std::optional<std::string> email) {
  StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  const RealmManifest realm = TRY(resolve_realm(repo, realm_ref));
  std::string key = TRY(verify_key_argument(verify_key));
  ReviewAuthorityPolicy policy = TRY(read_review_authority_policy(repo.store()));
  ReviewAuthorityRealm& entry = policy.realms[realm.id];
  apply_authority_grant(
      entry, ReviewAuthorityGrant{key, std::move(name), std::move(email), crypto::now_unix()});
  const std::uint64_t reviewers = entry.reviewers.size();
  TRY(write_review_authority_policy(repo, policy));
  return model::ReviewAuthorityUpdateSummary{realm.id, realm.name, std::move(key), reviewers};
}

Result<model::ReviewAuthorityRevokeSummary> revoke_review_authority(
    const Repository& repo, std::string_view realm_ref, std::string_view verify_key,
    std::optional<std::string> reason) {
  StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  const RealmManifest realm = TRY(resolve_realm(repo, realm_ref));
  std::string key = TRY(revoked_key_argument(verify_key));
  if (key == realm.created_by) return Error("realm creator authority cannot be revoked locally");
  ReviewAuthorityPolicy policy = TRY(read_review_authority_policy(repo.store()));
  ReviewAuthorityRealm& entry = policy.realms[realm.id];
  const bool revoked =
      apply_authority_revocation(entry, key, crypto::now_unix(), std::move(reason));
  const std::uint64_t reviewers = entry.reviewers.size();
  TRY(write_review_authority_policy(repo, policy));
  model::ReviewAuthorityRevokeSummary summary;
  summary.realm_id = realm.id;
  summary.realm_name = realm.name;
  summary.verify_key = std::move(key);
  summary.revoked = revoked;
  summary.reviewers = reviewers;
  return summary;
}

Result<ReviewEnvelope> grant_review_authority_signed(const Repository& repo,
                                                     std::string_view realm_ref,
                                                     std::string_view verify_key,
                                                     std::optional<std::string> name,
                                                     std::optional<std::string> email,
                                                     std::optional<std::string> reason) {
  StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  const RealmManifest realm = TRY(resolve_realm(repo, realm_ref));
  TRY(ensure_realm_creator(repo, realm));
  std::string key = TRY(verify_key_argument(verify_key));
  return record_review_kind(repo, lock, realm,
                            ReviewRecordKind::AuthorityGrant{std::move(key), std::move(name),
                                                             std::move(email), std::move(reason)});
}

Result<ReviewEnvelope> revoke_review_authority_signed(const Repository& repo,
                                                      std::string_view realm_ref,
                                                      std::string_view verify_key,
                                                      std::optional<std::string> reason) {
  StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  const RealmManifest realm = TRY(resolve_realm(repo, realm_ref));
  TRY(ensure_realm_creator(repo, realm));
  std::string key = TRY(revoked_key_argument(verify_key));
  if (key == realm.created_by) return Error("realm creator authority cannot be revoked");
  return record_review_kind(
      repo, lock, realm, ReviewRecordKind::AuthorityRevocation{std::move(key), std::move(reason)});
}

Result<model::ReviewAuthorityReport> review_authority(const Repository& repo,
                                                      std::optional<std::string_view> realm_ref) {
  TRY(repo.ensure_config());
  const ReviewAuthorityPolicy local = TRY(read_review_authority_policy(repo.store()));
  const StorePolicies store_policies = TRY(read_store_policies(repo));
  std::optional<std::string> only;
  if (realm_ref) only = TRY(resolve_realm(repo, *realm_ref)).id;

  model::ReviewAuthorityReport report;
  for (const auto& [id, manifest] : store_policies.realms) {
    if (only && id != *only) continue;
    ReviewAuthorityRealmView view;
    view.realm_id = id;
    view.realm_name = manifest.name;
    view.creator =
        ReviewAuthorityGrantView{manifest.created_by, std::nullopt, std::nullopt,
                                 manifest.created_at, ReviewAuthoritySource::RealmCreator};
    if (auto entry = local.realms.find(id); entry != local.realms.end()) {
      add_to_view(view, entry->second, ReviewAuthoritySource::ExplicitReviewer, "local");
    }
    const auto& signed_authority = store_policies.signed_policies.authority;
    if (auto entry = signed_authority.find(id); entry != signed_authority.end()) {
      add_to_view(view, entry->second, ReviewAuthoritySource::SignedReviewer, "signed");
    }
    // By key; a key granted both ways stays listed twice, the local entry first.
    std::stable_sort(view.reviewers.begin(), view.reviewers.end(),
                     [](const auto& a, const auto& b) { return a.verify_key < b.verify_key; });
    std::stable_sort(view.revoked.begin(), view.revoked.end(),
                     [](const auto& a, const auto& b) { return a.verify_key < b.verify_key; });
    report.realms.push_back(std::move(view));
  }
  return report;
}

}  // namespace txq::repo
