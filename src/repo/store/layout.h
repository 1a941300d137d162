// The layout of a store: the name of every directory and file under `.txq`, and the ones a new
// working tree starts with. Every module builds its paths from these names, so a file is renamed
// in one place.
#pragma once

#include <string_view>

namespace txq::repo {

inline constexpr std::string_view kStoreDirName = ".txq";
inline constexpr std::string_view kLockFileName = "lock";
inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kIdentityFileName = "identity.json";
inline constexpr std::string_view kKeychainFileName = "keychain.json";
inline constexpr std::string_view kWorktreesFileName = "worktrees.json";
inline constexpr std::string_view kCacheDirName = "cache";
inline constexpr std::string_view kRealmsDirName = "realms";
inline constexpr std::string_view kViewsDirName = "views";
inline constexpr std::string_view kSegmentsDirName = "segments";
inline constexpr std::string_view kPoliciesDirName = "policies";
inline constexpr std::string_view kSegmentFileName = "000000.txqs";

// The client's caches, all in `cache/`: each is derived from the log (and the keychain, views or
// working tree), names what it describes, and is read only while that still holds; one that does
// not (truncated, a bit flipped, another store's, of an older log) is rebuilt, never trusted. The
// ones bound to the log pass cache_describes_log (log_length.h) for the prefix they name (its
// length and the hash of its tail); docs/cache.md lists the same eight.
//
//   segment-index.bin      record index      log prefix, store id; checksummed header, blocks,
//                                            frames
//   realm-ops.bin          changes' ops      log prefix; check line
//   realm-summary-REALM    a realm's graph   log prefix; checksummed header and frames
//   view-NAME.json         a view's files    stamps of the log, view file and keychain; check line
//   worktree[-ID].json     stat cache        each file's stamp; check line
//   sync-digests.json      realms' digests   log prefix (the whole indexed log); check line
//   sync-ids-REALM         a realm's ids     log prefix; hash of its header
//   sync-marks.json        last sync marks   log prefix per mark, store id; check line
//
// `segment-index.json` and `realm-ops.json` are the JSON forms older builds kept of the index and
// the operations table: each is read where no binary file serves, and removed once one is written.
inline constexpr std::string_view kSegmentIndexCacheName = "segment-index.json";
inline constexpr std::string_view kSegmentIndexSidecarName = "segment-index.bin";
inline constexpr std::string_view kRealmOpsCacheName = "realm-ops.bin";
inline constexpr std::string_view kLegacyRealmOpsCacheName = "realm-ops.json";
// Followed by the realm id and ".bin".
inline constexpr std::string_view kRealmSummaryCachePrefix = "realm-summary-";
// Followed by the view name's cache form and ".json".
inline constexpr std::string_view kViewCachePrefix = "view-";
// The primary working tree's; a linked one's is "worktree-", its id's cache form and ".json".
inline constexpr std::string_view kWorktreeCacheName = "worktree.json";
inline constexpr std::string_view kWorktreeCachePrefix = "worktree-";
inline constexpr std::string_view kSyncDigestsCacheName = "sync-digests.json";
// Followed by the realm id: one realm's record ids, for the fetch request that lists them.
inline constexpr std::string_view kSyncIdsCachePrefix = "sync-ids-";
inline constexpr std::string_view kSyncMarksCacheName = "sync-marks.json";
// Followed by a UUID: a working-tree writer's note of the temporaries it makes (tree_writer.h).
inline constexpr std::string_view kTreeTemporariesNotePrefix = "tree-temporaries-";
inline constexpr std::string_view kPathPolicyFileName = "paths.json";
inline constexpr std::string_view kReviewAuthorityFileName = "review-authority.json";
inline constexpr std::string_view kIgnoreFileName = ".txqignore";
inline constexpr std::string_view kRealmManifestExtension = "json";

// The ignore file a new working tree starts with.
inline constexpr std::string_view kDefaultIgnoreText =
    "# Tessal ignore rules. Use `txq record --force` to record an ignored file.\n"
    ".txq/\n"
    ".txq-view.json\n"
    ".git/\n"
    "target/\n"
    "node_modules/\n"
    ".idea/\n"
    ".DS_Store\n"
    ".env\n"
    ".env.*\n"
    "*.tmp\n"
    "*.swp\n";

}  // namespace txq::repo
