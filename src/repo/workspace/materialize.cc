/*
 * Writes a view into a directory by replaying its history for deletions, decrypting its snapshot's
 * files and leaving a marker beside them. The checked entry point only rules out targets inside
 * the working tree and then hands over to the unchecked one. That one settles realms and keys
 * before it touches the target, removes deleted paths, streams the files through a callback into
 * the tree writer, and writes the marker last. An error ends the run where it stands, without
 * undoing what was already removed or written.
 */
#include "repo/workspace/materialize.h"

#include <errno.h>

#include <map>
#include <optional>
#include <utility>

#include "core/crypto/blake3.h"
#include "core/crypto/clock.h"
#include "core/crypto/crypto.h"
#include "core/json/value.h"
#include "core/model/change.h"
#include "core/model/documents.h"
#include "core/model/keychain.h"
#include "core/model/records.h"
#include "core/sealing/record_ids.h"
#include "core_aliases.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "repo/history/history_query.h"
#include "repo/realms/realms.h"
#include "repo/store/paths.h"
#include "repo/store/record_log.h"
#include "repo/store/state_files.h"
#include "repo/workspace/tree_writer.h"
#include "repo/workspace/views.h"

namespace txq::repo {

namespace {

using platform::FileOp;

// Content records are read from the log this many at a time: one open of the log per batch, and
// a bounded amount of ciphertext held at once.
constexpr std::size_t kContentBatch = 512;

}  // namespace

// Replays the operations in interleaved order, so the last one on a path decides: delete then put
// leaves it out, put then delete leaves it in.
Result<std::set<std::string>> deleted_paths_not_in_snapshot(const Repository& repo,
                                                            std::string_view view,
                                                            const Snapshot& snapshot) {
  const std::set<std::string> realms = TRY(observer_realms(repo, view));
  const InterleavedOps ops = TRY(interleaved_ops(repo, realms));
  std::set<std::string> deleted;
  for (const InterleavedOps::Change& change : ops.changes) {
    for (const tessal_core::model::ChangeOp& op : change.change->ops) {
      if (const auto* put = std::get_if<tessal_core::model::PutFile>(&op)) {
        // A later put cancels the deletion noted before it.
        deleted.erase(put->path);
      } else if (const auto* del = std::get_if<tessal_core::model::DeleteFile>(&op)) {
        // A path that may name no file of a tree is left out, as the snapshot leaves it out.
        if (is_ordinary_stored_path(del->path)) deleted.insert(del->path);
      }
    }
  }
  // The snapshot has the last word, so a caller that removes these paths and writes the snapshot's
  // never does both to one path. `erase` returns the next iterator, which keeps the loop valid
  // while it removes.
  for (auto it = deleted.begin(); it != deleted.end();) {
    it = snapshot.contains(*it) ? deleted.erase(it) : std::next(it);
  }
  return deleted;
}

// Works in batches: 1300 paths are read as 512, 512 and 276. A failure in a later batch comes
// after the earlier files were already handed to `write`, so callers must expect partial output.
Status for_each_view_file(
    const Repository& repo, const Snapshot& snapshot, std::span<const std::string> paths,
    const std::function<Status(const std::string& path, const SnapshotFile& file,
                               std::span<const std::uint8_t> bytes)>& write) {
  // Held until the function returns, because `entries` keeps raw pointers obtained from the index.
  std::shared_ptr<const SegmentIndex> index = TRY(repo.log().segment_index());
  // Outlives the batches, so a realm's keys are looked up once, at its first file.
  std::map<std::string, tessal_core::model::RealmKeys> keys;
  std::vector<const SegmentIndexEntry*> entries;
  // Runs parallel to `entries` and to the lines read from them: position i is the same file in all
  // three. The pointers lead into `snapshot`, which must stay unchanged meanwhile.
  std::vector<std::pair<const std::string*, const SnapshotFile*>> batch;
  for (std::size_t start = 0; start < paths.size(); start += kContentBatch) {
    const std::size_t end = std::min(paths.size(), start + kContentBatch);
    entries.clear();
    batch.clear();
    for (std::size_t i = start; i < end; ++i) {
      auto it = snapshot.find(paths[i]);
      // The whole batch is resolved before its records are read, so an unknown path or content id
      // stops it before any of its files is written.
      if (it == snapshot.end()) return Error("no file " + paths[i] + " in the view's snapshot");
      const SegmentIndexEntry* entry = index->first_content(it->second.content_id);
      if (entry == nullptr) return Error("missing content record " + it->second.content_id);
      entries.push_back(entry);
      batch.emplace_back(&it->first, &it->second);
    }
    std::vector<std::string> lines = TRY(repo.log().read_segment_lines_at(entries));
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const std::string& path = *batch[i].first;
      const SnapshotFile& file = *batch[i].second;
      tessal_core::model::StoreRecord record =
          TRY(RecordLog::parse_known_record(*entries[i], lines[i]));
      std::optional<tessal_core::sealing::ContentRecord> content =
          tessal_core::sealing::as_content_record(std::move(record));
      // A record that parses but is of another kind is reported as missing too.
      if (!content) return Error("missing content record " + file.content_id);
      auto key = keys.find(file.realm_id);
      if (key == keys.end()) {
        key = keys.emplace(file.realm_id, TRY(realm_keys(repo, file.realm_id))).first;
      }
      std::vector<std::uint8_t> bytes =
          TRY(HistoryQuery(repo)
                  .content_of(*content, key->second)
                  .context("failed to read content " + file.content_id + " of " + path));
      // The content record carries no signature of its own: the signed change's hash decides.
      if (tessal_core::crypto::blake3_hex(bytes) != file.plaintext_blake3) {
        return Error(ErrorCode::Corrupt, "content hash mismatch for " + path);
      }
      TRY(write(path, file, bytes));
      lines[i] = std::string();
    }
  }
  return {};
}

