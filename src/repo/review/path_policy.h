// Path policies: rules that route workspace paths to realms by glob pattern. Recording never picks
// a realm by them; it refuses to record a matching path into another realm than the winning rule
// names, unless forced. Rules come from this clone's `policies/paths.json` and from path-rule
// records signed by a realm's creator; in the effective list every local rule comes after every
// signed one, and the last matching rule wins. The Repository methods are declared in
// repository.h.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/model/review.h"
#include "core/model/review_reports.h"
#include "repo/store/repository.h"

namespace txq::repo {

// A pattern as rules store it: trimmed, backslashes turned into slashes. Refuses an empty
// pattern, and one that starts with "/" or holds ".." anywhere. Case, a leading "./" and repeated
// or trailing slashes are kept as typed.
tessal_core::Result<std::string> normalize_policy_pattern(std::string_view text);

// Whether a rule's pattern matches a stored path: a pattern holding "/" must match the whole path,
// one without "/" at least one of its components (empty ones included). The glob is that of
// ignore rules (glob_matches): "*" matches any run of bytes and "?" any one byte, "/" included.
bool policy_pattern_matches(std::string_view pattern, std::string_view path);

// The rule that wins for a stored path: the last matching one in the list.
std::optional<tessal_core::model::PathPolicyRuleView> match_effective_rule(
    std::span<const tessal_core::model::PathPolicyRuleView> rules, std::string_view path);

// `policies/paths.json`; a missing file reads as the empty policy.
Result<tessal_core::model::PathPolicy> read_path_policy(const fs::path& store);

Status write_path_policy(const Repository& repo, const tessal_core::model::PathPolicy& policy);

// The rules recording and promotion check against: the creator-signed rules in (realm id,
// pattern) order, then the local rules in file order. Compute them once per operation.
Result<std::vector<tessal_core::model::PathPolicyRuleView>> effective_path_rules(
    const Repository& repo);

// Local rules with their realms' names; a rule of a realm without a manifest fails.
Result<std::vector<tessal_core::model::PathPolicyRuleView>> path_policy_rule_views(
    const Repository& repo, std::span<const tessal_core::model::PathPolicyRule> rules);

// The check recording makes for every path it records into `realm_id` (unless forced): passes
// when no rule matches the stored path or the winning rule names that realm, else fails with
// code `policy` naming the rule and the override.
Status ensure_path_policy_allows(std::span<const tessal_core::model::PathPolicyRuleView> rules,
                                 std::string_view path, std::string_view realm_id);

// The winning effective rule for a path typed by the user (it need not exist).
Result<tessal_core::model::PathPolicyCheck> check_path_policy(const Repository& repo,
                                                              const fs::path& path);

Result<tessal_core::model::PathPolicyReport> path_policy(const Repository& repo);

Result<tessal_core::model::PathPolicyUpdateSummary> add_path_policy_rule(const Repository& repo,
                                                                         std::string_view pattern,
                                                                         std::string_view realm);

Result<tessal_core::model::PathPolicyRemoveSummary> remove_path_policy_rule(
    const Repository& repo, std::string_view pattern);

Result<tessal_core::model::ReviewEnvelope> add_path_rule_signed(const Repository& repo,
                                                                std::string_view pattern,
                                                                std::string_view realm,
                                                                std::optional<std::string> reason);

Result<tessal_core::model::ReviewEnvelope> remove_path_rule_signed(
    const Repository& repo, std::string_view pattern, std::string_view realm,
    std::optional<std::string> reason);

}  // namespace txq::repo
