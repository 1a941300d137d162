// What every read of a realm in a session shares: the checks that answer a realm the key may not
// read as one that is not there, the realm's index as the session last used it, and a pack of
// chosen records sent from the segment.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "server/root/realm_index.h"
#include "server/session/session_state.h"

namespace tessal_server::session {

std::optional<std::string_view> key_view(const std::optional<std::string>& key);

// The common checks of a read of the realm; true when the reply was already sent.
Result<bool> refuse_unreadable(SessionState& s, const std::string& realm_id);

// The realm's index for a read: the one this session used last while the segment is unchanged
// (a fetch asks about one realm several times in a row), else read afresh. The caller keeps the
// index it ends with in read_indexes.
Result<std::shared_ptr<const RealmIndex>> read_index(const SessionState& s,
                                                     const std::string& realm_id);

// Sends a pack of these records of the realm (each id with its first line), read from the
// segment in file order.
Status send_records(SessionState& s, const std::string& realm_id,
                    std::vector<std::pair<std::string, LineSpan>> missing);

}  // namespace tessal_server::session
