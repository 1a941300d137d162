// Builders of the command line's JSON documents that both a command and the local services fill
// from the engine's results, and the one reader of a parameter both take as a word.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/model/change.h"
#include "core/model/records.h"
#include "core/model/review_reports.h"
#include "json_docs/json_docs.h"
#include "repo/history/history_query.h"
#include "repo/realms/keychain.h"
#include "repo/store/repository.h"

namespace txq::cli {

// The changes just recorded, each read back for its parents (an empty list when it has none).
// A change that cannot be read back fails the call; the records stay in the log.
tessal_core::Result<RecordJson> record_json(const repo::Repository& repo,
                                            std::span<const model::ChangeEnvelope> changes);

// The same from the changes as they were sealed, with no read of the log.
RecordJson record_json(std::span<const model::RevealedChange> changes);

// The keychain state as `keychain status --json` shows it.
KeychainStatusJson keychain_status_json(const repo::KeychainState& state);

// The stored views with their realms' names (a realm without a manifest shown by its id).
tessal_core::Result<ViewListJson> view_list_json(const repo::Repository& repo);

// Leaves out the changes that an amendment superseded.
void drop_superseded(std::vector<model::RevealedChange>& changes,
                     const repo::SupersessionMap& supersessions);

// The changes as a LogJson, each with the change that superseded it and its older path name.
LogJson log_json(std::vector<model::RevealedChange> changes,
                 const repo::SupersessionMap& supersessions, const repo::PathThenMap& path_then);

// "open", "approved", "rejected", "abandoned", "superseded" or "promoted", exactly.
tessal_core::Result<tessal_core::model::ReviewThreadStatus> parse_review_thread_status(
    std::string_view text);

}  // namespace txq::cli
