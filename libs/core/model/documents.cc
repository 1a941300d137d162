/*
 * Holds the format gate and the readers of the two policy files. The gate compares a found format
 * with an inclusive range and explains a refusal in terms of what to upgrade; the store
 * configuration calls it with a single accepted format. The policy readers do not call it and
 * return whatever format the content states.
 */
#include "core/model/documents.h"

#include <string>

#include "core/json/json.h"

namespace tessal_core::model {

namespace {

// This release, and the last release line that read the formats it no longer reads.
constexpr std::string_view kThisRelease = "0.2.0";
// Only quoted in the refusal text; nothing is compared with it.
constexpr std::string_view kLastReleaseOfOlderFormats = "0.1.x";

}  // namespace

Status check_format_range(std::string_view what, std::uint32_t found, std::uint32_t min,
                          std::uint32_t max) {
  if (found > max) {
    return Error(ErrorCode::Unsupported, std::string(what) + " format " + std::to_string(found) +
                                             " is newer than this txq supports (format " +
                                             std::to_string(max) + "); upgrade txq to use it");
  }
  if (found < min) {
    return Error(ErrorCode::Unsupported,
                 std::string(what) + " format " + std::to_string(found) +
                     " is a pre-release format that txq " + std::string(kThisRelease) +
                     " no longer reads; run `txq upgrade` with txq " +
                     std::string(kLastReleaseOfOlderFormats) +
                     " (the last release that could) before opening it with this binary");
  }
  return {};
}

std::string_view realm_kind_display_name(RealmKind kind) {
  switch (kind) {
    case RealmKind::Public:
      return "Public";
    case RealmKind::Private:
      return "Private";
    case RealmKind::Local:
      return "Local";
  }
  // Reached only by a value outside the three enumerators. Without a default case, compilers can
  // warn when a new enumerator is not handled.
  return "Unknown";
}

Status RepoConfig::check_format() const {
  return check_format_range("store", format, kStoreFormat, kStoreFormat);
}

Result<PathPolicy> read_path_policy(std::optional<std::string_view> content) {
  // Only nullopt takes this path; content that is present goes to the parser, whose error is
  // returned.
  if (!content) return PathPolicy{};
  return json::from_str<PathPolicy>(*content);
}

Result<ReviewAuthorityPolicy> read_review_authority_policy(
    std::optional<std::string_view> content) {
  if (!content) return ReviewAuthorityPolicy{};
  return json::from_str<ReviewAuthorityPolicy>(*content);
}

}  // namespace tessal_core::model
