// The store's descriptive documents: configuration, realm and view manifests, and the two local
// policy files (path routing and review authority), with the format gates that guard them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/json/declare.h"
#include "core/model/format_gate.h"

namespace tessal_core::model {

// The visibility class of a realm.
enum class RealmKind : std::uint8_t { Public, Private, Local };
TXQ_JSON_ENUM(RealmKind, "RealmKind", "public", "private", "local");

// "Public", "Private", "Local": the words of human realm listings (never in JSON).
std::string_view realm_kind_display_name(RealmKind kind);

inline constexpr std::uint32_t kStoreFormat = 4;

// `config.json`: the store settings.
struct RepoConfig {
  std::uint32_t format = kStoreFormat;
  std::string name;
  std::int64_t created_at = 0;
  std::string default_view;
  std::optional<std::string> repo_id;  // "repo-" and a version-4 UUID
  std::optional<std::string> external_diff;

  // Refuses any store format but 4 (code `unsupported`).
  Status check_format() const;

  friend bool operator==(const RepoConfig&, const RepoConfig&) = default;
};
TXQ_JSON_STRUCT(RepoConfig, "RepoConfig", TXQ_REQ(format), TXQ_REQ(name), TXQ_REQ(created_at),
                TXQ_REQ(default_view), TXQ_OMIT(repo_id), TXQ_OMIT(external_diff));

// One realm, in the directory `realms` under "{id}.json".
struct RealmManifest {
  std::string id;    // "realm-" and a version-4 UUID
  std::string name;  // the realm's name, or its id as a placeholder
  RealmKind kind = RealmKind::Public;
  std::int64_t created_at = 0;
  std::string created_by;                  // the creator's verify key, empty when unverified
  std::optional<std::string> creator_sig;  // over the realm introduction

  // The realm's own name is not in this store yet (a private realm's name travels sealed).
  bool has_placeholder_name() const { return name == id; }

  friend bool operator==(const RealmManifest&, const RealmManifest&) = default;
};
TXQ_JSON_STRUCT(RealmManifest, "RealmManifest", TXQ_REQ(id), TXQ_REQ(name), TXQ_REQ(kind),
                TXQ_REQ(created_at), TXQ_REQ(created_by), TXQ_OMIT(creator_sig));

// One named view, in the directory `views` under "{name}.json".
struct ViewManifest {
  std::string name;
  std::vector<std::string> realms;  // realm ids in the order given, without repeats
  std::int64_t created_at = 0;

  friend bool operator==(const ViewManifest&, const ViewManifest&) = default;
};
TXQ_JSON_STRUCT(ViewManifest, "ViewManifest", TXQ_REQ(name), TXQ_REQ(realms), TXQ_REQ(created_at));

// The format of both local policy files. Ordinary reads do not check it; the verifier reports any
// other value.
inline constexpr std::uint32_t kPolicyFormat = 1;

// One local path-routing rule.
struct PathPolicyRule {
  std::string pattern;  // normalised workspace pattern
  std::string realm_id;
  std::int64_t added_at = 0;

  friend bool operator==(const PathPolicyRule&, const PathPolicyRule&) = default;
};
TXQ_JSON_STRUCT(PathPolicyRule, "PathPolicyRule", TXQ_REQ(pattern), TXQ_REQ(realm_id),
                TXQ_REQ(added_at));

// `policies/paths.json`. Rules are matched from the last to the first, so their order matters.
struct PathPolicy {
  std::uint32_t format = kPolicyFormat;
  std::vector<PathPolicyRule> rules;  // oldest first

  friend bool operator==(const PathPolicy&, const PathPolicy&) = default;
};
TXQ_JSON_STRUCT(PathPolicy, "PathPolicy", TXQ_REQ(format), TXQ_DEF(rules));

// A locally trusted reviewer.
struct ReviewAuthorityGrant {
  std::string verify_key;            // equal to its map key
  std::optional<std::string> name;   // written as null when absent
  std::optional<std::string> email;  // written as null when absent
  std::int64_t granted_at = 0;

  friend bool operator==(const ReviewAuthorityGrant&, const ReviewAuthorityGrant&) = default;
};
TXQ_JSON_STRUCT(ReviewAuthorityGrant, "ReviewAuthorityGrant", TXQ_REQ(verify_key), TXQ_REQ(name),
                TXQ_REQ(email), TXQ_REQ(granted_at));

// A locally revoked reviewer. `reason` is written as null when absent while an absent
// `granted_at` is left out: both forms are part of the file.
struct ReviewAuthorityRevocation {
  std::string verify_key;  // equal to its map key
  std::int64_t revoked_at = 0;
  std::optional<std::string> reason;
  std::optional<std::int64_t> granted_at;  // when the revoked grant had been given

  friend bool operator==(const ReviewAuthorityRevocation&,
                         const ReviewAuthorityRevocation&) = default;
};
TXQ_JSON_STRUCT(ReviewAuthorityRevocation, "ReviewAuthorityRevocation", TXQ_REQ(verify_key),
                TXQ_REQ(revoked_at), TXQ_REQ(reason), TXQ_OMIT(granted_at));

// One realm's local reviewers and revocations, by verify key; `{}` and `[]` read as empty.
struct ReviewAuthorityRealm {
  std::map<std::string, ReviewAuthorityGrant> reviewers;
  std::map<std::string, ReviewAuthorityRevocation> revoked;

  friend bool operator==(const ReviewAuthorityRealm&, const ReviewAuthorityRealm&) = default;
};
TXQ_JSON_STRUCT(ReviewAuthorityRealm, "ReviewAuthorityRealm", TXQ_DEF(reviewers), TXQ_DEF(revoked));

// `policies/review-authority.json`.
struct ReviewAuthorityPolicy {
  std::uint32_t format = kPolicyFormat;
  std::map<std::string, ReviewAuthorityRealm> realms;  // by realm id

  friend bool operator==(const ReviewAuthorityPolicy&, const ReviewAuthorityPolicy&) = default;
};
TXQ_JSON_STRUCT(ReviewAuthorityPolicy, "ReviewAuthorityPolicy", TXQ_REQ(format), TXQ_DEF(realms));

// Readers of the two policy files. `content` is the file's bytes, or nullopt when the file does
// not exist, which reads as the empty document of format 1. Only "does not exist" (ENOENT or
// ENOTDIR) may be passed as nullopt: any other failure to read the file is the caller's error
// "failed to read {}", because taking an unreadable policy file for an empty one would silently
// drop its rules or revocations.
Result<PathPolicy> read_path_policy(std::optional<std::string_view> content);
Result<ReviewAuthorityPolicy> read_review_authority_policy(std::optional<std::string_view> content);

}  // namespace tessal_core::model
