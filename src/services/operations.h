// The 26 repository operations that the daemon and the tool server offer, described once: each
// with its parameters (how the dispatcher reads them and how its tool descriptor shows them), the
// engine call with the document it answers with, and where its warnings go. The dispatcher, the
// tool descriptors and the daemon's methods are all read from this one table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/errors.h"
#include "core/json/value.h"
#include "repo/store/repository.h"

namespace txq::service {

using tessal_core::json::Value;

// How a parameter is read, and the JSON Schema type its descriptor gives it.
enum class ParamKind : std::uint8_t {
  Text,      // "string": a string, trimmed of white space; a blank one is absent
  Integer,   // "integer": a JSON integer that fits a signed 64-bit value
  Flag,      // "boolean": set only by the JSON value true
  TextList,  // "array" of "string": the string elements, untrimmed
  PathList,  // the list `paths`, each joined onto the working-tree root
};

struct Param {
  std::string_view name;
  ParamKind kind = ParamKind::Text;
  std::string_view description = {};  // the descriptor's; none when empty
  // A required text must be present; a required list must have an element.
  bool required = false;
  // What an optional text that is absent stands for; nothing when empty.
  std::string_view fallback = {};
  // The refusal of a required list without elements; "missing required argument {name}" when
  // empty.
  std::string_view when_empty = {};
};

// The parameters of one call as the dispatcher read them, by name. A name the operation does not
// declare reads as absent.
class Args {
 public:
  using Arg = std::variant<std::optional<std::string>, std::optional<std::int64_t>, bool,
                           std::vector<std::string>, std::vector<std::filesystem::path>>;

  void set(std::string_view name, Arg value) { values_.emplace_back(name, std::move(value)); }

  // A text; a required one is present once the call runs.
  const std::optional<std::string>& text(std::string_view name) const;
  // The same as a view of it, as most engine calls take it.
  std::optional<std::string_view> text_view(std::string_view name) const;
  // A required text (empty only for a name the operation does not declare).
  const std::string& required_text(std::string_view name) const;
  std::optional<std::int64_t> integer(std::string_view name) const;
  bool flag(std::string_view name) const;
  const std::vector<std::string>& list(std::string_view name) const;
  const std::vector<std::filesystem::path>& paths(std::string_view name) const;

 private:
  template <typename T>
  const T* find(std::string_view name) const;

  std::vector<std::pair<std::string_view, Arg>> values_;
};

// One running call.
struct Call {
  const repo::Repository& repo;
  const Args& args;
  // The warnings the engine returned as data (whole lines), in the order met.
  std::vector<std::string>& warnings;
};

// Where an operation's warnings reach its caller.
enum class WarningPlace : std::uint8_t {
  // The `warnings` member of its result document.
  InResult,
  // Beside the result, sent by the server: the result is a record's own JSON form, which has no
  // room for anything else.
  Beside,
};

struct Operation {
  std::string_view name;
  // Where the daemon's greeting lists it among the operations, from 0. (It names the two
  // read-only reports on merges and conflicts right after the recording operations.)
  std::size_t greeting_position = 0;
  std::string_view description;  // the tool descriptor's
  // In the descriptor's order, which is also the order the dispatcher reads them in: a call that
  // lacks two required ones is told about the first.
  std::vector<Param> params;
  // The engine call, and the result document built from what it returns.
  tessal_core::Result<Value> (*run)(Call& call);
  WarningPlace warnings = WarningPlace::InResult;
};

// The operations in the order the servers list them as tools.
std::span<const Operation> operations();

// The operation named exactly so (letter case and spaces count), or none.
const Operation* find_operation(std::string_view name);

}  // namespace txq::service
