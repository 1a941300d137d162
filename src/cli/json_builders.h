// Builders of the command line's JSON documents that both a command and the local services fill:
// the record result and the keychain status.
#pragma once

#include <span>

#include "cli/json_docs.h"
#include "core/errors.h"
#include "core/model/change.h"
#include "core/model/records.h"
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

}  // namespace txq::cli
