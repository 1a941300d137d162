// Amending and unrecording: a new change carries the corrected state of the paths, then an
// amendment record names the old change as superseded by it. Nothing is rewritten.
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/text.h"
#include "core_aliases.h"
#include "platform/files.h"
#include "repo/editing/editing.h"
#include "repo/history/history_query.h"
#include "repo/history/merge_analysis.h"
#include "repo/history/record_change.h"
#include "repo/history/review_records.h"
#include "repo/realms/realms.h"
#include "repo/review/path_policy.h"
#include "repo/store/ignore.h"
#include "repo/store/paths.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"
#include "repo/workspace/base.h"
#include "repo/workspace/record.h"
#include "repo/workspace/similar_content.h"
#include "repo/workspace/snapshots.h"
#include "repo/workspace/views.h"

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

const std::string& pending_path(const PendingOp& op) {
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

// The paths given to amend, as stored paths. Converting a path resolves links, so a link is
// caught as it was typed.
Status add_given_paths(const Repository& repo, std::span<const fs::path> paths,
                       std::set<std::string>& targets) {
  if (paths.empty()) return {};
  const fs::path cwd = TRY(current_dir());
  for (const fs::path& given : paths) {
    const fs::path absolute = given.is_absolute() ? given : cwd / given;
    struct stat st;
    if (::lstat(absolute.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Error(ErrorCode::Unsupported, display_path(given) + kSymlinkRefusal);
    }
    targets.insert(TRY(repo.relative_workspace_path_allow_missing(given)));
  }
  return {};
}

// Decides what amending a change puts for each of its target paths: the file as it now is, or
// its deletion. Reads the files; writes nothing.
class AmendPlanner {
 public:
  static Result<AmendPlanner> open(const Repository& repo, const RealmManifest& realm,
                                   const std::map<std::string, RealmManifest>& realms,
                                   const std::set<std::string>& own, bool force) {
    IgnoreRules ignore = TRY(load_ignore_rules(repo.root()));
    std::vector<tessal_core::model::PathPolicyRuleView> rules;
    if (!force) rules = TRY(effective_path_rules(repo));
    return AmendPlanner(repo, realm, realms, own, force, std::move(ignore), std::move(rules));
  }

  Result<PendingOp> op_for(const std::string& target) {
    const bool added = !own_.contains(target);
    if (added && !is_ordinary_stored_path(target)) {
      // Even with --force: a nested store's files hold its keys.
      return Error(target +
                   " belongs to a nested store or git repository (.txq or .git), whose files "
                   "are never recorded \u2014 record it from that repository instead");
    }
    const fs::path file = TRY(safe_join(repo_.root(), target));
    struct stat st;
    const bool present = ::lstat(file.c_str(), &st) == 0;
    if (!present && errno != ENOENT && errno != ENOTDIR) {
      return Error::from_errno(errno, "failed to read " + display_path(file));
    }
    if (present && S_ISLNK(st.st_mode)) {
      return Error(ErrorCode::Unsupported, target + kSymlinkRefusal);
    }
    if (!force_) TRY(check_policy(target, added));
    if (present && S_ISREG(st.st_mode)) {
      PendingFile put;
      put.path = target;
      put.bytes = TRY(platform::read_regular_file_no_follow(file, st));
      put.executable = (st.st_mode & S_IXUSR) != 0;
      return PendingOp(std::move(put));
    }
    if (!present) return PendingOp(PendingDelete{target});
    return Error(ErrorCode::Unsupported, display_path(file) + " is not a file");
  }

  // The view's files, when a path added to the change had them read.
  const Snapshot* files() const { return snapshot_ ? &snapshot_->files : nullptr; }

 private:
  AmendPlanner(const Repository& repo, const RealmManifest& realm,
               const std::map<std::string, RealmManifest>& realms, const std::set<std::string>& own,
               bool force, IgnoreRules ignore,
               std::vector<tessal_core::model::PathPolicyRuleView> rules)
      : repo_(repo),
        realm_(realm),
        realms_(realms),
        own_(own),
        force_(force),
        ignore_(std::move(ignore)),
        rules_(std::move(rules)) {}

  // The ignore rules, the path policy, and for a path added to the change, that moving it here
  // from where it lives now does not widen who can read it.
  Status check_policy(const std::string& target, bool added) {
    if (added && ignore_.is_ignored(target)) {
      return Error(ErrorCode::Policy, target + " is ignored by " + std::string(kIgnoreFileName) +
                                          "; use --force to amend it in anyway");
    }
    TRY(ensure_path_policy_allows(rules_, target, realm_.id));
    if (!added) return {};
    if (!snapshot_) {
      snapshot_ = TRY(view_snapshot_with_realms(repo_, repo_.view_or_default(std::nullopt)));
    }
    std::set<std::string> live_ids;
    if (auto tracked = snapshot_->files.find(target); tracked != snapshot_->files.end()) {
      live_ids.insert(tracked->second.realm_id);
      if (auto claims = snapshot_->claims.find(target); claims != snapshot_->claims.end()) {
        live_ids.insert(claims->second.begin(), claims->second.end());
      }
    }
    TRY(choose_target_realm(target, live_ids, &realm_, false, realms_, nullptr));
    return {};
  }

  const Repository& repo_;
  const RealmManifest& realm_;
  const std::map<std::string, RealmManifest>& realms_;
  const std::set<std::string>& own_;
  bool force_;
  IgnoreRules ignore_;
  std::vector<tessal_core::model::PathPolicyRuleView> rules_;
  // Where the paths added to the change live now, read only when some path is added.
  std::optional<ViewSnapshot> snapshot_;
};

// Whether the file an amend puts (or its deletion) is the state given (none: absent).
bool op_holds(const PendingOp& op, const std::optional<SnapshotFile>& state) {
  const auto* put = std::get_if<PendingFile>(&op);
  if (put == nullptr) return !state;
  return state && state->plaintext_blake3 == pending_file_blake3(*put) &&
         state->executable == put->executable;
}

// The target paths where the view has moved on since the tree was last brought up to date there
// (a path a join restated from another head, which the tree never took; a change that arrived
// since).
struct MovedOn {
  // The tree holds them as its base does. Read from the tree, they would undo that state, so an
  // amend leaves them as they stand.
  std::set<std::string> incoming;
  // The user edited them from the older version: written on the current heads, the edit would
  // replace the newer change unseen, so the amend is refused.
  std::vector<std::string> overtaken;
};

// The paths of `ops` where the realm's heads went apart and their merge settles the path otherwise
// than their fold shows it (one side's deletion beside another side's copy that folds later), as
// that fold shows it.
Result<std::map<std::string, std::optional<SnapshotFile>>> settled_otherwise(
    const Repository& repo, const std::string& realm_id, std::span<const PendingOp> ops) {
  std::map<std::string, std::optional<SnapshotFile>> out;
  if (TRY(HistoryQuery(repo).heads(realm_id)).size() < 2) return out;
  const RealmOpsList changes = TRY(HistoryQuery(repo).realm_changes(realm_id));
  const MergeAnalysis analysis = analyze_merge(*changes);
  const auto snapshot = [&](const tessal_core::read::FoldedFile* file) {
    if (file == nullptr) return std::optional<SnapshotFile>();
    return std::optional<SnapshotFile>(
        SnapshotFile{realm_id, file->content_id, file->plaintext_blake3, file->executable});
  };
  const auto same = [](const std::optional<SnapshotFile>& a, const std::optional<SnapshotFile>& b) {
    if (!a || !b) return !a && !b;
    return a->plaintext_blake3 == b->plaintext_blake3 && a->executable == b->executable;
  };
  for (const PendingOp& op : ops) {
    const std::string& path = pending_path(op);
    auto merged = analysis.merged_files.find(path);
    if (merged == analysis.merged_files.end()) continue;
    auto folded = analysis.heads_files.find(path);
    const std::optional<SnapshotFile> shown =
        snapshot(folded == analysis.heads_files.end() ? nullptr : &folded->second);
    if (same(snapshot(merged->second ? &*merged->second : nullptr), shown)) continue;
    out.emplace(path, shown);
  }
  return out;
}

Result<MovedOn> moved_on_paths(const Repository& repo, const std::string& realm_id,
                               std::span<const PendingOp> ops) {
  MovedOn out;
  std::set<std::string> paths;
  for (const PendingOp& op : ops) paths.insert(pending_path(op));
  if (paths.empty()) return out;
  // The view is read at the amended paths alone: nothing else is asked of it here.
  const std::string view = repo.view_or_default(std::nullopt);
  const std::set<std::string> realms = TRY(observer_realms(repo, view));
  const std::map<std::string, std::optional<SnapshotFile>> now =
      TRY(view_files_at(repo, view, paths));
  const CurrentFile current = [&now](std::string_view path) {
    auto it = now.find(std::string(path));
    return it == now.end() ? std::nullopt : it->second;
  };
  const BaseDelta delta = TRY(base_delta(repo, realms, current, paths));
  // A tree that holds the fold's copy where the heads' merge settles the path otherwise holds one
  // side of heads that disagree, not a decision of its own: read from it, an amend joining the
  // heads would restate that copy over the other side's deletion, which it never saw.
  const std::map<std::string, std::optional<SnapshotFile>> otherwise =
      TRY(settled_otherwise(repo, realm_id, ops));
  for (const PendingOp& op : ops) {
    const std::string& path = pending_path(op);
    auto base = delta.differs.find(path);
    if (base == delta.differs.end()) {
      auto settled = otherwise.find(path);
      if (settled != otherwise.end() && op_holds(op, settled->second)) out.incoming.insert(path);
      continue;
    }
    if (op_holds(op, base->second.file)) {
      out.incoming.insert(path);
    } else if (!op_holds(op, current(path))) {
      out.overtaken.push_back(path);
    }
  }
  return out;
}

// The paths of one change folded over its realm's changes in fold order (realm_fold_order), as
// the realm's files are: only they are folded, so that a walk costs what the change touches.
struct PathFold {
  std::map<std::string, FoldState> before;  // as the changes before it left them
  std::map<std::string, FoldState> current;
  std::set<std::string> touched_later;  // by a change after it
};

// The fold of the paths of change `id`; none when the realm's changes do not hold it.
std::optional<PathFold> fold_change_paths(const RealmOpsList& changes, std::string_view id) {
  // The last entry of an id stored twice is the one that folds.
  const CachedChangeOps* target = nullptr;
  for (const CachedChangeOps& c : *changes) {
    if (c.id == id) target = &c;
  }
  if (target == nullptr) return std::nullopt;
  PathFold fold;
  for (const ChangeOp& op : target->ops) fold.current.emplace(op_path(op), std::nullopt);
  bool after = false;
  for (std::size_t i : realm_fold_order(*changes)) {
    const CachedChangeOps& c = (*changes)[i];
    if (&c == target) {
      fold.before = fold.current;
      after = true;
    } else if (after) {
      for (const ChangeOp& op : c.ops) {
        if (fold.current.contains(op_path(op))) fold.touched_later.insert(op_path(op));
      }
    }
    for (const ChangeOp& op : c.ops) {
      auto it = fold.current.find(op_path(op));
      if (it == fold.current.end()) continue;
      if (const auto* put = std::get_if<tessal_core::model::PutFile>(&op)) {
        it->second =
            FoldFile{put->content_id, put->plaintext_blake3, put->byte_len, put->executable};
      } else {
        it->second.reset();
      }
    }
  }
  return fold;
}

// The paths unrecording undoes: those whose state now differs from the state before the change.
// One a later change touched is refused unless forced.
Result<std::vector<std::string>> paths_to_undo(const PathFold& fold, const RealmManifest& realm,
                                               const ChangeEnvelope& change, bool force) {
  std::vector<std::string> undo;
  std::vector<std::string> conflicting;
  for (const auto& [path, now] : fold.current) {
    if (same_state(fold.before.at(path), now)) continue;
    undo.push_back(path);
    if (fold.touched_later.contains(path)) conflicting.push_back(path);
  }
  if (!conflicting.empty() && !force) {
    return Error(ErrorCode::Conflict, "later changes in realm " + realm.name + " touched " +
                                          tessal_core::json::join(conflicting, ", ") +
                                          "; use --force to unrecord over them");
  }
  if (undo.empty()) {
    // Later changes already put every path back as it was before this one.
    return Error(ErrorCode::Usage, "change " + change.id + " has no remaining effect in realm " +
                                       realm.name +
                                       "; nothing to unrecord (its paths are already as they were "
                                       "before it; txq log --verbose shows what changed them)");
  }
  return undo;
}

}  // namespace

namespace {

// Where a replacement goes: on the realm's current heads, or, when this tree's base holds older
// heads of the realm and the replacement writes a path otherwise than they hold it (an unrecord
// putting back an earlier state, an amend of the content), on those. Joining heads the tree never
// took would leave the base's heads on the older change while the replaced paths took the
// replacement's state, and a later recording of those paths, made on the base's heads, would
// repeat what the older change wrote and decide nothing in a merge. On the base's heads the
// replacement stands beside the changes that arrived since, as a recording from such a tree
// does, and becomes the base's head. One that only restates what the base's heads hold (an amend
// of the message) joins the current heads as before: the base and its heads stay together. So
// does the replacement of a change the base's heads never took (one recorded from this tree on
// the changes that had arrived): beside it on the base's heads, it would meet the very change it
// replaces in a merge.
struct ReplacementPlace {
  std::optional<std::vector<std::string>> base_heads;  // record on these, not the current heads
  bool moves_base = false;                             // the replacement becomes the base's head
};

// Whether `id` is one of `heads` or an ancestor of one.
bool held_by(const RealmOpsList& changes, const std::vector<std::string>& heads,
             const std::string& id) {
  const RealmGraph graph = graph_of(*changes, false);
  return std::any_of(heads.begin(), heads.end(),
                     [&](const std::string& head) { return graph.ancestry(head).contains(id); });
}

Result<ReplacementPlace> replacement_place(const Repository& repo, std::string_view realm_id,
                                           const std::string& replaced,
                                           std::span<const PendingOp> ops) {
  Result<std::optional<HeldHeads>> held = held_heads(repo, realm_id);
  if (!held.ok()) return ReplacementPlace{};
  if (!*held || (*held)->current) return ReplacementPlace{std::nullopt, true};
  const RealmOpsList changes = TRY(HistoryQuery(repo).realm_changes(realm_id));
  if (!held_by(changes, (*held)->heads, replaced)) return ReplacementPlace{};
  const MergeAnalysis at_base = analyze_merge_of(*changes, (*held)->heads);
  const auto held_state = [&](const std::string& path) -> std::optional<SnapshotFile> {
    std::optional<tessal_core::read::FoldedFile> file;
    if (auto merged = at_base.merged_files.find(path); merged != at_base.merged_files.end()) {
      file = merged->second;
    } else if (auto folded = at_base.heads_files.find(path); folded != at_base.heads_files.end()) {
      file = folded->second;
    }
    if (!file) return std::nullopt;
    return SnapshotFile{std::string(realm_id), file->content_id, file->plaintext_blake3,
                        file->executable};
  };
  const bool restates = std::all_of(ops.begin(), ops.end(), [&](const PendingOp& op) {
    return op_holds(op, held_state(pending_path(op)));
  });
  if (restates) return ReplacementPlace{};
  return ReplacementPlace{(*held)->heads, true};
}

// Records the replacement where `place` says, telling the user when it stands beside the changes
// that arrived since.
Result<ChangeEnvelope> record_replacement(const Repository& repo, const StoreLock& lock,
                                          std::span<const PendingOp> ops,
                                          const RealmManifest& realm, std::string_view message,
                                          const ReplacementPlace& place) {
  if (!place.base_heads) return record_pending_ops(repo, lock, ops, realm, message);
  ChangeEnvelope change =
      TRY(record_pending_ops_on_base(repo, lock, ops, realm, message, *place.base_heads));
  repo.add_warning("warning: change " + change.id +
                   " was recorded on the working tree's base, beside the changes of realm " +
                   realm.name + " that arrived since; the realm now has several heads: txq merge " +
                   realm.name + " joins them\n");
  return change;
}

// An amend or unrecord is this tree's own change: the base follows it as it follows a
// recording, so that the next recording of its paths continues from it instead of leaving a
// second head beside it. The change stands whether or not the base follows; a base left behind
// only shows it as incoming until the next restore.
// Only the paths the user's own operation wrote are noted: a replacement that also joined heads
// restates paths of the other side, which the tree does not hold yet.
void note_own_change(const Repository& repo, const StoreLock& lock,
                     const ChangeEnvelope& replacement, std::uint64_t log_len_before,
                     bool moves_base, std::span<const PendingOp> own) {
  if (!repo.require_working_tree().ok()) return;
  Result<tessal_core::model::ChangePlaintext> plaintext = HistoryQuery(repo).open(replacement);
  if (!plaintext.ok()) return;
  std::set<std::string> paths;
  for (const PendingOp& op : own) {
    paths.insert(std::visit([](const auto& o) { return o.path; }, op));
  }
  // The paths restated from another head keep the state the tree was taken from, as after a
  // join made by record: the merged state is incoming there, never an edit of the user's.
  std::map<std::string, BaseFile> restated;
  std::erase_if(plaintext->ops, [&](const ChangeOp& op) {
    if (paths.contains(op_path(op))) return false;
    restated.emplace(op_path(op), BaseFile{});
    return true;
  });
  const std::string view = repo.view_or_default(std::nullopt);
  if (!restated.empty()) {
    Result<Snapshot> before = base_snapshot(repo, view);
    if (!before.ok()) return;
    for (auto& [path, file] : restated) {
      auto it = before->find(path);
      if (it != before->end()) file.file = it->second;
    }
  }
  const NotedChange change{replacement.realm_id, replacement.id, plaintext->ops};
  std::set<std::string> moved;
  if (moves_base) moved.insert(replacement.realm_id);
  (void)note_recorded(repo, lock, view, log_len_before, std::span(&change, 1), moved, restated);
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
  TRY(add_given_paths(repo, paths, targets));
  if (targets.empty()) return Error("change " + change.id + " has no paths to amend");

  AmendPlanner planner = TRY(AmendPlanner::open(repo, realm, realms, own, force));
  std::vector<PendingOp> ops;
  for (const std::string& target : targets) ops.push_back(TRY(planner.op_for(target)));
  const MovedOn moved_on = TRY(moved_on_paths(repo, realm.id, ops));
  if (!moved_on.overtaken.empty()) {
    const auto listed_by = [&](std::string_view sep) {
      return tessal_core::json::escape_controls(tessal_core::json::join(moved_on.overtaken, sep));
    };
    const std::string listed = listed_by(", ");
    return Error(
        ErrorCode::Conflict,
        listed + " changed in realm " + realm.name +
            " since the working tree was last brought up to date there, and amending "
            "would write your edit over that change; record the edit instead (txq record " +
            listed_by(" ") + "), which txq merge " + realm.name +
            " then joins with it, or take the newer version (txq restore --force keeps a "
            "copy of your edit) and amend again");
  }
  const std::set<std::string>& incoming = moved_on.incoming;
  if (!incoming.empty()) {
    std::erase_if(ops, [&](const PendingOp& op) { return incoming.contains(pending_path(op)); });
    for (const std::string& path : incoming) targets.erase(path);
    if (ops.empty()) {
      std::vector<std::string> listed(incoming.begin(), incoming.end());
      return Error(ErrorCode::Conflict,
                   "change " + change.id + " has nothing of this working tree's to amend: " +
                       tessal_core::json::escape_controls(tessal_core::json::join(listed, ", ")) +
                       " hold changes the tree was not brought to; txq restore brings them in, "
                       "then amend again");
    }
  }
  // A path of the change edited to, or a path added with, the bytes of a narrower realm's file.
  if (!force) {
    std::optional<ViewSnapshot> shown;
    const auto files = [&]() -> const Snapshot* {
      if (const Snapshot* read = planner.files()) return read;
      Result<ViewSnapshot> view =
          view_snapshot_with_realms(repo, repo.view_or_default(std::nullopt));
      if (!view.ok()) return nullptr;
      shown = std::move(view).value();
      return &shown->files;
    };
    TRY(ensure_contents_stay_narrow(repo, realm, ops, realms, files));
    // A path added with a narrower realm's file moved or copied there and edited.
    const Snapshot* view_files = files();
    if (view_files == nullptr) return Error("cannot read the view to check the amended paths");
    TRY(ensure_new_files_stay_narrow(repo, realm, ops, realms, *view_files));
  }

  const ReplacementPlace place = TRY(replacement_place(repo, realm.id, change.id, ops));
  const std::uint64_t log_len_before = repo.log().segment_len();
  const ChangeEnvelope replacement = TRY(
      record_replacement(repo, lock, ops, realm, message ? *message : plaintext.message, place));
  note_own_change(repo, lock, replacement, log_len_before, place.moves_base, ops);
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

  const RealmOpsList changes = TRY(HistoryQuery(repo).realm_changes(realm.id));
  const std::optional<PathFold> fold = fold_change_paths(changes, change.id);
  if (!fold) return Error("change " + change.id + " was not found in realm " + realm.name);
  const std::vector<std::string> undo = TRY(paths_to_undo(*fold, realm, change, force));

  // Each path goes back to its state before the change: its content then, or its absence.
  tessal_core::model::UnrecordSummary summary;
  std::vector<PendingOp> ops;
  for (const std::string& path : undo) {
    const FoldState& then = fold->before.at(path);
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

  const ReplacementPlace place = TRY(replacement_place(repo, realm.id, change.id, ops));
  const std::uint64_t log_len_before = repo.log().segment_len();
  const ChangeEnvelope replacement =
      TRY(record_replacement(repo, lock, ops, realm, "Unrecord " + change.id.substr(0, 16), place));
  note_own_change(repo, lock, replacement, log_len_before, place.moves_base, ops);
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
