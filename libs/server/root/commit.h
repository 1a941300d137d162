// The repository lock and the crash-safe commit of one realm push.
//
// A push becomes durable as one commit intent (repos/REPO/pending-commit.json), written through
// a temporary file, flushed and renamed into place before any file of the realm changes. Applying
// an intent is idempotent, so whoever finds an intent left behind by a crashed process applies it
// again, under the repository lock, before doing anything else with the repository.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/schema.h"
#include "server/root/push_lines.h"
#include "server/root/root_files.h"
#include "server/root/server_root.h"
#include "sync/messages.h"

namespace tessal_server {

class RealmIndex;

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
  // The session's own commit takes the lines from the push it received, in place of `records`
  // (left empty), and writes them into the intent's file as they are read.
  const PushLines* lines = nullptr;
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
// intent record's id and kind in the intent's order, the manifest digest after the commit
// (empty: left unknown, for a push in the bucketed form, which gives the leaves after it
// instead), and the records' positions in ascending id order (equal ids in intent order), so that
// they are not sorted again.
struct KnownRealmState {
  std::shared_ptr<const RealmIndex> index;
  const std::vector<KnownRecord>* records = nullptr;
  std::optional<std::string> after_manifest_blake3;
  const std::string* after_leaves = nullptr;
  const std::vector<std::uint32_t>* id_order = nullptr;
};

// Takes the repository's lock, creating repos/REPO first; 50 tries 100 ms apart, then
// kRepoBusy (code busy). A lock file that no live process holds is free.
Result<RepoLock> lock_repo(const ServerRoot& root, std::string_view repo_id);
// The same for a repository this root already holds; none, with nothing created, for one it
// does not: only a commit brings a repository into being.
Result<std::optional<RepoLock>> lock_existing_repo(const ServerRoot& root,
                                                   std::string_view repo_id);
// Drops the repository from the claims of realms it never received: a push killed after its
// claim and before its commit intent. Only while no session holds the repository's lock (a
// push holds it from claim to commit), and after a pending intent is applied, so that a realm
// on its way is kept. The number of claims dropped.
Result<std::size_t> drop_unarrived_claims(const ServerRoot& root, std::string_view repo_id);
// Makes the intent durable as the repository's pending-commit file (temporary file, flush,
// rename, directory flush), replacing any intent the file held.
Status write_commit_intent(const ServerRoot& root, const RepoLock& lock,
                           const CommitIntent& intent);
// Makes the realm's files agree with the intent: claim, realm.json (atomically), the record
// lines the realm lacks, the log entry unless it is already the last; every new file and
// directory entry flushed. Idempotent.
Status apply_commit(const ServerRoot& root, const RepoLock& lock, const CommitIntent& intent,
                    KnownRealmState known = {});
// Applies and removes a pending-commit file if there is one. Before applying, a torn last line
// of the realm's segment or log (a crash in the middle of an append) is cut off.
Status recover_pending_commit(const ServerRoot& root, const RepoLock& lock,
                              std::string_view repo_id);
// Removes the pending-commit file if there is one, and flushes the directory.
Status clear_commit_intent(const ServerRoot& root, const RepoLock& lock, std::string_view repo_id);

}  // namespace tessal_server
