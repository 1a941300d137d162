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
inline constexpr std::string_view kSegmentIndexCacheName = "segment-index.json";
inline constexpr std::string_view kSegmentIndexSidecarName = "segment-index.bin";
inline constexpr std::string_view kRealmOpsCacheName = "realm-ops.json";
inline constexpr std::string_view kSyncDigestsCacheName = "sync-digests.json";
// Followed by the realm id: one realm's record ids, for the fetch request that lists them.
inline constexpr std::string_view kSyncIdsCachePrefix = "sync-ids-";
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
