#include "services/jsonrpc.h"

#include <utility>

#include "core/json/json.h"
#include "core/json/text.h"
#include "core_aliases.h"

namespace txq::service {

namespace json = tessal_core::json;
using json::Value;

namespace {

// The answer to one value of a line: a request, a notification (no answer) or no request at all.
std::optional<Value> answer_value(const Value& request,
                                  const std::function<Value(const RpcRequest&)>& handle) {
  if (!request.is_object()) return jsonrpc_error(Value(), kInvalidRequest, "invalid request");
  const Value* id = request.find("id");
  const Value* method = request.find("method");
  if (method == nullptr || !method->is_string()) {
    return jsonrpc_error(id != nullptr ? *id : Value(), kInvalidRequest, "invalid request");
  }
  // A notification is accepted and never run.
  if (id == nullptr || id->is_null()) return std::nullopt;
  const Value* params = request.find("params");
  return handle(
      RpcRequest{method->as_string(), params != nullptr ? *params : Value::object(), *id});
}

}  // namespace

Value jsonrpc_error(Value id, std::int64_t code, std::string message) {
  Value e = Value::object();
  e.push("code", code);
  e.push("message", std::move(message));
  Value r = Value::object();
  r.push("jsonrpc", "2.0");
  r.push("id", std::move(id));
  r.push("error", std::move(e));
  return r;
}

std::optional<Value> answer_line(std::string_view line,
                                 const std::function<Value(const RpcRequest&)>& handle) {
  if (json::trim_white_space(line).empty()) return std::nullopt;
  // Not UTF-8 is not JSON text either: a parse error for this line alone.
  if (!json::is_valid_utf8(line)) return jsonrpc_error(Value(), kParseError, "parse error");
  Result<Value> parsed = json::parse(line);
  if (!parsed.ok()) return jsonrpc_error(Value(), kParseError, "parse error");
  if (!parsed->is_array()) return answer_value(*parsed, handle);
  if (parsed->as_array().empty()) return jsonrpc_error(Value(), kInvalidRequest, "invalid request");
  Value answers = Value::array();
  for (const Value& request : parsed->as_array()) {
    if (std::optional<Value> answer = answer_value(request, handle))
      answers.push(std::move(*answer));
  }
  if (answers.as_array().empty()) return std::nullopt;
  return answers;
}

}  // namespace txq::service
