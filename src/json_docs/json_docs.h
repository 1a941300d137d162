// The command line's JSON documents. The local services answer with the same documents, so they
// sit below both: the command line prints them with --json, the daemon and the tool server send
// them as results. They keep the command line's namespace, which owns their shapes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/declare.h"
#include "core/model/change.h"
#include "core/model/documents.h"
#include "core/model/history_reports.h"
#include "core/model/records.h"
#include "core/model/review.h"
#include "core_aliases.h"
#include "repo/summary.h"

namespace txq::cli {

// One decrypted change (show, log, change list --reveal).
struct ChangeJson {
  std::string id;
  std::string realm_id;
  std::string realm_name;
  model::Author author;
  std::int64_t recorded_at = 0;
  std::string message;
  std::optional<std::vector<std::string>> parents;
  std::optional<model::ChangeOrigin> origin;
  std::vector<model::ChangeOp> ops;
  std::optional<std::string> superseded_by;
  std::optional<std::string> path_then;

  // `path_then` stays absent (only a path-filtered log sets it).
  static ChangeJson from_details(model::RevealedChange change,
                                 std::optional<std::string> superseded_by);
};
TXQ_JSON_STRUCT(ChangeJson, "ChangeJson", TXQ_REQ(id), TXQ_REQ(realm_id), TXQ_REQ(realm_name),
                TXQ_REQ(author), TXQ_REQ(recorded_at), TXQ_REQ(message), TXQ_OMIT(parents),
                TXQ_OMIT(origin), TXQ_REQ(ops), TXQ_OMIT(superseded_by), TXQ_OMIT(path_then));

struct LogJson {
  std::vector<ChangeJson> changes;
};
TXQ_JSON_STRUCT(LogJson, "LogJson", TXQ_REQ(changes));

struct StatusEntryJson {
  std::string state;  // "added", "modified" or "deleted"
  std::string code;   // "A", "M" or "D"
  std::string path;
  std::optional<std::string> routed_realm;
};
TXQ_JSON_STRUCT(StatusEntryJson, "StatusEntryJson", TXQ_REQ(state), TXQ_REQ(code), TXQ_REQ(path),
                TXQ_OMIT(routed_realm));

struct StatusJson {
  std::string view;
  bool clean = true;
  std::uint64_t ignored_count = 0;
  std::vector<StatusEntryJson> entries;
  std::vector<model::StatusRename> renames;
  std::vector<std::string> realms;
  // Changes that arrived since the tree was last brought up to date, and the paths they change.
  std::vector<model::StatusBehind> behind;
  std::vector<std::string> incoming;
  std::vector<model::StatusConflict> conflicted;
  // Paths on which a realm's heads disagree, waiting for txq merge.
  std::vector<model::StatusConflict> unmerged;

  static StatusJson from_report(model::StatusReport report);
};
TXQ_JSON_STRUCT(StatusJson, "StatusJson", TXQ_REQ(view), TXQ_REQ(clean), TXQ_REQ(ignored_count),
                TXQ_REQ(entries), TXQ_REQ(renames), TXQ_REQ(realms), TXQ_OMIT(behind),
                TXQ_OMIT(incoming), TXQ_OMIT(conflicted), TXQ_OMIT(unmerged));

struct VerifyJson {
  bool ok = true;
  std::uint64_t realms_checked = 0;
  std::uint64_t records_checked = 0;
  std::uint64_t changes_checked = 0;
  std::uint64_t contents_checked = 0;
  std::vector<std::string> problems;
  std::vector<std::string> warnings;

  static VerifyJson from_report(model::VerifyReport report);
};
TXQ_JSON_STRUCT(VerifyJson, "VerifyJson", TXQ_REQ(ok), TXQ_REQ(realms_checked),
                TXQ_REQ(records_checked), TXQ_REQ(changes_checked), TXQ_REQ(contents_checked),
                TXQ_REQ(problems), TXQ_REQ(warnings));

struct RepoInfoJson {
  std::string name;
  std::string root;
  std::string default_view;
  std::uint64_t realms = 0;
  std::uint64_t views = 0;
  std::uint64_t changes = 0;
  std::optional<std::uint64_t> reach_realms;  // null when absent
  std::optional<std::string> repo_id;         // null when absent
  std::optional<std::string> verify_key;      // left out when the identity cannot be read

