// The read side of the change history: the change log and its filters, one change by id prefix,
// the changes that amendment records superseded, and a file as it stood at a change. The
// Repository methods are declared in repository.h; the pieces here need no handle.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/change.h"
#include "core/model/records.h"
#include "repo/history/realm_ops.h"

namespace txq::repo {

// Change id -> the path a queried file had in that change, for the changes made before it moved
// to the name asked for.
using PathThenMap = std::map<std::string, std::string>;
// Superseded change id -> id of the change that replaced it.
using SupersessionMap = std::map<std::string, std::string>;

// A filtered change log.
struct FilteredChanges {
  std::vector<tessal_core::model::RevealedChange> changes;  // in log order
  PathThenMap path_then;                                    // only for kept changes
  // The names of the realms left out because this clone holds no key for them, in byte order.
  std::vector<std::string> skipped_realms;
};

// A file as it stood at a change.
struct FileAtChange {
  tessal_core::model::ChangeEnvelope change;
  std::string path;                                // the stored path
  std::optional<std::vector<std::uint8_t>> bytes;  // none when the path did not exist there
};

// The changes of one realm that touched a path.
struct PathHistory {
  std::set<std::string> change_ids;
  PathThenMap path_then;
};

// Whether a change path is `path` itself or lies below it ("src" selects "src/a" but not
// "srcs/a").
bool path_at_or_below(std::string_view change_path, std::string_view path);

// Adds to `history` the changes of one realm (given in log order) that touched `path` or anything
// below it, following renames back in time: walking from the newest change to the oldest, a put
// of the tracked name that was renamed from another name makes the older changes be matched
// against that name (recorded in path_then when it differs from `path`).
void trace_path_back(std::span<const CachedChangeOps> changes, std::string_view path,
                     PathHistory& history);

}  // namespace txq::repo
