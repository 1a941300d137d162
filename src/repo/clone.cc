#include "repo/clone.h"

#include <sys/stat.h>

#include <cstdio>
#include <map>

#include "core/json/text.h"
#include "platform/files.h"
#include "repo/history/content.h"
#include "repo/summary.h"
#include "repo/sync/remotes.h"
#include "repo/sync/store_side.h"
#include "repo/sync/url.h"
#include "repo/workspace/snapshots.h"
#include "repo/workspace/unicode_lower.h"
#include "repo/workspace/views.h"

namespace txq::repo {

namespace model = tessal_core::model;

Result<std::uint64_t> materialize_view_files(const Repository& repo, std::string_view view) {
  Snapshot files = TRY(view_snapshot(repo, view));
  std::uint64_t written = 0;
  for (const auto& [path, file] : files) {
    std::vector<std::uint8_t> bytes = TRY(file_content(repo, file.realm_id, file.content_id,
                                                       file.plaintext_blake3, std::nullopt, path));
    const fs::path target = repo.root() / fs::path(path);
    TRY(platform::create_dir_all(target.parent_path()));
    const mode_t mode = file.executable ? 0777 : platform::kFileMode;
    TRY(platform::write_atomic(
        target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
        platform::AtomicWriteOptions{mode, false}));
    ++written;
  }
  return written;
}

Result<std::vector<std::string>> case_collision_groups(const Repository& repo,
                                                       std::string_view view) {
  Snapshot files = TRY(view_snapshot(repo, view));
  std::map<std::string, std::vector<std::string>> by_lower;
  for (const auto& [path, file] : files) by_lower[unicode_lowercase(path)].push_back(path);
  std::vector<std::string> groups;
  for (const auto& [lower, paths] : by_lower) {
    if (paths.size() < 2) continue;
    std::string joined;
    for (const std::string& p : paths) joined += (joined.empty() ? "" : ", ") + p;
    groups.push_back(std::move(joined));
  }
  return groups;
}

}  // namespace txq::repo

namespace txq::sync_client {

Result<CloneSummary> clone_repo(std::string_view url, const std::filesystem::path& target,
                                const CloneOptions& options) {
  ParsedUrl parsed = TRY(parse_url(url));
  if (!parsed.repo_id) {
    return Error(ErrorCode::Usage, "clone needs a url ending in the repo-<uuid> to clone");
  }
  std::error_code ec;
  if (fs::exists(target, ec)) {
    fs::directory_iterator it(target, ec);
    if (ec) return platform::system_error(ec.value());
    if (it != fs::directory_iterator()) {
      return Error(ErrorCode::Conflict, "clone target " + target.native() + " is not empty");
    }
  }
  repo::InitOptions init_options{options.name, options.author_name, options.author_email,
                                 options.hub};
  repo::Repository repo = TRY(repo::init_for_clone(target, *parsed.repo_id, init_options));
  TRY(remote_add(repo, "origin", url, options.remote_key));
  FetchSummary fetched = TRY(fetch(repo, "origin", std::nullopt));

  CloneSummary summary;
  summary.repo_id = *parsed.repo_id;
  summary.root = tessal_core::json::lossy_utf8(repo.root().native());
  summary.realms = std::move(fetched.realms);
  std::vector<std::string> public_realms;
  for (const repo::SyncRealmState& state : TRY(repo::sync_realm_states(repo))) {
    if (state.manifest.kind == tessal_core::model::RealmKind::Public) {
      public_realms.push_back(state.manifest.id);
    }
  }
  if (public_realms.empty()) return summary;
  TRY(repo::create_view(repo, "public", public_realms));
  if (auto groups = repo::case_collision_groups(repo, "public"); groups.ok()) {
    for (const std::string& group : *groups) {
      std::string line = "warning: paths " + group +
                         " differ only by case; on a case-insensitive filesystem the last one "
                         "written wins\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  if (options.hub) return summary;
  summary.files_materialized = TRY(repo::materialize_view_files(repo, "public"));
  return summary;
}

}  // namespace txq::sync_client
