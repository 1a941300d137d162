// Policy that travels with a realm: review-authority grants and revocations, custody rules and path
// rules recorded as review records by the realm's creator, folded in log order into the policies in
// force. A pure fold over records already revealed: no file, lock or key is touched.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/authority.h"
#include "core/errors.h"
#include "core/model/custody.h"
#include "core/model/documents.h"
#include "core/model/review.h"

namespace txq::repo {

// A path rule in force, signed by its realm's creator.
struct SignedPathRule {
  std::string realm_id;
  std::string pattern;  // as stored in the record
  std::string author_verify_key;
  std::int64_t added_at = 0;  // the record's `recorded_at`

  friend bool operator==(const SignedPathRule&, const SignedPathRule&) = default;
};

// A realm's custody rule in force: the classes that may not receive its key.
struct SignedCustodyRule {
  std::set<tessal_core::model::CustodyClass> denied;  // in class order
  std::optional<std::string> reason;
  std::int64_t set_at = 0;  // the record's `recorded_at`

  friend bool operator==(const SignedCustodyRule&, const SignedCustodyRule&) = default;
};

struct SignedPolicies {
  // Creator-signed review authority per realm id; an entry, once made, is never removed.
  std::map<std::string, tessal_core::model::ReviewAuthorityRealm> authority;
  // By (realm id, pattern), iterated in that byte order.
  std::map<std::pair<std::string, std::string>, SignedPathRule> path_rules;
  std::map<std::string, SignedCustodyRule> custody;  // by realm id
  // One line per policy record refused because someone other than the realm's creator signed it,
  // in record order.
  std::vector<std::string> warnings;
};

// How a grant or a revocation changes a realm's review authority, locally and in the signed fold
// alike.
using tessal_core::authority::apply_authority_grant;
using tessal_core::authority::apply_authority_revocation;

// Folds the policy records among `reviews` (in log order) whose realm has a manifest in `realms`
// (by id). Only records signed by the realm's creator apply, and the later record wins: order in
// the log decides, never the times the records carry. Never fails.
SignedPolicies derive_signed_policies(
    std::span<const tessal_core::model::RevealedReview> reviews,
    const std::map<std::string, tessal_core::model::RealmManifest>& realms);

class Repository;

// The store's realm manifests by id, with the lenient reveal of its review records folded over
// them: what every policy derivation starts from.
struct StorePolicies {
  std::map<std::string, tessal_core::model::RealmManifest> realms;
  SignedPolicies signed_policies;
};
tessal_core::Result<StorePolicies> read_store_policies(const Repository& repo);

}  // namespace txq::repo
