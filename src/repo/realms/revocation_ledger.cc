#include "repo/realms/revocation_ledger.h"

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>

#include "core/json/json.h"
#include "crypto/age_wrappers.h"
#include "platform/secret_store.h"
#include "repo/realms/keychain.h"
#include "repo/realms/keychain_members.h"
#include "repo/realms/membership_signing.h"
#include "repo/realms/realm_revocation_statements.h"
#include "repo/realms/realms.h"
#include "repo/store/layout.h"
#include "repo/store/state_files.h"

namespace txq::repo {

namespace model = tessal_core::model;

namespace {

constexpr std::string_view kLedgerDir = "revocations";

// The person's own copy of the revocations they made or saw in a realm, in any of their clones,
// kept in their secret store (the OS keyring, or the file TXQ_KEYRING_FILE names) under the
// realm's id: a co-user who can write every file of a store cannot write it, so putting back
// keychain.json and the store's record together does not hide a revocation from that person.
// The realm id is what the person's clones share and what no co-user can change without making
// the realm another one.
constexpr std::string_view kPersonalCopyService = "tessal-revocations";

// A copy the secret store cannot give (none kept, the store unreachable or locked, a damaged
// entry) reads as empty: the store's own record still holds.
SeenRevocations read_personal_copy(std::string_view realm_id) {
  Result<std::optional<passphrase::SecretString>> looked_up =
      passphrase::secret_lookup_checked(kPersonalCopyService, realm_id);
  if (!looked_up.ok() || !*looked_up) return {};
  Result<SeenRevocations> parsed =
      tessal_core::json::from_str<SeenRevocations>((*looked_up)->view());
  return parsed.ok() ? std::move(parsed).value() : SeenRevocations{};
}

// Kept on a best-effort basis: a secret store that cannot be written (none reachable) leaves the
// store's own record as the only one, as before the copy existed; the command the revocation
// belongs to has written keychain.json already and goes on.
void write_personal_copy(std::string_view realm_id, const SeenRevocations& copy) {
  Result<std::string> text = tessal_core::json::to_compact(copy);
  if (!text.ok()) return;
  (void)passphrase::secret_store(kPersonalCopyService, realm_id, *text);
}

bool by_recipient_id(const SeenRevocation& a, const SeenRevocation& b) {
  return a.recipient_id < b.recipient_id;
}

// The realm creator's revocations in force whose recipient the membership holds a grant of made
// no later than the statement, when this store's identity is the creator who made them:
// keychain.json was put back from before the revocation (or this is a clone of hers whose
// keychain never held it). A grant made after her latest word on the recipient is not one a
// put-back brought back (a person she granted again enrolling their revoked device again, say):
// a put-back from between a lift and a later revocation holds a grant older than that later
// statement. Elsewhere a statement is no loss of the membership's: the grants and bundles that
// would name its recipient refuse it by the statement itself, and nothing else is held up.
void add_granted_statement_revocations(const Repository& repo, std::string_view realm_id,
                                       const model::RealmMembership& realm, SeenRevocations& into) {
  if (realm.granted.empty()) return;
  const Result<model::IdentityFile> identity = repo.identity();
  if (!identity.ok()) return;
  for (const model::RealmRevocationStatement& s : standing_revocation_statements(repo, realm_id)) {
    if (s.signed_by != identity->verify_key) continue;
    const bool known = std::any_of(
        into.revocations.begin(), into.revocations.end(),
        [&](const SeenRevocation& seen) { return seen.recipient_id == s.recipient_id; });
    if (known) continue;
    const txq::crypto::RecipientKey key = member_key(s.public_key);
    const bool granted_before =
        std::any_of(realm.granted.begin(), realm.granted.end(), [&](const auto& g) {
          return g.second.granted_at <= s.at &&
                 (g.first == s.recipient_id || member_key(g.second.recipient) == key);
        });
    if (granted_before) {
      into.revocations.push_back(SeenRevocation{s.recipient_id, s.public_key, s.at});
    }
  }
}

// Adds to `into` every revocation of `realm` it lacks; true when it added one.
bool add_missing_revocations(SeenRevocations& into, const model::RealmMembership& realm) {
  bool changed = false;
  for (const auto& [id, revocation] : realm.revoked) {
    auto seen = std::find_if(into.revocations.begin(), into.revocations.end(),
                             [&](const SeenRevocation& s) { return s.recipient_id == id; });
    if (seen != into.revocations.end()) {
      // Revoked again after a grant lifted it: the later time is the one a grant put back from
      // between the two is older than.
      if (revocation.revoked_at > seen->revoked_at) {
        seen->revoked_at = revocation.revoked_at;
        seen->public_key = revocation.recipient.public_key;
        changed = true;
      }
      continue;
    }
    into.revocations.push_back(
        SeenRevocation{id, revocation.recipient.public_key, revocation.revoked_at});
    changed = true;
  }
  if (changed) std::sort(into.revocations.begin(), into.revocations.end(), by_recipient_id);
  return changed;
}

SeenRevocations read_ledger(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  Result<SeenRevocations> read = read_json<SeenRevocations>(path);
  return read.ok() ? std::move(read).value() : SeenRevocations{};
}

Status write_ledger(const StoreLock& lock, const fs::path& path, const SeenRevocations& ledger) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Error("failed to create " + path.parent_path().string() + ": " + ec.message());
  return write_json(lock, path, ledger);
}

// The realm's revocation of this id or of this key, if the membership holds one.
bool holds_revocation(const model::RealmMembership& realm, const SeenRevocation& seen) {
  if (realm.revoked.contains(seen.recipient_id)) return true;
  if (seen.public_key.empty()) return false;
  const txq::crypto::RecipientKey key = member_key(seen.public_key);
  return std::any_of(realm.revoked.begin(), realm.revoked.end(),
                     [&](const auto& r) { return member_key(r.second.recipient) == key; });
}

// Whether the membership holds, for the recipient of `seen`, a grant made after that revocation
// that stands: a member who may grant lifted it (a person granted again bringing back their own
// device, say) in a process whose secret store is not this person's, so this person's copy still
// holds it. A grant put back from before the revocation is older than it, and one a co-user makes
// up does not stand.
bool lifted_by_a_later_grant(const Repository& repo, const model::RealmMembership& realm,
                             const std::string& realm_id, const SeenRevocation& seen) {
  std::optional<txq::crypto::RecipientKey> key;
  if (!seen.public_key.empty()) key = member_key(seen.public_key);
  std::optional<tessal_core::sealing::MembershipCheck> checked;
  for (const auto& [id, grant] : realm.granted) {
    if (grant.granted_at <= seen.revoked_at) continue;
    if (id != seen.recipient_id && !(key && member_key(grant.recipient) == *key)) continue;
    if (!checked) {
      // Checked against the root seed inside the keychain, never the verify key in the clear,
      // which a co-user can replace with one of his own to make a grant of his stand.
      const Result<model::Keychain> held = keychain(repo);
      if (!held.ok()) return false;
      auto whole = held->realms.find(realm_id);
      if (whole == held->realms.end()) return false;
      checked = check_membership(realm, realm_id, &whole->second);
    }
    if (checked && checked->standing.contains(id)) return true;
  }
  return false;
}

}  // namespace

