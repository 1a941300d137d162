// The repository summary, and a fresh store prepared to receive a clone.
#include "repo/summary.h"

#include <errno.h>
#include <stdio.h>

#include <algorithm>

#include "core/model/documents.h"
#include "core/model/keychain.h"
#include "core_aliases.h"
#include "repo/history/history_query.h"
#include "repo/init.h"
#include "repo/realms/keychain.h"
#include "repo/realms/realms.h"
#include "repo/store/repository.h"
#include "repo/store/state_files.h"
#include "repo/workspace/views.h"

namespace txq::repo {

namespace {

// Removes a file; a failure is the system's error alone. A file already gone is not a failure
// unless `must_exist`.
Status remove_file(const fs::path& path, bool must_exist) {
  if (::remove(path.c_str()) != 0 && (must_exist || errno != ENOENT)) {
    return platform::system_error(errno);
  }
  return {};
}

}  // namespace

// Reads each part of the summary from the store in turn; a config, realm, view or history that
// cannot be read ends it with that error, while an unreadable identity just leaves `verify_key`
// empty.
Result<RepoInfo> info(const Repository& repo) {
  RepoConfig config = TRY(repo.ensure_config());
  const std::vector<RealmManifest> realms = TRY(list_realms(repo));
  const std::vector<tessal_core::model::ViewManifest> views = TRY(list_views(repo));
  RepoInfo info;
  info.name = std::move(config.name);
  info.root = repo.root();
  info.default_view = std::move(config.default_view);
  info.realms = realms.size();
  info.views = views.size();
  info.changes = TRY(HistoryQuery(repo).change_count());
  if (Result<std::set<std::string>> reach = reach_realms(repo); reach.ok()) {
    info.reach_realms = reach->size();
  }
  info.repo_id = std::move(config.repo_id);
  if (auto identity = repo.identity(); identity.ok()) info.verify_key = identity->verify_key;
  return info;
}

Result<Repository> init_for_clone(const fs::path& root, std::string_view repo_id,
                                  const InitOptions& options) {
  Repository repo = TRY(init(root, options));
  // Taken once init has made the store and held until return, so the config and the keychain are
  // read, changed and written back under one lock.
  StoreLock lock = TRY(repo.lock_store());
  Keychain keys = TRY(keychain(repo));

  const fs::path config_path = repo.store() / kConfigFileName;
  RepoConfig config = TRY(read_json<RepoConfig>(config_path));
  config.repo_id = std::string(repo_id);
  TRY(write_json(lock, config_path, config));

  const std::vector<RealmManifest> realms = TRY(list_realms(repo));
  // Each public realm loses its manifest file at once, but its key only in the copy in memory; the
  // keychain is written a single time after the loop. From init's two realms, local and public,
  // the local one stays with its key.
  for (const RealmManifest& realm : realms) {
    if (realm.kind != RealmKind::Public) continue;
    // The id was listed a moment ago under the same lock, so a missing manifest here is an error,
    // unlike the view file below.
    TRY(remove_file(realm_manifest_path(repo, realm.id), /*must_exist=*/true));
    keys.realms.erase(realm.id);
  }
  TRY(write_keychain(repo, lock, keys));
  TRY(remove_file(repo.store() / kViewsDirName / "public.json", /*must_exist=*/false));
  return repo;
}

}  // namespace txq::repo
