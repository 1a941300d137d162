/*
 * Normalizes path patterns, matches stored paths against them and edits the two sources of path
 * rules. Local rules are a list read from the store's policy file, changed in memory and written
 * back whole; signed rules are changed by recording a review record. Readers join both sources
 * into one list with realm names filled in, and matching scans that list from its end, so the
 * order in which it is built decides which rule wins. The four add and remove functions take the
 * store lock before they read anything, while the check and the report take none.
 */
#include "repo/review/path_policy.h"

#include <algorithm>
#include <utility>

#include "core/crypto/clock.h"
#include "core/model/documents.h"
#include "core/model/records.h"
#include "core/model/review_reports.h"
#include "core_aliases.h"
#include "repo/realms/realms.h"
#include "repo/review/policy_files.h"
#include "repo/review/review_authority.h"
#include "repo/review/reviews.h"
#include "repo/review/signed_policies.h"
#include "repo/store/ignore.h"
#include "repo/store/repository.h"

namespace txq::repo {

namespace {
using model::PathPolicy;
using model::PathPolicyRule;
using model::PathPolicyRuleView;
using model::RealmKind;
using model::RealmManifest;
using model::ReviewEnvelope;
using model::ReviewRecordKind;

// Local rules with the names of their realms; a rule of a realm without a manifest fails.
Result<std::vector<PathPolicyRuleView>> local_rule_views(
    std::span<const PathPolicyRule> rules, const std::map<std::string, RealmManifest>& realms) {
  std::vector<PathPolicyRuleView> views;
  views.reserve(rules.size());
  for (const PathPolicyRule& rule : rules) {
    auto realm = realms.find(rule.realm_id);
    // One rule of an unknown realm fails the whole list, so a check of a path that this rule would
    // not even match fails too.
    if (realm == realms.end()) {
      return Error("path policy rule " + rule.pattern + " references unknown realm " +
                   rule.realm_id);
    }
    views.push_back(
        PathPolicyRuleView{rule.pattern, rule.realm_id, realm->second.name, rule.added_at});
  }
  return views;
}

// Both ways of adding a rule call this right after resolving the realm. The removals do not, so
// they never fail for the realm's kind.
Status refuse_local_realm(const RealmManifest& realm) {
  if (realm.kind != RealmKind::Local) return {};
  return Error(ErrorCode::Policy, "path policy cannot target local realm " + realm.name);
}

}  // namespace

// ---- Patterns and matching ---------------------------------------------------------------------

Result<std::string> normalize_policy_pattern(std::string_view text) {
  std::string pattern = TRY(required_text(text, "path policy pattern cannot be empty"));
  // Backslashes must be turned before the test for a leading slash: "\abs" becomes "/abs" here and
  // is then refused.
  std::replace(pattern.begin(), pattern.end(), '\\', '/');
  // The search for ".." looks at bytes, not at path components, so "a..b" is refused just like
  // "a/../b".
  if (pattern.starts_with('/') || pattern.find("..") != std::string::npos) {
    return Error("path policy pattern must be a relative workspace pattern");
  }
  return pattern;
}

bool policy_pattern_matches(std::string_view pattern, std::string_view path) {
  if (pattern.find('/') != std::string_view::npos) return glob_matches(pattern, path);
  std::size_t start = 0;
  // Tries one component per round. For "*.key" and "a/b/server.key" it tests "a", "b" and then
  // "server.key", which matches. An empty path still gets one round, with an empty component, so
  // "**" matches it.
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view component =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (glob_matches(pattern, component)) return true;
    if (end == std::string_view::npos) return false;
    // Steps over the slash. When the path ends in one, start equals its length, substr gives an
    // empty view and the next round is the last.
    start = end + 1;
  }
}

std::optional<PathPolicyRuleView> match_effective_rule(std::span<const PathPolicyRuleView> rules,
                                                       std::string_view path) {
  // Going backwards makes the first hit the last matching rule, so the scan can stop there. The
  // rule is returned by value and does not depend on the span afterwards.
  for (auto rule = rules.rbegin(); rule != rules.rend(); ++rule) {
    if (policy_pattern_matches(rule->pattern, path)) return *rule;
  }
  return std::nullopt;
}

