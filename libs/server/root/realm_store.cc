// The realm files of a repository as readers see them. Nothing here takes the repository lock:
// the sync session and the web host read while another process may be appending.
#include "core/json/text.h"
#include "server/root/server_root.h"

namespace tessal_server {

namespace json = tessal_core::json;

Result<std::vector<std::string>> ServerRoot::realm_ids(std::string_view repo_id) const {
  fs::path dir = realms_dir(repo_id);
  auto info = files_->stat(dir);
  if (!info.ok() || !info->has_value() || !(*info)->is_dir()) return std::vector<std::string>();
  std::vector<std::string> names;
  for (auto& entry : TRY(files_->list_dir(dir))) {
    if (entry.is_dir) names.push_back(json::lossy_utf8(entry.name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::uint64_t> ServerRoot::realm_stored_bytes(std::string_view repo_id,
                                                     std::string_view realm_id) const {
  auto info = TRY(files_->stat(realm_segment_path(repo_id, realm_id)));
  return info ? info->len : 0;
}

}  // namespace tessal_server
