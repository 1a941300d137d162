// Forking a repository inside its server root: the one way for a second repository to hold the
// same realms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/root/server_root.h"

namespace tessal_server {

struct ForkSummary {
  std::string from_repo_id;
  std::string new_repo_id;
  std::uint64_t realms = 0;
  std::uint64_t records = 0;  // distinct record ids over the copied realms
};

// Copies every realm of `from` (realm.json and segment.txqs, not the push log) into a new
// repository and adds it to each realm's claim. The source is locked throughout.
Result<ForkSummary> fork_repo(const ServerRoot& root, std::string_view from,
                              const std::optional<std::string>& new_id);

}  // namespace tessal_server
