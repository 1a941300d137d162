#include "repo/workspace/restore.h"

#include <time.h>

#include <map>
#include <set>
#include <utility>

#include "core/crypto/clock.h"
#include "core/json/text.h"
#include "platform/os_error.h"
#include "repo/realms/realms.h"
#include "repo/store/paths.h"
#include "repo/workspace/base.h"
#include "repo/workspace/materialize.h"
#include "repo/workspace/scan.h"
#include "repo/workspace/snapshots.h"
#include "repo/workspace/status.h"
#include "repo/workspace/tree_writer.h"
#include "repo/workspace/views.h"

namespace txq::repo {

namespace {

// A path's state on one side: absent, or its bytes' hash and executable bit.
struct PathState {
  bool present = false;
  std::string blake3;
  bool executable = false;

  friend bool operator==(const PathState&, const PathState&) = default;
};

PathState state_in(const Snapshot& files, const std::string& path) {
  auto it = files.find(path);
  if (it == files.end()) return {};
  return PathState{true, it->second.plaintext_blake3, it->second.executable};
}

PathState state_in(const WorkspaceScan& scan, const std::string& path) {
  auto it = scan.files.find(path);
  if (it == scan.files.end()) return {};
  return PathState{true, it->second.blake3, it->second.executable};
}

// Every path of the three sides, and what the restore does with each.
struct RestorePlan {
  std::vector<std::string> write;    // to the view's file
  std::vector<std::string> remove;   // the view no longer holds it
  std::vector<std::string> collide;  // a local edit meets an incoming change
  std::vector<std::string> edited;   // unrecorded edits the view's state would overwrite
};

RestorePlan plan_restore(const Snapshot& base, const Snapshot& view, const WorkspaceScan& tree,
                         bool clean) {
  std::set<std::string> paths;
  for (const auto& [path, file] : base) paths.insert(path);
  for (const auto& [path, file] : view) paths.insert(path);
  for (const auto& [path, file] : tree.files) paths.insert(path);
  RestorePlan plan;
  for (const std::string& path : paths) {
    const PathState b = state_in(base, path);
    const PathState s = state_in(view, path);
    const PathState w = state_in(tree, path);
    if (w == s) continue;
    const bool local_edit = w != b;
    // An untracked file stays unless the restore cleans.
    if (!b.present && !s.present && !clean) continue;
    if (local_edit && w.present) plan.edited.push_back(path);
    // A file that is merely missing is written back; any other edit is kept unless the view's
    // state changed under it.
    if (local_edit && w.present && (b != s || !s.present)) plan.collide.push_back(path);
    if (local_edit && w.present && b == s && s.present) continue;
    (s.present ? plan.write : plan.remove).push_back(path);
  }
  return plan;
}

// "kept/" in the store and the moment as UTC text: where overwritten edits are copied.
fs::path kept_dir(const Repository& repo) {
  const std::time_t now = static_cast<std::time_t>(tessal_core::crypto::now_unix());
  struct tm utc;
  char text[32] = {};
  ::gmtime_r(&now, &utc);
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return repo.store() / "kept" / text;
}

// Copies the tree's files at the paths into a new directory of the store; returns it.
Result<fs::path> keep_copies(const Repository& repo, TreeWriter& tree,
                             std::span<const std::string> paths) {
  fs::path dir = kept_dir(repo);
  // Two restores within a second keep their copies apart.
  for (int n = 1; fs::exists(dir); ++n) dir = kept_dir(repo).string() + "-" + std::to_string(n);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return platform::file_error(platform::FileOp::kCreate, dir, ec.value());
  TreeWriter copies = TRY(TreeWriter::open(dir));
  for (const std::string& path : paths) {
    TreeEntry entry = TRY(tree.look(path));
    if (entry.kind != TreeEntry::Kind::kFile) continue;
    TRY(copies.write_file(path, entry.bytes, entry.executable));
  }
  return dir;
}

std::string path_list(std::span<const std::string> paths) {
  std::string out;
  for (const std::string& path : paths) {
    if (!out.empty()) out += ", ";
    out += tessal_core::json::escape_controls(path);
  }
  return out;
}

// The new base after a restore of a view: at the log's end, but for the paths of the tree's own
// view (the reach, or the bound view) that were incoming and stay so: those outside the restored
// view, and those where an edit met an incoming change. Their realms keep the old heads.
Status write_base_after_restore(const Repository& repo, const StoreLock& lock,
                                const std::string& home, const BaseDelta& home_delta,
                                const Snapshot& home_files, const Snapshot& view_files,
                                const Snapshot& view_base, const std::set<std::string>& collide) {
  std::map<std::string, BaseFile> keep;
  std::set<std::string> stale;
  const auto realm_of = [](const Snapshot& files, const std::string& path) {
    auto it = files.find(path);
    return it == files.end() ? std::string() : it->second.realm_id;
  };
  for (const auto& [path, state] : home_delta.differs) {
    const bool restored =
        (view_files.contains(path) || view_base.contains(path)) && !collide.contains(path);
    if (restored) continue;
    keep.emplace(path, state);
    if (state.file) stale.insert(state.file->realm_id);
    if (std::string realm = realm_of(home_files, path); !realm.empty()) stale.insert(realm);
  }
  return write_fresh_base(repo, lock, home, keep, stale);
}

}  // namespace

namespace {

// The refusal of a restore that left paths as the tree holds them: those where the realm's heads
// disagree (`waiting`) and those where an unrecorded edit meets an incoming change (`collide`),
// each with the merges that settle them, by realm name.
Error left_for_merge(const std::map<std::string, tessal_core::model::RealmManifest>& names,
                     std::size_t written, const std::vector<std::string>& waiting,
                     const std::vector<std::string>& collide,
                     const std::map<std::string, UnmergedPath>& unmerged, const Snapshot& snapshot,
                     const Snapshot& base) {
  // The realms of the paths left, by name, for the merge they wait for.
  const auto realm_names = [&](std::span<const std::string> paths) {
    std::set<std::string> found;
    for (const std::string& path : paths) {
      std::string id;
      if (auto u = unmerged.find(path); u != unmerged.end()) {
        id = u->second.realm_id;
      } else if (auto v = snapshot.find(path); v != snapshot.end()) {
        id = v->second.realm_id;
      } else if (auto b = base.find(path); b != base.end()) {
        id = b->second.realm_id;
      }
      auto named = names.find(id);
      if (named != names.end()) found.insert(named->second.name);
    }
    std::string merges;
    for (const std::string& name : found) {
      if (!merges.empty()) merges += ", ";
      merges += "txq merge " + tessal_core::json::escape_controls(name);
    }
    return merges.empty() ? std::string("txq merge REALM") : merges;
  };
  std::string message = "restore wrote " + std::to_string(written) + " file(s) but left ";
  if (!waiting.empty()) {
    message +=
        std::to_string(waiting.size()) +
        " path(s) where the realm's heads disagree, as the tree holds them: " + path_list(waiting) +
        " \u2014 " + realm_names(waiting) + " first, then txq restore";
    if (!collide.empty()) message += "; and ";
  }
  if (!collide.empty()) {
    message += std::to_string(collide.size()) +
               " path(s) where your unrecorded edits meet incoming changes: " + path_list(collide) +
               " \u2014 record them (txq record PATH), then " + realm_names(collide) +
               "; or txq restore --force to take the view's version (a copy of your edits is "
               "kept under .txq)";
  }
  return Error(ErrorCode::Conflict, std::move(message));
}

}  // namespace

Result<RestoreOutcome> restore_view(const Repository& repo, std::string_view view, bool clean,
                                    bool force) {
  const StoreLock lock = TRY(repo.lock_store());
  TRY(repo.require_working_tree());
  TRY(repo.ensure_config());
  const std::set<std::string> realms = TRY(observer_realms(repo, view));
  for (const std::string& realm : realms) {
    Result<tessal_core::model::RealmKeys> keys = realm_keys(repo, realm);
    if (!keys.ok()) return std::move(keys).error().context("missing key for realm " + realm);
  }
  const Snapshot snapshot = TRY(view_snapshot(repo, view));
  const BaseDelta delta = TRY(base_delta(repo, realms, current_in(snapshot)));
  Snapshot base = apply_base(snapshot, delta);
  // What the tree's own view has incoming, for the paths this restore leaves as they are.
  const std::string home = repo.view_or_default(std::nullopt);
  const ViewSnapshot home_snapshot =
      TRY(view_snapshot_with_realms(repo, home, /*with_claims=*/false));
  // A restore of a view answers for its own realms alone: a file the tree holds as another realm
  // records it (a private file just recorded, say) is that realm's, not a file this view dropped.
  std::erase_if(base, [&](const auto& entry) { return !realms.contains(entry.second.realm_id); });
  for (const auto& [path, file] : home_snapshot.files) {
    if (!realms.contains(file.realm_id)) base.erase(path);
  }
  const BaseDelta home_delta = TRY(base_delta(
      repo, std::set<std::string>(home_snapshot.realms.begin(), home_snapshot.realms.end()),
      current_in(home_snapshot.files)));
  std::set<std::string> tracked;
  for (const auto& [path, file] : base) tracked.insert(path);
  for (const auto& [path, file] : snapshot) tracked.insert(path);
  const WorkspaceScan scan =
      TRY(workspace_scan(repo, TrackedPaths::of(tracked), /*include_ignored=*/false));
  RestorePlan plan = plan_restore(base, snapshot, scan, clean);
  // Nor does it remove a file whose content another realm of the reach holds there.
  std::erase_if(plan.remove, [&](const std::string& path) {
    auto held = home_snapshot.files.find(path);
    return held != home_snapshot.files.end() && !realms.contains(held->second.realm_id) &&
           state_in(scan, path) == state_in(home_snapshot.files, path);
  });

  RestoreOutcome out;
  TreeWriter tree = TRY(TreeWriter::open(repo.root()));
  if (force) {
    if (!plan.edited.empty()) {
      out.kept_in = TRY(keep_copies(repo, tree, plan.edited));
      out.kept = plan.edited;
    }
    out.written = TRY(materialize_view_unchecked(repo, view, repo.root()));
    if (clean) {
      for (const auto& [path, file] : scan.files) {
        if (!snapshot.contains(path)) TRY(tree.remove_file(path));
      }
    }
    TRY(write_base_after_restore(repo, lock, home, home_delta, home_snapshot.files, snapshot, base,
                                 {}));
    return out;
  }

  // Where the realm's heads disagree the view's file is only one side of an unmade merge: the
  // tree keeps what it holds (often the user's own recorded work) until the merge decides.
  const std::map<std::string, UnmergedPath> unmerged = TRY(unmerged_paths(repo, realms));
  std::vector<std::string> waiting;
  for (const auto& [path, sides] : unmerged) waiting.push_back(path);
  std::set<std::string> collide(plan.collide.begin(), plan.collide.end());
  collide.insert(waiting.begin(), waiting.end());
  std::vector<std::string> writes;
  for (const std::string& path : plan.write) {
    if (!collide.contains(path)) writes.push_back(path);
  }
  for (const std::string& path : plan.remove) {
    if (collide.contains(path)) continue;
    TRY(tree.remove_file(path));
    ++out.written;
  }
  TRY(for_each_view_file(repo, snapshot, writes,
                         [&](const std::string& path, const SnapshotFile& file,
                             std::span<const std::uint8_t> bytes) -> Status {
                           TRY(tree.write_file(path, bytes, file.executable));
                           ++out.written;
                           return {};
                         }));
  std::string view_name(view);
  if (view != kReachViewName) view_name = TRY(load_view(repo, view)).name;
  TRY(write_view_marker(repo.root(), std::move(view_name), realms));
  // Where a local edit met an incoming change the base stays what it was, so that the edit
  // recorded later meets the change in a merge.
  TRY(write_base_after_restore(repo, lock, home, home_delta, home_snapshot.files, snapshot, base,
                               collide));
  if (plan.collide.empty() && waiting.empty()) return out;
  return left_for_merge(TRY(realms_by_id(repo)), out.written, waiting, plan.collide, unmerged,
                        snapshot, base);
}

Result<std::vector<std::string>> restore_paths(const Repository& repo, std::string_view view,
                                               std::span<const std::filesystem::path> paths) {
  const StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  TRY(repo.require_working_tree());
  if (paths.empty()) return Error(ErrorCode::Usage, "restore --path needs at least one path");
  const Snapshot snapshot = TRY(view_snapshot(repo, view));
  std::vector<std::string> stored;
  std::set<std::string> seen;
  for (const std::filesystem::path& path : paths) {
    std::string store_path = TRY(repo.relative_workspace_path_allow_missing(path));
    if (!seen.insert(store_path).second) return Error(store_path + " was passed more than once");
    if (!snapshot.contains(store_path)) {
      return Error(ErrorCode::NotFound,
                   store_path + " is not present in view " + std::string(view));
    }
    stored.push_back(std::move(store_path));
  }
  TreeWriter writer = TRY(TreeWriter::open(repo.root()));
  std::vector<std::string> restored;
  std::map<std::string, BaseFile> brought;
  // One path at a time, so that the paths before a failure stay written and reported.
  for (const std::string& path : stored) {
    Status wrote = for_each_view_file(repo, snapshot, std::span<const std::string>(&path, 1),
                                      [&](const std::string& p, const SnapshotFile& file,
                                          std::span<const std::uint8_t> bytes) -> Status {
                                        return writer.write_file(p, bytes, file.executable);
                                      });
    if (!wrote.ok()) {
      // What was written is the tree's new base; the failure is still the answer.
      (void)note_brought_in(repo, lock, view, brought);
      return std::move(wrote).error();
    }
    brought[path].file = snapshot.at(path);
    restored.push_back(path);
  }
  TRY(note_brought_in(repo, lock, view, brought));
  return restored;
}

}  // namespace txq::repo
