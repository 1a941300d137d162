// Terminal style: the colour switch of standard output, ANSI colouring, short ids and the yes/no
// question.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace txq::style {

// Whether colour is on for standard output; decided once per command.
class Style {
 public:
  // ANSI Select Graphic Rendition codes in use.
  enum Code : int {
    kBold = 1,
    kDim = 2,
    kRed = 31,
    kGreen = 32,
    kYellow = 33,
    kBlue = 34,
    kMagenta = 35,
    kCyan = 36,
  };
  // How a realm's name is coloured: by its kind, or as unknown.
  enum class RealmColour { kPublic, kPrivate, kLocal, kUnknown };

  explicit Style(bool colour) : colour_(colour) {}

  // On exactly when standard output is a terminal, NO_COLOR is unset or empty, and TERM is not
  // "dumb".
  static Style for_stdout();
  // The same rule for given facts (for tests).
  static bool colour_wanted(bool stdout_is_terminal, const char* no_color, const char* term);

  bool colour() const { return colour_; }
  std::string paint(Code code, std::string_view text) const;
  std::string dim(std::string_view text) const { return paint(kDim, text); }
  std::string added(std::string_view text) const { return paint(kGreen, text); }
  std::string realm(std::string_view name, RealmColour kind) const;

 private:
  bool colour_;
};

}  // namespace txq::style

namespace txq::cli {

// The displayed form of a record id: "txq-" and its first 12 hex digits for a full id (68
// characters, hex digits of either case after "txq-"), any other text unchanged.
std::string short_id(std::string_view id);

}  // namespace txq::cli
