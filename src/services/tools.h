// The tool descriptors the tool server lists: one per service operation, with the description an
// agent reads and the JSON Schema of its arguments.
#pragma once

#include <string_view>
#include <vector>

#include "core/json/value.h"

namespace txq::mcp {

using tessal_core::json::Value;

// {"name", "description", "inputSchema": {"type": "object", "properties", "required"}}.
Value tool(std::string_view name, std::string_view description, Value properties,
           const std::vector<std::string_view>& required);

// The 26 descriptors, in the order of the service operations.
std::vector<Value> tool_definitions();

}  // namespace txq::mcp
