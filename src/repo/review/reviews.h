// Review records: reviews, promotions, amendments, conflicts and the creator-signed policy
// statements, all sealed and signed as review-kind records by one writer
// (Repository::record_review_kind), and read back strictly or leniently (Repository::reveal_reviews
// and reveal_reviews_lenient). The Repository methods are declared in repository.h.
#pragma once

#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/model/review_reports.h"

namespace txq::repo {

// A user text that must not be empty (titles, bodies, required reasons, reviewer keys, policy
// patterns): trimmed of white space at both ends, and refused with `empty_message` when nothing is
// left.
tessal_core::Result<std::string> required_text(std::string_view text,
                                               std::string_view empty_message);

// "reviewer verify key cannot be empty": the refusal of a blank key by every command that takes
// reviewer or push keys.
inline constexpr std::string_view kEmptyReviewerKeyMessage = "reviewer verify key cannot be empty";

// Whether a review record concerns the change: a proposal that lists it, a promotion that
// recorded it, an amendment that superseded or replaced it, a conflict over it (head, base or
// side) or a resolution that resolved into it. Decisions and comments never do, even when their
// subject is the change.
bool review_record_matches_change(const tessal_core::model::ReviewThreadRecord& record,
                                  std::string_view change_id);

}  // namespace txq::repo
