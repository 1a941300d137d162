#include "cli/json_builders.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "repo/history/history_log.h"
#include "repo/realms/realms.h"
#include "repo/workspace/views.h"

namespace txq::cli {

Result<RecordJson> record_json(const repo::Repository& repo,
                               std::span<const model::ChangeEnvelope> changes) {
  RecordJson doc;
  doc.changes.reserve(changes.size());
  for (const model::ChangeEnvelope& change : changes) {
    model::RevealedChange details =
        TRY(repo::change_details(repo, change.id)
                .context("change " + change.id + " was recorded but could not be read back"));
    doc.changes.push_back(RecordChangeJson{
        std::move(details.envelope),
        std::move(details.plaintext.parents).value_or(std::vector<std::string>{})});
  }
  return doc;
}

Result<ViewListJson> view_list_json(const repo::Repository& repo) {
  std::map<std::string, std::string> names;
  for (model::RealmManifest& realm : TRY(repo::list_realms(repo))) {
    names.emplace(std::move(realm.id), std::move(realm.name));
  }
  ViewListJson doc;
  for (model::ViewManifest& view : TRY(repo::list_views(repo))) {
    ViewListEntryJson entry;
    entry.name = std::move(view.name);
    entry.created_at = view.created_at;
    for (std::string& id : view.realms) {
      auto it = names.find(id);
      std::string name = it != names.end() ? it->second : id;
      entry.realms.push_back(ViewRealmJson{std::move(id), std::move(name)});
    }
    doc.views.push_back(std::move(entry));
  }
  return doc;
}

KeychainStatusJson keychain_status_json(const repo::KeychainState& state) {
  KeychainStatusJson doc;
  doc.state = state.encrypted ? "encrypted" : "plaintext";
  doc.realms = state.realms;
  doc.recipients = state.encrypted ? state.recipients : 0;
  doc.unlockable = state.encrypted ? state.unlockable : true;
  return doc;
}

}  // namespace txq::cli
