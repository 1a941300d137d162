/*
 * Fills the JSON documents for recorded changes and for the keychain from model and repository
 * values, copying or moving fields, with a read of the repository in just one of the builders.
 */
#include "cli/json_builders.h"

#include <string>
#include <utility>
#include <vector>

#include "repo/history/history_log.h"

namespace txq::cli {

Result<RecordJson> record_json(const repo::Repository& repo,
                               std::span<const model::ChangeEnvelope> changes) {
  RecordJson doc;
  doc.changes.reserve(changes.size());
  for (const model::ChangeEnvelope& change : changes) {
    // The first change that fails here ends the call, and the entries built so far are dropped
    // with the document.
    model::RevealedChange details =
        TRY(repo::change_details(repo, change.id)
                .context("change " + change.id + " was recorded but could not be read back"));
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
  // A plaintext keychain reports 0 recipients and unlockable true, whatever those two fields of
  // the state hold.
  doc.recipients = state.encrypted ? state.recipients : 0;
  doc.unlockable = state.encrypted ? state.unlockable : true;
  return doc;
}

}  // namespace txq::cli
