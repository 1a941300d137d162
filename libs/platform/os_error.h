// Errors from failed system calls, and the shared wording of file errors.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace txq::platform {

using tessal_core::Error;
using tessal_core::Result;
using tessal_core::Status;

// "No such file or directory (os error 2)": the operating system's text for an error number.
std::string errno_text(int err);

// An error holding only the system's description of err (and err itself, for callers that must
// tell "does not exist" from other failures).
Error system_error(int err);

// The system error under one layer of context: `message`, caused by the system's text.
Error system_error(int err, std::string message);

// The file operations whose failures share one wording across the programs.
enum class FileOp {
  kRead,            // "failed to read {}"
  kParse,           // "failed to parse {}"
  kCreate,          // "failed to create {}"
  kWrite,           // "failed to write {}"
  kSync,            // "failed to sync {}"
  kReplace,         // "failed to replace {}"
  kOpen,            // "failed to open {}"
  kAppend,          // "failed to append to {}"
  kLock,            // "failed to lock {}"
  kRemove,          // "failed to remove {}"
  kStat,            // "failed to stat {}"
  kStatModified,    // "failed to stat modified time for {}"
  kSetPermissions,  // "failed to set permissions on {}"
};

// The message of a failed file operation on path, e.g. "failed to read /r/.txq/config.json".
std::string file_error_text(FileOp op, const std::filesystem::path& path);

// A failed file operation on path over the system error err.
Error file_error(FileOp op, const std::filesystem::path& path, int err);

// "{} has no file name": the target of a write names no file, so no temporary sibling exists.
Error no_file_name_error(const std::filesystem::path& path);

}  // namespace txq::platform
