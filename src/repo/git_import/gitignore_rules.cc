#include "repo/git_import/gitignore_rules.h"

#include <cstddef>

namespace txq::repo {

namespace {

bool has_wildcard(std::string_view text) {
  return text.find_first_of("*?") != std::string_view::npos;
}

std::string_view trim_blanks(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(" \t\r");
  return text.substr(start, end - start + 1);
}

// The root rules that select what one git rule selects. `glob` is the rule's pattern relative
// to the root, to be matched against whole paths ("*" crosses "/" in the store's globs). A
// directory rule becomes the rule for everything below the directory, so that wildcards are read
// and a file bearing the name stays; a file rule also takes what lies below a directory of that
// name, as git's does.
void emit_rule(std::string& out, const std::string& glob, bool directory) {
  if (!directory) out += "/" + glob + "\n";
  out += "/" + glob + "/*\n";
}

}  // namespace

CarriedIgnoreRules carry_gitignore_rules(std::string_view dir, std::string_view text) {
  CarriedIgnoreRules out;
  const bool root = dir.empty();
  const std::string file = root ? ".gitignore" : std::string(dir) + "/.gitignore";
  const std::string prefix = root ? "" : std::string(dir) + "/";
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view raw = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++number;
    std::string_view line = trim_blanks(raw);
    if (line.empty() || line.front() == '#') continue;
    auto refuse = [&](std::string_view why) {
      out.not_carried.push_back(file + ":" + std::to_string(number) + " `" + std::string(line) +
                                "` (" + std::string(why) + ")");
    };
    if (line.front() == '!') {
      if (!root) refuse("negation");
      continue;
    }
    if (line.find('\\') != std::string_view::npos) {
      refuse("escape");
      continue;
    }
    if (line.find('[') != std::string_view::npos) {
      refuse("character class");
      continue;
    }
    std::string pattern(line);
    bool directory = false;
    if (pattern.size() > 1 && pattern.back() == '/') {
      pattern.pop_back();
      directory = true;
    }
    bool anchored = false;
    if (pattern.front() == '/') {
      pattern.erase(0, 1);
      anchored = true;
    } else if (pattern.starts_with("**/")) {
      pattern.erase(0, 3);  // in every directory: what a rule without a slash means anyway
    }
    if (pattern.empty() || pattern == "/") continue;
    // A slash before the end ties the rule to the file's directory, as a leading one does.
    anchored = anchored || pattern.find('/') != std::string::npos;

    if (root) {
      // The copy of the root file reads every rule as git does but a wildcard directory rule,
      // whose directory test takes the wildcards literally.
      if (!directory || !has_wildcard(pattern)) continue;
      emit_rule(out.lines, pattern, true);
      if (!anchored) emit_rule(out.lines, "*/" + pattern, true);
      continue;
    }
    emit_rule(out.lines, prefix + pattern, directory);
    // A name without a slash is looked for at every depth below the directory; a leading star
    // already crosses the directories between.
    if (!anchored && pattern.front() != '*') {
      emit_rule(out.lines, prefix + "*/" + pattern, directory);
    }
  }
  return out;
}

}  // namespace txq::repo
