/*
 * Copies an error message from left to right while leaving out the values that follow two known
 * parser phrases, and applies this to each layer of an error.
 */
#include "repo/store/state_files.h"

#include <algorithm>
#include <string_view>

namespace txq::repo {

namespace {

// The message with each `string "..."` (quoted with backslash escapes) cut to `string`, and each
// `unknown variant `...`` to `unknown variant`.
std::string cut_values(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  constexpr std::string_view kString = "string \"";
  constexpr std::string_view kVariant = "unknown variant `";
  while (!message.empty()) {
    if (message.starts_with(kString)) {
      // A backslash takes the next character with it, so an escaped quote does not end the value:
      // `string "a\"b", expected` becomes `string, expected`.
      std::size_t i = kString.size();
      while (i < message.size() && message[i] != '"') i += message[i] == '\\' ? 2 : 1;
      out += "string";
      // Without a closing quote i reaches or passes the end; the clamp keeps remove_prefix within
      // bounds and drops the rest.
      message.remove_prefix(std::min(i + 1, message.size()));
    } else if (message.starts_with(kVariant)) {
      const std::size_t end = message.find('`', kVariant.size());
      out += "unknown variant";
      message.remove_prefix(end == std::string_view::npos ? message.size() : end + 1);
    } else {
      out += message.front();
      message.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace

Error without_quoted_values(Error error) {
  for (auto& layer : error.mutable_layers()) layer.message = cut_values(layer.message);
  return error;
}

}  // namespace txq::repo
