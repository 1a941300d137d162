// Review-kind records: the one writer that seals and signs every review, promotion, amendment,
// conflict and creator-signed policy statement, and the readers that give them back in log order,
// nothing decrypted or opened strictly or leniently. The history's own readers (supersessions, the
// change log's author filter) need them as much as the review commands do.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/change.h"
#include "core/model/records.h"
#include "core/model/review.h"
#include "core/model/review_reports.h"
#include "core_aliases.h"
#include "repo/store/repository.h"

namespace txq::repo {

// Seals `kind` under the realm's current key, signs it with the local identity and appends it
// as one review record; `recorded_at` and `created_at` are one clock reading.
Result<tessal_core::model::ReviewEnvelope> record_review_kind(
    const Repository& repo, const StoreLock& lock, const tessal_core::model::RealmManifest& realm,
    tessal_core::model::ReviewRecordKind kind);

// The promotion record of a promotion change, in the target realm (no source view).
Result<tessal_core::model::ReviewEnvelope> record_promotion_review(
    const Repository& repo, const StoreLock& lock, const tessal_core::model::RealmManifest& target,
    std::string_view promoted_change_id, std::optional<std::string> review_id,
    std::vector<tessal_core::model::PromotionPath> paths);

// Every review record in log order, nothing decrypted.
Result<std::vector<tessal_core::model::ReviewEnvelope>> list_review_envelopes(
    const Repository& repo);

// The review records of realms with a manifest, opened, in log order. Strict: the first record
// that cannot be opened fails the call. Lenient: such records are left out (policy derivations).
Result<std::vector<tessal_core::model::RevealedReview>> reveal_reviews(const Repository& repo);

// Strict, but for realms this keychain holds no key for: their records are left out and the
// realms' names put in `keyless` (sorted).
Result<std::vector<tessal_core::model::RevealedReview>> reveal_reviews_readable(
    const Repository& repo, std::vector<std::string>& keyless);

// The warning for `count` review records of a realm left out because they do not open under the
// key of the generation they claim while their signatures verify: sealed so by their signer.
std::string unopened_reviews_warning(const std::string& realm_name, std::size_t count);

Result<std::vector<tessal_core::model::RevealedReview>> reveal_reviews_lenient(
    const Repository& repo);

// The author filter of threads and of the change log: an empty (trimmed) filter matches anyone; a
// prefix of the verify key matches (case-sensitive); otherwise the filter matches when it occurs
// in the name or e-mail, ASCII case ignored.
bool review_author_matches(const tessal_core::model::Author& author, std::string_view filter);

// Whether the author an imported change carries in its origin (the git commit's author) passes
// the same filter; false for a change without an origin.
bool origin_author_matches(const tessal_core::model::ChangePlaintext& change,
                           std::string_view filter);

}  // namespace txq::repo