fs::path seen_revocations_path(const Repository& repo, std::string_view realm_id) {
  return repo.store() / kLedgerDir / (std::string(realm_id) + ".json");
}

Status note_revocations(const Repository& repo, const StoreLock& lock,
                        const model::KeychainMembership& membership) {
  for (const auto& [realm_id, realm] : membership.realms) {
    if (realm.revoked.empty()) continue;
    const fs::path path = seen_revocations_path(repo, realm_id);
    SeenRevocations ledger = read_ledger(path);
    if (add_missing_revocations(ledger, realm)) TRY(write_ledger(lock, path, ledger));
  }
  return {};
}

Status forget_lifted_revocations(const Repository& repo, const StoreLock& lock,
                                 const model::KeychainMembership& before,
                                 const model::KeychainMembership& after) {
  for (const auto& [realm_id, realm] : before.realms) {
    if (realm.revoked.empty()) continue;
    auto now = after.realms.find(realm_id);
    const auto lifted = [&](const SeenRevocation& seen) {
      return holds_revocation(realm, seen) &&
             (now == after.realms.end() || !holds_revocation(now->second, seen));
    };
    const fs::path path = seen_revocations_path(repo, realm_id);
    SeenRevocations ledger = read_ledger(path);
    if (std::erase_if(ledger.revocations, lifted) != 0) TRY(write_ledger(lock, path, ledger));
    SeenRevocations copy = read_personal_copy(realm_id);
    if (std::erase_if(copy.revocations, lifted) != 0) write_personal_copy(realm_id, copy);
  }
  return {};
}

