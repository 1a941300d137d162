// The named repository operations that the daemon and the tool server offer: one dispatcher that
// reads an operation's parameters from a JSON value, runs the operation on an open repository and
// returns the same document the command line prints with --json; and the error object both
// servers send for a failure.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/json/value.h"
#include "core/model/records.h"
#include "repo/store/repository.h"

namespace txq::service {

using tessal_core::json::Value;

// The operations in the order the servers list them.
inline constexpr std::array<std::string_view, 26> kOperationNames = {"info",
                                                                     "status",
                                                                     "diff_summary",
                                                                     "log",
                                                                     "show",
                                                                     "verify",
                                                                     "realm_list",
                                                                     "view_list",
                                                                     "review_threads",
                                                                     "path_policy_list",
                                                                     "review_authority_list",
                                                                     "attest_list",
                                                                     "keychain_status",
                                                                     "keychain_recipients",
                                                                     "record",
                                                                     "record_all",
                                                                     "restore_paths",
                                                                     "amend",
                                                                     "unrecord",
                                                                     "promote",
                                                                     "review_propose",
                                                                     "review_comment",
                                                                     "review_approve",
                                                                     "review_reject",
                                                                     "merge_preview",
                                                                     "conflicts"};

// Runs the operation `name` (matched exactly) with `params`. Parameters are read in the
// operation's order and the first that fails ends the call before the repository is touched. An
// unknown name fails with code `not_found`. There is no force option: every refusal of the
// repository holds.
tessal_core::Result<Value> dispatch(const repo::Repository& repo, std::string_view name,
                                    const Value& params);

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
