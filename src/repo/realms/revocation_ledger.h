// The revocations this clone has made or seen, kept apart from `keychain.json`
// (`.txq/revocations/<realm id>.json`): a co-user who puts an older keychain.json back brings
// back the grants revoked since, and no file tells that state from the one before the revocation
// but this record. It only grows, except where a grant lifts a revocation, and every command that
// hands a realm's key on checks the membership it would act on against it (docs/authority.md).
// The person who revokes keeps a copy of each revocation they make in their own secret store,
// under the realm's id, which a co-user who puts back both keychain.json and this record cannot
// reach; the checks read both, and in the creator's store her revocation statements besides (a
// grant the membership holds of a key her statement revokes counts as a revocation it lost).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/json/declare.h"
#include "core/model/keychain.h"
#include "core_aliases.h"
#include "repo/store/repository.h"

namespace txq::repo {

struct SeenRevocation {
  std::string recipient_id;
  std::string public_key;  // empty for an id known without a key
  std::int64_t revoked_at = 0;

  friend bool operator==(const SeenRevocation&, const SeenRevocation&) = default;
};
TXQ_JSON_STRUCT(SeenRevocation, "SeenRevocation", TXQ_REQ(recipient_id), TXQ_REQ(public_key),
                TXQ_REQ(revoked_at));

struct SeenRevocations {
  std::vector<SeenRevocation> revocations;  // by recipient id

  friend bool operator==(const SeenRevocations&, const SeenRevocations&) = default;
};
TXQ_JSON_STRUCT(SeenRevocations, "SeenRevocations", TXQ_REQ(revocations));

fs::path seen_revocations_path(const Repository& repo, std::string_view realm_id);

// Adds every revocation of `membership` the record lacks. Called once keychain.json holds them,
// so that a command killed before that leaves no revocation the file never had.
Status note_revocations(const Repository& repo, const StoreLock& lock,
                        const tessal_core::model::KeychainMembership& membership);

// Forgets the revocations `before` holds and `after` no longer does (a grant or an enrolment
// lifted them). Called before keychain.json is written, so that a command killed in between
// leaves a revocation the file still holds, never one it lost.
Status forget_lifted_revocations(const Repository& repo, const StoreLock& lock,
                                 const tessal_core::model::KeychainMembership& before,
                                 const tessal_core::model::KeychainMembership& after);

// Writes the envelope to keychain.json between the two calls above: what it lifts from the
// membership on disk is forgotten first (in the record and the person's copy), what it adds is
// noted after (in the record, then what it revokes in the person's copy).
Status write_envelope_keeping_revocations(const Repository& repo, const StoreLock& lock,
                                          const tessal_core::model::EncryptedKeychain& envelope);

// The revocations the record or the person's copy holds that `membership` lacks, by realm id:
// keychain.json was put back from before them.
std::vector<std::pair<std::string, SeenRevocation>> revocations_rolled_back(
    const Repository& repo, const tessal_core::model::KeychainMembership& membership);

// Puts back into the envelope's membership, as the revocations they were, the revocations the
// record holds and the membership lost whose recipient `reference` names (its id, or the path of
// a public key file of the same key): what a revoke of that reference needs to find it again.
void restore_lost_revocations(const Repository& repo,
                              tessal_core::model::EncryptedKeychain& envelope,
                              std::string_view reference);

// In the realm creator's store: a statement again for each revocation of hers (her own copy in
// her secret store holds it) that the membership still holds and that the realm's statements do
// not hold in force (none of its recipient, or a lift): a co-user removed the statement, or put an
// older file back, before it was pushed. Without it the revocation would not travel, and another
// member would go on handing the realm to the revoked key. Does nothing for anyone else.
Status sign_lost_creator_statements(const Repository& repo,
                                    const tessal_core::model::RealmManifest& realm);

// Refuses `command` (code `verification`) when keychain.json lost a revocation this clone made or
// saw, naming the first and the way out.
Status check_revocations_kept(const Repository& repo,
                              const tessal_core::model::KeychainMembership& membership,
                              std::string_view command);

}  // namespace txq::repo
