// Amending and unrecording: a new change carries the corrected state of the paths, then an
// amendment record names the old change as superseded by it. Nothing is rewritten.
#include <errno.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "core/json/text.h"
#include "core/model/change.h"
#include "core/model/documents.h"
#include "core/model/history_reports.h"
#include "core/model/records.h"
#include "core/model/review.h"
#include "core_aliases.h"
#include "platform/files.h"
#include "repo/editing/editing.h"
#include "repo/history/history_query.h"
#include "repo/history/record_change.h"
#include "repo/history/review_records.h"
#include "repo/realms/realms.h"
#include "repo/review/path_policy.h"
#include "repo/store/ignore.h"
#include "repo/store/paths.h"
#include "repo/store/repository.h"
#include "repo/workspace/record.h"
#include "repo/workspace/snapshots.h"

namespace txq::repo {

namespace {

using tessal_core::model::AmendmentAction;
using tessal_core::model::ChangeEnvelope;
using tessal_core::model::ChangeOp;
using tessal_core::model::RealmManifest;

constexpr char kSymlinkRefusal[] =
    " is a symlink; symlinks are not supported yet, amend the target file instead";

std::optional<std::string> reason_text(const std::optional<std::string>& reason) {
  if (!reason || tessal_core::json::trim_white_space(*reason).empty()) return std::nullopt;
  return reason;
}

const std::string& op_path(const ChangeOp& op) {
  return std::visit([](const auto& o) -> const std::string& { return o.path; }, op);
}

Result<tessal_core::model::ReviewEnvelope> write_amendment(
    const Repository& repo, const StoreLock& lock, const RealmManifest& realm,
    AmendmentAction action, const ChangeEnvelope& superseded, const ChangeEnvelope& replacement,
    const std::optional<std::string>& reason) {
  tessal_core::model::review_kind::Amendment amendment;
  amendment.action = action;
  amendment.superseded_change_id = superseded.id;
  amendment.replacement_change_id = replacement.id;
  amendment.reason = reason_text(reason);
  return record_review_kind(repo, lock, realm, tessal_core::model::ReviewRecordKind(amendment))
      .context("change " + replacement.id + " was recorded, but the amendment record naming " +
               superseded.id + " as superseded was not; the old change is still live");
}

// A change's realm, from the realm files.
Result<RealmManifest> realm_of(const Repository& repo, const ChangeEnvelope& change) {
  const std::map<std::string, RealmManifest> realms = TRY(realms_by_id(repo));
  auto it = realms.find(change.realm_id);
  if (it == realms.end()) return Error("unknown realm " + change.realm_id);
  return it->second;
}

// The state of one path as the fold of a realm's changes leaves it.
struct FoldFile {
  std::string content_id;
  std::string plaintext_blake3;
  std::uint64_t byte_len = 0;
  bool executable = false;

