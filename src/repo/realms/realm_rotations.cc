/*
 * Keeps the chain of key rotations signed by a realm's creator, and refuses sealing when the
 * keychain does not agree with it. The chain is verified each time it is read, and the code counts
 * on its positions: the first statement is generation 1, so the length is the newest signed
 * generation. It grows when a remote's chain is adopted or when the creator signs generations
 * still missing. Both writers need the store lock from reading to writing; signing takes it from
 * the caller.
 */
#include "repo/realms/realm_rotations.h"

#include <system_error>

#include "core/crypto/clock.h"
#include "core/sealing/rotation.h"
#include "repo/realms/realm_revocation_statements.h"
#include "repo/realms/realms.h"
#include "repo/store/signing_identity.h"
#include "repo/store/state_files.h"

namespace txq::repo {

namespace model = tessal_core::model;
namespace crypto = tessal_core::crypto;

namespace sealing = tessal_core::sealing;
namespace {

// The raw content of the file: callers run it through `verified_rotations` before relying on it.
// An unreadable file counts as an empty chain.
std::vector<model::RealmRotation> stored_rotations(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  Result<model::RealmRotations> read = read_json<model::RealmRotations>(path);
  if (!read.ok()) return {};
  return std::move(read).value().rotations;
}

// Replaces the whole file, so `chain` has to be complete and not just the new statements.
Status write_rotations(const StoreLock& lock, const fs::path& path,
                       std::vector<model::RealmRotation> chain) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Error("failed to create " + path.parent_path().string() + ": " + ec.message());
  return write_json(lock, path, model::RealmRotations{std::move(chain)});
}

// Ends both errors of `check_sealing_generation`, since the way out is the same for a key that is
// missing and one that does not match.
std::string key_advice(const model::RealmManifest& realm) {
  return "Get the realm's key from a member: a fresh grant of realm " + realm.name +
         " (txq keychain grant --realm " + realm.name +
         " on their side), or a bundle of it (txq bundle import), then run the command again";
}

}  // namespace

fs::path realm_rotations_path(const Repository& repo, std::string_view realm_id) {
  return repo.store() / "rotations" / (std::string(realm_id) + ".json");
}

// Verification happens on every read, so a statement changed in the file after it was written is
// not taken as it stands.
std::vector<model::RealmRotation> realm_rotation_chain(const Repository& repo,
                                                       const model::RealmManifest& realm) {
  const std::vector<model::RealmRotation> stored =
      stored_rotations(realm_rotations_path(repo, realm.id));
  return sealing::verified_rotations(stored, realm.id, realm.created_by);
}

Result<bool> adopt_realm_rotations(const Repository& repo, const model::RealmManifest& realm,
                                   std::span<const model::RealmRotation> offered) {
  // Verified before the lock is taken, so an offer without a single valid statement costs no lock
  // and cannot replace this clone's chain with an empty one.
  std::vector<model::RealmRotation> remote =
      sealing::verified_rotations(offered, realm.id, realm.created_by);
  if (remote.empty()) return false;
  StoreLock lock = TRY(repo.lock_store());
  const fs::path path = realm_rotations_path(repo, realm.id);
  std::vector<model::RealmRotation> mine =
      sealing::verified_rotations(stored_rotations(path), realm.id, realm.created_by);
  // The remote's chain holds, and this clone's own statements past it stay (signed here and not
  // pushed yet) as long as they follow it.
  std::vector<model::RealmRotation> next = remote;
  bool agree = true;
  // Only the common length is compared. If this clone has r1, r2, r3 and the remote r1, r2, they
  // agree and r3 is kept. If the two differ at r2, the remote's chain is taken alone, because the
  // local r3 followed another r2.
  for (std::size_t i = 0; i < std::min(mine.size(), remote.size()); ++i) {
    if (!(mine[i] == remote[i])) agree = false;
  }
  if (agree) {
    for (std::size_t i = remote.size(); i < mine.size(); ++i) next.push_back(mine[i]);
  }
  if (next == mine) return false;
  TRY(write_rotations(lock, path, std::move(next)));
  return true;
}

