// What the web host reads of a root beyond the sync server's needs: the repositories it holds and
// the verify key it publishes.
#include <algorithm>

#include "core/json/text.h"
#include "server/root/server_root.h"

namespace tessal_server {

Result<std::vector<std::string>> ServerRoot::repo_ids() const {
  fs::path dir = root_ / "repos";
  std::optional<FileInfo> info = TRY(files_->stat(dir));
  if (!info || !info->is_dir()) return std::vector<std::string>();
  std::vector<std::string> ids;
  for (auto& entry : TRY(files_->list_dir(dir))) {
    if (!entry.is_dir) continue;
    std::string name = tessal_core::json::lossy_utf8(entry.name);
    if (valid_id(name, "repo-")) ids.push_back(std::move(name));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<std::string> ServerRoot::published_verify_key() const {
  auto text = files_->read(file("identity.json"));
  if (!text.ok()) return std::nullopt;
  auto identity = tessal_core::json::from_str<ServerIdentity>(*text);
  if (!identity.ok()) return std::nullopt;
  return std::move(identity->verify_key);
}

}  // namespace tessal_server
