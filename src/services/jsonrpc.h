// JSON-RPC 2.0 framing shared by the daemon and the MCP server: what one input line holds and the
// one answer it gets. A line that is not JSON (or not UTF-8) gets a parse error, a value that is no
// request gets an invalid-request error, a batch gets an array of the answers of its requests,
// and a notification gets nothing; a bad line ends that request, never the session.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.h"

namespace txq::service {

inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;

// {"jsonrpc": "2.0", "id": id, "error": {"code": code, "message": message}}.
tessal_core::json::Value jsonrpc_error(tessal_core::json::Value id, std::int64_t code,
                                       std::string message);

// One well-formed request that carries an id: its method (a string), params (an empty object
// when absent) and id.
struct RpcRequest {
  std::string method;
  tessal_core::json::Value params;
  tessal_core::json::Value id;
};

// The answer to one line, or none (a blank line, notifications only). `handle` answers one
// request; it is called in the order the requests stand.
std::optional<tessal_core::json::Value> answer_line(
    std::string_view line,
    const std::function<tessal_core::json::Value(const RpcRequest&)>& handle);

}  // namespace txq::service