  bool same(const FoldFile& other) const {
    return content_id == other.content_id && plaintext_blake3 == other.plaintext_blake3 &&
           executable == other.executable;
  }
};

using FoldState = std::optional<FoldFile>;

bool same_state(const FoldState& a, const FoldState& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->same(*b);
}

}  // namespace

Result<tessal_core::model::AmendSummary> amend_change(const Repository& repo,
                                                      const std::optional<std::string>& reference,
                                                      std::span<const fs::path> paths,
                                                      const std::optional<std::string>& message,
                                                      const std::optional<std::string>& reason,
                                                      bool force) {
  StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  TRY(repo.require_working_tree());
  const ChangeEnvelope change = TRY(HistoryQuery(repo).change_to_amend(reference));
  const std::map<std::string, RealmManifest> realms = TRY(realms_by_id(repo));
  auto realm_it = realms.find(change.realm_id);
  if (realm_it == realms.end()) return Error("unknown realm " + change.realm_id);
  const RealmManifest& realm = realm_it->second;
  TRY(HistoryQuery(repo).ensure_not_superseded(change));
  const tessal_core::model::ChangePlaintext plaintext = TRY(HistoryQuery(repo).open(change));

  std::set<std::string> own;
  for (const ChangeOp& op : plaintext.ops) own.insert(op_path(op));
  std::set<std::string> targets = own;
  if (!paths.empty()) {
    const fs::path cwd = TRY(current_dir());
    for (const fs::path& given : paths) {
      // Converting a path resolves links, so a link is caught as it was typed.
      const fs::path absolute = given.is_absolute() ? given : cwd / given;
      struct stat st;
      if (::lstat(absolute.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return Error(ErrorCode::Unsupported, display_path(given) + kSymlinkRefusal);
      }
      targets.insert(TRY(repo.relative_workspace_path_allow_missing(given)));
    }
  }
  if (targets.empty()) return Error("change " + change.id + " has no paths to amend");

  const IgnoreRules ignore = TRY(load_ignore_rules(repo.root()));
  std::vector<tessal_core::model::PathPolicyRuleView> rules;
  if (!force) rules = TRY(effective_path_rules(repo));
  // Where the paths added to the change live now, read only when some path is added: moving a
  // file out of a narrower realm into this one would widen who can read it.
  std::optional<ViewSnapshot> snapshot;

  std::vector<PendingOp> ops;
  for (const std::string& target : targets) {
    const bool added = !own.contains(target);
    if (added && !is_ordinary_stored_path(target)) {
      // Even with --force: a nested store's files hold its keys.
      return Error(target +
                   " belongs to a nested store or git repository (.txq or .git), whose files "
                   "are never recorded \u2014 record it from that repository instead");
    }
    const fs::path file = TRY(safe_join(repo.root(), target));
    struct stat st;
    const bool present = ::lstat(file.c_str(), &st) == 0;
    if (!present && errno != ENOENT && errno != ENOTDIR) {
      return Error::from_errno(errno, "failed to read " + display_path(file));
    }
    if (present && S_ISLNK(st.st_mode)) {
      return Error(ErrorCode::Unsupported, target + kSymlinkRefusal);
    }
    if (!force) {
      if (added && ignore.is_ignored(target)) {
        return Error(ErrorCode::Policy, target + " is ignored by " + std::string(kIgnoreFileName) +
                                            "; use --force to amend it in anyway");
      }
      TRY(ensure_path_policy_allows(rules, target, realm.id));
      if (added) {
        if (!snapshot) {
          snapshot = TRY(view_snapshot_with_realms(repo, repo.view_or_default(std::nullopt)));
        }
        std::set<std::string> live_ids;
        if (auto tracked = snapshot->files.find(target); tracked != snapshot->files.end()) {
          live_ids.insert(tracked->second.realm_id);
          if (auto claims = snapshot->claims.find(target); claims != snapshot->claims.end()) {
            live_ids.insert(claims->second.begin(), claims->second.end());
          }
        }
        TRY(choose_target_realm(target, live_ids, &realm, false, realms, nullptr));
      }
    }
    if (present && S_ISREG(st.st_mode)) {
      PendingFile put;
      put.path = target;
      put.bytes = TRY(platform::read_regular_file_no_follow(file, st));
      put.executable = (st.st_mode & S_IXUSR) != 0;
      ops.push_back(std::move(put));
    } else if (!present) {
      ops.push_back(PendingDelete{target});
    } else {
      return Error(ErrorCode::Unsupported, display_path(file) + " is not a file");
    }
  }

  const ChangeEnvelope replacement =
      TRY(record_pending_ops(repo, lock, ops, realm, message ? *message : plaintext.message));
  const tessal_core::model::ReviewEnvelope amendment =
      TRY(write_amendment(repo, lock, realm, AmendmentAction::Amend, change, replacement, reason));

  tessal_core::model::AmendSummary summary;
  summary.realm_id = realm.id;
  summary.realm_name = realm.name;
  summary.superseded_change_id = change.id;
  summary.replacement_change_id = replacement.id;
  summary.amendment_id = amendment.id;
  summary.paths.assign(targets.begin(), targets.end());
  return summary;
}

Result<tessal_core::model::UnrecordSummary> unrecord_change(
    const Repository& repo, std::string_view reference, const std::optional<std::string>& reason,
    bool force) {
  StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  const ChangeEnvelope change = TRY(HistoryQuery(repo).change_to_amend(std::string(reference)));
  const RealmManifest realm = TRY(realm_of(repo, change));
  TRY(HistoryQuery(repo).ensure_not_superseded(change));

  // One walk of the realm's changes in log order (not the change graph). Only the paths of the
  // change matter, so only they are folded: their state before it, their state now, and whether
  // a later change touched them.
  const RealmOpsList changes = TRY(HistoryQuery(repo).realm_changes(realm.id));
  const CachedChangeOps* target = nullptr;
  for (const CachedChangeOps& c : *changes) {
    if (c.id == change.id) {
      target = &c;
      break;
    }
  }
  if (target == nullptr) {
    return Error("change " + change.id + " was not found in realm " + realm.name);
  }
  std::map<std::string, FoldState> current;
  for (const ChangeOp& op : target->ops) current.emplace(op_path(op), std::nullopt);
  std::map<std::string, FoldState> before;
  std::set<std::string> touched_later;
  bool after = false;
  for (const CachedChangeOps& c : *changes) {
    if (&c == target) {
      before = current;
      after = true;
    } else if (after) {
      for (const ChangeOp& op : c.ops) {
        if (current.contains(op_path(op))) touched_later.insert(op_path(op));
      }
    }
    for (const ChangeOp& op : c.ops) {
      auto it = current.find(op_path(op));
      if (it == current.end()) continue;
      if (const auto* put = std::get_if<tessal_core::model::PutFile>(&op)) {
        it->second =
            FoldFile{put->content_id, put->plaintext_blake3, put->byte_len, put->executable};
      } else {
        it->second.reset();
      }
    }
  }

  // Paths whose state now equals the state before the change have nothing to undo.
  std::vector<std::string> undo;
  std::vector<std::string> conflicting;
  for (const auto& [path, now] : current) {
    const FoldState& then = before.at(path);
    if (same_state(then, now)) continue;
    undo.push_back(path);
    if (touched_later.contains(path)) conflicting.push_back(path);
  }
  if (!conflicting.empty() && !force) {
    std::string list;
    for (const std::string& path : conflicting) {
      if (!list.empty()) list += ", ";
      list += path;
    }
    return Error(ErrorCode::Conflict, "later changes in realm " + realm.name + " touched " + list +
                                          "; use --force to unrecord over them");
  }
  if (undo.empty()) {
    return Error("change " + change.id + " has no remaining effect in realm " + realm.name +
                 "; nothing to unrecord");
  }

  tessal_core::model::UnrecordSummary summary;
  std::vector<PendingOp> ops;
  for (const std::string& path : undo) {
    const FoldState& then = before.at(path);
    if (!then) {
      ops.push_back(PendingDelete{path});
      summary.deleted_paths.push_back(path);
      continue;
    }
    PendingFile put;
    put.path = path;
    put.bytes = TRY(HistoryQuery(repo).content(
        {realm.id, then->content_id, then->plaintext_blake3, then->byte_len, path}));
    put.executable = then->executable;
    ops.push_back(std::move(put));
    summary.restored_paths.push_back(path);
  }

  const ChangeEnvelope replacement =
      TRY(record_pending_ops(repo, lock, ops, realm, "Unrecord " + change.id.substr(0, 16)));
  const tessal_core::model::ReviewEnvelope amendment = TRY(
      write_amendment(repo, lock, realm, AmendmentAction::Unrecord, change, replacement, reason));
  summary.realm_id = realm.id;
  summary.realm_name = realm.name;
  summary.superseded_change_id = change.id;
  summary.replacement_change_id = replacement.id;
  summary.amendment_id = amendment.id;
  return summary;
}

}  // namespace txq::repo
