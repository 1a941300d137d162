// The realm operations table: for each realm, its change records in log order with their opened
// operations. Opening a change costs a signature check and a decryption, so the table is kept in
// the handle family's memo (keyed by the log's stamp) and in the cache file `cache/realm-ops.bin`
// (realm_ops_format.h), which a later process extends by opening only the change records appended
// since. The cache file therefore holds the plaintext operations of every realm it covers. Older
// builds kept the same table as JSON, `cache/realm-ops.json`: it is read where no binary file
// serves, and removed once one is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/json/declare.h"
#include "core/model/change.h"
#include "core/model/keychain.h"
#include "repo/history/history_types.h"
#include "repo/store/layout.h"
#include "repo/store/repository.h"
#include "repo/store/segment_index.h"

namespace txq::repo {

inline constexpr std::uint32_t kRealmOpsCacheVersion = 1;

// The table. Every realm listed holds exactly its change records whose lines start before
// `segment_len`, in log order; `tail_blake3` recognises the log at that length.
struct RealmOpsCache {
  std::uint32_t version = kRealmOpsCacheVersion;
  std::uint64_t segment_len = 0;
  std::string tail_blake3;
  std::map<std::string, std::vector<CachedChangeOps>> realms;
  // Realms whose lists lack changes this keychain cannot open. Never written to the cache file,
  // and such a realm's list is not either: once the key arrives it is built whole.
  std::map<std::string, WithheldChanges> withheld;

