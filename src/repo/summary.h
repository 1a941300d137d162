// The summary of an open repository (`info`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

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
};

}  // namespace txq::repo
