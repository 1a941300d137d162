#include "json_docs/builders.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/json/schema.h"
#include "repo/realms/realms.h"
#include "repo/workspace/views.h"

namespace txq::cli {

Result<RecordJson> record_json(const repo::Repository& repo,
                               std::span<const model::ChangeEnvelope> changes) {
  RecordJson doc;
  doc.changes.reserve(changes.size());
  const repo::HistoryQuery history(repo);
  for (const model::ChangeEnvelope& change : changes) {
    model::RevealedChange details = TRY(history.change(change.id).context(
        "change " + change.id + " was recorded but could not be read back"));
    doc.changes.push_back(RecordChangeJson{
        std::move(details.envelope),
        std::move(details.plaintext.parents).value_or(std::vector<std::string>{})});
  }
  return doc;
}

RecordJson record_json(std::span<const model::RevealedChange> changes) {
  RecordJson doc;
  doc.changes.reserve(changes.size());
  for (const model::RevealedChange& change : changes) {
    doc.changes.push_back(RecordChangeJson{
        change.envelope, change.plaintext.parents.value_or(std::vector<std::string>{})});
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

Result<ViewListJson> view_list_json(const repo::Repository& repo) {
  std::map<std::string, std::string> names;
  for (const model::RealmManifest& realm : TRY(repo::list_realms(repo))) {
    names[realm.id] = realm.name;
  }
  ViewListJson out;
  for (const model::ViewManifest& view : TRY(repo::list_views(repo))) {
    ViewListEntryJson entry{view.name, {}, view.created_at};
    for (const std::string& id : view.realms) {
      auto it = names.find(id);
      entry.realms.push_back(ViewRealmJson{id, it != names.end() ? it->second : id});
    }
    out.views.push_back(std::move(entry));
  }
  return out;
}

void drop_superseded(std::vector<model::RevealedChange>& changes,
                     const repo::SupersessionMap& supersessions) {
  std::erase_if(changes, [&](const model::RevealedChange& change) {
    return supersessions.contains(change.envelope.id);
  });
}

LogJson log_json(std::vector<model::RevealedChange> changes,
                 const repo::SupersessionMap& supersessions, const repo::PathThenMap& path_then) {
  LogJson log;
  log.changes.reserve(changes.size());
  for (model::RevealedChange& change : changes) {
    std::optional<std::string> by;
    if (auto it = supersessions.find(change.envelope.id); it != supersessions.end()) {
      by = it->second;
    }
    std::optional<std::string> then;
    if (auto it = path_then.find(change.envelope.id); it != path_then.end()) then = it->second;
    ChangeJson entry = ChangeJson::from_details(std::move(change), std::move(by));
    entry.path_then = std::move(then);
    log.changes.push_back(std::move(entry));
  }
  return log;
}

Result<tessal_core::model::ReviewThreadStatus> parse_review_thread_status(std::string_view text) {
  // The status words are the statuses' JSON names.
  using S = tessal_core::model::ReviewThreadStatus;
  const auto& names = tessal_core::json::schema_of<S>.names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (text == names[i]) return static_cast<S>(i);
  }
  return Error("unknown review thread status " + std::string(text) +
               "; expected open, approved, rejected, abandoned, superseded, or promoted");
}

}  // namespace txq::cli
