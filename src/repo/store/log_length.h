// What the store itself remembers of its record log's length, and the refusal of a log that is
// shorter than that (or whose bytes before that length changed): such a log is damaged or was put
// back from an older copy, and reading it would show an older history as the current one, with
// every file it lost taken for a new one.
//
// Three kinds of file remember it: each working tree's base (`bases/*.json`, the log's length when
// the tree last matched the log), the index sidecar (`cache/segment-index.bin`, whose checked
// header and frames name the length they cover and the hash of the bytes before it) and the sync
// marks (`cache/sync-marks.json`, the length of this log each remote's mark was kept about, after
// fetches that need not move the working tree). The two caches name the store that wrote them; a
// cache that does not check out, or of a store without an id, remembers nothing, and a sidecar of
// another store is refused by name (the marks are only passed over). Rewrites of the log
// (compaction, sealing again) bring the bases along and remove the caches, so that neither speaks
// of the old log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"

namespace txq::repo {

// Each working tree's base in the store: what its files were when they last matched the log.
inline constexpr std::string_view kWorktreeBasesDirName = "bases";

// The store's own id, "store-" and a version-4 UUID, in the file `store-id`: the caches that
// witness the log's length (the index sidecar, the sync marks) name it, since clones begin with
// the same records and a log's bytes do not tell one store's cache from another's. A store made
// by an older build has none until its first such cache is written. A copy of the whole store is
// the same store.
inline constexpr std::string_view kStoreIdFileName = "store-id";
std::optional<std::string> store_id(const std::filesystem::path& store);
// The id, made now (atomically, whoever else makes it at once) when the store has none.
tessal_core::Result<std::string> ensure_store_id(const std::filesystem::path& store);

// One length of the log a file recorded.
struct RecordedLogLength {
  std::uint64_t len = 0;
  std::filesystem::path file;  // the file that recorded it
  // The hash of the bytes before len, where the file keeps one.
  std::optional<std::string> tail_blake3;
  // The file names another store: it was copied from there and says nothing of this log.
  bool foreign = false;
};

// How the log contradicts what the store recorded: shorter than a recorded length (records cut
// off, or an older copy), or as long but with other bytes before it (records changed in place,
// which a remote's copies can mend); or the file that would tell is another store's.
enum class LogDamage { kNone, kCut, kChangedInPlace, kForeignCache };

// The damage, when the log at its current length contradicts what a file of the store recorded:
// the message names the log, the file, both lengths and the way out. Code `corrupt`. `kind`, when
// given, is set to the damage found.
tessal_core::Status check_log_length(const std::filesystem::path& store, LogDamage* kind = nullptr);

// A prefix of the log as a file names it: its length and segment_io::tail_blake3 of it.
struct LogPrefix {
  std::uint64_t len = 0;
  std::string_view tail_blake3;
};

// Whether a cache that says it describes `cache` (a prefix of the log) still does: the log is at
// least that long and ends there in those bytes. The one test every cache of the log passes before
// it is read; one that fails it is rebuilt, never read. `end`, when given, is the log as the caller
// reads it (the index's covered part): a cache past it describes a log the caller does not read,
// and one at it is checked without reading the log. Only a failure to read the log is an error.
tessal_core::Result<bool> cache_describes_log(const RecordLog& log, LogPrefix cache,
                                              std::optional<LogPrefix> end = std::nullopt);

// Repository::open without the refusal of a damaged log: for the verifier, which reports it.
tessal_core::Result<Repository> open_allowing_damaged_log(
    const std::optional<std::filesystem::path>& repo);

// The lengths of the log that the store's files recorded (for tests and verify).
std::vector<RecordedLogLength> recorded_log_lengths(const std::filesystem::path& store);

}  // namespace txq::repo