Status write_envelope_keeping_revocations(const Repository& repo, const StoreLock& lock,
                                          const model::EncryptedKeychain& envelope) {
  const fs::path path = repo.store() / kKeychainFileName;
  model::KeychainMembership before;
  if (Result<std::optional<model::EncryptedKeychain>> on_disk = encrypted_keychain(repo.store());
      on_disk.ok() && *on_disk) {
    before = std::move((*on_disk)->membership);
    TRY(forget_lifted_revocations(repo, lock, before, envelope.membership));
  }
  TRY(write_json(lock, path, envelope));
  TRY(note_revocations(repo, lock, envelope.membership));
  // The person's copy last, and only of what this write revokes: a kill before it leaves the
  // revocation in the file and the record; a clone that still holds a revocation the person lifted
  // elsewhere does not bring it back into the copy by writing its membership.
  for (const auto& [realm_id, realm] : envelope.membership.realms) {
    model::RealmMembership made = realm;
    if (auto was = before.realms.find(realm_id); was != before.realms.end()) {
      std::erase_if(made.revoked,
                    [&](const auto& r) { return was->second.revoked.contains(r.first); });
    }
    if (made.revoked.empty()) continue;
    SeenRevocations copy = read_personal_copy(realm_id);
    if (add_missing_revocations(copy, made)) write_personal_copy(realm_id, copy);
  }
  return {};
}

