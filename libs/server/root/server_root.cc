#include "server/root/server_root.h"

namespace tessal_server {

fs::path RootView::repo_dir(std::string_view repo_id) const {
  return root_ / "repos" / fs::path(repo_id);
}

fs::path RootView::realms_dir(std::string_view repo_id) const {
  return repo_dir(repo_id) / "realms";
}

fs::path RootView::realm_dir(std::string_view repo_id, std::string_view realm_id) const {
  return realms_dir(repo_id) / fs::path(realm_id);
}

fs::path RootView::realm_segment_path(std::string_view repo_id, std::string_view realm_id) const {
  return realm_dir(repo_id, realm_id) / "segment.txqs";
}

fs::path RootView::pending_commit_path(std::string_view repo_id) const {
  return repo_dir(repo_id) / "pending-commit.json";
}

}  // namespace tessal_server
