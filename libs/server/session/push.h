// The two halves of a realm push: push_realm with its pack, held in memory until the
// certificate arrives, and push_cert, which commits it.
#pragma once

#include "core/errors.h"
#include "server/session/reply.h"
#include "server/session/session_state.h"
#include "sync/messages.h"

namespace tessal_server::session {

Result<Next> push_realm(SessionState& s, tessal_sync::request::PushRealm request);
Result<Next> push_cert(SessionState& s, tessal_sync::PushCert cert);

}  // namespace tessal_server::session
