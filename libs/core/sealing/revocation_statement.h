// The realm creator's signed revocation statements (docs/authority.md): revocations that travel
// with the realm (push, the server's realm file, fetch), checked by the server before it keeps
// one and by every clone before it believes one.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/ed25519.h"
#include "core/errors.h"
#include "core/model/revocation_statement.h"

namespace tessal_core::sealing {

// The statement that the recipient is revoked from the realm (or, `lifted`, granted it again) as
// of `at`, signed by `signer`.
model::RealmRevocationStatement sign_revocation_statement(
    const crypto::SigningKey& signer, std::string_view realm_id, std::string_view recipient_id,
    std::string_view kind, std::string_view public_key, std::int64_t at, bool lifted);

// The statement checked on its own: of the realm, signed by `creator` (the realm's verify key),
// its id the id of its key, and its signature over its fields.
Status verify_revocation_statement(const model::RealmRevocationStatement& statement,
                                   std::string_view realm_id, std::string_view creator);

// Whether `a` replaces `b` as its recipient's statement: it is later, or of the same second and
// greater by signature, so that every holder keeps the same one whatever order they came in.
bool supersedes(const model::RealmRevocationStatement& a, const model::RealmRevocationStatement& b);

// `held` with each statement of `offered` that verifies and replaces its recipient's (or is the
// first of it): the latest of each recipient, by id. Statements that do not verify are left out.
std::vector<model::RealmRevocationStatement> merge_revocation_statements(
    std::span<const model::RealmRevocationStatement> held,
    std::span<const model::RealmRevocationStatement> offered, std::string_view realm_id,
    std::string_view creator);

}  // namespace tessal_core::sealing
