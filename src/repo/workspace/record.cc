#include "repo/workspace/record.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/crypto/blake3.h"
#include "core/model/history_reports.h"
#include "core/model/records.h"
#include "core/model/review.h"
#include "core_aliases.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "repo/history/history_query.h"
#include "repo/history/record_change.h"
#include "repo/realms/realms.h"
#include "repo/review/path_policy.h"
#include "repo/store/ignore.h"
#include "repo/store/paths.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"
#include "repo/workspace/scan.h"
#include "repo/workspace/snapshots.h"
#include "repo/workspace/status.h"
#include "repo/workspace/unicode_lower.h"

namespace txq::repo {

namespace {

// Whether the record log's stamp is still `stamp`.
bool log_stamp_is(const Repository& repo, const FileStamp& stamp) {
  Result<FileStamp> now = repo.log().segment_stamp();
  return now.ok() && *now == stamp;
}

// Narrowest first.
int narrowness(RealmKind kind) {
  switch (kind) {
    case RealmKind::Local:
      return 0;
    case RealmKind::Private:
      return 1;
    case RealmKind::Public:
      break;
  }
  return 2;
}

std::string join_names(const std::vector<const RealmManifest*>& realms) {
  std::string out;
  for (const RealmManifest* realm : realms) {
    if (!out.empty()) out += ", ";
    out += realm->name;
  }
  return out;
}

// The operations of one target realm, in the order their paths were given.
struct Group {
  RealmManifest realm;
  std::vector<PendingOp> ops;
};

// Finds paths that equal another after lower-casing both: the view's paths (ascending) and the
// paths accepted so far in this call.
class CaseIndex {
 public:
  explicit CaseIndex(const Snapshot& files) {
    for (const auto& [path, file] : files) recorded_[unicode_lowercase(path)].push_back(&path);
  }

  // The first other path that collides with path; null when none does.
  const std::string* collision(const std::string& path, const std::string& lower) const {
    if (auto it = recorded_.find(lower); it != recorded_.end()) {
      for (const std::string* other : it->second) {
        if (*other != path) return other;
      }
    }
    if (auto it = accepted_.find(lower); it != accepted_.end() && it->second != path) {
      return &it->second;
    }
    return nullptr;
  }

  // Only the first accepted path of a lower-case form is kept: a second one is refused.
  void accept(std::string lower, const std::string& path) {
    accepted_.try_emplace(std::move(lower), path);
  }

