// The named repository operations that the daemon and the tool server offer: one dispatcher that
// reads an operation's parameters from a JSON value as the operation table declares them, runs
// the operation on an open repository and returns the same document the command line prints with
// --json, with the warnings the engine met; and the error object both servers send for a failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/json/value.h"
#include "core/model/records.h"
#include "repo/store/repository.h"
#include "services/operations.h"

namespace txq::service {

using tessal_core::json::Value;

// What one call of an operation gives. The engine's warnings go into the result document's
// `warnings` member (texts without the "warning: " lead or the line end) where the operation's
// document has room for one; the rest, and all of a failed call's, are given here, for the server
// to send beside the result.
struct Dispatched {
  tessal_core::Result<Value> result;
  std::vector<std::string> warnings;
};

// Runs the operation `name` (matched exactly) with `params`. Parameters are read in the
// operation's order and the first that fails ends the call before the repository is touched. An
// unknown name fails with code `not_found`. There is no force option: every refusal of the
// repository holds.
Dispatched dispatch(const repo::Repository& repo, std::string_view name, const Value& params);

// A call's result with the warnings it met: those the engine left on the handle, then `found`,
// placed as dispatch places them (in the document where `place` says it has room). The handle
// keeps none for a later call. For the servers' own methods that run engine calls.
Dispatched with_warnings(const repo::Repository& repo, tessal_core::Result<Value> result,
                         WarningPlace place, std::vector<std::string> found = {});

// Warning lines (each "warning: ..." and a line feed, one or several to an element) as the texts
// a document lists: one per line, without the lead or the line end.
std::vector<std::string> warning_texts(const std::vector<std::string>& lines);

// {"error": {"code", "exit_code", "message", "chain"}} for a failure: the same object the command
// line prints on standard error with --json.
Value error_envelope(const tessal_core::Error& error);

// Parameter readers. A member counts only with the JSON type its kind names; members of a value
// that is not an object are all absent.
//
// A text, trimmed of Unicode white space; absent, not a string, or empty after trimming fails
// with code `usage` "missing required argument {name}".
tessal_core::Result<std::string> require_str(const Value& params, std::string_view name);
// The same text, or none where require_str would fail.
std::optional<std::string> opt_str(const Value& params, std::string_view name);
// The string elements of an array member, in order and untrimmed; anything else gives none.
std::vector<std::string> string_vec(const Value& params, std::string_view name);
// The string elements of `paths`, each joined onto the working-tree root (an absolute element
// replaces it). With `required`, an empty list fails with code `usage`
// "missing required argument paths".
tessal_core::Result<std::vector<std::filesystem::path>> repo_relative_paths(
    const repo::Repository& repo, const Value& params, bool required);
// Set only by the JSON value true.
bool flag(const Value& params, std::string_view name);
// A JSON integer that fits a signed 64-bit value; fractions, larger numbers and other types are
// absent.
std::optional<std::int64_t> integer(const Value& params, std::string_view name);

// The result document of `record` and `record_all`: {"changes": [...]}, each change's envelope
// followed by its parents.
tessal_core::Result<Value> record_result(const repo::Repository& repo,
                                         std::vector<tessal_core::model::ChangeEnvelope> changes);

}  // namespace txq::service
