// Human renderers: the line-oriented output that several commands share (the status list, change
// lines, review records and threads, review authority, merge previews and summaries). Each
// render_* function returns the exact text; each print_* function writes that text to standard
// output and does not report a failed write.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/style.h"
#include "core/errors.h"
#include "core/model/change.h"
#include "core/model/documents.h"
#include "core/model/history_reports.h"
#include "core/model/review.h"
#include "core/model/review_reports.h"
#include "core_aliases.h"

namespace txq::cli {

// Change id -> id of the change that replaced it.
using SupersessionMap = std::map<std::string, std::string>;
// Realm name -> kind.
using RealmKindMap = std::map<std::string, model::RealmKind>;
// Change id -> the path the file had in that change (a path-filtered log across renames).
using PathThenMap = std::map<std::string, std::string>;

// The one-letter code of a status state, coloured: "A" green, "M" yellow, "D" red.
std::string state_code(const style::Style& style, model::StatusEntryState state);

// "{code}  {path}" per entry, or "clean  {view}" when there are none.
std::string render_status(const std::vector<model::StatusEntry>& entries, std::string_view view,
                          const style::Style& style);
void print_status(const std::vector<model::StatusEntry>& entries, std::string_view view,
                  const style::Style& style);

// One line per change (short id, realm, first path, first message line, superseded note), and
// with verbose one line per op below it.
std::string render_revealed_changes(const std::vector<model::RevealedChange>& changes, bool verbose,
                                    const SupersessionMap& superseded_by,
                                    const RealmKindMap& realm_kinds, const PathThenMap& path_then,
                                    const style::Style& style);
void print_revealed_changes(const std::vector<model::RevealedChange>& changes, bool verbose,
                            const SupersessionMap& superseded_by, const RealmKindMap& realm_kinds,
                            const PathThenMap& path_then, const style::Style& style);

// One line per op of a change, as `log --verbose` and `show` print them: "  put\t..." or
// "  delete\t...".
std::string render_change_ops(const std::vector<model::ChangeOp>& ops);

// One review record: its id, realm name, kind word and the kind's fields.
std::string render_review(const model::RevealedReview& review);
void print_review(const model::RevealedReview& review);

// The note for a newly recorded review record ("recorded review", the kind word, its id).
std::string render_review_created(const model::ReviewEnvelope& envelope,
                                  std::string_view kind_word);
// The same note as a renderer of the envelope, for an arm's answer.
inline auto review_created_note(std::string_view kind_word) {
  return [kind_word](const model::ReviewEnvelope& envelope) {
    return render_review_created(envelope, kind_word);
  };
}

// Threads with their changes and records, then the records that belong to no thread.
std::string render_review_threads(const model::ReviewThreadReport& report);
void print_review_threads(const model::ReviewThreadReport& report);

// Per realm: the realm, its creator, reviewers and revoked keys.
std::string render_review_authority(const std::vector<model::ReviewAuthorityRealmView>& realms);
void print_review_authority(const std::vector<model::ReviewAuthorityRealmView>& realms);

std::string render_merge_preview(const model::MergePreview& preview);
void print_merge_preview(const model::MergePreview& preview);

std::string render_merge_summary(const model::MergeSummary& summary);
void print_merge_summary(const model::MergeSummary& summary);

// Per conflict its path, one line per side and the open conflict record.
std::string render_merge_conflicts(const std::vector<model::MergeConflictView>& conflicts);
void print_merge_conflicts(const std::vector<model::MergeConflictView>& conflicts);

}  // namespace txq::cli