 private:
  std::unordered_map<std::string, std::vector<const std::string*>> recorded_;
  std::unordered_map<std::string, std::string> accepted_;
};

// The stored path of a symbolic link itself, not of its target: its directory resolved, its own
// name kept.
Result<std::string> link_store_path(const Repository& repo, const fs::path& absolute) {
  const fs::path normal = lexical_normalize(absolute);
  const fs::path dir = TRY(canonicalize(normal.parent_path()));
  if (!path_starts_with(dir, repo.root())) {
    return Error(display_path(normal) + " is outside " + display_path(repo.root()));
  }
  return path_to_store_string(dir.lexically_relative(repo.root()) / normal.filename());
}

// An empty file shares its hash with every other empty file, so it says nothing about where a
// file came from: never paired as a rename.
bool pairable_hash(std::string_view blake3) {
  static const std::string empty = tessal_core::crypto::blake3_hex({});
  return blake3 != empty;
}

// Gives the stat cache the files the recorded changes put, with the stamps they were read at and
// the hashes the changes hold for the bytes read, so that the next scan does not find their
// entries stale. A cache that cannot be written leaves the next scan to hash them: the changes
// stand either way.
void refresh_stat_cache_after_record(
    const Repository& repo, std::span<const tessal_core::model::RevealedChange> recorded,
    const std::unordered_map<std::string, FileStamp>& read_stamps) {
  std::vector<std::pair<std::string, WorktreeCacheEntry>> fresh;
  for (const tessal_core::model::RevealedChange& change : recorded) {
    for (const tessal_core::model::ChangeOp& op : change.plaintext.ops) {
      const auto* put = std::get_if<tessal_core::model::PutFile>(&op);
      if (put == nullptr) continue;
      auto stamp = read_stamps.find(put->path);
      if (stamp == read_stamps.end() || stamp->second.len != put->byte_len) continue;
      fresh.emplace_back(put->path, WorktreeCacheEntry{stamp->second, put->plaintext_blake3});
    }
  }
  if (fresh.empty()) return;
  std::sort(fresh.begin(), fresh.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  fresh.erase(std::unique(fresh.begin(), fresh.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              fresh.end());
  (void)refresh_worktree_cache(repo, fresh);
}

}  // namespace

const RealmManifest* narrowest_live_realm(std::span<const RealmManifest> realms) {
  const RealmManifest* best = nullptr;
  for (const RealmManifest& realm : realms) {
    if (best == nullptr || narrowness(realm.kind) < narrowness(best->kind)) best = &realm;
  }
  return best;
}

bool realm_retarget_widens(const RealmManifest& from, const RealmManifest& to) {
  return from.id != to.id && from.kind != RealmKind::Public && to.kind != RealmKind::Local;
}

std::optional<std::string> large_file_warning(std::string_view path, std::uint64_t len) {
  if (len < kLargeFileWarningBytes) return std::nullopt;
  return "warning: " + std::string(path) + " is " + std::to_string(len / (1u << 20)) +
         "MiB; tessal seals whole files, so every change re-encrypts all of it (chunking is a "
         "stated non-goal for now \u2014 see docs/file-semantics.html)\n";
}

void annotate_recorded_renames(std::span<PendingOp> ops, const Snapshot& files,
                               std::string_view realm_id) {
  // Deleted paths of this realm by their hash, first: without any, nothing new is hashed.
  std::map<std::string_view, std::vector<std::string_view>> deleted;
  for (const PendingOp& op : ops) {
    if (const auto* removal = std::get_if<PendingDelete>(&op)) {
      auto it = files.find(removal->path);
      if (it != files.end() && it->second.realm_id == realm_id &&
          pairable_hash(it->second.plaintext_blake3)) {
        deleted[it->second.plaintext_blake3].push_back(removal->path);
      }
    }
  }
  if (deleted.empty()) return;
  std::unordered_map<std::string, std::vector<PendingFile*>> added;
  for (PendingOp& op : ops) {
    auto* file = std::get_if<PendingFile>(&op);
    if (file == nullptr || file->bytes.empty() || files.contains(file->path)) continue;
    added[tessal_core::crypto::blake3_hex(file->bytes)].push_back(file);
  }
  for (const auto& [hash, paths] : deleted) {
    if (paths.size() != 1) continue;
    auto it = added.find(std::string(hash));
    if (it == added.end() || it->second.size() != 1) continue;
    it->second.front()->renamed_from = std::string(paths.front());
  }
}

Result<TargetRealm> choose_target_realm(const std::string& path,
                                        const std::set<std::string>& live_ids,
                                        const RealmManifest* argument, bool force,
                                        const std::map<std::string, RealmManifest>& realms,
                                        const RealmManifest* public_realm) {
  if (live_ids.empty()) return TargetRealm{argument ? argument : public_realm, std::nullopt};
  std::vector<RealmManifest> live;
  for (const std::string& id : live_ids) {
    auto it = realms.find(id);
    if (it == realms.end()) return Error(path + " is tracked in unknown realm " + id);
    live.push_back(it->second);
  }
  if (argument) {
    if (live_ids.contains(argument->id) || force) return TargetRealm{argument, std::nullopt};
    const RealmManifest* narrowest = narrowest_live_realm(live);
    if (realm_retarget_widens(*narrowest, *argument)) {
      return Error(ErrorCode::Policy,
                   path + " is tracked in realm " + narrowest->name + "; recording it into " +
                       argument->name +
                       " would widen who can read it \u2014 record it explicitly with --realm " +
                       argument->name +
                       " --force to move it deliberately, or use txq promote for a reviewed "
                       "move");
    }
    return TargetRealm{argument, std::nullopt};
  }
  if (live.size() == 1) return TargetRealm{&realms.at(live.front().id), std::nullopt};
  const RealmKind kind = narrowest_live_realm(live)->kind;
  std::vector<const RealmManifest*> candidates;
  std::vector<const RealmManifest*> others;
  for (const RealmManifest& r : live) {
    (r.kind == kind ? candidates : others).push_back(&realms.at(r.id));
  }
  if (candidates.size() > 1) {
    return Error(ErrorCode::Policy,
                 path + " is live in realms " + join_names(candidates) +
                     " \u2014 the narrowest candidates are the same kind, so no default is "
                     "safe; pass --realm to choose");
  }
  const RealmManifest* target = candidates.front();
  return TargetRealm{target, "warning: " + path + " is live in more than one realm; recording to " +
                                 target->name + " (the narrowest) \u2014 the copy in " +
                                 join_names(others) +
                                 " is unchanged; use txq promote to update it, or --realm to "
                                 "choose\n"};
}

Result<Recorded> record_paths_in_view_with_options(const Repository& repo,
                                                   std::span<const fs::path> paths,
                                                   std::optional<std::string_view> realm,
                                                   std::string_view message, RecordOptions options,
                                                   const std::optional<std::string>& view) {
  StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  TRY(repo.require_working_tree());
  if (paths.empty()) return Error(ErrorCode::Usage, "record needs at least one path");

  const std::string view_name = repo.view_or_default(view);
  const fs::path cwd = TRY(current_dir());
  // The path a given path is stored at; none for a symbolic link that is not in the tree.
  struct StoredPath {
    std::optional<std::string> path;
    bool link = false;
  };
  auto stored_path = [&](const fs::path& given) -> Result<StoredPath> {
    const fs::path absolute = given.is_absolute() ? given : cwd / given;
    struct stat link_st;
    if (::lstat(absolute.c_str(), &link_st) == 0 && S_ISLNK(link_st.st_mode)) {
      Result<std::string> link_path = link_store_path(repo, absolute);
      if (!link_path.ok()) return StoredPath{std::nullopt, true};
      return StoredPath{std::move(link_path).value(), true};
    }
    return StoredPath{TRY(repo.relative_workspace_path_allow_missing(absolute)), false};
  };
  // The snapshot is carried past the changes recorded below and written back as the view's
  // cache, so that the next command finds it current instead of folding the view again. When
  // every path can be told now, only those are read from the cache (a recording of a few
  // tracked files in a large tree); a path found otherwise below has the whole read then.
  // Each given path is looked at once, here; its failure is reported in its turn below.
  std::vector<Result<StoredPath>> stored_paths;
  stored_paths.reserve(paths.size());
  for (const fs::path& given : paths) stored_paths.push_back(stored_path(given));
  std::vector<std::string> wanted;
  for (const Result<StoredPath>& stored : stored_paths) {
    if (!stored.ok() || !stored->path) {
      wanted.clear();
      break;
    }
    wanted.push_back(*stored->path);
  }
  StampedViewSnapshot held = TRY(stamped_view_snapshot_at(repo, view_name, wanted));
  const ViewSnapshot& snapshot = held.snapshot;
  std::optional<RealmManifest> argument;
  if (realm) argument = TRY(resolve_realm(repo, *realm));
  const std::map<std::string, RealmManifest> realms = TRY(realms_by_id(repo));
  const IgnoreRules ignore = TRY(load_ignore_rules(repo.root()));
  std::vector<tessal_core::model::PathPolicyRuleView> rules;
  if (!options.force) rules = TRY(effective_path_rules(repo));
  // Built at the first new path: lower-casing every path of a large tree is wasted on a
  // recording of tracked files.
  std::optional<CaseIndex> cases;

  std::optional<RealmManifest> public_realm;
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> group_of;           // realm id -> index into groups
  std::unordered_map<std::string, DeltaBaseSource> delta_sources;  // by realm id
  std::unordered_set<std::string> seen;
  Recorded out;
  // Large files are warned of as they are read, before the warnings about the realm choice.
  std::vector<std::string> large_files;
  // The stamp of each file read, taken from the open file before its bytes were read.
  std::unordered_map<std::string, FileStamp> read_stamps;

  for (std::size_t i = 0; i < paths.size(); ++i) {
    const fs::path& given = paths[i];
    StoredPath stored = TRY(std::move(stored_paths[i]));
    if (held.partial && stored.path && !snapshot.files.contains(*stored.path)) {
      held = TRY(stamped_view_snapshot(repo, view_name));
    }
    // A tracked file replaced by a link records its deletion; any other link is refused.
    if (stored.link && (!stored.path || !snapshot.files.contains(*stored.path))) {
      return Error(ErrorCode::Unsupported,
                   display_path(given) +
                       " is a symlink; symlinks are not supported yet, record the target file "
                       "instead");
    }
    std::string path = std::move(*stored.path);
    if (!is_ordinary_stored_path(path)) {
      // Even with --force: a nested store's files hold its keys.
      return Error(path +
                   " belongs to a nested store or git repository (.txq or .git), whose files "
                   "are never recorded \u2014 record it from that repository instead");
    }
    const auto tracked = snapshot.files.find(path);
    const bool is_tracked = tracked != snapshot.files.end();
    if (!options.allow_ignored && !is_tracked && ignore.is_ignored(path)) {
      return Error(ErrorCode::Policy, path + " is ignored by " + std::string(kIgnoreFileName) +
                                          "; use --force to record it anyway");
    }

    // The target realm.
    if (!is_tracked && !argument && !public_realm) {
      public_realm = TRY(resolve_realm(repo, "public"));
    }
    std::set<std::string> live_ids;
    if (is_tracked) {
      if (auto claims = snapshot.claims.find(path); claims != snapshot.claims.end()) {
        live_ids = claims->second;
      }
      live_ids.insert(tracked->second.realm_id);
    }
    TargetRealm choice =
        TRY(choose_target_realm(path, live_ids, argument ? &*argument : nullptr, options.force,
                                realms, public_realm ? &*public_realm : nullptr));
    const RealmManifest* target = choice.realm;
    if (choice.warning) out.warnings.push_back(std::move(*choice.warning));

    if (!options.force) TRY(ensure_path_policy_allows(rules, path, target->id));
    if (!seen.insert(path).second) return Error(path + " was passed more than once");
    // Only a new path can create a collision: a pair already recorded (with --force) stays
    // editable.
    if (!options.force && !is_tracked) {
      if (!cases) cases.emplace(snapshot.files);
      std::string lower = unicode_lowercase(path);
      if (const std::string* other = cases->collision(path, lower)) {
        return Error(ErrorCode::Policy,
                     path + " differs only by case from recorded path " + *other +
                         "; the two would collide on case-insensitive filesystems \u2014 record "
                         "the existing casing, or pass --force to record both");
      }
      cases->accept(std::move(lower), path);
    }

    const fs::path file = TRY(safe_join(repo.root(), path));
    PendingOp op;
    struct stat st;
    const bool present = ::lstat(file.c_str(), &st) == 0;
    Result<std::vector<std::uint8_t>> bytes = std::vector<std::uint8_t>();
    // Read what is there when it is opened, never through a link swapped in since the look
    // above; the executable bit below is the opened file's.
    if (present && S_ISREG(st.st_mode)) bytes = platform::read_regular_file_no_follow(file, st);
    // A file removed after status listed it (recording everything) is taken as it now is.
    const bool vanished = options.take_vanished && present && S_ISREG(st.st_mode) && !bytes.ok() &&
                          bytes.error().os_errno() == ENOENT;
    if (present && S_ISREG(st.st_mode) && !vanished) {
      PendingFile put;
      put.bytes = TRY(std::move(bytes));
      if (auto warning = large_file_warning(path, put.bytes.size())) {
        large_files.push_back(std::move(*warning));
      }
      if (is_tracked) {
        auto source = delta_sources.find(target->id);
        if (source == delta_sources.end()) {
          source =
              delta_sources.emplace(target->id, HistoryQuery(repo).last_writers(target->id)).first;
        }
        put.delta_base = HistoryQuery(repo).delta_base(source->second, path);
      }
      put.executable = (st.st_mode & S_IXUSR) != 0;
      read_stamps.try_emplace(path, platform::file_stamp_of(st));
      put.path = std::move(path);
      op = std::move(put);
    } else if (is_tracked) {
      // Missing, or no longer a file (now a directory or a link): the tracked file is deleted.
      op = PendingDelete{std::move(path)};
    } else if (present && !vanished) {
      return Error(ErrorCode::Unsupported, display_path(file) + " is not a file");
    } else if (vanished || (options.take_vanished && !present)) {
      continue;
    } else if (view_name == kReachViewName) {
      return Error(display_path(file) + " does not exist and is not tracked in your reach");
    } else {
      return Error(display_path(file) + " does not exist and is not tracked in view " + view_name);
    }

    auto [slot, added] = group_of.try_emplace(target->id, groups.size());
    if (added) groups.push_back(Group{*target, {}});
    groups[slot->second].ops.push_back(std::move(op));
  }

  out.warnings.insert(out.warnings.begin(), std::make_move_iterator(large_files.begin()),
                      std::make_move_iterator(large_files.end()));
  // Whether the held snapshot still describes the log as it stands (and lacks no change for want
  // of its key generation).
  bool snapshot_follows = !held.snapshot.withheld;
  // Renames are found against the snapshot as it was before this call's changes.
  for (Group& group : groups) annotate_recorded_renames(group.ops, snapshot.files, group.realm.id);
  for (Group& group : groups) {
    // Only a log still as the snapshot saw it lets the new change be applied on top.
    if (snapshot_follows) snapshot_follows = log_stamp_is(repo, held.segment);
    Result<tessal_core::model::ChangeEnvelope> change =
        record_pending_ops(repo, lock, group.ops, group.realm, message);
    if (!change.ok()) {
      if (out.changes.empty()) return std::move(change).error();
      out.failure = std::move(change).error();
      refresh_stat_cache_after_record(repo, out.revealed, read_stamps);
      return out;
    }
    out.changes.push_back(std::move(change).value());
    const tessal_core::model::ChangeEnvelope& envelope = out.changes.back();
    Result<tessal_core::model::ChangePlaintext> plaintext = HistoryQuery(repo).open(envelope);
    if (!plaintext.ok()) {
      out.failure = std::move(plaintext).error().context(
          "change " + envelope.id + " was recorded but could not be read back");
      refresh_stat_cache_after_record(repo, out.revealed, read_stamps);
      return out;
    }
    if (snapshot_follows) {
      apply_change_to_snapshot(held.snapshot, group.realm.id, envelope.id, plaintext->ops);
      Result<FileStamp> after = repo.log().segment_stamp();
      snapshot_follows = after.ok();
      if (after.ok()) held.segment = *after;
    }
    out.revealed.push_back(tessal_core::model::RevealedChange{
        envelope, std::move(plaintext).value(), group.realm.name});
  }
  if (snapshot_follows && !groups.empty()) {
    // A cache that cannot be written only leaves the old one, which the log has made stale: the
    // next command folds the view and reports the failure then. The changes stand either way.
    (void)write_view_snapshot_cache(repo, view_name, held);
  }
  refresh_stat_cache_after_record(repo, out.revealed, read_stamps);
  return out;
}

Result<Recorded> record_all(const Repository& repo, std::optional<std::string_view> realm,
                            std::string_view message, const std::optional<std::string>& view) {
  StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  const std::string view_name = repo.view_or_default(view);
  Recorded out;
  const tessal_core::model::StatusReport report =
      TRY(status(repo, view_name, false, &out.warnings));
  if (report.entries.empty()) {
    if (view_name == kReachViewName) return Error("nothing to record in your reach");
    return Error("nothing to record in view " + view_name);
  }
  std::vector<fs::path> paths;
  paths.reserve(report.entries.size());
  for (const auto& entry : report.entries) paths.push_back(repo.root() / entry.path);
  Recorded recorded = TRY(record_paths_in_view_with_options(
      repo, paths, realm, message, {.allow_ignored = true, .force = false, .take_vanished = true},
      view_name));
  out.changes = std::move(recorded.changes);
  out.revealed = std::move(recorded.revealed);
  out.failure = std::move(recorded.failure);
  out.warnings.insert(out.warnings.end(), std::make_move_iterator(recorded.warnings.begin()),
                      std::make_move_iterator(recorded.warnings.end()));
  return out;
}

}  // namespace txq::repo
