// The row of the web host's route tables, whichever layer's table it is in (the pages' and the
// account calls'), and the one matcher of their patterns. It sits beside Reply, which every layer
// of the host answers with, so that the account layer below the pages can use it too.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessal_server {

// What a table settles before a route's handler runs.
enum class Access {
  kAnyone,  // nothing: the page is the same for everyone (the assets, the well-known key)
  kReader,  // the reader's keys and authz.json are read for the page
  // Also: the realm the path names exists and the reader may see it; a realm it may not see is
  // answered as one that does not exist.
  kRealm,
  // Also: the page opens the public realm on the host, and while another request opens it the
  // request waits aside instead of holding a serving thread.
  kOpenRealm,
  kSignedIn,  // an account call made in a session of an account
};

// One route: the method it answers, the path pattern (see match_path), what the table settles
// before the handler runs, and whether the handler is given the request body read as JSON.
template <typename Handler>
struct Route {
  std::string_view method;
  std::string_view pattern;
  Access access;
  bool reads_body;
  Handler handler;
};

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

// The first route of the table whose pattern matches the segments and whose method is the
// request's, its parameters into `params`; null when none does.
template <typename Handler>
const Route<Handler>* find_route(std::span<const Route<Handler>> table, std::string_view method,
                                 std::span<const std::string> segments, PathParams& params) {
  for (const Route<Handler>& route : table) {
    if (route.method == method && match_path(route.pattern, segments, params)) return &route;
  }
  return nullptr;
}

}  // namespace tessal_server
