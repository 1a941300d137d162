// The URL side of the web host: a request's path cut into decoded segments and the links the pages
// build encoded so that they decode to the same segments (the route patterns those segments are
// matched against are in server/accounts/route.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "server/accounts/route.h"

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

}  // namespace tessal_server::web
