// Review authority: who may decide reviews in a realm. The realm's creator always may; others by a
// grant in this clone's own `policies/review-authority.json` or by a grant the creator signed and
// recorded in the realm.
#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "core/crypto/clock.h"
#include "core_aliases.h"
#include "repo/history/review_records.h"
#include "repo/realms/realms.h"
#include "repo/review/policy_files.h"
#include "repo/review/reviews.h"
#include "repo/review/signed_policies.h"
#include "repo/store/record_log.h"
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

// Whether this clone has seen the key sign or own anything: its own identity's, a realm's
// creator's, the signer of a change, review or attestation in the log, or a key some grant or
// revocation already names (local or signed). A reviewer who has recorded nothing yet is not
// among them; that is not a fault, only something txq cannot check.
Result<bool> verify_key_known(const Repository& repo, const std::string& key,
                              const ReviewAuthorityPolicy& local, const StorePolicies& policies) {
  if (Result<model::IdentityFile> identity = repo.identity(); identity.ok()) {
    if (identity->verify_key == key) return true;
  }
  for (const auto& [id, realm] : policies.realms) {
    if (realm.created_by == key) return true;
  }
  const auto named = [&](const std::map<std::string, ReviewAuthorityRealm>& realms) {
    return std::any_of(realms.begin(), realms.end(), [&](const auto& entry) {
      return entry.second.reviewers.contains(key) || entry.second.revoked.contains(key);
    });
  };
  if (named(local.realms) || named(policies.signed_policies.authority)) return true;
  for (const model::ChangeEnvelope& change : TRY(list_change_envelopes(repo))) {
    if (change.author.verify_key == key) return true;
  }
  for (const ReviewEnvelope& review : TRY(list_review_envelopes(repo))) {
    if (review.author.verify_key == key) return true;
  }
  return false;
}

// Tells, on the repository's warnings, what a grant or revocation of a key nobody here has seen
// sign recorded, so that a mistyped key does not pass as a reviewer trusted or revoked.
Status tell_if_unknown(const Repository& repo, const std::string& key, std::string_view recorded,
                       const ReviewAuthorityPolicy& local) {
  const StorePolicies policies = TRY(read_store_policies(repo));
  if (TRY(verify_key_known(repo, key, local, policies))) return {};
  repo.add_warning("warning: " + key +
                   " has signed nothing in this clone and created no realm here, so txq cannot "
                   "tell whose verify key it is; recorded " +
                   std::string(recorded) +
                   " for it as given \u2014 compare it with the verify_key that txq info shows in "
                   "the reviewer's clone\n");
  return {};
}

// The key a revocation names: as a grant takes it, or a key some grant in the realm already names
// exactly as given (recorded before grants checked their keys), so that a grant that can never
// match can still be taken back. Anything else is refused as a grant refuses it: revoking a
// mistyped key would revoke nobody and leave the reviewer trusted.
Result<std::string> revoked_key_argument(const Repository& repo, const RealmManifest& realm,
                                         std::string_view given,
                                         const ReviewAuthorityPolicy& local) {
  Result<std::string> key = verify_key_argument(given);
  if (key.ok()) return key;
  const std::string text = TRY(required_text(given, kEmptyReviewerKeyMessage));
  const auto names = [&](const std::map<std::string, ReviewAuthorityRealm>& realms) {
    auto entry = realms.find(realm.id);
    return entry != realms.end() && entry->second.reviewers.contains(text);
  };
  if (names(local.realms)) return text;
  const StorePolicies policies = TRY(read_store_policies(repo));
  if (names(policies.signed_policies.authority)) return text;
  return key;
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
  TRY(tell_if_unknown(repo, key, "a local grant in realm " + realm.name, policy));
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
  ReviewAuthorityPolicy policy = TRY(read_review_authority_policy(repo.store()));
  std::string key = TRY(revoked_key_argument(repo, realm, verify_key, policy));
  if (key == realm.created_by) return Error("realm creator authority cannot be revoked locally");
  TRY(tell_if_unknown(repo, key, "a local revocation in realm " + realm.name, policy));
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
  const ReviewAuthorityPolicy local = TRY(read_review_authority_policy(repo.store()));
  TRY(tell_if_unknown(repo, key, "a signed grant in realm " + realm.name, local));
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
  const ReviewAuthorityPolicy local = TRY(read_review_authority_policy(repo.store()));
  std::string key = TRY(revoked_key_argument(repo, realm, verify_key, local));
  if (key == realm.created_by) return Error("realm creator authority cannot be revoked");
  TRY(tell_if_unknown(repo, key, "a signed revocation in realm " + realm.name, local));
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
