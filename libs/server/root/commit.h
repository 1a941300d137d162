// The repository lock and the crash-safe commit of one realm push.
//
// A push becomes durable as one commit intent (repos/REPO/pending-commit.json), written through
// a temporary file, flushed and renamed into place before any file of the realm changes. Applying
// an intent is idempotent, so whoever finds an intent left behind by a crashed process applies it
// again, under the repository lock, before doing anything else with the repository.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/schema.h"
#include "server/root/realm_index.h"
#include "server/root/root_files.h"
#include "sync/messages.h"

namespace tessal_server {

// The held lock of one repository: an flock(2) on repos/REPO/.lock, so a killed holder leaves
// no lock behind; the file itself is removed on release.
class RepoLock {
 public:
  explicit RepoLock(HeldLock lock) : lock_(std::move(lock)) {}
  void release() { lock_.release(); }

 private:
  HeldLock lock_;
};

inline constexpr std::string_view kRepoBusy = "repository is busy: another push is in progress";
inline constexpr int kLockTries = 50;
inline constexpr int kLockWaitMillis = 100;

// One pending commit of a realm push.
struct CommitIntent {
  std::string repo_id;
  std::string realm_id;
  std::optional<std::string> realm_json;  // the new realm.json; none leaves it as it is
  std::vector<std::string> records;       // record lines in append order; held ones are skipped
  tessal_sync::LogEntry entry;
};
// `realm_json` is read as absent when missing or null, and written as null when absent.
TXQ_JSON_STRUCT(CommitIntent, "CommitIntent", TXQ_REQ(repo_id), TXQ_REQ(realm_id),
                TXQ_REQ(realm_json), TXQ_REQ(records), TXQ_REQ(entry));

// One record of an intent as the committing step knows it from the pack it verified.
struct KnownRecord {
  std::string id;
  bool attestation = false;
};

// What the committing step already knows of the realm, so that the commit neither reads the
// realm's index again nor parses the records: the index as the step found it under the lock, each
// intent record's id and kind in the intent's order, and the manifest digest after the commit.
struct KnownRealmState {
  std::shared_ptr<const RealmIndex> index;
  const std::vector<KnownRecord>* records = nullptr;
  std::optional<std::string> after_manifest_blake3;
};

// What a commit appends to a realm's segment, worked out before anything is written: the segment
// as found, the index that describes it, and the lines the realm lacks with their bytes.
struct CommitPlan {
  fs::path segment;
  bool segment_missing = false;
  std::uint64_t segment_len = 0;
  std::shared_ptr<const RealmIndex> index;
  IndexedLines lines;  // the lines to append, placed where they will be
  std::string bytes;   // what is appended (a line feed first when the segment lacks its last one)
  std::optional<std::string> after_manifest_blake3;  // the digest after them, when known
};

}  // namespace tessal_server
