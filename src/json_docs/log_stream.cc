#include "json_docs/log_stream.h"

#include <utility>

#include "core/json/schema.h"
#include "json_docs/builders.h"

namespace txq::cli {

tessal_core::Result<std::string> log_json_entries(std::vector<model::RevealedChange> changes,
                                                  const repo::SupersessionMap& supersessions,
                                                  const repo::PathThenMap& path_then, bool first) {
  LogJson log = log_json(std::move(changes), supersessions, path_then);
  std::string out;
  for (const ChangeJson& change : log.changes) {
    const std::string text = TRY(tessal_core::json::to_pretty(change));
    out.append(first ? "\n    " : ",\n    ");
    first = false;
    // Two levels deeper than a document of its own; a line break inside a string is escaped, so
    // every line break of the text starts a line of it.
    for (const char c : text) {
      out.push_back(c);
      if (c == '\n') out.append(4, ' ');
    }
  }
  return out;
}

std::string_view log_json_end(bool any) { return any ? "\n  ]\n}\n" : "]\n}\n"; }

}  // namespace txq::cli
