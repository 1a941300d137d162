// The session's error replies, and what the request loop does after one.
#pragma once

#include <string_view>

#include "core/errors.h"
#include "server/session/line_io.h"

namespace tessal_server {

using tessal_core::Error;
using tessal_core::ErrorCode;
using tessal_core::Result;
using tessal_core::Status;

// The error reply {"error":{"code":...,"message":...}}.
Status send_error(LineWriter& out, ErrorCode code, std::string_view message);

namespace session {

// What the request loop does after a request.
enum class Next { kGoOn, kEnd };

// Sends the error reply and goes on (or ends, for an error that leaves the session's input out of
// step with its requests).
Result<Next> reply_error(LineWriter& out, ErrorCode code, std::string_view message,
                         Next next = Next::kGoOn);

}  // namespace session
}  // namespace tessal_server
