// Review records: reviews, promotions, amendments, conflicts and the creator-signed policy
// statements, all sealed and signed as review-kind records by one writer (record_review_kind in
// history/review_records.h) and read back from there.
#pragma once

#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/model/review_reports.h"
#include "repo/history/review_records.h"
#include "repo/store/repository.h"

namespace txq::repo {

// A user text that must not be empty (titles, bodies, required reasons, reviewer keys, policy
// patterns): trimmed of white space at both ends, and refused with `empty_message` when nothing is
// left.
tessal_core::Result<std::string> required_text(std::string_view text,
                                               std::string_view empty_message);

// "reviewer verify key cannot be empty": the refusal of a blank key by every command that takes
// reviewer or push keys.
inline constexpr std::string_view kEmptyReviewerKeyMessage = "reviewer verify key cannot be empty";

// A verify key given on the command line or to a service: the base64 of an Ed25519 public key,
// as `txq info` shows it. Anything else is refused with code `usage` and the expected form, so
// that no grant is recorded for a key that can never match; an SSH public-key file is refused as
// such (txq's identity keys are its own, never SSH keys).
tessal_core::Result<std::string> verify_key_argument(std::string_view given);

// Whether a review record concerns the change: a proposal that lists it, a promotion that
// recorded it, an amendment that superseded or replaced it, a conflict over it (head, base or
// side) or a resolution that resolved into it. Decisions and comments never do, even when their
// subject is the change.
bool review_record_matches_change(const tessal_core::model::ReviewThreadRecord& record,
                                  std::string_view change_id);

// The review commands. Titles, comment bodies and rejection reasons are stored trimmed and
// refused when empty; optional texts are stored as given. Subjects may be any record of the log.
// A proposal without changes fails with code `usage`.
Result<tessal_core::model::ReviewEnvelope> propose_review(const Repository& repo,
                                                          std::string_view realm,
                                                          std::string_view title,
                                                          std::optional<std::string> description,
                                                          std::span<const std::string> changes);

Result<tessal_core::model::ReviewEnvelope> comment_review(const Repository& repo,
                                                          std::string_view realm,
                                                          std::string_view subject,
                                                          std::string_view body);

Result<tessal_core::model::ReviewEnvelope> approve_review(const Repository& repo,
                                                          std::string_view realm,
                                                          std::string_view subject,
                                                          std::optional<std::string> message);

Result<tessal_core::model::ReviewEnvelope> reject_review(const Repository& repo,
                                                         std::string_view realm,
                                                         std::string_view subject,
                                                         std::string_view reason);

Result<tessal_core::model::ReviewEnvelope> abandon_review(const Repository& repo,
                                                          std::string_view realm,
                                                          std::string_view subject,
                                                          std::optional<std::string> reason);

Result<tessal_core::model::ReviewEnvelope> supersede_review(const Repository& repo,
                                                            std::string_view realm,
                                                            std::string_view subject,
                                                            std::string_view replacement,
                                                            std::optional<std::string> reason);

}  // namespace txq::repo
