// The store's local policy files in `policies`: `paths.json` and `review-authority.json`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "repo/store/layout.h"
#include "repo/store/state_files.h"

namespace txq::repo {

// The policy file's path in the store.
fs::path policy_file_path(const fs::path& store, std::string_view name);

// The file's bytes, or none when it does not exist (ENOENT, ENOTDIR). Any other failure is
// "failed to read {}": a policy file that cannot be read must never pass for an empty one, or its
// rules and revocations would vanish and the next write would overwrite them.
Result<std::optional<std::string>> read_policy_file(const fs::path& path);

// Parses the bytes of a policy file with `reader` (content or none for a missing file); a parse
// failure is "failed to parse {}" naming the file.
template <typename Reader>
auto read_policy(const fs::path& path, Reader reader) -> decltype(reader(std::nullopt)) {
  std::optional<std::string> bytes = TRY(read_policy_file(path));
  auto parsed = bytes ? reader(std::string_view(*bytes)) : reader(std::nullopt);
  if (!parsed.ok()) {
    return std::move(parsed).error().context(
        platform::file_error_text(platform::FileOp::kParse, path));
  }
  return parsed;
}

// Creates `policies` with any missing parents ("failed to create {}"), then replaces the file
// atomically with the value's pretty JSON.
template <typename T>
Status write_policy(const fs::path& store, std::string_view name, const T& value) {
  const fs::path path = policy_file_path(store, name);
  TRY(platform::create_dir_all(path.parent_path(), platform::kDirMode));
  return write_json(path, value);
}

}  // namespace txq::repo
