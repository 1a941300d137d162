// The in-process memos a handle family shares: the unlocked keychain, the store lock, the
// record-log index, the per-realm change operations and decrypted content; the warnings kept for
// the command to print, and the cache files still being written. Each is one
// reference-counted object with its own mutex; handles derived from one another hold the same
// objects, handles opened separately hold their own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/model/keychain.h"
#include "platform/files.h"
#include "platform/lock.h"

namespace txq::crypto {
class IdentityCache;
}

namespace txq::repo {

class ContentMemo;
class SegmentIndex;
// The realm operations table; its definition lives with the code that builds it.
struct RealmOpsCache;

// A value behind its own mutex. The mutex is held only to look at or replace the value, never
// across file reads or decryption.
template <typename T>
struct Guarded {
  std::mutex mutex;
  T value{};
};

// The store lock of one handle family: the locked file while any level is held, and the number of
// levels (StoreLock guards) alive.
struct LockState {
  std::optional<platform::FileLock> file;
  std::uint32_t depth = 0;
  // While an append batch is open (LogAppendBatch), appends to the record log are written without
  // their flush; whether any written since the batch began still awaits it.
  bool batching_appends = false;
  bool appends_unflushed = false;

  // The lock file's descriptor while locked, else -1.
  int fd() const { return file ? file->fd() : -1; }
};

// The record-log index with the log's stamp when it was built.
struct IndexMemoEntry {
  platform::FileStamp stamp;
  std::shared_ptr<const SegmentIndex> index;
};

// The realm operations tables of the log with this stamp: one realm's list is in one of them.
// Tables of one log for different realms are kept side by side rather than merged, which would
// copy every list.
struct OpsMemoEntry {
  platform::FileStamp stamp;
  std::vector<std::shared_ptr<const RealmOpsCache>> tables;
  // Whether the cache file was last written here, from exactly these tables: it then lists no
  // other realm.
  bool file_holds_tables = false;
  // A write of the cache file still going on beside the command: waited for when it goes.
  std::shared_ptr<void> pending_write;
};

// The unlocked keychain, and whether it came from the envelope itself (`whole`) or was assembled
// from realm grants, in which case it lacks every realm the grants do not cover and must never be
// written back as a new envelope. `enrolment_due`: an unlock decrypted the envelope and this
// clone's device may become a recipient when the command ends. `identities`: the SSH identity
// files the unlocks read, each opened (passphrase asked) once for the family.
struct KeychainMemo : Guarded<std::optional<tessal_core::model::Keychain>> {
  bool whole = true;
  bool enrolment_due = false;
  // The BLAKE3 of the `keychain.json` text the value came from (empty: unknown). The value serves
  // only that file: a long-lived handle would otherwise keep sealing with the keychain as it was
  // before another process rotated a realm, under a generation revoked members still hold.
  std::string source;
  std::shared_ptr<txq::crypto::IdentityCache> identities;
  // Whether the temporaries a killed keychain writer may have left were looked for.
  bool temporaries_checked = false;
};
using LockStateCell = Guarded<LockState>;
using IndexMemo = Guarded<std::optional<IndexMemoEntry>>;
using OpsMemo = Guarded<std::optional<OpsMemoEntry>>;
using ContentMemoCell = Guarded<ContentMemo>;
// Warnings met deep inside an operation (a snapshot fold), for the command to print.
using WarningsMemo = Guarded<std::vector<std::string>>;
// The ids of change records whose derived ids and signatures this process checked already (the
// frames of a pack a clone received): opening one again needs its id derived once more, which
// names exactly the bytes that were checked, but not its signature checked again.
using VerifiedMemo = Guarded<std::shared_ptr<const std::unordered_set<std::string>>>;

// Cache files still being written beside the command (each entry waits for its write when it
// goes), so that a command's output need not wait for them.
using WritesMemo = Guarded<std::vector<std::shared_ptr<void>>>;

struct Memos {
  // First, so that it goes last: the writes finish while the rest is freed.
  std::shared_ptr<WritesMemo> writes;
  std::shared_ptr<KeychainMemo> keychain;
  std::shared_ptr<LockStateCell> lock;
  std::shared_ptr<IndexMemo> index;
  std::shared_ptr<OpsMemo> ops;
  std::shared_ptr<ContentMemoCell> content;
  std::shared_ptr<WarningsMemo> warnings;
  std::shared_ptr<VerifiedMemo> verified;

  // New, empty memos: no write going on, no keychain, unlocked, no index, no operations, no
  // content, no warnings, no change known to be checked.
  static Memos fresh();
};

}  // namespace txq::repo