Result<std::size_t> materialize_view(const Repository& repo, std::string_view view,
                                     const fs::path& target) {
  fs::path absolute = target;
  if (absolute.is_relative()) absolute = TRY(current_dir()) / target;
  // Compares normalised text: with the root at /w, a target of /w/x/../out becomes /w/out and is
  // refused.
  if (path_starts_with(lexical_normalize(absolute), repo.root())) {
    return Error(ErrorCode::Usage,
                 "refusing to materialize into the repository itself; use `txq restore` to "
                 "update the working tree");
  }
  return materialize_view_unchecked(repo, view, target);
}

Result<std::size_t> materialize_view_unchecked(const Repository& repo, std::string_view view,
                                               const fs::path& target) {
  TRY(repo.ensure_config());
  std::set<std::string> realms;
  // Stands for the reach; for a stored view the manifest's own name replaces it and goes into the
  // marker.
  std::string view_name(kReachViewName);
  if (view == kReachViewName) {
    realms = TRY(reach_realms(repo));
  } else {
    tessal_core::model::ViewManifest manifest = TRY(load_view(repo, view));
    realms.insert(manifest.realms.begin(), manifest.realms.end());
    view_name = std::move(manifest.name);
  }
  // Only tests that the keys can be had; they are fetched again when the files are decrypted.
  // Failing here leaves the target untouched, not even created.
  for (const std::string& realm : realms) {
    Result<tessal_core::model::RealmKeys> keys = realm_keys(repo, realm);
    if (!keys.ok()) return std::move(keys).error().context("missing key for realm " + realm);
  }

  fs::path absolute = target;
  if (absolute.is_relative()) absolute = TRY(current_dir()) / target;
  std::error_code ec;
  // An existing directory is no error, so `ec` decides rather than the returned bool.
  fs::create_directories(absolute, ec);
  if (ec) return platform::file_error(FileOp::kCreate, absolute, ec.value());

  const Snapshot snapshot = TRY(view_snapshot(repo, view));
  const std::set<std::string> deleted = TRY(deleted_paths_not_in_snapshot(repo, view, snapshot));

  TreeWriter writer = TRY(TreeWriter::open(absolute));
  // Removal comes before writing because a deleted file `d` must be gone before `d/x` can be
  // written, which needs `d` to be a directory.
  for (const std::string& path : deleted) TRY(writer.remove_file(path));

  std::vector<std::string> paths;
  paths.reserve(snapshot.size());
  for (const auto& [path, file] : snapshot) paths.push_back(path);
  TRY(for_each_view_file(repo, snapshot, paths,
                         [&](const std::string& path, const SnapshotFile& file,
                             std::span<const std::uint8_t> bytes) -> Status {
                           return writer.write_file(path, bytes, file.executable);
                         }));

  // Written last, so a run that failed earlier leaves no marker claiming that the tree holds this
  // view.
  TRY(write_view_marker(absolute, view_name, realms));
  // Counts the snapshot's files alone, not the removed paths or the marker.
  return snapshot.size();
}

Status write_view_marker(const fs::path& target, std::string view_name,
                         const std::set<std::string>& realms) {
  // Filled from a set, so the ids are in ascending order and free of duplicates.
  tessal_core::json::Array realm_ids;
  for (const std::string& realm : realms) realm_ids.emplace_back(realm);
  tessal_core::json::Object marker;
  marker.emplace_back("view", tessal_core::json::Value(std::move(view_name)));
  marker.emplace_back("realms", tessal_core::json::Value(std::move(realm_ids)));
  marker.emplace_back("materialized_at", tessal_core::json::Value(tessal_core::crypto::now_unix()));
  const std::string bytes =
      TRY(tessal_core::json::to_pretty(tessal_core::json::Value(std::move(marker))));
  // The marker sits in the user's tree: a temporary an interrupt leaves there would be taken for
  // one of their files.
  platform::AtomicWriteOptions options;
  options.undo_on_signal = true;
  return platform::write_atomic(target / kViewMarkerFileName, bytes, options);
}

}  // namespace txq::repo
