// The key-and-value lines of the device and keychain reports: "key<TAB>value", one per line, with
// booleans written as "true" or "false".
#pragma once

#include <string>
#include <string_view>

namespace txq::cli {

inline std::string flag(bool value) { return value ? "true" : "false"; }

inline void line(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += '\t';
  out += value;
  out += '\n';
}

}  // namespace txq::cli