// ---- The policy file ---------------------------------------------------------------------------

Result<PathPolicy> read_path_policy(const fs::path& store) {
  // The qualified model::read_path_policy is the parser for the file's content; the function
  // around it shares its name but takes the store's path.
  return read_policy(policy_file_path(store, kPathPolicyFileName), model::read_path_policy);
}

// Replaces the whole file and takes no lock itself, so a caller must hold the store lock from
// before it read the policy it is changing. Both callers here do.
Status write_path_policy(const Repository& repo, const PathPolicy& policy) {
  return write_policy(repo.store(), kPathPolicyFileName, policy);
}

// ---- Effective rules and the recording check ---------------------------------------------------

Result<std::vector<PathPolicyRuleView>> path_policy_rule_views(
    const Repository& repo, std::span<const PathPolicyRule> rules) {
  return local_rule_views(rules, TRY(realms_by_id(repo)));
}

Result<std::vector<PathPolicyRuleView>> effective_path_rules(const Repository& repo) {
  // One read supplies the signed rules and the realm manifests, and the local rules below get
  // their names from those same manifests.
  const StorePolicies store_policies = TRY(read_store_policies(repo));
  std::vector<PathPolicyRuleView> rules;
  for (const auto& [key, rule] : store_policies.signed_policies.path_rules) {
    // The lookup with at() relies on the realm of every signed rule being present in the realms of
    // the same StorePolicies.
    rules.push_back(PathPolicyRuleView{
        rule.pattern, rule.realm_id, store_policies.realms.at(rule.realm_id).name, rule.added_at});
  }
  const PathPolicy local = TRY(read_path_policy(repo.store()));
  std::vector<PathPolicyRuleView> local_views =
      TRY(local_rule_views(local.rules, store_policies.realms));
  // Local rules must go behind the signed ones: match_effective_rule starts at the end and so
  // meets them first.
  rules.insert(rules.end(), std::make_move_iterator(local_views.begin()),
               std::make_move_iterator(local_views.end()));
  return rules;
}

Status ensure_path_policy_allows(std::span<const PathPolicyRuleView> rules, std::string_view path,
                                 std::string_view realm_id) {
  const std::optional<PathPolicyRuleView> rule = match_effective_rule(rules, path);
  // Realms are compared by id, while the message below gives the realm's name, which is what the
  // user can pass to --realm.
  if (!rule || rule->realm_id == realm_id) return {};
  return Error(ErrorCode::Policy, std::string(path) + " matches path policy " + rule->pattern +
                                      " for realm " + rule->realm_name + "; use --realm " +
                                      rule->realm_name + " or --force to override");
}

// ---- Reports -----------------------------------------------------------------------------------

Result<model::PathPolicyCheck> check_path_policy(const Repository& repo, const fs::path& path) {
  TRY(repo.ensure_config());
  std::string stored = TRY(repo.relative_workspace_path_allow_missing(path));
  const std::vector<PathPolicyRuleView> rules = TRY(effective_path_rules(repo));
  // Matching uses the stored form relative to the workspace, the form patterns are written for,
  // and must come before stored is moved into the result.
  std::optional<PathPolicyRuleView> matched = match_effective_rule(rules, stored);
  return model::PathPolicyCheck{std::move(stored), std::move(matched)};
}

Result<model::PathPolicyReport> path_policy(const Repository& repo) {
  TRY(repo.ensure_config());
  const PathPolicy local = TRY(read_path_policy(repo.store()));
  const StorePolicies store_policies = TRY(read_store_policies(repo));
  model::PathPolicyReport report;
  // The signed part of the report is sorted by pattern alone and does not show precedence. Rules
  // "b" of realm 1 and "a" of realm 2 take effect in that order, but are listed as "a", "b".
  for (const auto& [key, rule] : store_policies.signed_policies.path_rules) {
    report.signed_rules.push_back(model::SignedPathRuleView{
        rule.pattern, rule.realm_id, store_policies.realms.at(rule.realm_id).name,
        rule.author_verify_key, rule.added_at});
  }
  // By pattern; equal patterns stay in realm-id order.
  std::stable_sort(report.signed_rules.begin(), report.signed_rules.end(),
                   [](const auto& a, const auto& b) { return a.pattern < b.pattern; });
  report.rules = TRY(local_rule_views(local.rules, store_policies.realms));
  return report;
}

