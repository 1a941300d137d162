#include "repo/store/ignore.h"

#include <errno.h>

#include <algorithm>
#include <utility>

#include "core/json/text.h"
#include "platform/files.h"

namespace txq::repo {

namespace {

// Calls f on each "/"-separated component of path (empty ones included) until it returns true.
template <typename F>
bool any_component(std::string_view path, F f) {
  for (;;) {
    std::size_t slash = path.find('/');
    if (f(path.substr(0, slash))) return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

bool glob_matches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  // The most recent star and the text position its current match ends at; on a mismatch the star
  // takes one more byte and matching resumes after it.
  std::size_t star = std::string_view::npos;
  std::size_t star_end = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_end = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_end;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool IgnorePattern::matches(std::string_view path) const {
  // A directory pattern leaves out what lies below a directory of that name, never a file of
  // that name: only the file's directory is tested.
  if (directory) {
    const std::size_t slash = path.rfind('/');
    return slash != std::string_view::npos && matches_directory(path.substr(0, slash));
  }
  if (anchored || has_slash) return glob_matches(pattern, path);
  return any_component(path, [&](std::string_view c) { return glob_matches(pattern, c); });
}

bool IgnorePattern::matches_directory(std::string_view path) const {
  if (anchored || has_slash) {
    return path.starts_with(pattern) &&
           (path.size() == pattern.size() || path[pattern.size()] == '/');
  }
  return any_component(path, [&](std::string_view c) { return c == pattern; });
}

bool IgnorePattern::matches_component(std::string_view component) const {
  return directory ? component == pattern : glob_matches(pattern, component);
}

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules rules;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Trimming also drops the "\r" of a CRLF line end.
    line = tessal_core::json::trim_white_space(line);
    if (line.empty() || line.front() == '#' || line.front() == '!') continue;

    IgnorePattern p;
    p.pattern = std::string(line);
    std::replace(p.pattern.begin(), p.pattern.end(), '\\', '/');
    if (p.pattern.front() == '/') {
      p.pattern.erase(0, 1);
      p.anchored = true;
      if (p.pattern.empty()) continue;
    }
    if (p.pattern.back() == '/') {
      if (p.pattern.size() == 1) continue;
      p.pattern.pop_back();
      p.directory = true;
    }
    p.has_slash = p.pattern.find('/') != std::string::npos;
    rules.patterns.push_back(std::move(p));
  }
  return rules;
}

bool IgnoreRules::is_ignored(std::string_view path) const {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const IgnorePattern& p) { return p.matches(path); });
}

bool IgnoreRules::dir_components_match(std::string_view dir) const {
  if (dir.empty()) return false;
  return std::any_of(patterns.begin(), patterns.end(), [&](const IgnorePattern& p) {
    return p.bare() &&
           any_component(dir, [&](std::string_view c) { return p.matches_component(c); });
  });
}

bool IgnoreRules::is_ignored_in(bool in_dir, std::string_view path, std::string_view name) const {
  // A bare pattern matches a component of the directory or the name; the others see the path.
  if (in_dir) return true;
  return std::any_of(patterns.begin(), patterns.end(), [&](const IgnorePattern& p) {
    if (p.bare()) return !p.directory && p.matches_component(name);
    return p.matches(path);
  });
}

tessal_core::Result<IgnoreRules> load_ignore_rules(const std::filesystem::path& root) {
  std::filesystem::path file = root / kIgnoreFileName;
  tessal_core::Result<std::string> text = platform::read_file(file);
  if (!text.ok()) {
    if (text.error().os_errno() == ENOENT) return IgnoreRules{};
    return std::move(text).error();
  }
  if (!tessal_core::json::is_valid_utf8(*text)) {
    return tessal_core::Error("stream did not contain valid UTF-8")
        .context(platform::file_error_text(platform::FileOp::kRead, file));
  }
  return IgnoreRules::parse(*text);
}

}  // namespace txq::repo
