/*
 * Turns request URLs into decoded path segments and query numbers, and builds links by the reverse
 * encoding. path_segments cuts at "/" before it calls percent_decode, so an encoded slash stays
 * inside its segment; encode_path likewise splits first and passes each piece to
 * encode_path_component. The href functions are built on that same encoder, and nothing here keeps
 * state between calls.
 */
#include "server/web/router.h"

#include <algorithm>
#include <charconv>

#include "core/crypto/hex.h"
#include "core/json/text.h"

namespace tessal_server::web {

std::string percent_decode(std::string_view segment) {
  std::string bytes;
  bytes.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    // Two more bytes must follow the "%": "%41" has 2 < 3 and becomes "A", while "%4" is copied as
    // it stands.
    if (segment[i] == '%' && i + 2 < segment.size()) {
      if (auto byte = tessal_core::crypto::hex_decode(segment.substr(i + 1, 2)); byte.ok()) {
        bytes += static_cast<char>((*byte)[0]);
        i += 2;
        continue;
      }
    }
    bytes += segment[i];
  }
  // UTF-8 is checked once all bytes are there, since one character can span several escapes, as in
  // "%C3%BC".
  return tessal_core::json::lossy_utf8(bytes);
}

std::string encode_path_component(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char c : segment) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '.' || b == '_' || b == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string encode_path(std::string_view path) {
  std::string out;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    // Without a further slash the count is oversized, and substr cuts it to the rest.
    out += encode_path_component(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

std::string repo_href(std::string_view repo_id) {
  return "/repo/" + encode_path_component(repo_id);
}

std::string realm_href(std::string_view repo_id, std::string_view realm_id) {
  return repo_href(repo_id) + "/realm/" + encode_path_component(realm_id);
}

std::vector<std::string> path_segments(std::string_view url) {
  std::string_view path = url.substr(0, url.find('?'));
  std::vector<std::string> out;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    if (!segment.empty()) out.push_back(percent_decode(segment));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

tessal_core::Result<std::optional<std::uint64_t>> query_number(std::string_view query,
                                                               std::string_view name) {
  std::optional<std::uint64_t> found;
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    // The last pair has no "&" after it, so the step is capped at what is left.
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    // For the name "from", both "fromage=3" and a bare "from" are passed over.
    if (!pair.starts_with(name) || pair.substr(name.size(), 1) != "=") continue;
    std::string_view digits = pair.substr(name.size() + 1);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first non-digit, so "12x" is caught by the end check and 2^64 by ec.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return tessal_core::Error(std::string(name) + " is not a decimal number");
    }
    found = value;
  }
  return found;
}

}  // namespace tessal_server::web
