// Review authority: who may decide reviews in a realm, from the local policy file and the realm
// creator's signed grants and revocations.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/model/documents.h"
#include "core/model/keychain.h"
#include "core/model/records.h"
#include "core/model/review.h"
#include "core/model/review_reports.h"
#include "repo/store/repository.h"

namespace txq::repo {

// `policies/review-authority.json`; a missing file reads as the empty policy.
Result<tessal_core::model::ReviewAuthorityPolicy> read_review_authority_policy(
    const fs::path& store);

Status write_review_authority_policy(const Repository& repo,
                                     const tessal_core::model::ReviewAuthorityPolicy& policy);

// Local grants and revocations, trusted by this clone only. Revocations are forward-only.
Result<tessal_core::model::ReviewAuthorityUpdateSummary> grant_review_authority(
    const Repository& repo, std::string_view realm, std::string_view verify_key,
    std::optional<std::string> name, std::optional<std::string> email);

Result<tessal_core::model::ReviewAuthorityRevokeSummary> revoke_review_authority(
    const Repository& repo, std::string_view realm, std::string_view verify_key,
    std::optional<std::string> reason);

// Creator-signed grants and revocations, recorded in the realm.
Result<tessal_core::model::ReviewEnvelope> grant_review_authority_signed(
    const Repository& repo, std::string_view realm, std::string_view verify_key,
    std::optional<std::string> name, std::optional<std::string> email,
    std::optional<std::string> reason);

Result<tessal_core::model::ReviewEnvelope> revoke_review_authority_signed(
    const Repository& repo, std::string_view realm, std::string_view verify_key,
    std::optional<std::string> reason);

// Code `policy` unless the local identity created the realm: signed policy needs its creator.
Status ensure_realm_creator(const Repository& repo, const tessal_core::model::RealmManifest& realm);

// Every realm (or the one named) with its creator, reviewers and revocations, local and signed.
Result<tessal_core::model::ReviewAuthorityReport> review_authority(
    const Repository& repo, std::optional<std::string_view> realm);

}  // namespace txq::repo
