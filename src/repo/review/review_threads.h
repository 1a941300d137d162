// Review threads: the review records of a repository grouped into one conversation per proposal,
// each thread's status from the decisions recorded against it, an authority audit of every
// decision, a line of event text per record, and the filters of the thread listing. Records that
// belong to no proposal are listed apart as unthreaded. Repository::review_threads_filtered is
// declared in repository.h.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/documents.h"
#include "core/model/review.h"
#include "core/model/review_reports.h"
#include "repo/store/repository.h"

namespace txq::repo {

using AuthorityByRealm = std::map<std::string, tessal_core::model::ReviewAuthorityRealm>;
using RealmsById = std::map<std::string, tessal_core::model::RealmManifest>;

// The thread report of `reviews` (in log order). `local_authority` is the `realms` map of the local
// review-authority file; `own_key` the verify key of this clone's identity, if readable. The
// signed authority is folded from `reviews` themselves. Never fails.
tessal_core::model::ReviewThreadReport build_review_thread_report(
    std::span<const tessal_core::model::RevealedReview> reviews, const RealmsById& realms,
    const AuthorityByRealm& local_authority, const std::optional<std::string>& own_key);

// One record as a thread shows it, with the audit of its author's review authority. Only
// promotions and the four decisions need authority. The realm's creator always has it; a local
// revocation or grant beats anything signed; this clone's own unproven decisions are those of a
// known non-reviewer, anyone else's merely unproven.
tessal_core::model::ReviewThreadRecord review_thread_record(
    const tessal_core::model::RevealedReview& review, const RealmsById& realms,
    const AuthorityByRealm& local_authority, const AuthorityByRealm& signed_authority,
    const std::optional<std::string>& own_key);

// Whether a kind decides on the thread itself: a comment or decision whose subject is the proposal
// or one of its changes; a promotion whose review is the proposal or one of the thread's records,
// or which promoted one of its changes.
bool review_targets_thread_subject(const tessal_core::model::ReviewRecordKind& kind,
                                   const tessal_core::model::ReviewThread& thread);

// The thread report (strict reveal, but for realms this clone holds no key for, whose names go
// to `skipped_realms`), then filtered; status, events and audits are computed over every record
// first.
Result<tessal_core::model::ReviewThreadReport> review_threads_filtered(
    const Repository& repo, const tessal_core::model::ReviewThreadQuery& query,
    std::vector<std::string>* skipped_realms = nullptr);

}  // namespace txq::repo