// Returns the chain in every case that is not an error, extended only for the creator of a private
// realm whose keys can be read. The new generation's key has to be in the keychain already: when
// the chain reaches the current generation, the loop does not run and `revoked` is not recorded.
Result<std::vector<model::RealmRotation>> sign_missing_rotations(const Repository& repo,
                                                                 const StoreLock& lock,
                                                                 const model::RealmManifest& realm,
                                                                 std::vector<std::string> revoked) {
  std::vector<model::RealmRotation> chain = realm_rotation_chain(repo, realm);
  if (realm.kind != model::RealmKind::Private || realm.created_by.empty()) return chain;
  const SigningIdentity identity = TRY(load_signing_identity(repo));
  if (identity.author.verify_key != realm.created_by) return chain;
  Result<model::RealmKeys> keys = realm_keys(repo, realm.id);
  if (!keys.ok()) return chain;
  bool added = false;
  const std::int64_t now = crypto::now_unix();
  // With one statement and current generation 3, this signs generations 2 and 3. The revoked ids
  // go into 3 alone, the last statement, which is where `creator_revocations` looks.
  while (chain.size() < keys->current_generation()) {
    const auto generation = static_cast<std::uint32_t>(chain.size() + 1);
    const crypto::SymmetricKey* key = keys->for_generation(generation);
    // Stops instead of skipping: a gap would put each later statement at a position that no longer
    // matches its generation.
    if (key == nullptr) break;
    chain.push_back(sealing::sign_realm_rotation(
        identity.key, realm.id, generation, crypto::ByteView(key->data(), key->size()), now,
        generation == keys->current_generation() ? revoked : std::vector<std::string>()));
    added = true;
  }
  if (added) TRY(write_rotations(lock, realm_rotations_path(repo, realm.id), chain));
  return chain;
}

std::set<std::string> creator_revocations(const Repository& repo, std::string_view realm_id) {
  std::error_code ec;
  const fs::path manifest_path = realm_manifest_path(repo, realm_id);
  if (!fs::exists(manifest_path, ec)) return {};
  Result<model::RealmManifest> realm = read_json<model::RealmManifest>(manifest_path);
  if (!realm.ok()) return {};
  const std::vector<model::RealmRotation> chain = realm_rotation_chain(repo, *realm);
  if (chain.empty()) return {};
  Result<model::IdentityFile> identity = repo.identity();
  // The creator's own clone gets an empty set. An identity that cannot be read is treated as
  // someone else's, so the revocations are reported.
  if (identity.ok() && identity->verify_key == realm->created_by) return {};
  // Only the newest statement is read; ids named by earlier rotations alone are not added.
  std::set<std::string> out(chain.back().revoked.begin(), chain.back().revoked.end());
  // The creator's later grant of one of them lifts it: her statement says so.
  for (const model::RealmRevocationStatement& s : realm_revocation_statements(repo, *realm)) {
    // The same second counts as later: with the rotation at 500, a lift at 500 clears the
    // recipient, while one at 499 came before the rotation and does not.
    if (s.lifted && s.at >= chain.back().created_at) out.erase(s.recipient_id);
  }
  return out;
}

Status check_sealing_generation(const Repository& repo, const model::RealmManifest& given,
                                const model::RealmKeys& keys) {
  // The creator is taken from the stored manifest: a caller may pass a manifest of the id alone.
  std::error_code ec;
  const fs::path manifest_path = realm_manifest_path(repo, given.id);
  // With no stored manifest there is no creator to check against, so sealing goes ahead, as it
  // does for an empty chain below.
  if (!fs::exists(manifest_path, ec)) return {};
  // A manifest that exists but cannot be read is an error here, unlike in `creator_revocations`,
  // so sealing stops.
  const model::RealmManifest realm = TRY(read_json<model::RealmManifest>(manifest_path));
  const std::vector<model::RealmRotation> chain = realm_rotation_chain(repo, realm);
  if (chain.empty()) return {};
  const std::uint32_t current = keys.current_generation();
  // A chain of 3 against a keychain at generation 2 is refused. A keychain ahead of the chain gets
  // past this test, and its extra generations have no statement to be compared with.
  if (chain.size() > current) {
    return Error(ErrorCode::Locked,
                 "realm " + realm.name + " was rotated to key generation " +
                     std::to_string(chain.size()) +
                     " by its creator, but this clone's keychain holds generation " +
                     std::to_string(current) +
                     " (the new key has not reached it, or keychain.json was put back to an "
                     "older copy); nothing was sealed under the retired key. " +
                     key_advice(realm));
  }
  // Goes through every signed generation and not just the current one, so a wrong older key stops
  // sealing too.
  for (const model::RealmRotation& statement : chain) {
    const crypto::SymmetricKey* key = keys.for_generation(statement.generation);
    // A generation this keychain does not hold has nothing to compare and is no error.
    if (key == nullptr) continue;
    // Computed again from the realm id, the generation and the key bytes, the same values
    // `sign_missing_rotations` passes when it signs.
    if (sealing::realm_key_commitment(realm.id, statement.generation,
                                      crypto::ByteView(key->data(), key->size())) !=
        statement.key_commitment) {
      return Error(ErrorCode::Verification,
                   "the key this keychain holds as generation " +
                       std::to_string(statement.generation) + " of realm " + realm.name +
                       " is not the one the realm's creator signed for that generation (it was "
                       "made by a rotation nobody entitled signed); nothing was sealed. " +
                       key_advice(realm));
    }
  }
  return {};
}

}  // namespace txq::repo
