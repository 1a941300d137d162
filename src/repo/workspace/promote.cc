/*
 * Records chosen files of a source view into a target realm as one change, then adds a promotion
 * record that refers to it. All the work runs under one store lock and in two phases: first the
 * review, if given, and every path are checked while operations only gather in memory, then the
 * two records are written. The change has to come first, because the promotion record carries its
 * id.
 */
#include "repo/workspace/promote.h"

#include <set>
#include <utility>
#include <vector>

#include "repo/history/record_change.h"
#include "repo/history/review_records.h"
#include "repo/realms/realms.h"
#include "repo/review/path_policy.h"
#include "repo/review/review_threads.h"
#include "repo/store/record_log.h"
#include "repo/workspace/snapshots.h"
#include "repo/workspace/status.h"

namespace txq::repo {

namespace {

using tessal_core::model::ReviewThread;
using tessal_core::model::ReviewThreadStatus;

// The proposal id of the approved thread that the reference names, after every check a
// promotion under review makes.
Result<std::string> approved_review(const Repository& repo, std::string_view reference,
                                    const tessal_core::model::RealmManifest& target) {
  // Turns a prefix into a full id, so the search below can compare ids for equality. An unknown
  // reference already fails here.
  const std::string id = TRY(resolve_store_record_ref(repo, reference));
  const tessal_core::model::ReviewThreadReport report =
      TRY(review_threads_filtered(repo, tessal_core::model::ReviewThreadQuery{}));
  const ReviewThread* thread = nullptr;
  for (const ReviewThread& candidate : report.threads) {
    // Either the proposal or any record of its thread will do, so the id of an approval leads to
    // the same thread.
    bool holds = candidate.proposal_id == id;
    for (const auto& record : candidate.records) holds = holds || record.id == id;
    if (holds) {
      thread = &candidate;
      break;
    }
  }
  if (thread == nullptr) {
    return Error("review " + std::string(reference) + " does not identify a proposal thread");
  }
  const std::string& proposal = thread->proposal_id;
  if (thread->realm_id != target.id) {
    return Error("review " + proposal + " is not in the target realm");
  }
  // Only Approved goes on, and that status alone is not enough: the loop below still asks for an
  // approval with proven authority.
  switch (thread->status) {
    case ReviewThreadStatus::Open:
      return Error("review " + proposal + " must be approved before promotion");
    case ReviewThreadStatus::Rejected:
      return Error("review " + proposal + " was rejected");
    case ReviewThreadStatus::Abandoned:
      return Error("review " + proposal + " was abandoned");
    case ReviewThreadStatus::Superseded:
      return Error("review " + proposal + " was superseded");
    case ReviewThreadStatus::Promoted:
      return Error("review " + proposal + " was already promoted");
    case ReviewThreadStatus::Approved:
      break;
  }
  // One record must meet all three conditions at once. A thread approved by an unknown key and by
  // a granted one passes; with the unknown key alone it ends in the policy error.
  for (const auto& record : thread->records) {
    if (std::holds_alternative<tessal_core::model::ReviewRecordKind::Approval>(record.kind) &&
        review_targets_thread_subject(record.kind, *thread) && record.authority.authorized) {
      return proposal;
    }
  }
  return Error(ErrorCode::Policy,
               "review " + proposal +
                   " was approved, but no approval is provably authorized here; grant the "
                   "approver with txq review authority grant --realm " +
                   thread->realm_name +
                   " --reviewer <verify-key>, or have an authorized reviewer approve");
}

}  // namespace

Result<tessal_core::model::ChangeEnvelope> promote_paths_from_view_with_review(
    const Repository& repo, std::span<const std::filesystem::path> paths,
    std::string_view source_view, std::string_view target_realm, std::string_view message,
    const std::optional<std::string>& review) {
  // Taken before the first read and held until both records are written, so the review, rules and
  // snapshot that were checked stay valid for the write. Both recording calls also take it as an
  // argument.
  const StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  if (paths.empty()) return Error(ErrorCode::Usage, "promote needs at least one path");
  const tessal_core::model::RealmManifest target = TRY(resolve_realm(repo, target_realm));
  std::optional<std::string> review_id;
  if (review) review_id = TRY(approved_review(repo, *review, target));

  const std::vector<tessal_core::model::PathPolicyRuleView> rules = TRY(effective_path_rules(repo));
  const Snapshot snapshot = TRY(view_snapshot(repo, source_view));
  std::set<std::string> seen;
  std::vector<tessal_core::model::PromotionPath> promoted;
  std::vector<PendingOp> ops;
  for (const std::filesystem::path& path : paths) {
    std::string stored = TRY(repo.relative_workspace_path_allow_missing(path));
    // Compares resolved paths, so a relative and an absolute spelling of one file count as a
    // duplicate.
    if (!seen.insert(stored).second) return Error(stored + " was passed more than once");
    std::optional<std::vector<std::uint8_t>> bytes =
        TRY(baseline_file_bytes(repo, snapshot, stored));
    if (!bytes) {
      return Error(ErrorCode::NotFound,
                   stored + " is not present in view " + std::string(source_view));
    }
    // Promotion has no override: a path that a rule keeps in another realm stays there.
    TRY(ensure_path_policy_allows(rules, stored, target.id));
    // Keeps the rule that governed the path, if there is one, for the promotion record. The path
    // is copied because the pending file needs it too.
    promoted.push_back(
        tessal_core::model::PromotionPath{stored, match_effective_rule(rules, stored)});
    PendingFile file;
    file.path = stored;
    file.bytes = std::move(*bytes);
    auto entry = snapshot.find(stored);
    // The bytes were fetched separately and do not carry the mode; a path without a snapshot entry
    // is recorded as not executable.
    file.executable = entry != snapshot.end() && entry->second.executable;
    ops.emplace_back(std::move(file));
  }

  tessal_core::model::ChangeEnvelope change =
      TRY(record_pending_ops(repo, lock, ops, target, message));
  TRY(record_promotion_review(repo, lock, target, change.id, std::move(review_id),
                              std::move(promoted)));
  return change;
}

}  // namespace txq::repo
