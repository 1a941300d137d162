/*
 * Builds the paths of a repository, its realms and its commit file by joining names onto the root,
 * each from the one above it, without touching the disk.
 */
#include "server/root/server_root.h"

#include "server/root/layout.h"

namespace tessal_server {

// An absolute right-hand side replaces root_ in fs::path's operator/, so check the id beforehand.
fs::path RootView::repo_dir(std::string_view repo_id) const {
  return root_ / fs::path(kReposDirName) / fs::path(repo_id);
}

fs::path RootView::realms_dir(std::string_view repo_id) const {
  return repo_dir(repo_id) / fs::path(kRealmsDirName);
}

fs::path RootView::realm_dir(std::string_view repo_id, std::string_view realm_id) const {
  return realms_dir(repo_id) / fs::path(realm_id);
}

fs::path RootView::realm_segment_path(std::string_view repo_id, std::string_view realm_id) const {
  return realm_dir(repo_id, realm_id) / fs::path(kSegmentFileName);
}

fs::path RootView::pending_commit_path(std::string_view repo_id) const {
  return repo_dir(repo_id) / fs::path(kPendingCommitFileName);
}

}  // namespace tessal_server
