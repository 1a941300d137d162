/*
 * Works out how the workspace differs from a view's snapshot. Repository::status picks the view,
 * loads its snapshot and scans the workspace; compare_with_snapshot turns the two into deleted,
 * added and modified entries, from which find_renames pairs paths. Status then adds the realm that
 * each path routes to and the names of the realms. The remaining methods fetch and decrypt the
 * bytes a snapshot holds for one path, and choose the external diff command.
 */
#include "repo/status.h"

#include <stdlib.h>

#include <algorithm>
#include <map>
#include <utility>

#include "core/crypto/record_ids.h"
#include "core/json/text.h"
#include "repo/path_policy.h"
#include "repo/repository.h"

namespace txq::repo {

using tessal_core::model::StatusEntry;
using tessal_core::model::StatusEntryState;
using tessal_core::model::StatusRename;
using tessal_core::model::StatusReport;

namespace {

// The command text of a setting: trimmed, and none when nothing is left.
std::optional<std::string> command_text(std::string_view raw) {
  std::string_view trimmed = tessal_core::json::trim_white_space(raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A deleted path and an added path become a rename when their hash is shared by no other deleted
// path and no other added path.
std::vector<StatusRename> find_renames(const Snapshot& snapshot, const WorkspaceScan& scan,
                                       const std::vector<StatusEntry>& entries) {
  // Keys and values are views into the snapshot, the scan and the entries, so none of these may
  // change while the maps are in use.
  std::map<std::string_view, std::vector<std::string_view>> deleted;
  std::map<std::string_view, std::vector<std::string_view>> added;
  for (const StatusEntry& entry : entries) {
    if (entry.state == StatusEntryState::Deleted) {
      deleted[snapshot.at(entry.path).plaintext_blake3].push_back(entry.path);
    } else if (entry.state == StatusEntryState::Added) {
      added[scan.files.at(entry.path).blake3].push_back(entry.path);
    }
  }
  std::vector<StatusRename> renames;
  for (const auto& [hash, from] : deleted) {
    // Two deleted paths with one hash leave open which of them moved: with a.txt and b.txt gone
    // and an equal c.txt added, no rename is given and the three entries stand alone.
    if (from.size() != 1) continue;
    auto to = added.find(hash);
    if (to == added.end() || to->second.size() != 1) continue;
    renames.push_back(StatusRename{std::string(from.front()), std::string(to->second.front())});
  }
  // The loop above went in hash order; sorting by the old path, which occurs at most once, gives
  // an order that does not depend on content.
  std::sort(renames.begin(), renames.end(),
            [](const StatusRename& a, const StatusRename& b) { return a.from < b.from; });
  return renames;
}

}  // namespace

StatusReport compare_with_snapshot(const Snapshot& snapshot, const WorkspaceScan& scan) {
  StatusReport report;
  report.ignored_count = scan.ignored_count;
  // Both maps are ordered by path: one merge walk gives the entries in order.
  auto old_it = snapshot.begin();
  auto new_it = scan.files.begin();
  auto add = [&](const std::string& path, StatusEntryState state) {
    report.entries.push_back(StatusEntry{path, std::nullopt, state});
  };
  while (old_it != snapshot.end() || new_it != scan.files.end()) {
    // An exhausted side is tested before its iterator is read. With a and b in the snapshot and b
    // and c in the scan, a sorts first and is Deleted, b meets b and both sides advance, then the
    // snapshot is at its end and c is Added.
    if (new_it == scan.files.end() || (old_it != snapshot.end() && old_it->first < new_it->first)) {
      add(old_it->first, StatusEntryState::Deleted);
      ++old_it;
    } else if (old_it == snapshot.end() || new_it->first < old_it->first) {
      add(new_it->first, StatusEntryState::Added);
      ++new_it;
    } else {
      // A changed executable bit alone makes a file Modified, even when the bytes are equal.
      if (old_it->second.plaintext_blake3 != new_it->second.blake3 ||
          old_it->second.executable != new_it->second.executable) {
        add(new_it->first, StatusEntryState::Modified);
      }
      ++old_it;
      ++new_it;
    }
  }
  report.renames = find_renames(snapshot, scan, report.entries);
  return report;
}

Result<StatusReport> Repository::status(const std::optional<std::string>& view,
                                        bool include_ignored) const {
  TRY(ensure_config());
  // An explicit view wins over the bound one, and kReachViewName serves when neither is set.
  const std::string name = view ? *view : bound_view_ ? *bound_view_ : std::string(kReachViewName);
  const ViewSnapshot snapshot = TRY(view_snapshot_with_realms(name, /*with_claims=*/false));
  const WorkspaceScan scan = TRY(workspace_scan(TrackedPaths::of(snapshot.files), include_ignored));

  StatusReport report = compare_with_snapshot(snapshot.files, scan);
  report.view = name;
  if (PathRouter router = local_path_router()) {
    for (StatusEntry& entry : report.entries) entry.routed_realm = router(entry.path);
  }

  const std::map<std::string, tessal_core::model::RealmManifest> realms = TRY(realms_by_id());
  report.realms.reserve(snapshot.realms.size());
  for (const std::string& id : snapshot.realms) {
    auto it = realms.find(id);
    // A realm with no manifest in the map is shown by its id, so the list keeps one item for each
    // realm of the snapshot.
    report.realms.push_back(it != realms.end() ? it->second.name : id);
  }
  return report;
}

PathRouter Repository::local_path_router() const {
  // Only the local rules route status entries; an unreadable policy or a rule naming an unknown
  // realm leaves every path unrouted rather than failing status.
  auto policy = read_path_policy(store_);
  if (!policy.ok()) return {};
  auto views = path_policy_rule_views(policy->rules);
  if (!views.ok() || views->empty()) return {};
  return [rules = std::move(views).value()](std::string_view path) -> std::optional<std::string> {
    auto rule = match_effective_rule(rules, path);
    if (!rule) return std::nullopt;
    return rule->realm_name;
  };
}

Result<std::optional<std::vector<std::uint8_t>>> Repository::baseline_file_bytes(
    const Snapshot& snapshot, std::string_view store_path) const {
  auto it = snapshot.find(std::string(store_path));
  if (it == snapshot.end()) return std::optional<std::vector<std::uint8_t>>();
  const SnapshotFile& file = it->second;
  std::optional<tessal_core::model::StoreRecord> record =
      TRY(content_record_by_id(file.content_id));
  // Reported as an error, since an empty result already means that the snapshot has no such path.
  if (!record) return Error("missing content record " + file.content_id);
  const tessal_core::model::RealmKeys keys = TRY(realm_keys(file.realm_id));
  return std::optional<std::vector<std::uint8_t>>(
      TRY(decrypt_content(*tessal_core::crypto::as_content_record(std::move(*record)), keys)));
}

// The store path is returned even when the view has no file there; bytes is then empty.
Result<WorkspaceFileBytes> Repository::view_file_bytes_for_workspace_path(
    std::string_view view, const fs::path& path) const {
  WorkspaceFileBytes out;
  out.store_path = TRY(relative_workspace_path_allow_missing(path));
  const Snapshot snapshot = TRY(view_snapshot(view));
  out.bytes = TRY(baseline_file_bytes(snapshot, out.store_path));
  return out;
}

Result<std::optional<std::string>> Repository::external_diff_command() const {
  // A variable that is set decides alone: a blank one gives no command rather than falling back to
  // the configured one, and the configuration is not consulted.
  if (const char* env = ::getenv(std::string(kExternalDiffEnv).c_str())) {
    return command_text(tessal_core::json::lossy_utf8(env));
  }
  const tessal_core::model::RepoConfig config = TRY(ensure_config());
  if (!config.external_diff) return std::optional<std::string>();
  return command_text(*config.external_diff);
}

}  // namespace txq::repo
