#include "cli/style.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace txq::style {

bool Style::colour_wanted(bool stdout_is_terminal, const char* no_color, const char* term) {
  if (!stdout_is_terminal) return false;
  if (no_color != nullptr && no_color[0] != '\0') return false;
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return true;
}

Style Style::for_stdout() {
  return Style(colour_wanted(isatty(STDOUT_FILENO) == 1, std::getenv("NO_COLOR"),
                             std::getenv("TERM")));
}

std::string Style::paint(Code code, std::string_view text) const {
  if (!colour_) return std::string(text);
  std::string out = "\x1b[" + std::to_string(static_cast<int>(code)) + "m";
  out += text;
  out += "\x1b[0m";
  return out;
}

std::string Style::realm(std::string_view name, RealmColour kind) const {
  switch (kind) {
    case RealmColour::kPrivate: return paint(kMagenta, name);
    case RealmColour::kLocal: return paint(kBlue, name);
    default: return paint(kCyan, name);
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
  if (id.size() != 68 || id.substr(0, 4) != "txq-") return std::string(id);
  for (char c : id.substr(4)) {
    if (!is_hex(c)) return std::string(id);
  }
  return std::string(id.substr(0, 16));
}

bool is_yes(std::string_view line) {
  std::size_t b = 0, e = line.size();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (b < e && space(line[b])) ++b;
  while (e > b && space(line[e - 1])) --e;
  std::string t(line.substr(b, e - b));
  for (auto& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return t == "y" || t == "yes";
}

tessal_core::Result<bool> confirm(std::string_view question) {
  std::string prompt(question);
  prompt += " [y/N] ";
  if (std::fwrite(prompt.data(), 1, prompt.size(), stderr) != prompt.size() ||
      std::fflush(stderr) != 0) {
    return tessal_core::Error("failed to write the question to standard error");
  }
  std::string line;
  int c;
  while ((c = std::fgetc(stdin)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  if (c == EOF && std::ferror(stdin)) {
    return tessal_core::Error("failed to read the answer from standard input");
  }
  return is_yes(line);
}

}  // namespace txq::cli
