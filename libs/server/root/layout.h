// The layout of a server root: the name of every directory and file under it. Every module builds
// its paths from these names (through the RootView's joins where there is one), so a file is
// renamed in one place.
//
//   identity.json                          the server's signing key (created once, mode 0600)
//   wellknown.json                         the key's publication, written by the operator
//   authz.json, quota.json                 who may push and read, how much disk a push takes
//   accounts.json                          the web host's passkey accounts, when enabled
//   web-host.key                           the web host's own key for its derived files (0600)
//   claims.json (and claims.json.lock)     realm id -> the repositories that may hold it
//   repos/REPO/.lock                       the repository lock
//   repos/REPO/pending-commit.json         the commit intent of a push being made durable
//   repos/REPO/realms/REALM/               realm.json, segment.txqs, log.jsonl,
//                                          summary-cache.json, and the private index
//                                          realm-index.bin with manifest-leaves.bin beside it;
//                                          the web host's web-verified.bin and web-realm.bin
#pragma once

#include <string_view>

namespace tessal_server {

inline constexpr std::string_view kIdentityFileName = "identity.json";
inline constexpr std::string_view kWellknownFileName = "wellknown.json";
inline constexpr std::string_view kAuthzFileName = "authz.json";
inline constexpr std::string_view kQuotaFileName = "quota.json";
inline constexpr std::string_view kAccountsFileName = "accounts.json";
inline constexpr std::string_view kWebHostKeyFileName = "web-host.key";
inline constexpr std::string_view kClaimsFileName = "claims.json";
inline constexpr std::string_view kClaimsLockFileName = "claims.json.lock";
inline constexpr std::string_view kReposDirName = "repos";
inline constexpr std::string_view kRepoLockFileName = ".lock";
inline constexpr std::string_view kPendingCommitFileName = "pending-commit.json";
inline constexpr std::string_view kPendingCommitTempName = "pending-commit.json.tmp";
inline constexpr std::string_view kRealmsDirName = "realms";
inline constexpr std::string_view kRealmFileName = "realm.json";
inline constexpr std::string_view kSegmentFileName = "segment.txqs";
inline constexpr std::string_view kPushLogFileName = "log.jsonl";
inline constexpr std::string_view kSummaryCacheFileName = "summary-cache.json";
inline constexpr std::string_view kRealmIndexFileName = "realm-index.bin";
// The name the index had while it shared it with the client's log sidecar: a file of that name
// is of a retired format, never read, and removed once an index is written beside it.
inline constexpr std::string_view kRetiredRealmIndexFileName = "segment-index.bin";
inline constexpr std::string_view kManifestLeavesFileName = "manifest-leaves.bin";

}  // namespace tessal_server
