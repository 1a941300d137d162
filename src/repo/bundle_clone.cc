// A repository made from a bundle, for a reader outside the team: a fresh store that holds the
// bundle's realms, keys, views and records and no realms of its own that could collide with
// them, with the exported view as its default and its files written into the working tree.
#include "repo/bundle_clone.h"

#include <optional>
#include <string>
#include <system_error>

#include "core/json/text.h"
#include "core/model/documents.h"
#include "platform/files.h"
#include "platform/undo.h"
#include "repo/bundle/bundle.h"
#include "repo/store/layout.h"
#include "repo/store/state_files.h"
#include "repo/summary.h"
#include "repo/workspace/restore.h"

namespace txq::repo {

bool is_bundle_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path / kStoreDirName / kBundleManifestFileName, ec);
}

Result<BundleCloneSummary> clone_bundle(const fs::path& source, const fs::path& target,
                                        const InitOptions& options) {
  // The bundle is checked before anything is made.
  const model::BundleManifest manifest = TRY(inspect_bundle(source));
  std::error_code ec;
  const bool existed = fs::exists(target, ec);
  if (existed) {
    fs::directory_iterator it(target, ec);
    if (ec) return platform::system_error(ec.value());
    if (it != fs::directory_iterator()) {
      return Error(ErrorCode::Conflict, "clone target " + target.native() +
                                            " is not empty; clone the bundle into a new or empty "
                                            "directory, or run `txq bundle import` inside the "
                                            "repository that should receive it");
    }
  }
  // Until the repository is complete its store is marked unfinished, and a failure takes back all
  // this made: the target was empty or absent.
  platform::Undo undo;
  if (existed) {
    undo.clear_dir(fs::canonical(target, ec));
  } else {
    undo.remove_tree(target);
  }
  InitOptions init_options = options;
  init_options.unfinished = "clone";
  // The bundle's repository id, so that what this reader records later belongs to the same
  // repository; a new one when the manifest has none.
  Repository repo =
      TRY(init_for_clone(target, manifest.repo_id.value_or(new_repo_id()), init_options));
  const BundleImportCounts counts = TRY(import_bundle(repo, source, /*replace_views=*/false));
  {
    StoreLock lock = TRY(repo.lock_store());
    const fs::path config_path = repo.store() / kConfigFileName;
    RepoConfig config = TRY(read_json<RepoConfig>(config_path));
    config.default_view = manifest.exported_view;
    TRY(write_json(lock, config_path, config));
  }
  BundleCloneSummary summary;
  summary.bundle_id = manifest.bundle_id;
  summary.root = tessal_core::json::lossy_utf8(repo.root().native());
  summary.view = manifest.exported_view;
  summary.realms = counts.realms;
  summary.records = counts.records;
  if (!options.hub) {
    summary.files_materialized =
        TRY(restore_view(repo, manifest.exported_view, /*clean=*/false, /*force=*/true)).written;
  }
  TRY(mark_finished(repo));
  undo.keep();
  return summary;
}

}  // namespace txq::repo
