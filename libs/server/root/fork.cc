#include "server/root/fork.h"

#include <algorithm>

#include "core/json/text.h"
#include "platform/random.h"
#include "platform/undo.h"
#include "server/root/claims.h"
#include "server/root/commit.h"
#include "server/root/index_store.h"
#include "server/root/layout.h"
#include "server/root/realm_store.h"

namespace tessal_server {

namespace {

// Between the new id and a random suffix: a '.' is no id character, so no session opens it.
constexpr std::string_view kForkStagingInfix = ".tmp-";

Status copy_file(const RootFiles& files, const fs::path& from, const fs::path& to) {
  std::optional<FileInfo> info = TRY(files.stat(from));
  std::string bytes = TRY(files.read(from));
  WriteOptions options;
  options.mode = info ? info->mode : 0666;
  options.chmod = true;
  options.sync = true;
  return files.write(to, bytes, options);
}

// Copies of earlier forks into the same id that were killed before their rename.
void remove_stale_forks(const ServerRoot& root, const std::string& to) {
  const fs::path repos = root.repo_dir(to).parent_path();
  Result<std::vector<DirEntry>> entries = root.files().list_dir(repos);
  if (!entries.ok()) return;
  const std::string prefix = to + std::string(kForkStagingInfix);
  for (const DirEntry& entry : *entries) {
    if (entry.is_dir && entry.name.starts_with(prefix)) {
      txq::platform::remove_tree_now((repos / entry.name).c_str());
    }
  }
}

}  // namespace

Result<ForkSummary> fork_repo(const ServerRoot& root, std::string_view from,
                              const std::optional<std::string>& new_id) {
  using tessal_core::json::debug_quote;
  if (!valid_id(from, "repo-")) {
    return CodedError{ErrorCode::Usage, "invalid source repository id " + debug_quote(from)};
  }
  if (!repo_exists(root, from)) {
    return CodedError{ErrorCode::NotFound, "unknown repository " + std::string(from)};
  }
  std::string to;
  if (new_id) {
    if (!valid_id(*new_id, "repo-")) {
      return CodedError{ErrorCode::Usage, "invalid fork repository id " + debug_quote(*new_id) +
                                              " (expected repo-<uuid>)"};
    }
    to = *new_id;
  } else {
    to = "repo-" + txq::platform::random_uuid_v4();
  }
  if (to == from) return CodedError{ErrorCode::Usage, "a repository cannot fork into itself"};
  if (repo_exists(root, to)) {
    return CodedError{ErrorCode::Conflict, "repository " + to + " already exists on this remote"};
  }

  RepoLock lock = TRY(lock_repo(root, from));
  TRY(recover_pending_commit(root, lock, from));
  Claims claims = TRY(read_claims(root));
  ForkSummary summary{std::string(from), to, 0, 0};
  const RootFiles& files = root.files();
  std::vector<std::string> realms = TRY(realm_ids(root, from));
  // The copy is made under a name that is no repository id, so nothing serves it, and renamed
  // whole at the end: a fork that fails or is killed half-way leaves no repository behind, and
  // can be run again. A failure or an interrupting signal removes the copy; what a kill left is
  // removed by the next fork into the same id.
  remove_stale_forks(root, to);
  const std::string staging = to + std::string(kForkStagingInfix) + txq::platform::random_uuid_v4();
  txq::platform::Undo undo;
  if (!realms.empty()) undo.remove_tree(root.repo_dir(staging));
  for (const std::string& realm_id : realms) {
    auto it = claims.find(realm_id);
    if (it == claims.end() || !it->second.contains(from)) {
      return Error("realm " + realm_id + " is stored under " + std::string(from) +
                   " but not claimed by it; refusing to fork an inconsistent root");
    }
    if (auto* one = std::get_if<std::string>(&it->second)) {
      it->second = ClaimOwners(std::vector<std::string>{*one, to});
    } else {
      auto& list = std::get<std::vector<std::string>>(it->second);
      if (std::find(list.begin(), list.end(), to) == list.end()) list.push_back(to);
    }
    fs::path target = root.realm_dir(staging, realm_id);
    TRY(files.create_dirs(target));
    TRY(copy_file(files, root.realm_dir(from, realm_id) / fs::path(kRealmFileName),
                  target / fs::path(kRealmFileName)));
    fs::path segment = root.realm_segment_path(from, realm_id);
    if (TRY(files.stat(segment))) {
      TRY(copy_file(files, segment, root.realm_segment_path(staging, realm_id)));
      // The index describes the segment by its length and last bytes, so a copy of it taken after
      // the segment's describes the copy as well; one that does not is rebuilt by the count.
      fs::path index = realm_index_path(root, from, realm_id);
      if (auto bytes = files.read(index); bytes.ok()) {
        (void)files.write(realm_index_path(root, staging, realm_id), *bytes, WriteOptions{});
      }
      summary.records += TRY(with_realm_index(
          root, staging, realm_id, [](const RealmIndex& copied) { return copied.size(); }));
    }
    TRY(files.sync_dir(target));
  }
  if (!realms.empty()) {
    TRY(files.sync_dir(root.realms_dir(staging)));
    TRY(files.sync_dir(root.repo_dir(staging)));
  }
  summary.realms = realms.size();
  ClaimsLock held = TRY(lock_claims(root));
  // Claims may have changed while the realms were copied: merge into the current file.
  Claims current = TRY(read_claims(root));
  for (const std::string& realm_id : realms) {
    auto it = current.find(realm_id);
    if (it == current.end()) {
      current.emplace(realm_id, claims.at(realm_id));
    } else if (auto* one = std::get_if<std::string>(&it->second)) {
      if (*one != to) it->second = ClaimOwners(std::vector<std::string>{*one, to});
    } else {
      auto& list = std::get<std::vector<std::string>>(it->second);
      if (std::find(list.begin(), list.end(), to) == list.end()) list.push_back(to);
    }
  }
  // The claims name the new repository before it exists: a kill between the two leaves a claim
  // that the same fork, run again, finds already made.
  TRY(write_claims(root, held, current));
  if (!realms.empty()) {
    TRY(files.rename(root.repo_dir(staging), root.repo_dir(to)));
    undo.keep();
    TRY(files.sync_dir(root.repo_dir(to).parent_path()));
  }
  return summary;
}

}  // namespace tessal_server
