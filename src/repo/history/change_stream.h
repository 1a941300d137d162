// The change log handed out a batch at a time as its changes are opened, so that a long log is
// printed as it is read and never held whole.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/model/change.h"
#include "core_aliases.h"
#include "repo/history/history_log.h"
#include "repo/store/repository.h"

namespace txq::repo {

// Where a streamed change log goes: `begin` once, before any change, with the names of the realms
// left out (as FilteredChanges has them) and the older names of a queried path (which may name
// changes that are not kept); then `changes` with each batch of kept changes, in log order, as
// soon as the batch is opened. A failure of either stops the log and is its result.
struct ChangeSink {
  std::function<Status(const std::vector<std::string>& skipped_realms,
                       const PathThenMap& path_then)>
      begin;
  std::function<Status(std::vector<tessal_core::model::RevealedChange>& batch)> changes;
};

// reveal_changes_filtered handed out `batch` candidates at a time: only one batch is held at once,
// so the memory it takes is bounded by the batch, not by the history.
inline constexpr std::size_t kChangeBatch = 4096;
Status stream_changes_filtered(const Repository& repo,
                               const tessal_core::model::ChangeLogQuery& query,
                               const ChangeSink& sink, std::size_t batch = kChangeBatch);

}  // namespace txq::repo