  // The root path becomes display text; the rest moves over unchanged.
  static RepoInfoJson from_info(repo::RepoInfo info);
};
TXQ_JSON_STRUCT(RepoInfoJson, "RepoInfoJson", TXQ_REQ(name), TXQ_REQ(root), TXQ_REQ(default_view),
                TXQ_REQ(realms), TXQ_REQ(views), TXQ_REQ(changes), TXQ_REQ(reach_realms),
                TXQ_REQ(repo_id), TXQ_OMIT(verify_key));

struct KeychainStatusJson {
  std::string state;                    // "plaintext" or "encrypted"
  std::optional<std::uint64_t> realms;  // null when the keychain cannot be read now
  std::uint64_t recipients = 0;
  bool unlockable = false;
};
TXQ_JSON_STRUCT(KeychainStatusJson, "KeychainStatusJson", TXQ_REQ(state), TXQ_REQ(realms),
                TXQ_REQ(recipients), TXQ_REQ(unlockable));

struct CatJson {
  std::string view;
  std::string path;
  std::uint64_t byte_len = 0;
  std::string content_base64;
};
TXQ_JSON_STRUCT(CatJson, "CatJson", TXQ_REQ(view), TXQ_REQ(path), TXQ_REQ(byte_len),
                TXQ_REQ(content_base64));

struct CatAtChangeJson {
  std::string change;
  std::string realm_id;
  std::string path;
  std::uint64_t byte_len = 0;
  std::string content_base64;
};
TXQ_JSON_STRUCT(CatAtChangeJson, "CatAtChangeJson", TXQ_REQ(change), TXQ_REQ(realm_id),
                TXQ_REQ(path), TXQ_REQ(byte_len), TXQ_REQ(content_base64));

struct ViewRealmJson {
  std::string id;
  std::string name;
};
TXQ_JSON_STRUCT(ViewRealmJson, "ViewRealmJson", TXQ_REQ(id), TXQ_REQ(name));

struct ViewListEntryJson {
  std::string name;
  std::vector<ViewRealmJson> realms;
  std::int64_t created_at = 0;
};
TXQ_JSON_STRUCT(ViewListEntryJson, "ViewListEntryJson", TXQ_REQ(name), TXQ_REQ(realms),
                TXQ_REQ(created_at));

struct ViewListJson {
  std::vector<ViewListEntryJson> views;
};
TXQ_JSON_STRUCT(ViewListJson, "ViewListJson", TXQ_REQ(views));

struct RealmListJson {
  std::vector<model::RealmManifest> realms;
};
TXQ_JSON_STRUCT(RealmListJson, "RealmListJson", TXQ_REQ(realms));

// A new change: every field of its envelope in the envelope's order, then its parents.
// A recorded change as `record` reports it: the envelope as stored, with the parents it was
// recorded on.
struct RecordChangeJson : model::ChangeEnvelope {
  std::vector<std::string> parents;
};
TXQ_JSON_STRUCT(RecordChangeJson, "RecordChangeJson", TXQ_REQ(id), TXQ_REQ(realm_id),
                TXQ_REQ(nonce), TXQ_REQ(ciphertext), TXQ_REQ(author), TXQ_REQ(signature),
                TXQ_REQ(created_at), TXQ_OMIT(key_generation), TXQ_REQ(parents));

struct RecordJson {
  std::vector<RecordChangeJson> changes;
};
TXQ_JSON_STRUCT(RecordJson, "RecordJson", TXQ_REQ(changes));

struct ChangeEnvelopeListJson {
  std::vector<model::ChangeEnvelope> changes;
};
TXQ_JSON_STRUCT(ChangeEnvelopeListJson, "ChangeEnvelopeListJson", TXQ_REQ(changes));

struct ReviewListEntryJson {
  std::string id;
  std::string realm_id;
  std::string realm_name;
  std::int64_t recorded_at = 0;
  model::ReviewRecordKind kind;

  static ReviewListEntryJson from_revealed(model::RevealedReview review);
};
TXQ_JSON_STRUCT(ReviewListEntryJson, "ReviewListEntryJson", TXQ_REQ(id), TXQ_REQ(realm_id),
                TXQ_REQ(realm_name), TXQ_REQ(recorded_at), TXQ_REQ(kind));

struct ReviewListJson {
  std::vector<ReviewListEntryJson> reviews;
};
TXQ_JSON_STRUCT(ReviewListJson, "ReviewListJson", TXQ_REQ(reviews));

struct ReviewEnvelopeListJson {
  std::vector<model::ReviewEnvelope> reviews;
};
TXQ_JSON_STRUCT(ReviewEnvelopeListJson, "ReviewEnvelopeListJson", TXQ_REQ(reviews));

struct InitJson {
  std::string root;
  std::optional<model::GitImportReport> git_import;
};
TXQ_JSON_STRUCT(InitJson, "InitJson", TXQ_REQ(root), TXQ_OMIT(git_import));

struct RestorePathsJson {
  std::string view;
  std::vector<std::string> restored;
};
TXQ_JSON_STRUCT(RestorePathsJson, "RestorePathsJson", TXQ_REQ(view), TXQ_REQ(restored));

}  // namespace txq::cli
