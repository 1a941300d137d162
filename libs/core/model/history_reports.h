// Result forms of the operations that rewrite or merge history, list conflicts, compact the record
// log, import git history and scan the working tree. Written only. Optional texts here are left
// out when absent, never written as null; lists are always written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/declare.h"
#include "core/model/records.h"
#include "core/model/review.h"

namespace tessal_core::model {

inline constexpr std::string_view kAmendNote =
    "amend is forward-only; the superseded change remains in history and in any bundles already "
    "exported";
inline constexpr std::string_view kUnrecordNote =
    "unrecord is forward-only; the original recorded content remains in history and in any bundles "
    "already exported";

struct AmendSummary {
  std::string realm_id;
  std::string realm_name;
  std::string superseded_change_id;   // the amended change
  std::string replacement_change_id;  // the change recorded in its place
  std::string amendment_id;           // the amendment record
  std::vector<std::string> paths;
  bool forward_only = true;
  std::string note{kAmendNote};
};
TXQ_JSON_STRUCT(AmendSummary, "AmendSummary", TXQ_REQ(realm_id), TXQ_REQ(realm_name),
                TXQ_REQ(superseded_change_id), TXQ_REQ(replacement_change_id),
                TXQ_REQ(amendment_id), TXQ_REQ(paths), TXQ_REQ(forward_only), TXQ_REQ(note));

struct UnrecordSummary {
  std::string realm_id;
  std::string realm_name;
  std::string superseded_change_id;   // the unrecorded change
  std::string replacement_change_id;  // the inverse change recorded in its place
  std::string amendment_id;
  std::vector<std::string> restored_paths;
  std::vector<std::string> deleted_paths;
  bool forward_only = true;
  std::string note{kUnrecordNote};
};
TXQ_JSON_STRUCT(UnrecordSummary, "UnrecordSummary", TXQ_REQ(realm_id), TXQ_REQ(realm_name),
                TXQ_REQ(superseded_change_id), TXQ_REQ(replacement_change_id),
                TXQ_REQ(amendment_id), TXQ_REQ(restored_paths), TXQ_REQ(deleted_paths),
                TXQ_REQ(forward_only), TXQ_REQ(note));

// A path the merge settles without conflict: "put" when the result holds it, else "delete".
struct MergeCleanPath {
  std::string path;
  std::string action;
  std::vector<std::string> from_heads;
};
TXQ_JSON_STRUCT(MergeCleanPath, "MergeCleanPath", TXQ_REQ(path), TXQ_REQ(action),
                TXQ_REQ(from_heads));

struct MergeConflictView {
  std::string path;
  std::vector<ConflictSideState> sides;
  std::optional<std::string> conflict_id;  // the open conflict record for this path and heads
};
TXQ_JSON_STRUCT(MergeConflictView, "MergeConflictView", TXQ_REQ(path), TXQ_REQ(sides),
                TXQ_OMIT(conflict_id));

// `base_change_id` stands after `diverged` here and straight after `heads` in MergeSummary.
struct MergePreview {
  std::string realm_id;
  std::string realm_name;
  std::vector<std::string> heads;
  bool diverged = false;  // more than one head
  std::optional<std::string> base_change_id;
  std::vector<MergeCleanPath> clean_paths;
  std::vector<MergeConflictView> conflicts;
};
TXQ_JSON_STRUCT(MergePreview, "MergePreview", TXQ_REQ(realm_id), TXQ_REQ(realm_name),
                TXQ_REQ(heads), TXQ_REQ(diverged), TXQ_OMIT(base_change_id), TXQ_REQ(clean_paths),
                TXQ_REQ(conflicts));

struct MergeSummary {
  std::string realm_id;
  std::string realm_name;
  std::vector<std::string> heads;
  std::optional<std::string> base_change_id;
  bool merged = false;  // a merge change was recorded
  std::optional<std::string> merged_change_id;
  std::vector<MergeCleanPath> clean_paths;
  std::vector<MergeConflictView> conflicts;
  std::vector<std::string> conflicts_recorded;    // ids of the conflict records written
  std::vector<std::string> resolutions_recorded;  // ids of the resolution records written
  std::string note;
};
TXQ_JSON_STRUCT(MergeSummary, "MergeSummary", TXQ_REQ(realm_id), TXQ_REQ(realm_name),
                TXQ_REQ(heads), TXQ_OMIT(base_change_id), TXQ_REQ(merged),
                TXQ_OMIT(merged_change_id), TXQ_REQ(clean_paths), TXQ_REQ(conflicts),
                TXQ_REQ(conflicts_recorded), TXQ_REQ(resolutions_recorded), TXQ_REQ(note));

// One conflict record as listed: "open", or "resolved" with the resolution that names it.
struct ConflictRecordView {
  std::string id;
  std::string realm_id;
  std::string realm_name;
  Author author;
  std::int64_t recorded_at = 0;
  std::string path;
  std::vector<std::string> heads;
  std::optional<std::string> base_change_id;
  std::vector<ConflictSideState> sides;
  std::string status;
  std::optional<std::string> resolution_id;
  std::optional<std::string> resolved_change_id;
};
TXQ_JSON_STRUCT(ConflictRecordView, "ConflictRecordView", TXQ_REQ(id), TXQ_REQ(realm_id),
                TXQ_REQ(realm_name), TXQ_REQ(author), TXQ_REQ(recorded_at), TXQ_REQ(path),
                TXQ_REQ(heads), TXQ_OMIT(base_change_id), TXQ_REQ(sides), TXQ_REQ(status),
                TXQ_OMIT(resolution_id), TXQ_OMIT(resolved_change_id));

struct ConflictsReport {
  std::vector<ConflictRecordView> conflicts;
};
TXQ_JSON_STRUCT(ConflictsReport, "ConflictsReport", TXQ_REQ(conflicts));

// A path live in several realms; realms are shown by name, or by id when they have none.
struct CrossRealmOverlap {
  std::string path;
  std::vector<std::string> realms;
  std::string visible_realm;  // the realm whose copy the reach view shows
};
TXQ_JSON_STRUCT(CrossRealmOverlap, "CrossRealmOverlap", TXQ_REQ(path), TXQ_REQ(realms),
                TXQ_REQ(visible_realm));

struct CrossRealmReport {
  std::vector<CrossRealmOverlap> overlaps;
};
TXQ_JSON_STRUCT(CrossRealmReport, "CrossRealmReport", TXQ_REQ(overlaps));

struct StatusRename {
  std::string from;
  std::string to;

