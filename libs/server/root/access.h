// Who may push and read, and how much disk a push may take: authz.json and quota.json, written by
// the operator and only read here, and the attestations a realm's creator signs. Refusals are
// values (false, or a text) that the caller turns into a reply; errors mean a file that cannot be
// read or parsed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/schema.h"
#include "core/model/documents.h"
#include "server/root/root_files.h"
#include "server/root/server_root.h"

namespace tessal_server {

// authz.json: realm id (or "*" for every realm) to the verify keys allowed to push or read.
struct Authz {
  std::map<std::string, std::vector<std::string>> push;
  std::map<std::string, std::vector<std::string>> read;
  bool open = false;  // the operator's acknowledgement of an open remote
};
TXQ_JSON_STRUCT(Authz, "Authz", TXQ_DEF(push), TXQ_DEF(read), TXQ_DEF(open));

// The members of authz.json that it does not know (a misspelt "reads" gates nothing, silently),
// in the file's order; none when it is missing, unreadable or not an object.
std::vector<std::string> unknown_authz_members(const RootView& root);

// Whether a reader (none: unauthenticated) may read a non-public realm under this authz.json:
// everyone when it names no reader, else the keys listed for the realm or for "*".
bool authz_allows_read(const Authz& authz, std::string_view realm_id,
                       std::optional<std::string_view> verify_key);

// One pair of disk limits in bytes; none (absent or null) is no limit.
struct QuotaLimits {
  std::optional<std::uint64_t> max_repo_bytes;
  std::optional<std::uint64_t> max_realm_bytes;
};
TXQ_JSON_STRUCT(QuotaLimits, "QuotaLimits", TXQ_DEF(max_repo_bytes), TXQ_DEF(max_realm_bytes));

// quota.json: default limits, per-repository overrides, and the acknowledgement of no limit.
struct Quota {
  std::optional<std::uint64_t> max_repo_bytes;
  std::optional<std::uint64_t> max_realm_bytes;
  std::map<std::string, QuotaLimits> repos;
  bool unlimited = false;
};
TXQ_JSON_STRUCT(Quota, "Quota", TXQ_DEF(max_repo_bytes), TXQ_DEF(max_realm_bytes), TXQ_DEF(repos),
                TXQ_DEF(unlimited));

// authz.json and quota.json; none when the file does not exist.
Result<std::optional<Authz>> read_authz(const RootView& root);
Result<std::optional<Quota>> read_quota(const RootView& root);
// Whether authz.json names any reader (so reads need an authenticated key).
Result<bool> read_gating_active(const RootView& root);
// Refuses to serve a root whose operator has not decided push, read and disk policy.
Status require_serving_posture(const RootView& root);

// Whether the key may push to the realm: the creator's latest valid attestation in the realm's
// segment decides when there is one, else authz.json.
Result<bool> push_allowed(const RootView& root, std::string_view repo_id, std::string_view realm_id,
                          std::string_view verify_key);
// The same decision as the refusal the pusher reads: none when the key may push, else a text that
// names the key, the realm, what decided (the creator's attestation or authz.json) and who can
// grant it.
Result<std::optional<std::string>> push_refusal(const RootView& root, std::string_view repo_id,
                                                std::string_view realm_id,
                                                std::string_view verify_key);
// read_allowed for a realm stored on the root (false when it is not).
Result<bool> readable_realm(const RootView& root, std::string_view repo_id,
                            std::string_view realm_id, std::optional<std::string_view> verify_key);
// Whether a reader (none: unauthenticated) may read a realm of this kind.
Result<bool> read_allowed(const RootView& root, tessal_core::model::RealmKind kind,
                          std::string_view realm_id, std::optional<std::string_view> verify_key);
// The refusal text when adding `adding` bytes to the realm would pass a limit.
Result<std::optional<std::string>> quota_refusal(const RootView& root, std::string_view repo_id,
                                                 std::string_view realm_id, std::uint64_t adding);

}  // namespace tessal_server
