// The realm creator's rotation statements as a clone keeps them (docs/authority.md): one file per
// realm, `.txq/rotations/<realm id>.json`. A statement counts only once it verifies against the
// realm's creator, in chain order; the files hold what fetch learnt and what this clone's creator
// signed, and nothing in them is trusted unsigned.
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/model/documents.h"
#include "core/model/keychain.h"
#include "core/model/rotation.h"
#include "core_aliases.h"
#include "repo/store/repository.h"

namespace txq::repo {

fs::path realm_rotations_path(const Repository& repo, std::string_view realm_id);

// The realm's verified chain: generations 1, 2, ... each signed by the manifest's `created_by`.
// A missing or unreadable file is an empty chain (the remote gives the statements again).
std::vector<tessal_core::model::RealmRotation> realm_rotation_chain(
    const Repository& repo, const tessal_core::model::RealmManifest& realm);

// Takes in the statements a remote holds: its verified chain replaces this clone's where the two
// differ (the remote's is what every member's push is checked against) and extends it where it
// is longer. True when the file changed.
Result<bool> adopt_realm_rotations(const Repository& repo,
                                   const tessal_core::model::RealmManifest& realm,
                                   std::span<const tessal_core::model::RealmRotation> offered);

// When this clone's identity is the realm's creator: a statement for every generation its
// keychain holds that the chain lacks (a rotation killed between its two writes, or one made
// before statements were kept), written to the realm's file. Returns the chain as it then stands.
// `revoked`, the recipient ids the newest generation leaves out, goes into that generation's
// statement when this call makes it.
Result<std::vector<tessal_core::model::RealmRotation>> sign_missing_rotations(
    const Repository& repo, const StoreLock& lock, const tessal_core::model::RealmManifest& realm,
    std::vector<std::string> revoked = {});

// The recipient ids the realm's newest verified statement left out: refused by every clone's
// grants and bundles unless this store's identity is the realm's creator, or the creator's
// revocation statement of a later time lifted it. Empty without one.
std::set<std::string> creator_revocations(const Repository& repo, std::string_view realm_id);

// The check before anything is sealed in the realm: refused when the chain announces a newer
// generation than `keys` hold (code `locked`), or when the key `keys` hold for a generation the
// chain names is not the one its statement commits to (code `verification`). Both name the way
// to the realm's key.
Status check_sealing_generation(const Repository& repo,
                                const tessal_core::model::RealmManifest& realm,
                                const tessal_core::model::RealmKeys& keys);

}  // namespace txq::repo
