/*
 * Writes an error frame as one JSON line; for request handlers, a successful write becomes the
 * Next the caller chose, while a failed write is returned as the error.
 */
#include "server/session/reply.h"

#include "sync/messages.h"

namespace tessal_server {

Status send_error(LineWriter& out, ErrorCode code, std::string_view message) {
  return write_json_line(
      out, tessal_sync::ErrorFrame::make(tessal_core::errors::error_code_text(code), message));
}

namespace session {

Result<Next> reply_error(LineWriter& out, ErrorCode code, std::string_view message, Next next) {
  TRY(send_error(out, code, message));
  return next;
}

}  // namespace session
}  // namespace tessal_server
