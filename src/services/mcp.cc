/*
 * Answers the MCP methods initialize, ping, tools/list and tools/call as JSON-RPC, one message per
 * line. The serve loop passes each input line to handle_line, where the shared framing splits it
 * into requests and answer_request builds the reply to each. A tool that fails still yields a
 * JSON-RPC result, with isError set, while an unknown method yields a JSON-RPC error. This code
 * keeps no session state, so tools/call is handled alike before and after initialize.
 */
#include "services/mcp.h"

#include <unistd.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "core/json/schema.h"
#include "core_aliases.h"
#include "services/jsonrpc.h"
#include "services/service.h"
#include "services/stdio_lines.h"
#include "services/tools.h"

namespace txq::mcp {

namespace {

constexpr std::array<std::string_view, 3> kProtocolVersions = {"2024-11-05", "2025-03-26",
                                                               "2025-06-18"};
constexpr std::string_view kFallbackVersion = "2024-11-05";

// Holds only the version and id; the caller must still push "result". Error replies are built by
// jsonrpc_error instead.
Value response(Value id) {
  Value r = Value::object();
  r.push("jsonrpc", "2.0");
  r.push("id", std::move(id));
  return r;
}

// A known protocolVersion is echoed back: asking for "2025-03-26" returns it, while "2030-01-01",
// a non-string or no version at all returns the fallback "2024-11-05".
Value initialize_result(const Value& params) {
  std::string_view version = kFallbackVersion;
  if (const Value* asked = params.is_object() ? params.find("protocolVersion") : nullptr;
      asked != nullptr && asked->is_string()) {
    for (std::string_view known : kProtocolVersions) {
      if (asked->as_string() == known) version = known;
    }
  }
  Value capabilities = Value::object();
  capabilities.push("tools", Value::object());
  Value server = Value::object();
  server.push("name", "txq");
  server.push("version", "0.2.0");
  Value r = Value::object();
  r.push("protocolVersion", version);
  r.push("capabilities", std::move(capabilities));
  r.push("serverInfo", std::move(server));
  return r;
}

Value text_item(std::string text) {
  Value item = Value::object();
  item.push("type", "text");
  item.push("text", std::move(text));
  return item;
}

// {"content": [{"type": "text", "text": pretty JSON}], "isError"}. Warnings that the document
// has no room for follow it as a second text item, one "warning: ..." line each.
Value tool_result(const Value& document, bool is_error,
                  const std::vector<std::string>& warnings = {}) {
  Result<std::string> text = json::to_pretty(document);
  if (!text.ok()) {
    // Results are built from valid UTF-8; should one not be, the call still answers.
    is_error = true;
    text = json::to_pretty(service::error_envelope(text.error()));
  }
  Value content = Value::array();
  // If even the error envelope cannot be serialised, the text is empty, but the result keeps its
  // shape.
  content.push(text_item(text.ok() ? std::move(text).value() : std::string()));
  if (!warnings.empty()) {
    std::string lines;
    for (const std::string& warning : warnings) lines += "warning: " + warning + "\n";
    content.push(text_item(std::move(lines)));
  }
  Value r = Value::object();
  r.push("content", std::move(content));
  r.push("isError", is_error);
  return r;
}

// A missing or non-string name is dispatched as an empty string. Arguments go on unchecked,
// whatever their JSON type; only an absent member becomes an empty object.
Value call_tool(const repo::Repository* repo, const Value& params) {
  std::string name;
  Value arguments = Value::object();
  if (params.is_object()) {
    if (const Value* n = params.find("name"); n != nullptr && n->is_string()) name = n->as_string();
    if (const Value* a = params.find("arguments"); a != nullptr) arguments = *a;
  }
  // Must come before the dispatch, which dereferences repo. Without a repository every tool name
  // therefore gets the same not-found result.
  if (repo == nullptr) {
    return tool_result(
        service::error_envelope(Error(ErrorCode::NotFound, std::string(kNoRepositoryMessage))),
        true);
  }
  service::Dispatched called = service::dispatch(*repo, name, arguments);
  if (!called.result.ok()) {
    return tool_result(service::error_envelope(called.result.error()), true, called.warnings);
  }
  return tool_result(*called.result, false, called.warnings);
}

}  // namespace

namespace {

Value answer_request(const repo::Repository* repo, const service::RpcRequest& request) {
  const std::string& method = request.method;
  const Value& params = request.params;
  Value reply = response(request.id);
  if (method == "initialize") {
    reply.push("result", initialize_result(params));
  } else if (method == "ping") {
    reply.push("result", Value::object());
  } else if (method == "tools/list") {
    Value tools = Value::array();
    // Without a repository the list is empty rather than an error.
    if (repo != nullptr) {
      for (Value& t : tool_definitions()) tools.push(std::move(t));
    }
    Value result = Value::object();
    result.push("tools", std::move(tools));
    reply.push("result", std::move(result));
  } else if (method == "tools/call") {
    reply.push("result", call_tool(repo, params));
  } else {
    // Drops the reply begun above, since a response carries either a result or an error.
    return service::jsonrpc_error(request.id, -32601, "method " + method + " is not supported");
  }
  return reply;
}

}  // namespace

std::optional<Value> handle_line(const repo::Repository* repo, std::string_view line) {
  return service::answer_line(
      line, [&](const service::RpcRequest& request) { return answer_request(repo, request); });
}

// JSON escapes line feeds inside strings, so the one appended here is the only one and ends the
// message. A message that fails to serialise returns its error before anything is written.
Status write_message(int fd, const Value& message) {
  std::string line = TRY(json::to_compact(message));
  line.push_back('\n');
  return service::write_all(fd, line);
}

Status serve(std::optional<repo::Repository> repo) {
  service::LineReader input(STDIN_FILENO);
  // Points into the by-value parameter, which outlives the loop; null means no repository.
  const repo::Repository* handle = repo ? &*repo : nullptr;
  for (;;) {
    std::optional<std::string> line = TRY(input.next());
    // End of input is the normal, successful end; read and write failures return their error
    // through TRY.
    if (!line) return {};
    std::optional<Value> reply = handle_line(handle, *line);
    if (reply) TRY(write_message(STDOUT_FILENO, *reply));
  }
}

}  // namespace txq::mcp
