/*
 * Runs one named operation for a server: dispatch finds its table entry, reads the JSON parameters
 * into Args, calls the engine function and packs the result with its warnings. with_warnings is
 * the common exit, for an unknown name as well, so a failure keeps its warnings. The parameter
 * readers at the end treat a value of the wrong type as absent; only a required parameter turns
 * that into a refusal.
 */
#include "services/service.h"

#include <limits>
#include <utility>

#include "core/json/cursor.h"
#include "core/json/json.h"
#include "core/json/schema.h"
#include "core_aliases.h"
#include "json_docs/builders.h"
#include "json_docs/error_envelope.h"
#include "services/operations.h"

namespace txq::service {

namespace {

using repo::Repository;

// Parameters that are not an object, such as null or an array, count as having no members, so an
// operation without required ones still runs.
const Value* member(const Value& params, std::string_view name) {
  if (!params.is_object()) return nullptr;
  return params.find(name);
}

Error missing(std::string_view name) {
  return Error(ErrorCode::Usage, "missing required argument " + std::string(name));
}

// The operation's parameters in its order; the first that fails ends the reading.
Result<Args> read_args(const Repository& repo, const Operation& op, const Value& params) {
  Args args;
  for (const Param& p : op.params) {
    switch (p.kind) {
      case ParamKind::Text: {
        std::optional<std::string> text = opt_str(params, p.name);
        // The requirement is tested before the fallback, so a fallback serves optional texts only.
        // For promote, a missing to_realm is stored as "public", while a missing from_view ends
        // the reading with an error.
        if (!text && p.required) return missing(p.name);
        if (!text && !p.fallback.empty()) text = std::string(p.fallback);
        args.set(p.name, std::move(text));
        break;
      }
      case ParamKind::Integer:
        args.set(p.name, integer(params, p.name));
        break;
      case ParamKind::Flag:
        args.set(p.name, flag(params, p.name));
        break;
      case ParamKind::TextList: {
        std::vector<std::string> list = string_vec(params, p.name);
        if (p.required && list.empty()) {
          if (p.when_empty.empty()) return missing(p.name);
          return Error(ErrorCode::Usage, std::string(p.when_empty));
        }
        args.set(p.name, std::move(list));
        break;
      }
      case ParamKind::PathList:
        args.set(p.name, TRY(repo_relative_paths(repo, params, p.required)));
        break;
    }
  }
  return args;
}

// Adds the warnings to a result that is an object: to the `warnings` list it already has (the
// audit's of `verify`), else as a new last member. False when there is no such place.
bool place_warnings(Value& result, std::vector<std::string>& texts) {
  if (!result.is_object()) return false;
  Value* list = result.find("warnings");
  if (list != nullptr && !list->is_array()) return false;
  if (list == nullptr) list = &result.push("warnings", Value::array());
  for (std::string& text : texts) list->push(Value(std::move(text)));
  texts.clear();
  return true;
}

}  // namespace

Dispatched dispatch(const repo::Repository& repo, std::string_view name, const Value& params) {
  const Operation* op = find_operation(name);
  if (op == nullptr) {
    return with_warnings(repo, Error(ErrorCode::NotFound, "unknown operation " + std::string(name)),
                         WarningPlace::Beside);
  }
  std::vector<std::string> found;
  // The lambda confines the early return of TRY: when reading or running fails, dispatch goes on
  // and still delivers what was put in found.
  auto run = [&]() -> Result<Value> {
    const Args args = TRY(read_args(repo, *op, params));
    Call call{repo, args, found};
    return op->run(call);
  };
  Result<Value> result = run();
  return with_warnings(repo, std::move(result), op->warnings, std::move(found));
}

Dispatched with_warnings(const repo::Repository& repo, Result<Value> result, WarningPlace place,
                         std::vector<std::string> found) {
  // What the engine met below the level that returns it comes first, as the command line
  // prints it.
  std::vector<std::string> lines = repo.take_warnings();
  lines.insert(lines.end(), std::make_move_iterator(found.begin()),
               std::make_move_iterator(found.end()));
  std::vector<std::string> texts = warning_texts(lines);
  // Only a successful InResult answer takes the warnings in. In the other cases, or when no list
  // fits, texts stays filled and leaves as the second member.
  if (!texts.empty() && result.ok() && place == WarningPlace::InResult) {
    place_warnings(*result, texts);
  }
  return {std::move(result), std::move(texts)};
}

// Splits entries into lines, strips one leading "warning: " and drops what is then empty.
// "warning: a\n\nwarning: b" gives "a" and "b"; a last line without a line feed is kept.
std::vector<std::string> warning_texts(const std::vector<std::string>& lines) {
  constexpr std::string_view kLead = "warning: ";
  std::vector<std::string> out;
  for (const std::string& text : lines) {
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line.starts_with(kLead)) line.remove_prefix(kLead.size());
      if (!line.empty()) out.push_back(lossy_utf8(line));
    }
  }
  return out;
}

