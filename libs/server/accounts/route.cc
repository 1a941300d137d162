/*
 * Matches path segments against a route pattern from left to right, collecting the parameters that
 * handlers look up by name.
 */
#include "server/accounts/route.h"

#include "sync/ids.h"

namespace tessal_server {

const std::string& PathParams::operator[](std::string_view name) const {
  // Static, so the reference returned for an unknown name stays valid.
  static const std::string kNone;
  for (const auto& [key, value] : values_) {
    if (key == name) return value;
  }
  return kNone;
}

namespace {

// Whether one segment may stand for the parameter: the ids the routes name keep their own shape.
bool fits_parameter(std::string_view name, std::string_view segment) {
  if (name == "repo") return tessal_sync::valid_id(segment, "repo-");
  if (name == "realm") return tessal_sync::valid_id(segment, "realm-");
  return true;
}

}  // namespace

bool match_path(std::string_view pattern, std::span<const std::string> segments,
                PathParams& params) {
  // A failed match can leave parameters behind, so each attempt starts empty. The stored names are
  // views into `pattern`, which must outlive `params`.
  params.clear();
  std::size_t at = 0;
  while (!pattern.empty()) {
    if (pattern.front() == '/') pattern.remove_prefix(1);
    if (pattern.empty()) break;
    const std::string_view part = pattern.substr(0, pattern.find('/'));
    pattern.remove_prefix(part.size());
    if (part.front() == '*') {
      std::string rest;
      for (std::size_t i = at; i < segments.size(); ++i) {
        if (i > at) rest += '/';
        rest += segments[i];
      }
      params.add(part.substr(1), std::move(rest));
      return true;
    }
    if (at == segments.size()) return false;
    const std::string& segment = segments[at++];
    if (part.front() == ':') {
      if (!fits_parameter(part.substr(1), segment)) return false;
      params.add(part.substr(1), segment);
    } else if (part != segment) {
      return false;
    }
  }
  // Segments left over mean the path is longer than the pattern.
  return at == segments.size();
}

}  // namespace tessal_server
