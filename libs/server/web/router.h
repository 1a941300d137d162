// The URL side of the web host: a request's path cut into decoded segments, the links the pages
// build encoded so that they decode to the same segments, and the route patterns those segments
// are matched against.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"

namespace tessal_server::web {

// One path segment with every "%" and two hex digits turned into that byte, read as UTF-8 with
// invalid sequences replaced by U+FFFD. A "%" without two hex digits and "+" stay as they are.
std::string percent_decode(std::string_view segment);

// One path segment as it goes into a link: every byte but an ASCII letter, digit, "-", ".", "_"
// or "~" as "%" and two upper-case hex digits, so that percent_decode gives back the segment.
std::string encode_path_component(std::string_view segment);
// A path of segments joined by "/", each encoded on its own.
std::string encode_path(std::string_view path);

// The links of a repository's page and of a realm's page.
std::string repo_href(std::string_view repo_id);
std::string realm_href(std::string_view repo_id, std::string_view realm_id);

// The URL's path (up to the first "?") cut at "/", empty segments dropped, each segment
// percent-decoded on its own.
std::vector<std::string> path_segments(std::string_view url);

// The number a query's parameter `name` holds (the last one when it is given more than once),
// none without one; an error when it is not a decimal number.
tessal_core::Result<std::optional<std::uint64_t>> query_number(std::string_view query,
                                                               std::string_view name);

// The named parameters a pattern took from a path.
class PathParams {
 public:
  // The parameter's value; empty when the pattern names no such parameter.
  const std::string& operator[](std::string_view name) const;
  void clear() { values_.clear(); }
  void add(std::string_view name, std::string value) {
    values_.emplace_back(name, std::move(value));
  }

 private:
  std::vector<std::pair<std::string_view, std::string>> values_;
};

// Whether decoded path segments match a route pattern, with its parameters into `params`. A
// pattern is "/" or its segments, each a literal, ":name" for one segment, or, last, "*name" for
// the rest of the path (no segment or more, joined by "/"). The parameters "repo" and "realm" match
// only a repository id or a realm id, so no handler ever sees a malformed one.
bool match_path(std::string_view pattern, std::span<const std::string> segments,
                PathParams& params);

}  // namespace tessal_server::web
