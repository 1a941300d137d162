/*
 * Creates, lists and loads views, which are JSON manifests in the store, and works out which
 * realms a view covers. Creating and loading both pass the name through check_view_name before a
 * path built from it is used. The name "reach" has no manifest: create_view refuses it, and
 * observer_realms answers it from the keychain's reach instead of a file.
 */
#include "repo/workspace/views.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/crypto/clock.h"
#include "core/json/text.h"
#include "core/model/documents.h"
#include "core_aliases.h"
#include "repo/realms/realms.h"
#include "repo/store/repository.h"
#include "repo/store/state_files.h"

namespace txq::repo {

namespace {

constexpr std::string_view kReservedReachMessage =
    "\"reach\" is a reserved name: it is the dynamic view of every realm your keychain can open";

}  // namespace

Status check_view_name(std::string_view name) {
  if (tessal_core::json::trim_white_space(name).empty()) {
    return Error("view name cannot be empty");
  }
  // The length 3 is spelled out because a view built from the bare literal would end at the NUL
  // and leave it out of the search.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return Error("view names cannot contain path separators");
  }
  return {};
}

std::string cache_name_form(std::string_view name) {
  std::string form;
  form.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    const char c = name[i];
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    // Moves `i` past the whole character, so the two bytes of "ä" give one "_". `keep` was decided
    // from the first byte, which is enough because ASCII characters are one byte long.
    tessal_core::json::next_code_point(name, i);
    form.push_back(keep ? c : '_');
  }
  return form;
}

fs::path view_path(const Repository& repo, std::string_view name) {
  return repo.store() / kViewsDirName / (std::string(name) + "." + std::string(kViewFileExtension));
}

Result<ViewManifest> create_view(const Repository& repo, std::string_view name,
                                 std::span<const std::string> realm_references) {
  // Held until return, and handed to write_json below.
  StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  TRY(check_view_name(name));
  if (name == kReachViewName) return Error(ErrorCode::Usage, std::string(kReservedReachMessage));

  ViewManifest manifest;
  manifest.name = std::string(name);
  for (const std::string& reference : realm_references) {
    tessal_core::model::RealmManifest realm = TRY(resolve_realm(repo, reference));
    // The keys themselves are dropped; the call only proves they can be had. A failure returns
    // before anything is written to the view file.
    TRY(realm_keys(repo, realm.id).context("missing key for realm " + realm.name));
    if (std::find(manifest.realms.begin(), manifest.realms.end(), realm.id) ==
        manifest.realms.end()) {
      // The id may be moved from because the search above has finished with it.
      manifest.realms.push_back(std::move(realm.id));
    }
  }
  manifest.created_at = tessal_core::crypto::now_unix();
  TRY(write_json(lock, view_path(repo, name), manifest));
  return manifest;
}

Result<std::vector<ViewManifest>> list_views(const Repository& repo) {
  return read_named_documents<ViewManifest>(repo.store() / kViewsDirName);
}

Result<ViewManifest> load_view(const Repository& repo, std::string_view name) {
  TRY(check_view_name(name));
  const fs::path path = view_path(repo, name);
  struct stat st;
  // Looked up first, so that an absent view is reported as NotFound and not as a failed read.
  if (::stat(path.c_str(), &st) != 0) {
    return Error(ErrorCode::NotFound, "unknown view " + std::string(name));
  }
  return read_json<ViewManifest>(path);
}

Result<std::set<std::string>> observer_realms(const Repository& repo, std::string_view view) {
  // Tested before load_view, so a file called reach.json is not consulted.
  if (view == kReachViewName) return reach_realms(repo);
  ViewManifest manifest = TRY(load_view(repo, view));
  return std::set<std::string>(std::make_move_iterator(manifest.realms.begin()),
                               std::make_move_iterator(manifest.realms.end()));
}

}  // namespace txq::repo