// ---- Local rules -------------------------------------------------------------------------------

Result<model::PathPolicyUpdateSummary> add_path_policy_rule(const Repository& repo,
                                                            std::string_view pattern_text,
                                                            std::string_view realm_ref) {
  // Held until return, so that no other holder of the lock can change the file between the read
  // and the write below and have its rule lost.
  StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  std::string pattern = TRY(normalize_policy_pattern(pattern_text));
  const RealmManifest realm = TRY(resolve_realm(repo, realm_ref));
  TRY(refuse_local_realm(realm));
  // The pattern and realm are checked before this, so refused input changes nothing. A file that
  // cannot be read or parsed also returns here, before the write could replace it.
  PathPolicy policy = TRY(read_path_policy(repo.store()));
  // Re-adding a pattern moves it to the end, where it wins over every earlier rule.
  std::erase_if(policy.rules, [&](const PathPolicyRule& rule) { return rule.pattern == pattern; });
  // The pattern is copied here because the summary below still needs it and moves it out.
  policy.rules.push_back(PathPolicyRule{pattern, realm.id, crypto::now_unix()});
  TRY(write_path_policy(repo, policy));
  // The count is the number of local rules after the change, so moving an existing pattern leaves
  // it as it was.
  return model::PathPolicyUpdateSummary{std::move(pattern), realm.id, realm.name,
                                        policy.rules.size()};
}

Result<model::PathPolicyRemoveSummary> remove_path_policy_rule(const Repository& repo,
                                                               std::string_view pattern_text) {
  StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  std::string pattern = TRY(normalize_policy_pattern(pattern_text));
  PathPolicy policy = TRY(read_path_policy(repo.store()));
  // Adding keeps one local rule per pattern, so this is normally 0 or 1; if the file holds
  // duplicates, all of them go.
  const std::size_t removed = std::erase_if(
      policy.rules, [&](const PathPolicyRule& rule) { return rule.pattern == pattern; });
  TRY(write_path_policy(repo, policy));
  return model::PathPolicyRemoveSummary{std::move(pattern), removed};
}

// ---- Signed rules ------------------------------------------------------------------------------

Result<ReviewEnvelope> add_path_rule_signed(const Repository& repo, std::string_view pattern_text,
                                            std::string_view realm_ref,
                                            std::optional<std::string> reason) {
  StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  const RealmManifest realm = TRY(resolve_realm(repo, realm_ref));
  TRY(refuse_local_realm(realm));
  // Checked before anything is recorded, because only path rules signed by the realm's creator
  // count; another signer's record would have no effect.
  TRY(ensure_realm_creator(repo, realm));
  std::string pattern = TRY(normalize_policy_pattern(pattern_text));
  // The rule goes into the realm's review records and paths.json stays untouched. The lock is
  // passed along because it must already be held here.
  return record_review_kind(repo, lock, realm,
                            ReviewRecordKind::PathRule{std::move(pattern), std::move(reason)});
}

// Takes a realm as well as a pattern, unlike the local removal, because signed rules are kept per
// realm: the same pattern may be signed in two of them.
Result<ReviewEnvelope> remove_path_rule_signed(const Repository& repo,
                                               std::string_view pattern_text,
                                               std::string_view realm_ref,
                                               std::optional<std::string> reason) {
  StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  const RealmManifest realm = TRY(resolve_realm(repo, realm_ref));
  TRY(ensure_realm_creator(repo, realm));
  std::string pattern = TRY(normalize_policy_pattern(pattern_text));
  // Removal is itself a new record. Nothing here looks whether such a rule exists, so removing an
  // absent pattern is recorded as well.
  return record_review_kind(
      repo, lock, realm, ReviewRecordKind::PathRuleRemoval{std::move(pattern), std::move(reason)});
}

}  // namespace txq::repo
