/*
 * Builds the JSON documents from the model's reports. Each factory takes its report by value and
 * moves strings and lists out of it, so a caller that still needs the report passes a copy. Most
 * fields carry over as they are; a few are derived here, such as the clean and ok flags and the
 * words for a file's state.
 */
#include "json_docs/json_docs.h"

#include <utility>

#include "core/json/text.h"

namespace txq::cli {

// Flattens envelope and decrypted content into one object. The superseding id comes from the
// caller because the change itself does not carry it.
ChangeJson ChangeJson::from_details(model::RevealedChange change,
                                    std::optional<std::string> superseded_by) {
  ChangeJson j;
  j.id = std::move(change.envelope.id);
  j.realm_id = std::move(change.envelope.realm_id);
  j.realm_name = std::move(change.realm_name);
  j.author = std::move(change.envelope.author);
  j.recorded_at = change.plaintext.recorded_at;
  j.message = std::move(change.plaintext.message);
  j.parents = std::move(change.plaintext.parents);
  j.origin = std::move(change.plaintext.origin);
  j.ops = std::move(change.plaintext.ops);
  j.superseded_by = std::move(superseded_by);
  return j;
}

StatusJson StatusJson::from_report(model::StatusReport report) {
  StatusJson j;
  j.view = std::move(report.view);
  j.ignored_count = report.ignored_count;
  j.renames = std::move(report.renames);
  j.realms = std::move(report.realms);
  j.behind = std::move(report.behind);
  j.incoming = std::move(report.incoming);
  j.conflicted = std::move(report.conflicted);
  j.unmerged = std::move(report.unmerged);
  for (auto& e : report.entries) {
    StatusEntryJson entry;
    // No default case: a value outside these three would leave state and code as empty strings.
    switch (e.state) {
      case model::StatusEntryState::Added:
        entry.state = "added";
        entry.code = "A";
        break;
      case model::StatusEntryState::Modified:
        entry.state = "modified";
        entry.code = "M";
        break;
      case model::StatusEntryState::Deleted:
        entry.state = "deleted";
        entry.code = "D";
        break;
    }
    entry.path = std::move(e.path);
    entry.routed_realm = std::move(e.routed_realm);
    j.entries.push_back(std::move(entry));
  }
  // Only entries count: a report with unmerged or incoming paths but no entries is still clean.
  j.clean = j.entries.empty();
  return j;
}

VerifyJson VerifyJson::from_report(model::VerifyReport report) {
  VerifyJson j;
  // Must be read before problems is moved out below. Warnings do not affect it.
  j.ok = report.problems.empty();
  j.realms_checked = report.realms_checked;
  j.records_checked = report.records_checked;
  j.changes_checked = report.changes_checked;
  j.contents_checked = report.contents_checked;
  j.problems = std::move(report.problems);
  j.warnings = std::move(report.warnings);
  return j;
}

RepoInfoJson RepoInfoJson::from_info(repo::RepoInfo info) {
  RepoInfoJson j;
  j.name = std::move(info.name);
  // A native path may hold bytes that are not valid UTF-8, which JSON text cannot carry.
  j.root = tessal_core::json::lossy_utf8(info.root.native());
  j.default_view = std::move(info.default_view);
  j.realms = info.realms;
  j.views = info.views;
  j.changes = info.changes;
  j.reach_realms = info.reach_realms;
  j.repo_id = std::move(info.repo_id);
  j.verify_key = std::move(info.verify_key);
  return j;
}

ReviewListEntryJson ReviewListEntryJson::from_revealed(model::RevealedReview review) {
  ReviewListEntryJson j;
  j.id = std::move(review.envelope.id);
  j.realm_id = std::move(review.envelope.realm_id);
  j.realm_name = std::move(review.realm_name);
  j.recorded_at = review.plaintext.recorded_at;
  j.kind = std::move(review.plaintext.kind);
  return j;
}

}  // namespace txq::cli
