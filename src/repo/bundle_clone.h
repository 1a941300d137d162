// A repository made from a bundle, for a reader outside the team.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/json/declare.h"
#include "core_aliases.h"
#include "repo/init.h"

namespace txq::repo {

namespace fs = std::filesystem;

// What `clone` of a bundle made.
struct BundleCloneSummary {
  std::string bundle_id;
  std::string root;
  std::string view;  // the exported view, now the repository's default
  std::uint64_t realms = 0;
  std::uint64_t records = 0;
  std::uint64_t files_materialized = 0;
};
TXQ_JSON_STRUCT(BundleCloneSummary, "BundleCloneSummary", TXQ_REQ(bundle_id), TXQ_REQ(root),
                TXQ_REQ(view), TXQ_REQ(realms), TXQ_REQ(records), TXQ_REQ(files_materialized));

// Whether path is a bundle directory: its store holds a bundle manifest.
bool is_bundle_dir(const fs::path& path);

// A new repository at target (absent or empty) made from the bundle: checked first, then a store
// with none of init's realms but its local one, the bundle imported into it, the exported view
// made the default and written into the working tree (not for a hub). A failure removes all it
// made.
Result<BundleCloneSummary> clone_bundle(const fs::path& source, const fs::path& target,
                                        const InitOptions& options);

}  // namespace txq::repo
