#include "repo/workspace/status.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/crypto/blake3.h"
#include "core/json/text.h"
#include "core/model/documents.h"
#include "core/sealing/record_ids.h"
#include "core_aliases.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "repo/history/history_query.h"
#include "repo/realms/keychain.h"
#include "repo/realms/realms.h"
#include "repo/review/path_policy.h"
#include "repo/store/layout.h"
#include "repo/store/paths.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"
#include "repo/workspace/base.h"
#include "repo/workspace/scan.h"
#include "repo/workspace/similar_content.h"
#include "repo/workspace/snapshots.h"

namespace txq::repo {

namespace {

// The command text of a setting: trimmed, and none when nothing is left.
std::optional<std::string> command_text(std::string_view raw) {
  std::string_view trimmed = tessal_core::json::trim_white_space(raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Compares the files of a scan, handed over one by one in path order, with a snapshot's files,
// walked alongside: Added (scanned only), Modified (hash or executable flag differ), Deleted
// (snapshot only). A deleted path and an added path become a rename when their hash is shared by
// no other deleted path and no other added path, and is not that of an empty file.
class StatusComparer {
 public:
  explicit StatusComparer(std::span<const SnapshotFileView> snapshot) : snapshot_(snapshot) {}

  void file(std::string_view path, std::string_view blake3, bool executable) {
    if (deleted_below(path) == 0) {
      const SnapshotFileView& old = snapshot_[next_++];
      if (old.plaintext_blake3 != blake3 || old.executable != executable) {
        add(path, StatusEntryState::Modified);
      }
      return;
    }
    note_added(blake3);
    add(path, StatusEntryState::Added);
  }

  StatusReport finish(std::uint64_t ignored_count) {
    deleted_below(std::nullopt);
    report_.ignored_count = ignored_count;
    // Empty files all share one hash, which says nothing about where a file came from.
    static const std::string empty = tessal_core::crypto::blake3_hex({});
    for (const auto& [hash, from] : deleted_) {
      if (from.size() != 1 || hash == empty) continue;
      auto to = added_.find(hash);
      if (to == added_.end() || to->second.size() != 1) continue;
      report_.renames.push_back(StatusRename{report_.entries[from.front()].path,
                                             report_.entries[to->second.front()].path});
    }
    std::sort(report_.renames.begin(), report_.renames.end(),
              [](const StatusRename& a, const StatusRename& b) { return a.from < b.from; });
    return std::move(report_);
  }

 private:
  // The snapshot's files before path (all that are left, without one) were not scanned. Returns
  // the order of the next snapshot file against path (positive when there is none).
  int deleted_below(std::optional<std::string_view> path) {
    while (next_ < snapshot_.size()) {
      const int order = path ? snapshot_[next_].path.compare(*path) : -1;
      if (order >= 0) return order;
      const SnapshotFileView& old = snapshot_[next_++];
      deleted_[old.plaintext_blake3].push_back(report_.entries.size());
      add(old.path, StatusEntryState::Deleted);
    }
    return 1;
  }

  // Keeps an added file's hash only where a snapshot file has it: no other can pair with a
  // deleted path, and a first status of a large tree adds every file.
  void note_added(std::string_view blake3) {
    if (snapshot_.empty()) return;
    if (snapshot_hashes_.empty()) {
      snapshot_hashes_.reserve(snapshot_.size());
      for (const SnapshotFileView& file : snapshot_) {
        snapshot_hashes_.push_back(file.plaintext_blake3);
      }
      std::sort(snapshot_hashes_.begin(), snapshot_hashes_.end());
    }
    auto it = std::lower_bound(snapshot_hashes_.begin(), snapshot_hashes_.end(), blake3);
    if (it == snapshot_hashes_.end() || *it != blake3) return;
    added_[*it].push_back(report_.entries.size());
  }

  void add(std::string_view path, StatusEntryState state) {
    report_.entries.push_back(StatusEntry{std::string(path), std::nullopt, state});
  }

  std::span<const SnapshotFileView> snapshot_;
  std::size_t next_ = 0;
  StatusReport report_;
  // Hash -> indexes of the deleted and the added entries with it.
  // Views the snapshot's hashes.
  std::map<std::string_view, std::vector<std::size_t>> deleted_;
  std::map<std::string_view, std::vector<std::size_t>> added_;
  std::vector<std::string_view> snapshot_hashes_;  // ascending, taken at the first added file
};

// The snapshot's files with the base's state put in where the two part (ascending by path).
std::vector<SnapshotFileView> with_base(std::span<const SnapshotFileView> files,
                                        const BaseDelta& delta) {
  std::vector<SnapshotFileView> out;
  out.reserve(files.size() + delta.differs.size());
  auto next = delta.differs.begin();
  const auto put_base_below = [&](std::optional<std::string_view> path) {
    for (; next != delta.differs.end() && (!path || next->first <= *path); ++next) {
      if (const std::optional<SnapshotFile>& file = next->second.file) {
        out.push_back(SnapshotFileView{next->first, file->realm_id, file->plaintext_blake3,
                                       file->executable});
      }
    }
  };
  for (const SnapshotFileView& file : files) {
    const bool replaced = delta.differs.contains(std::string(file.path));
    put_base_below(file.path);
    if (!replaced) out.push_back(file);
  }
  put_base_below(std::nullopt);
  return out;
}

// Deleted and added paths that no hash paired, where the added file carries most of the deleted
// one's lines: a move with edits, shown as a likely rename beside the exact ones. A rename hint
// never fails status: what cannot be read is left unpaired.
void add_similar_renames(const Repository& repo, const std::string& view, StatusReport& report) {
  std::set<std::string_view> paired;
  for (const StatusRename& rename : report.renames) {
    paired.insert(rename.from);
    paired.insert(rename.to);
  }
  std::vector<std::string> deleted_paths;
  for (const StatusEntry& entry : report.entries) {
    if (entry.state == StatusEntryState::Deleted && !paired.contains(entry.path)) {
      deleted_paths.push_back(entry.path);
    }
  }
  // Without a deleted path to pair, the added ones (every file of a new tree) are not copied.
  if (deleted_paths.empty()) return;
  std::vector<std::string> added;
  for (const StatusEntry& entry : report.entries) {
    if (entry.state == StatusEntryState::Added && !paired.contains(entry.path)) {
      added.push_back(entry.path);
    }
  }
  if (added.empty()) return;
  Result<Snapshot> snapshot = view_snapshot(repo, view);
  if (!snapshot.ok()) return;
  std::vector<std::pair<std::string, SnapshotFile>> deleted;
  for (const std::string& path : deleted_paths) {
    if (auto it = snapshot->find(path); it != snapshot->end()) deleted.emplace_back(*it);
  }
  std::vector<StatusRename> found;
  pair_similar_files(
      repo, deleted, added,
      [&](const std::string& path) -> Result<std::vector<std::uint8_t>> {
        const fs::path file = TRY(safe_join(repo.root(), path));
        const std::string text = TRY(platform::read_file(file));
        return std::vector<std::uint8_t>(text.begin(), text.end());
      },
      [&](const std::string& from, const std::string& to) {
        found.push_back(StatusRename{from, to});
      });
  if (found.empty()) return;
  report.renames.insert(report.renames.end(), found.begin(), found.end());
  std::sort(report.renames.begin(), report.renames.end(),
            [](const StatusRename& a, const StatusRename& b) { return a.from < b.from; });
}

}  // namespace

StatusReport compare_with_snapshot(const Snapshot& snapshot, const WorkspaceScan& scan) {
  std::vector<SnapshotFileView> files;
  files.reserve(snapshot.size());
  for (const auto& [path, file] : snapshot) {
    files.push_back(SnapshotFileView{path, file.realm_id, file.plaintext_blake3, file.executable});
  }
  StatusComparer comparer(files);
  for (const auto& [path, file] : scan.files) comparer.file(path, file.blake3, file.executable);
  return comparer.finish(scan.ignored_count);
}

namespace {

// A stopped merge's conflicted paths are shown as such; the other sides it left beside them are
// not the user's new files.
void show_stopped_merges(const Repository& repo, StatusReport& report) {
  std::set<std::string> sides;
  for (MergeLeftovers& stopped : read_merge_leftovers(repo)) {
    for (std::string& path : stopped.paths) {
      // With the side files the stop wrote beside it (PATH.theirs, PATH.theirs.2, ...).
      model::StatusConflict conflict{path, stopped.realm_name, {}};
      for (const std::string& side : stopped.sides) {
        const std::string_view rest =
            std::string_view(side).substr(std::min(side.size(), path.size()));
        if (side.starts_with(path) && (rest == ".theirs" || rest.starts_with(".theirs."))) {
          conflict.sides.push_back(side);
        }
      }
      report.conflicted.push_back(std::move(conflict));
    }
    sides.insert(std::make_move_iterator(stopped.sides.begin()),
                 std::make_move_iterator(stopped.sides.end()));
  }
  std::sort(report.conflicted.begin(), report.conflicted.end(),
            [](const model::StatusConflict& a, const model::StatusConflict& b) {
              return a.path < b.path;
            });
  if (!sides.empty()) {
    std::erase_if(report.entries, [&](const StatusEntry& entry) {
      return entry.state == StatusEntryState::Added && sides.contains(entry.path);
    });
    std::erase_if(report.renames,
                  [&](const StatusRename& rename) { return sides.contains(rename.to); });
  }
}

// A local realm whose key is missing from the keychain is named with the way back. The reach's
// realms are the ids whose keys the keychain holds, so its snapshot answers without reading the
// keychain again; a named view's realms are its own choice, and the keychain is read for it.
void warn_missing_local_key(
    const Repository& repo, std::string_view view, const std::vector<std::string>& view_realms,
    const std::map<std::string, tessal_core::model::RealmManifest>& realms) {
  std::optional<std::string> missing;
  if (view == kReachViewName) {
    missing = missing_local_realm_key(repo, realms, [&](const std::string& realm_id) {
      return std::binary_search(view_realms.begin(), view_realms.end(), realm_id);
    });
  } else if (const Result<tessal_core::model::Keychain> held = keychain(repo); held.ok()) {
    missing = missing_local_realm_key(
        repo, realms, [&](const std::string& realm_id) { return held->realms.contains(realm_id); });
  }
  if (!missing) return;
  repo.add_warning("warning: " + *missing +
                   ": the files it holds are listed as new, and record refuses until the key is "
                   "back (txq keychain backup import FILE, from a backup of this clone)\n");
}

// A named view that holds the local realm cannot be shown once that realm's key is gone from the
// keychain: that is damage to this clone, named with the way back, not a key the clone lacks.
Result<FlatSnapshot> view_snapshot_naming_damage(const Repository& repo, const std::string& name) {
  Result<FlatSnapshot> snapshot = flat_view_snapshot(repo, name);
  if (snapshot.ok() || error_code(snapshot.error()) != ErrorCode::Locked) return snapshot;
  const std::optional<std::string> missing = missing_local_realm_key(repo);
  if (!missing) return snapshot;
  return Error(ErrorCode::Corrupt,
               "status refused: " + *missing + ", so view " + name +
                   " cannot be shown. Restore the key from a backup of this clone with txq "
                   "keychain backup import FILE (made by txq keychain backup export); txq verify "
                   "names the damage");
}

}  // namespace

Result<StatusReport> status(const Repository& repo, const std::optional<std::string>& view,
                            bool include_ignored, bool warn_unreadable) {
  TRY(repo.ensure_config());
  const std::string name = repo.view_or_default(view);
  // The stat cache of a large tree is read beside the snapshot.
  StatCacheReadAhead stat_cache(worktree_cache_path(repo));
  const FlatSnapshot snapshot = TRY(view_snapshot_naming_damage(repo, name));
  const std::map<std::string, tessal_core::model::RealmManifest> realms = TRY(realms_by_id(repo));
  warn_missing_local_key(repo, name, snapshot.realms, realms);
  // The tree is compared with what it was last brought to; what arrived since is incoming.
  const std::set<std::string> realm_ids(snapshot.realms.begin(), snapshot.realms.end());
  const BaseDelta delta = TRY(base_delta(repo, realm_ids, current_in(snapshot.files)));
  // Where a realm's heads disagree, the view shows one side of a merge not made yet: neither an
  // incoming change, nor (when the tree holds one of the sides) an edit of the user's.
  const std::map<std::string, UnmergedPath> unmerged = TRY(unmerged_paths(repo, realm_ids));
  std::map<std::string, std::optional<std::pair<std::string, bool>>> at_unmerged;
  for (const auto& [path, sides] : unmerged) at_unmerged.emplace(path, std::nullopt);
  std::vector<SnapshotFileView> based;
  if (!delta.differs.empty()) based = with_base(snapshot.files, delta);
  const std::span<const SnapshotFileView> compared =
      delta.differs.empty() ? std::span<const SnapshotFileView>(snapshot.files) : based;
  // The tree's state of each path where base and view part: a path already as the view has it
  // is neither a local edit nor incoming.
  std::map<std::string, std::pair<std::string, bool>, std::less<>> at_differing;
  // The scan hands its files over as it finds them: a clean tree builds no map of either side.
  StatusComparer comparer(compared);
  const std::uint64_t ignored = TRY(scan_workspace_files(
      repo, TrackedPaths::of(compared), include_ignored,
      [&](std::string_view path, std::string_view blake3, bool executable) {
        if (!delta.differs.empty() && delta.differs.contains(std::string(path))) {
          at_differing.emplace(std::string(path), std::make_pair(std::string(blake3), executable));
        }
        if (!at_unmerged.empty()) {
          if (auto it = at_unmerged.find(std::string(path)); it != at_unmerged.end()) {
            it->second = std::make_pair(std::string(blake3), executable);
          }
        }
        comparer.file(path, blake3, executable);
      },
      nullptr, &stat_cache, warn_unreadable));
  StatusReport report = comparer.finish(ignored);
  report.view = name;
  if (!delta.differs.empty()) {
    const CurrentFile current = current_in(snapshot.files);
    std::set<std::string> in_sync;
    for (const auto& [path, state] : delta.differs) {
      const std::optional<SnapshotFile> now = current(path);
      auto tree = at_differing.find(path);
      const bool same = tree == at_differing.end()
                            ? !now
                            : now && now->plaintext_blake3 == tree->second.first &&
                                  now->executable == tree->second.second;
      if (same) {
        in_sync.insert(path);
      } else {
        report.incoming.push_back(path);
      }
    }
    std::erase_if(report.entries,
                  [&](const StatusEntry& entry) { return in_sync.contains(entry.path); });
    std::erase_if(report.renames, [&](const StatusRename& rename) {
      return in_sync.contains(rename.from) || in_sync.contains(rename.to);
    });
  }
  std::erase_if(report.incoming, [&](const std::string& path) { return unmerged.contains(path); });
  std::erase_if(report.entries, [&](const StatusEntry& entry) {
    auto u = unmerged.find(entry.path);
    if (u == unmerged.end()) return false;
    const auto& tree = at_unmerged.at(entry.path);
    return std::find(u->second.sides.begin(), u->second.sides.end(), tree) != u->second.sides.end();
  });
  show_stopped_merges(repo, report);
  add_similar_renames(repo, name, report);
  // A clean tree has nothing to route: the signed rules are not even folded then.
  if (PathRouter router = report.entries.empty() ? PathRouter() : path_router(repo)) {
    for (StatusEntry& entry : report.entries) entry.routed_realm = router(entry.path);
  }

  const auto name_of = [&](const std::string& id) {
    auto it = realms.find(id);
    return it != realms.end() ? it->second.name : id;
  };
  for (const auto& [path, sides] : unmerged) {
    report.unmerged.push_back(model::StatusConflict{path, name_of(sides.realm_id), {}});
  }
  report.realms.reserve(snapshot.realms.size());
  for (const std::string& id : snapshot.realms) report.realms.push_back(name_of(id));
  if (!report.incoming.empty()) {
    for (const auto& [id, count] : delta.behind) report.behind.push_back({name_of(id), count});
    std::sort(report.behind.begin(), report.behind.end(),
              [](const model::StatusBehind& a, const model::StatusBehind& b) {
                return a.realm < b.realm;
              });
  }
  return report;
}

PathRouter path_router(const Repository& repo) {
  // The rules recording checks against, the creator-signed ones too: a path status shows
  // unrouted would be refused by record all the same. A policy that cannot be read, or a rule
  // naming an unknown realm, leaves every path unrouted rather than failing status.
  auto rules = effective_path_rules(repo);
  if (!rules.ok() || rules->empty()) return {};
  return [rules = std::move(rules).value()](std::string_view path) -> std::optional<std::string> {
    auto rule = match_effective_rule(rules, path);
    if (!rule) return std::nullopt;
    return rule->realm_name;
  };
}

Result<std::optional<std::vector<std::uint8_t>>> baseline_file_bytes(const Repository& repo,
                                                                     const Snapshot& snapshot,
                                                                     std::string_view store_path) {
  auto it = snapshot.find(std::string(store_path));
  if (it == snapshot.end()) return std::optional<std::vector<std::uint8_t>>();
  const SnapshotFile& file = it->second;
  return std::optional<std::vector<std::uint8_t>>(TRY(HistoryQuery(repo).content(
      {file.realm_id, file.content_id, file.plaintext_blake3, std::nullopt, store_path})));
}

Result<WorkspaceFileBytes> view_file_bytes_for_workspace_path(const Repository& repo,
                                                              std::string_view view,
                                                              const fs::path& path) {
  WorkspaceFileBytes out;
  out.store_path = TRY(repo.relative_workspace_path_allow_missing(path));
  const Snapshot snapshot = TRY(view_snapshot(repo, view));
  out.bytes = TRY(baseline_file_bytes(repo, snapshot, out.store_path));
  return out;
}

Result<WorkspaceFileWritten> write_view_file_for_workspace_path(
    const Repository& repo, std::string_view view, const fs::path& path,
    const std::function<Status(tessal_core::crypto::ByteView)>& sink) {
  WorkspaceFileWritten out;
  out.store_path = TRY(repo.relative_workspace_path_allow_missing(path));
  const Snapshot snapshot = TRY(view_snapshot(repo, view));
  auto it = snapshot.find(out.store_path);
  if (it == snapshot.end()) return out;
  const SnapshotFile& file = it->second;
  out.present = true;
  TRY(HistoryQuery(repo).write_content(
      {file.realm_id, file.content_id, file.plaintext_blake3, std::nullopt, out.store_path}, sink));
  return out;
}

Result<std::optional<std::string>> external_diff_command(const Repository& repo) {
  if (const char* env = ::getenv(std::string(kExternalDiffEnv).c_str())) {
    return command_text(tessal_core::json::lossy_utf8(env));
  }
  const tessal_core::model::RepoConfig config = TRY(repo.ensure_config());
  if (!config.external_diff) return std::optional<std::string>();
  std::optional<std::string> command = command_text(*config.external_diff);
  if (!command) return command;
  // Whoever owns the store wrote its configuration: running a command from it would run their
  // program as us.
  struct stat st;
  if (::stat(repo.store().c_str(), &st) != 0) {
    return platform::file_error(platform::FileOp::kStat, repo.store(), errno);
  }
  if (st.st_uid != ::geteuid()) {
    repo.add_warning("warning: not running the external diff named in " +
                     display_path(repo.store() / kConfigFileName) +
                     ": the store belongs to another user; showing the built-in diff "
                     "(set TXQ_EXTERNAL_DIFF to choose one)\n");
    return std::optional<std::string>();
  }
  return command;
}

}  // namespace txq::repo
