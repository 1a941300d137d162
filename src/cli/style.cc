/*
 * Decides whether standard output gets colour and wraps text in ANSI codes to match. The colouring
 * methods go through paint, the one place that checks the switch, so callers need not test it.
 * Full record ids are also shortened here for display.
 */
#include "cli/style.h"

#include <unistd.h>

#include <cstdlib>

namespace txq::style {

bool Style::colour_wanted(bool stdout_is_terminal, const char* no_color, const char* term) {
  if (!stdout_is_terminal) return false;
  // An empty NO_COLOR counts as unset, but a value of 0 still turns colour off.
  if (no_color != nullptr && no_color[0] != '\0') return false;
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return true;
}

Style Style::for_stdout() {
  return Style(
      colour_wanted(isatty(STDOUT_FILENO) == 1, std::getenv("NO_COLOR"), std::getenv("TERM")));
}

std::string Style::paint(Code code, std::string_view text) const {
  if (!colour_) return std::string(text);
  std::string out = "\x1b[" + std::to_string(static_cast<int>(code)) + "m";
  out += text;
  // The reset ends all styling, so when painted text is nested, whatever follows the inner part is
  // plain.
  out += "\x1b[0m";
  return out;
}

std::string Style::realm(std::string_view name, RealmColour kind) const {
  switch (kind) {
    case RealmColour::kPrivate:
      return paint(kMagenta, name);
    case RealmColour::kLocal:
      return paint(kBlue, name);
    default:
      return paint(kCyan, name);
  }
}

}  // namespace txq::style

namespace txq::cli {

namespace {
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
}  // namespace

std::string short_id(std::string_view id) {
  // 68 is the prefix's 4 characters plus 64 digits; the 16 kept below are the prefix and 12
  // digits.
  if (id.size() != 68 || id.substr(0, 4) != "txq-") return std::string(id);
  for (char c : id.substr(4)) {
    if (!is_hex(c)) return std::string(id);
  }
  return std::string(id.substr(0, 16));
}

}  // namespace txq::cli
