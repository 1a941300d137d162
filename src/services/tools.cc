/*
 * Builds the JSON tool descriptors from the service operation table. tool_definitions() walks the
 * operations, param_schema() turns each parameter into a property schema, and tool() wraps the
 * properties and required names into one descriptor. Names and descriptions come from that table,
 * while the mapping from parameter kind to JSON type is kept here.
 */
#include "services/tools.h"

#include <string>
#include <utility>

#include "services/operations.h"

namespace txq::mcp {

namespace {

std::string_view schema_type(service::ParamKind kind) {
  switch (kind) {
    case service::ParamKind::Text:
      return "string";
    case service::ParamKind::Integer:
      return "integer";
    case service::ParamKind::Flag:
      return "boolean";
    // Both list kinds are arrays of strings; param_schema() tests for "array" to add the item
    // type.
    case service::ParamKind::TextList:
    case service::ParamKind::PathList:
      return "array";
  }
  return "string";
}

// {"type"[, "items"][, "description"]}.
Value param_schema(const service::Param& param) {
  Value s = Value::object();
  const std::string_view type = schema_type(param.kind);
  s.push("type", type);
  if (type == "array") {
    Value items = Value::object();
    items.push("type", "string");
    s.push("items", std::move(items));
  }
  if (!param.description.empty()) s.push("description", param.description);
  return s;
}

}  // namespace

Value tool(std::string_view name, std::string_view description, Value properties,
           const std::vector<std::string_view>& required) {
  Value input = Value::object();
  input.push("type", "object");
  input.push("properties", std::move(properties));
  Value req = Value::array();
  for (std::string_view r : required) req.push(Value(r));
  // Pushed even when empty, so the key is present for a tool without mandatory arguments.
  input.push("required", std::move(req));
  Value t = Value::object();
  t.push("name", name);
  t.push("description", description);
  t.push("inputSchema", std::move(input));
  return t;
}

std::vector<Value> tool_definitions() {
  std::vector<Value> tools;
  for (const service::Operation& op : service::operations()) {
    Value properties = Value::object();
    std::vector<std::string_view> required;
    for (const service::Param& param : op.params) {
      properties.push(std::string(param.name), param_schema(param));
      // Uses the same name as the property key, so each required entry has a matching property.
      if (param.required) required.push_back(param.name);
    }
    tools.push_back(tool(op.name, op.description, std::move(properties), required));
  }
  return tools;
}

}  // namespace txq::mcp