  friend bool operator==(const StatusRename&, const StatusRename&) = default;
};
TXQ_JSON_STRUCT(StatusRename, "StatusRename", TXQ_REQ(from), TXQ_REQ(to));

struct CompactionSummary {
  std::uint64_t records_removed = 0;  // content records removed
  std::uint64_t bytes_reclaimed = 0;  // their size in bytes
  std::uint64_t realms_compacted = 0;
  std::uint64_t realms_skipped = 0;
  std::vector<std::string> removed_ids;
};
TXQ_JSON_STRUCT(CompactionSummary, "CompactionSummary", TXQ_REQ(records_removed),
                TXQ_REQ(bytes_reclaimed), TXQ_REQ(realms_compacted), TXQ_REQ(realms_skipped),
                TXQ_REQ(removed_ids));

struct GitImportReport {
  std::string head_commit;
  std::uint64_t commits_imported = 0;
  std::string mode;  // "full-dag", "first-parent" or "summary"
  std::optional<std::string> head_change_id;
  bool txqignore_from_gitignore = false;
  // The change that records the rebuilt `.txqignore`, so the new tree starts clean.
  std::optional<std::string> txqignore_change_id;
  std::vector<std::string> warnings;
};
TXQ_JSON_STRUCT(GitImportReport, "GitImportReport", TXQ_REQ(head_commit), TXQ_REQ(commits_imported),
                TXQ_REQ(mode), TXQ_OMIT(head_change_id), TXQ_REQ(txqignore_from_gitignore),
                TXQ_OMIT(txqignore_change_id), TXQ_REQ(warnings));

// The working-tree status, in memory (the command line prints its own document from it).
enum class StatusEntryState : std::uint8_t { Added, Modified, Deleted };

struct StatusEntry {
  std::string path;                         // store path
  std::optional<std::string> routed_realm;  // realm name of the local path rule that matches
  StatusEntryState state = StatusEntryState::Added;

  friend bool operator==(const StatusEntry&, const StatusEntry&) = default;
};

// Changes of one realm that the working tree has not been brought to.
struct StatusBehind {
  std::string realm;  // name
  std::uint64_t changes = 0;

  friend bool operator==(const StatusBehind&, const StatusBehind&) = default;
};
TXQ_JSON_STRUCT(StatusBehind, "StatusBehind", TXQ_REQ(realm), TXQ_REQ(changes));

// A path a stopped merge left to resolve, and the name of the realm whose merge resolves it.
struct StatusConflict {
  std::string path;
  std::string realm;
  // The other sides the stopped merge wrote beside the path (PATH.theirs, PATH.theirs.2, ...);
  // empty where the only other side deletes it.
  std::vector<std::string> sides;

  friend bool operator==(const StatusConflict&, const StatusConflict&) = default;
};
TXQ_JSON_STRUCT(StatusConflict, "StatusConflict", TXQ_REQ(path), TXQ_REQ(realm), TXQ_OMIT(sides));

struct StatusReport {
  std::string view;
  std::vector<StatusEntry> entries;   // by path in byte order
  std::vector<StatusRename> renames;  // by `from` in byte order
  std::vector<std::string> realms;
  std::uint64_t ignored_count = 0;
  // What arrived since the tree was last brought up to date: never local edits.
  std::vector<StatusBehind> behind;   // by realm name
  std::vector<std::string> incoming;  // the paths it changes, in byte order
  // Paths a stopped merge left for the user to resolve, by path.
  std::vector<StatusConflict> conflicted;
  // Paths on which a realm's heads disagree: neither incoming nor edits, they wait for a merge.
  std::vector<StatusConflict> unmerged;

  friend bool operator==(const StatusReport&, const StatusReport&) = default;
};

// The verifier's findings, in the order its checks emit them, and what it checked.
struct VerifyReport {
  std::vector<std::string> problems;
  std::vector<std::string> warnings;
  std::uint64_t realms_checked = 0;
  std::uint64_t records_checked = 0;
  std::uint64_t changes_checked = 0;
  std::uint64_t contents_checked = 0;

  friend bool operator==(const VerifyReport&, const VerifyReport&) = default;
};

}  // namespace tessal_core::model
