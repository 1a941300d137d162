// Clone: a fresh store prepared for a remote repository's records, the remote registered as
// "origin", everything fetched, and the public realms shown in the view "public" and written into
// the working tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/declare.h"
#include "core_aliases.h"
#include "repo/init.h"
#include "repo/store/repository.h"
#include "repo/sync/fetch.h"

namespace txq::repo {

struct CloneSummary {
  std::string repo_id;
  std::string root;
  std::vector<FetchRealmOutcome> realms;
  std::uint64_t files_materialized = 0;
};
TXQ_JSON_STRUCT(CloneSummary, "CloneSummary", TXQ_REQ(repo_id), TXQ_REQ(root), TXQ_REQ(realms),
                TXQ_REQ(files_materialized));

struct CloneOptions {
  std::optional<std::string> name;
  std::optional<std::string> author_name;
  std::optional<std::string> author_email;
  std::optional<std::string> remote_key;
  bool hub = false;
};

// Case-collision warnings go to standard error as they are found, before files are written.
Result<CloneSummary> clone_repo(std::string_view url, const std::filesystem::path& target,
                                const CloneOptions& options);

}  // namespace txq::repo