  friend bool operator==(const RealmOpsCache&, const RealmOpsCache&) = default;
};
TXQ_JSON_STRUCT(RealmOpsCache, "RealmOpsCache", TXQ_REQ(version), TXQ_REQ(segment_len),
                TXQ_REQ(tail_blake3), TXQ_REQ(realms));

// The cache file is rewritten only once a call has opened this many change records of one realm,
// or changes holding this many operations in all, so that small appends never pay for rewriting a
// large table while a tree recorded in one large change is still kept.
inline constexpr std::size_t kRealmOpsRewriteThreshold = 64;
inline constexpr std::size_t kRealmOpsRewriteOpsThreshold = 4096;

// Whether a call without work to run alongside may leave the cache file's write going on beside
// the caller (the memo waits for it before the file is written again or the handles go). Off
// unless a program that closes every handle before it ends turns it on.
void write_realm_ops_beside(bool on);

// What one realm_ops call did, for tests and benchmarks.
struct RealmOpsStats {
  bool memo_hit = false;
  std::size_t opened = 0;      // change records read from the log and opened
  bool cache_written = false;  // the cache file was replaced
  // The log length the returned list describes, and the log's tail hash at that length.
  std::uint64_t covered_len = 0;
  std::string tail_blake3;
  // The realm's changes left out for want of their key generation (see WithheldChanges).
  WithheldChanges withheld;
};

// Writes the table through a temporary sibling and a rename, without flushes, and then removes the
// JSON form an older build left. Errors:
// "failed to write {}" (the temporary file) and "failed to replace {}" (path); the temporary
// file is removed on failure.
// Tables of the same log (the same `segment_len` and `tail_blake3`) are written as one, holding
// every table's realms.
tessal_core::Status write_ops_cache(const std::filesystem::path& path,
                                    std::span<const std::shared_ptr<const RealmOpsCache>> tables);
// The bytes write_ops_cache writes before the check line, in pieces to be written one after
// another: the tables as one table.
tessal_core::Result<std::vector<std::string>> realm_ops_cache_text(
    std::span<const std::shared_ptr<const RealmOpsCache>> tables);

// The realm's changes in log order with their operations; empty for a realm without changes.
// Served from the memo while the log is unchanged, else from the cache file extended by the
// realm's change records appended since (which need the realm's key). Changes sealed under a key
// generation the keychain lacks are left out with a warning naming the realm and the generation
// (as a realm without a key is), and reported in `stats`.
// `alongside`, when given, runs on the calling thread with the list (and the stats, but for
// `cache_written`) before the call returns: while the cache file is written, where it is
// rewritten, so that a caller's own work on a long list costs no time beside the writing.
Result<RealmOpsList> realm_ops(
    const Repository& repo, std::string_view realm_id, RealmOpsStats* stats = nullptr,
    const std::function<void(const RealmOpsList&, const RealmOpsStats&)>& alongside = {});

fs::path realm_ops_cache_path(const Repository& repo);

// Told of the changes open_indexed_changes opens a part at a time, parts of `size` changes in the
// order given, by whichever thread finishes the part: `opened` with the index of the part's first
// change and the part's changes as they will be returned, or `lost` when one of them failed or was
// left out.
struct OpenedParts {
  std::size_t size = 0;
  std::function<void(std::size_t first, std::span<const CachedChangeOps> changes)> opened;
  std::function<void()> lost;
};

// The realm's change records at these index entries, read, parsed and opened (on helper threads
// too), in the order given. Fails as reading or opening them one by one would, with the first
// failure in that order (context of a failed opening: "failed to open change {id}"). With
// `withheld`, a change sealed under a generation `keys` lacks is left out and counted there, and
// so is one that its signer sealed so that it does not open (see sealed_not_to_open).
tessal_core::Result<std::vector<CachedChangeOps>> open_indexed_changes(
    const Repository& repo, std::span<const SegmentIndexEntry* const> selected,
    const tessal_core::model::RealmKeys& keys, WithheldChanges* withheld = nullptr,
    const OpenedParts* parts = nullptr);

// The warning for changes left out of a realm: for want of their key generations, or, for a
// generation `keys` holds, because they do not open under its key.
std::string withheld_warning(std::string_view realm_name, const WithheldChanges& withheld,
                             const tessal_core::model::RealmKeys* keys);
// Whether a change was left out for want of a generation `keys` lacks, rather than for not
// opening under a generation it holds: only the first keeps a new change off the realm, which
// would otherwise seal under an older generation.
bool lacks_generation(const WithheldChanges& withheld, const tessal_core::model::RealmKeys& keys);
// Adds that warning to the repository's, under the realm's name.
tessal_core::Status warn_withheld(const Repository& repo, std::string_view realm_id,
                                  const WithheldChanges& withheld,
                                  const tessal_core::model::RealmKeys& keys);

// Notes change records whose derived ids and signatures were checked in this process (a fetched
// pack's frames): opening them later through this handle family derives their ids again, which
// names the bytes that were checked, and leaves their signatures alone.
void note_verified_changes(const Repository& repo, std::span<const std::string> ids);

// One change opened. Its signature is checked unless `checked_before` says this store checked
// it when its caches took it in under its id (or this process did) and its fields, the id
// derived again, still name that id: then they are the bytes that were checked.
Result<tessal_core::model::ChangePlaintext> open_change_once(
    const tessal_core::model::ChangeEnvelope& envelope, const tessal_core::model::RealmKeys& keys,
    bool checked_before);

// The failure to open a change, as its caller reports it. A change whose bytes fail their own
// check (its id derived again, its signature) is damage in the log, not a key or format matter:
// code `corrupt`, naming the record, the log and the way out (the remote's copy). Any other
// failure is `cause` under "failed to open change {id}".
Error change_open_failure(Error cause, const tessal_core::model::ChangeEnvelope& envelope,
                          const fs::path& log);

// Whether a change that failed to open with `cause` was sealed that way by its signer: the key
// of its generation does not decrypt it, yet its bytes still give its id and its signature
// verifies, so nothing damaged it since. A pusher may seal a change under a key of his own making
// and claim a generation the realm has (the server, which never holds a key, cannot tell);
// readers leave such a change out with a warning instead of failing, or one such push would stop
// every member reading and recording the realm.
bool sealed_not_to_open(const tessal_core::model::ChangeEnvelope& envelope, const Error& cause);

// The change's signature checked, under the same rule as open_change_once.
tessal_core::Status verify_change_once(const tessal_core::model::ChangeEnvelope& envelope,
                                       bool checked_before);

// Opens every envelope with the keys beside it, in order. Checking the signatures is most of the
// cost of a long run, so it is shared with helper threads, each taking the next block of envelopes
// as it finishes one; where no helper can be started the calling thread does it all. Each slot
// holds the plaintext or the error of its envelope, which the caller reports through
// change_open_failure.
// `checked_before`, when not empty, marks (one flag per envelope) the changes whose signatures this
// store checked when its caches took them in under their ids, opened as open_change_once does.
std::vector<std::optional<Result<tessal_core::model::ChangePlaintext>>> open_change_envelopes(
    std::span<const tessal_core::model::ChangeEnvelope> envelopes,
    std::span<const tessal_core::model::RealmKeys* const> keys,
    std::span<const std::uint8_t> checked_before = {});

}  // namespace txq::repo
