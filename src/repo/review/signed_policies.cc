/*
 * Folds the revealed review records into the policies in force for each realm. The records are
 * taken in the order given, and a later one replaces or removes what an earlier one set, so that
 * order decides the result. PolicyLabel picks out the policy kinds, and Apply carries out those
 * signed by the realm's creator; the others become warnings.
 */
#include "repo/review/signed_policies.h"

#include <variant>

#include "core_aliases.h"
#include "repo/realms/realms.h"
#include "repo/review/reviews.h"
#include "repo/store/repository.h"

namespace txq::repo {

namespace {

// The label of a policy kind in warnings; null for the kinds that are not policy.
struct PolicyLabel {
  const char* operator()(const ReviewRecordKind::AuthorityGrant&) const {
    return "authority grant";
  }
  const char* operator()(const ReviewRecordKind::AuthorityRevocation&) const {
    return "authority revocation";
  }
  const char* operator()(const ReviewRecordKind::CustodyRule&) const { return "custody rule"; }
  const char* operator()(const ReviewRecordKind::PathRule&) const { return "path rule"; }
  const char* operator()(const ReviewRecordKind::PathRuleRemoval&) const {
    return "path rule removal";
  }
  // Takes each kind without an overload above. A new policy kind must be added both here and in
  // Apply, or it is passed over without a warning.
  template <typename Other>
  const char* operator()(const Other&) const {
    return nullptr;
  }
};

// Applies one creator-signed policy record.
struct Apply {
  // References to the caller's data, valid for the one visit this object is made for.
  SignedPolicies& out;
  const RevealedReview& review;
  const std::string& realm_id;

  std::int64_t at() const { return review.plaintext.recorded_at; }

  void operator()(const ReviewRecordKind::AuthorityGrant& grant) const {
    // Indexing creates the realm's entry on first use; the same holds for a revocation that comes
    // before any grant.
    apply_authority_grant(out.authority[realm_id],
                          ReviewAuthorityGrant{grant.verify_key, grant.name, grant.email, at()});
  }
  void operator()(const ReviewRecordKind::AuthorityRevocation& revocation) const {
    apply_authority_revocation(out.authority[realm_id], revocation.verify_key, at(),
                               revocation.reason);
  }
  void operator()(const ReviewRecordKind::CustodyRule& rule) const {
    // An empty list lifts the rule: after one that denies a key, it leaves the realm with no entry
    // at all.
    if (rule.denied.empty()) {
      out.custody.erase(realm_id);
      return;
    }
    SignedCustodyRule effective;
    // The set starts empty, so rules are not merged: denying A and B, then only B, leaves just B
    // denied.
    effective.denied.insert(rule.denied.begin(), rule.denied.end());
    effective.reason = rule.reason;
    effective.set_at = at();
    out.custody.insert_or_assign(realm_id, std::move(effective));
  }
  void operator()(const ReviewRecordKind::PathRule& rule) const {
    out.path_rules.insert_or_assign(
        std::pair(realm_id, rule.pattern),
        SignedPathRule{realm_id, rule.pattern, review.envelope.author.verify_key, at()});
  }
  void operator()(const ReviewRecordKind::PathRuleRemoval& removal) const {
    // Erasing a pattern that has no rule does nothing.
    out.path_rules.erase(std::pair(realm_id, removal.pattern));
  }
  template <typename Other>
  void operator()(const Other&) const {}
};

}  // namespace

SignedPolicies derive_signed_policies(std::span<const RevealedReview> reviews,
                                      const std::map<std::string, RealmManifest>& realms) {
  SignedPolicies out;
  for (const RevealedReview& review : reviews) {
    const ReviewRecordKind& kind = review.plaintext.kind;
    const char* label = std::visit(PolicyLabel{}, kind);
    // Tested before the signer, so that ordinary comments and approvals by other people raise no
    // warning.
    if (label == nullptr) continue;
    auto realm = realms.find(review.envelope.realm_id);
    // Without the manifest the creator is unknown, so the record can be neither applied nor warned
    // about.
    if (realm == realms.end()) continue;
    const RealmManifest& manifest = realm->second;
    if (review.envelope.author.verify_key != manifest.created_by) {
      out.warnings.push_back(std::string(label) + " record " + review.envelope.id + " in realm " +
                             manifest.name +
                             " is not signed by the realm creator; it is recorded but not "
                             "enforced");
      continue;
    }
    std::visit(Apply{out, review, manifest.id}, kind);
  }
  return out;
}

tessal_core::Result<StorePolicies> read_store_policies(const Repository& repo) {
  StorePolicies out;
  out.realms = TRY(realms_by_id(repo));
  // The lenient reveal keeps one record that cannot be opened from failing the whole read.
  const std::vector<RevealedReview> reviews = TRY(reveal_reviews_lenient(repo));
  out.signed_policies = derive_signed_policies(reviews, out.realms);
  return out;
}

}  // namespace txq::repo
