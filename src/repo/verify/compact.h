// Compaction: content records that no change of the chosen realms refers to (directly, or as the
// base of a referenced delta) are removed, and the log is rewritten without them. Every kept line
// is written back byte for byte.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/model/history_reports.h"
#include "core_aliases.h"
#include "repo/store/repository.h"

namespace txq::repo {

// Compacts the realms named (ids or names), or every realm of the reach without a list, under the
// store lock. A realm whose key is not held is refused (code `locked`) before anything is read;
// a change of a target realm that does not open stops it (code `corrupt`). When nothing is
// removed the log is not touched.
Result<model::CompactionSummary> compact(const Repository& repo,
                                         const std::optional<std::vector<std::string>>& realms);

}  // namespace txq::repo
