// The realm creator's revocation statements as a clone keeps them (docs/authority.md): one file
// per realm, `.txq/revocation-statements/<realm id>.json`, the latest statement of each
// recipient. A statement counts only once it verifies against the realm's creator; the file holds
// what this clone's creator signed and what fetch and push learnt from the remote.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/model/documents.h"
#include "core/model/keychain.h"
#include "core/model/revocation_statement.h"
#include "core_aliases.h"
#include "repo/store/repository.h"

namespace txq::repo {

fs::path revocation_statements_path(const Repository& repo, std::string_view realm_id);

// The realm's statements that verify against the manifest's `created_by`, the latest of each
// recipient. A missing or unreadable file holds none (the remote gives them again).
std::vector<tessal_core::model::RealmRevocationStatement> realm_revocation_statements(
    const Repository& repo, const tessal_core::model::RealmManifest& realm);

// Takes in the statements a remote holds: each that verifies and is later than this clone's of
// its recipient replaces it. True when the file changed.
Result<bool> adopt_revocation_statements(
    const Repository& repo, const tessal_core::model::RealmManifest& realm,
    std::span<const tessal_core::model::RealmRevocationStatement> offered);

// Of this clone's statements, those the remote's (`remote`) lack: none there of that recipient,
// or an older one.
std::vector<tessal_core::model::RealmRevocationStatement> revocation_statements_ahead(
    std::span<const tessal_core::model::RealmRevocationStatement> mine,
    std::span<const tessal_core::model::RealmRevocationStatement> remote);

// When this store's identity is the realm's creator: a statement that each recipient is revoked
// from the realm (or, `lifted`, granted it again), later than any this clone holds of it, written
// to the realm's file. Does nothing for anyone else, or for a realm that is not private.
Status sign_revocation_statements(const Repository& repo, const StoreLock& lock,
                                  const tessal_core::model::RealmManifest& realm,
                                  std::span<const tessal_core::model::KeychainRecipient> recipients,
                                  bool lifted);

// The statement in force that revokes this recipient (by its id or its key) from the realm: the
// latest of its recipient, not lifted. None when there is none, or the realm is unknown here.
std::optional<tessal_core::model::RealmRevocationStatement> standing_revocation_statement(
    const Repository& repo, std::string_view realm_id,
    const tessal_core::model::KeychainRecipient& recipient);

// Every statement in force (not lifted) of the realm.
std::vector<tessal_core::model::RealmRevocationStatement> standing_revocation_statements(
    const Repository& repo, std::string_view realm_id);

}  // namespace txq::repo
