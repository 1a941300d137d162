// The summary of an open repository (`info`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "repo/init.h"
#include "repo/store/repository.h"

namespace txq::repo {

struct RepoInfo {
  std::string name;  // from config.json
  std::filesystem::path root;
  std::string default_view;                   // from config.json
  std::uint64_t realms = 0;                   // realm manifests
  std::uint64_t views = 0;                    // stored views
  std::uint64_t changes = 0;                  // change records in the log
  std::optional<std::uint64_t> reach_realms;  // absent when the reach cannot be read now
  std::optional<std::string> repo_id;
  // This clone's verify key: what a reviewer grant or an authorisation list names it by. Absent
  // when the identity cannot be read.
  std::optional<std::string> verify_key;
};

// The summary behind `info`. Only a failure to read the reach is dropped (the count is then
// absent).
Result<RepoInfo> info(const Repository& repo);

// A new store at root, as init makes it, that will receive a remote's records: it carries the
// remote's repository id and holds neither the public realm nor the public view that init made
// (the remote supplies its own). Not rolled back on failure.
Result<Repository> init_for_clone(const fs::path& root, std::string_view repo_id,
                                  const InitOptions& options = {});

}  // namespace txq::repo