std::vector<std::pair<std::string, SeenRevocation>> revocations_rolled_back(
    const Repository& repo, const model::KeychainMembership& membership) {
  // The realms to look at, by id so the answer has one order: those the membership, the store's
  // record or the clone's realms name (the person's copy is found by a realm's id).
  std::map<std::string, SeenRevocations> held;
  for (const auto& [realm_id, realm] : membership.realms) held[realm_id];
  if (Result<std::map<std::string, model::RealmManifest>> realms = realms_by_id(repo);
      realms.ok()) {
    for (const auto& [realm_id, manifest] : *realms) held[realm_id];
  }
  std::error_code ec;
  for (fs::directory_iterator it(repo.store() / kLedgerDir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    held[it->path().stem().string()] = read_ledger(it->path());
  }
  std::vector<std::pair<std::string, SeenRevocation>> out;
  for (auto& [realm_id, seen_in_realm] : held) {
    // An entry of both the record and the copy counts once.
    for (SeenRevocation& seen : read_personal_copy(realm_id).revocations) {
      const bool known =
          std::any_of(seen_in_realm.revocations.begin(), seen_in_realm.revocations.end(),
                      [&](const SeenRevocation& s) { return s.recipient_id == seen.recipient_id; });
      if (!known) seen_in_realm.revocations.push_back(std::move(seen));
    }
    auto realm = membership.realms.find(realm_id);
    if (realm != membership.realms.end()) {
      add_granted_statement_revocations(repo, realm_id, realm->second, seen_in_realm);
    }
    std::sort(seen_in_realm.revocations.begin(), seen_in_realm.revocations.end(), by_recipient_id);
    for (const SeenRevocation& seen : seen_in_realm.revocations) {
      if (realm == membership.realms.end()) {
        out.emplace_back(realm_id, seen);
      } else if (!holds_revocation(realm->second, seen) &&
                 !lifted_by_a_later_grant(repo, realm->second, realm_id, seen)) {
        out.emplace_back(realm_id, seen);
      }
    }
  }
  return out;
}

void restore_lost_revocations(const Repository& repo, model::EncryptedKeychain& envelope,
                              std::string_view reference) {
  const std::vector<std::pair<std::string, SeenRevocation>> lost =
      revocations_rolled_back(repo, envelope.membership);
  if (lost.empty()) return;
  std::optional<txq::crypto::RecipientKey> key;
  std::error_code ec;
  if (const fs::path file{std::string(reference)};
      !reference.empty() && fs::is_regular_file(file, ec)) {
    if (Result<std::string> line = txq::crypto::read_ssh_recipient(file.string()); line.ok()) {
      key = member_key(*line);
    }
  }
  for (const auto& [realm_id, seen] : lost) {
    const bool named = seen.recipient_id == reference ||
                       (key && !seen.public_key.empty() && member_key(seen.public_key) == *key);
    if (!named) continue;
    model::KeychainRecipient recipient;
    recipient.id = seen.recipient_id;
    recipient.kind = seen.recipient_id.starts_with("ssh-") ? "ssh" : "device";
    recipient.public_key = seen.public_key;
    recipient.added_at = seen.revoked_at;
    envelope.membership.realms[realm_id].revoked.try_emplace(
        seen.recipient_id, model::RealmRevocation{recipient, seen.revoked_at, std::nullopt});
  }
}

Status sign_lost_creator_statements(const Repository& repo, const model::RealmManifest& realm) {
  if (realm.kind != model::RealmKind::Private || realm.created_by.empty()) return {};
  const Result<model::IdentityFile> identity = repo.identity();
  if (!identity.ok() || identity->verify_key != realm.created_by) return {};
  Result<std::optional<model::EncryptedKeychain>> envelope = encrypted_keychain(repo.store());
  if (!envelope.ok() || !*envelope) return {};
  auto membership = (*envelope)->membership.realms.find(realm.id);
  if (membership == (*envelope)->membership.realms.end()) return {};
  const std::vector<model::RealmRevocationStatement> held =
      realm_revocation_statements(repo, realm);
  std::map<std::string, model::KeychainRecipient> unstated;
  for (const auto& [id, revocation] : membership->second.revoked) {
    const bool in_force = std::any_of(
        held.begin(), held.end(), [&](const auto& s) { return s.recipient_id == id && !s.lifted; });
    if (!in_force) unstated.emplace(id, revocation.recipient);
  }
  // The secret store is asked only when there is something to ask about.
  if (unstated.empty()) return {};
  std::vector<model::KeychainRecipient> lost;
  for (const SeenRevocation& seen : read_personal_copy(realm.id).revocations) {
    if (auto it = unstated.find(seen.recipient_id); it != unstated.end()) {
      lost.push_back(it->second);
    }
  }
  if (lost.empty()) return {};
  const StoreLock lock = TRY(repo.lock_store());
  return sign_revocation_statements(repo, lock, realm, lost, false);
}

Status check_revocations_kept(const Repository& repo, const model::KeychainMembership& membership,
                              std::string_view command) {
  const std::vector<std::pair<std::string, SeenRevocation>> lost =
      revocations_rolled_back(repo, membership);
  if (lost.empty()) return {};
  const auto& [realm_id, seen] = lost.front();
  std::string name = realm_id;
  if (Result<model::RealmManifest> realm = resolve_realm(repo, realm_id); realm.ok()) {
    name = realm->name;
  }
  return Error(
      ErrorCode::Verification,
      std::string(command) + " refused: keychain.json no longer holds the revocation of " +
          seen.recipient_id + " from realm " + name +
          " that this clone made or saw, or you did in a clone of this realm (revoked at " +
          std::to_string(seen.revoked_at) +
          "): the file was put back from before it, or never held it, and a grant it "
          "brought back would "
          "hand that key the realm again; nothing was changed. Revoke it again (txq "
          "keychain revoke --realm " +
          name + " --recipient " + seen.recipient_id + "), then run this again");
}

}  // namespace txq::repo
