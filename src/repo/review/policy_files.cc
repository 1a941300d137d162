/*
 * Builds the paths of local policy files and reads them so that callers can tell a missing file
 * from one that exists but cannot be read.
 */
#include "repo/review/policy_files.h"

#include <errno.h>

#include "platform/files.h"
#include "repo/store/repository.h"

namespace txq::repo {

fs::path policy_file_path(const fs::path& store, std::string_view name) {
  return store / kPoliciesDirName / name;
}

Result<std::optional<std::string>> read_policy_file(const fs::path& path) {
  Result<std::string> bytes = platform::read_file(path);
  if (bytes.ok()) return std::optional<std::string>(std::move(bytes).value());
  const int err = bytes.error().os_errno();
  // ENOTDIR means that a parent, such as `policies`, is not a directory, so no policy file can
  // exist below it.
  if (err == ENOENT || err == ENOTDIR) return std::optional<std::string>();
  return std::move(bytes).error();
}

}  // namespace txq::repo
