// The `log --json` document written a batch of changes at a time as the log is read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/model/change.h"
#include "repo/history/history_query.h"

namespace txq::cli {

// The LogJson document written a batch of changes at a time, byte for byte as print_json writes
// log_json's whole: the opening, then the entries of each batch (`first`: none was written
// before), then the end (`any`: some entry was written).
inline constexpr std::string_view kLogJsonOpening = "{\n  \"changes\": [";
tessal_core::Result<std::string> log_json_entries(std::vector<model::RevealedChange> changes,
                                                  const repo::SupersessionMap& supersessions,
                                                  const repo::PathThenMap& path_then, bool first);
std::string_view log_json_end(bool any);

}  // namespace txq::cli