Value error_envelope(const Error& error) {
  // The command line's own envelope, so that both print the same object.
  Result<Value> value = json::to_value(cli::error_envelope(error));
  if (value.ok()) return std::move(value).value();
  // Unreachable: the envelope's texts are made valid UTF-8 first.
  Value body = Value::object();
  body.push("code", "error");
  body.push("exit_code", std::uint64_t{1});
  body.push("message", "error");
  body.push("chain", Value::array());
  Value out = Value::object();
  out.push("error", std::move(body));
  return out;
}

// Built on opt_str, so a blank text or a number is reported as missing too.
Result<std::string> require_str(const Value& params, std::string_view name) {
  std::optional<std::string> text = opt_str(params, name);
  if (!text) return missing(name);
  return std::move(*text);
}

// "  main " gives "main"; "   " and 5 both give nullopt. The result is a copy, independent of
// params.
std::optional<std::string> opt_str(const Value& params, std::string_view name) {
  const Value* v = member(params, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string_view trimmed = json::trim_white_space(v->as_string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Elements that are not strings are skipped without an error: ["a", 1, "b"] gives "a" and "b".
std::vector<std::string> string_vec(const Value& params, std::string_view name) {
  std::vector<std::string> out;
  const Value* v = member(params, name);
  if (v == nullptr || !v->is_array()) return out;
  for (const Value& e : v->as_array()) {
    if (e.is_string()) out.push_back(e.as_string());
  }
  return out;
}

// The requirement is checked after that filtering, so a required [1, 2] is refused just like an
// empty list.
Result<std::vector<std::filesystem::path>> repo_relative_paths(const repo::Repository& repo,
                                                               const Value& params, bool required) {
  std::vector<std::filesystem::path> out;
  for (const std::string& p : string_vec(params, "paths")) out.push_back(repo.root() / p);
  if (required && out.empty()) return missing("paths");
  return out;
}

bool flag(const Value& params, std::string_view name) {
  const Value* v = member(params, name);
  return v != nullptr && v->is_bool() && v->as_bool();
}

std::optional<std::int64_t> integer(const Value& params, std::string_view name) {
  const Value* v = member(params, name);
  if (v == nullptr) return std::nullopt;
  if (v->type() == Value::Type::Int) return v->as_int();
  // An unsigned value is taken only if the cast keeps it: 9223372036854775807 passes, and one more
  // reads as absent instead of turning negative.
  if (v->type() == Value::Type::UInt &&
      v->as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v->as_uint());
  }
  return std::nullopt;
}

// Building the record document can fail after the changes were recorded, so an error from here
// does not mean that nothing was written.
Result<Value> record_result(const repo::Repository& repo,
                            std::vector<model::ChangeEnvelope> changes) {
  return json::to_value(TRY(cli::record_json(repo, changes)));
}

}  // namespace txq::service
