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

}  // namespace txq::repo
