// Signed realm membership (docs/authority.md): every grant and revocation of a realm in a keychain
// is a statement its maker signed, and counts only when its signer chains to the realm's
// membership root through grants that still stand.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/crypto/ed25519.h"
#include "core/errors.h"
#include "core/model/keychain.h"

namespace tessal_core::sealing {

// The key a grant hands its grantee: derived from the maker's key, the realm, the grantee's id
// and the time of the grant, so that whoever holds the maker's key can hand it again when a
// rotation wraps the grant anew.
crypto::SigningKey realm_grant_key(const crypto::SigningKey& maker, std::string_view realm_id,
                                   std::string_view recipient_id, std::int64_t granted_at);

// Fills the grant's `grant_key`, `signed_by` and `signature`, signed by `maker`; returns the
// key the grant hands on (realm_grant_key).
crypto::SigningKey sign_realm_grant(const crypto::SigningKey& maker, std::string_view realm_id,
                                    model::RealmGrant& grant);
// Fills the revocation's `signed_by` and `signature`.
void sign_realm_revocation(const crypto::SigningKey& maker, std::string_view realm_id,
                           model::RealmRevocation& revocation);

// Each statement checked on its own: signed by its `signed_by` over its fields.
Status verify_realm_grant(const model::RealmGrant& grant, std::string_view realm_id);
Status verify_realm_revocation(const model::RealmRevocation& revocation, std::string_view realm_id);

// The realm's membership checked against its root (base64 verify key): the grants that stand
// (signature verifies, signed by the root or by the grant key of another grant that stands), and
// the grants and revocations that do not.
struct MembershipCheck {
  std::set<std::string> standing;                // grant ids
  std::set<std::string> unverified_grants;       // grant ids
  std::set<std::string> unverified_revocations;  // revocation ids
};
MembershipCheck check_realm_membership(const model::RealmMembership& realm,
                                       std::string_view realm_id, std::string_view root);

// The key each standing grant hands on, derived again from the root's key along the chain.
std::map<std::string, crypto::SigningKey> standing_grant_keys(
    const model::RealmMembership& realm, std::string_view realm_id, const crypto::SigningKey& root,
    const std::set<std::string>& standing);

}  // namespace tessal_core::sealing
