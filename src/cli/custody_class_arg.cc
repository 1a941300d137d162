#include "cli/custody_class_arg.h"

#include <array>
#include <string>

#include "cli/text.h"

namespace txq::cli {

namespace {
constexpr std::array<std::string_view, 4> kNames = {
    "local-device",
    "browser-device",
    "server-custody",
    "unknown",
};
}  // namespace

std::string_view custody_class_arg_text(CustodyClassArg custody) {
  return kNames[static_cast<std::size_t>(custody)];
}

std::optional<CustodyClassArg> parse_custody_class_arg(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (text == kNames[i]) return static_cast<CustodyClassArg>(i);
  }
  return std::nullopt;
}

std::string unknown_custody_class_message(std::string_view text) {
  std::string out = "unknown custody class " + debug_quote(text) + "; expected one of ";
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (i > 0) out += ", ";
    out += kNames[i];
  }
  return out;
}

}  // namespace txq::cli
