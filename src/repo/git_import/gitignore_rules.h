// Carrying git's ignore rules into the one root `.txqignore`: a rule of a nested `.gitignore`
// is relative to its directory, and a wildcard directory rule has no literal form in the store's
// matcher, so both are rewritten as root rules that select the same files. What has no such form
// (negation, character classes, escapes) is named, not guessed at.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace txq::repo {

struct CarriedIgnoreRules {
  // Root rules, one a line, each ending in a line feed.
  std::string lines;
  // "FILE:LINE `RULE` (why)" for every rule that could not be carried.
  std::vector<std::string> not_carried;
};

// The rules of the `.gitignore` in directory dir ("" for the root) as root rules. For the root
// file, which is copied whole, only the rules its copy does not read as git does are given (the
// wildcard directory rules); negation there is reported elsewhere and not listed again.
CarriedIgnoreRules carry_gitignore_rules(std::string_view dir, std::string_view text);

}  // namespace txq::repo
