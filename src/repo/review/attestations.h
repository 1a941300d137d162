// Push-key attestations: a realm creator's signed statement of the keys a sync server may accept
// pushes from.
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

// Records the realm creator's attestation of the keys a server may accept pushes from (besides
// the creator); its sequence follows the highest valid one the creator signed before.
Result<tessal_core::model::AttestationEnvelope> attest_push_keys(
    const Repository& repo, std::string_view realm, std::span<const std::string> push_keys);

// The current creator-signed attestation of every realm (or the one named), and a message for
// each valid attestation someone else signed.
Result<tessal_core::model::AttestationReport> attestation_report(
    const Repository& repo, std::optional<std::string_view> realm);

}  // namespace txq::repo
