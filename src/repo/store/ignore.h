// Ignore rules: the patterns of a working tree's `.txqignore`, which keep untracked paths out of
// the workspace scan and out of recording, and the paths that belong to the store itself.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "repo/store/layout.h"

namespace txq::repo {

// The ignore file at the root of a working tree.

// Whether a glob matches the whole text, byte by byte: "*" matches any run of bytes ("/"
// included, "**" the same), "?" exactly one byte ("/" included), every other byte itself. No
// character classes and no escapes.
bool glob_matches(std::string_view pattern, std::string_view text);

// One line of the ignore file.
struct IgnorePattern {
  // The line trimmed, backslashes turned into "/", one leading and one trailing "/" removed.
  std::string pattern;
  bool directory = false;  // the line ended in "/"
  bool anchored = false;   // the line began with "/"
  bool has_slash = false;  // the pattern still contains "/"

  friend bool operator==(const IgnorePattern&, const IgnorePattern&) = default;

  // Whether the pattern leaves out the file at a store path ("/"-separated, relative to the
  // working-tree root). A directory pattern tests only the file's directory, so a file that
  // bears the directory's name is not left out.
  bool matches(std::string_view path) const;
  // The directory test, wildcards taken literally: anchored or slashed patterns name the path or
  // an ancestor of it from the root; bare names match any one component.
  bool matches_directory(std::string_view path) const;
  // Whether the pattern tests a path's components one by one: neither anchored nor slashed.
  bool bare() const { return !anchored && !has_slash; }
  // A bare pattern's test of one component: equality for a directory pattern, else the glob.
  bool matches_component(std::string_view component) const;
};

// The patterns of an ignore file in file order. Matching is linear and allocates nothing.
struct IgnoreRules {
  std::vector<IgnorePattern> patterns;

  friend bool operator==(const IgnoreRules&, const IgnoreRules&) = default;

  // The rules of an ignore file's text. Every line either becomes a pattern or is skipped (blank
  // lines, comments "#", and "!" lines, since there is no negation); nothing fails.
  static IgnoreRules parse(std::string_view text);

  // Whether any pattern matches the file at a store path.
  bool is_ignored(std::string_view path) const;

  // The same question asked of many files of one directory, whose components are tested once:
  // `in_dir` is dir_components_match of the directory ("" for the root), `name` the file's name
  // and `path` its whole store path.
  bool dir_components_match(std::string_view dir) const;
  bool is_ignored_in(bool in_dir, std::string_view path, std::string_view name) const;
};

// The rules of the working tree at root: no file means no rules. A file that exists but cannot
// be read, or is not UTF-8 text, fails with "failed to read {}".
tessal_core::Result<IgnoreRules> load_ignore_rules(const std::filesystem::path& root);

}  // namespace txq::repo
