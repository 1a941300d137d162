// Custody policies: a private realm's creator forbids handing the realm's key to recipients of
// some custody classes.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/model/documents.h"
#include "core/model/keychain.h"
#include "core/model/records.h"
#include "core/model/review.h"
#include "core/model/review_reports.h"
#include "repo/review/signed_policies.h"
#include "repo/store/repository.h"

namespace txq::repo {

// Records the realm creator's custody rule for a private realm; no classes clears it.
Result<tessal_core::model::ReviewEnvelope> set_custody_rule(
    const Repository& repo, std::string_view realm,
    std::vector<tessal_core::model::CustodyClass> denied, std::optional<std::string> reason);

// The custody rules in force, by realm id.
Result<std::map<std::string, SignedCustodyRule>> custody_policies(const Repository& repo);

// One row per realm with a rule, ordered by realm name.
Result<std::vector<tessal_core::model::CustodyPolicyView>> custody_policy(const Repository& repo);

// Code `policy` when the realm's rule denies the class: "{operation} refused: ...".
Status ensure_custody_allowed(const Repository& repo,
                              const std::map<std::string, SignedCustodyRule>& rules,
                              std::string_view realm_id,
                              tessal_core::model::CustodyClass custody_class,
                              std::string_view operation);

// ensure_custody_allowed for each realm in ascending id order, the rules read once.
Status ensure_custody_allowed_everywhere(const Repository& repo,
                                         const std::set<std::string>& realm_ids,
                                         tessal_core::model::CustodyClass custody_class,
                                         std::string_view operation);

}  // namespace txq::repo
