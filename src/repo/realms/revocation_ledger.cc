#include "repo/realms/revocation_ledger.h"

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>

#include "crypto/age_wrappers.h"
#include "repo/realms/keychain.h"
#include "repo/realms/keychain_members.h"
#include "repo/realms/realms.h"
#include "repo/store/layout.h"
#include "repo/store/state_files.h"

namespace txq::repo {

namespace model = tessal_core::model;

namespace {

constexpr std::string_view kLedgerDir = "revocations";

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
    bool changed = false;
    for (const auto& [id, revocation] : realm.revoked) {
      auto seen = std::find_if(ledger.revocations.begin(), ledger.revocations.end(),
                               [&](const SeenRevocation& s) { return s.recipient_id == id; });
      if (seen != ledger.revocations.end()) continue;
      ledger.revocations.push_back(
          SeenRevocation{id, revocation.recipient.public_key, revocation.revoked_at});
      changed = true;
    }
    if (!changed) continue;
    std::sort(ledger.revocations.begin(), ledger.revocations.end(),
              [](const SeenRevocation& a, const SeenRevocation& b) {
                return a.recipient_id < b.recipient_id;
              });
    TRY(write_ledger(lock, path, ledger));
  }
  return {};
}

Status forget_lifted_revocations(const Repository& repo, const StoreLock& lock,
                                 const model::KeychainMembership& before,
                                 const model::KeychainMembership& after) {
  for (const auto& [realm_id, realm] : before.realms) {
    auto now = after.realms.find(realm_id);
    const fs::path path = seen_revocations_path(repo, realm_id);
    SeenRevocations ledger = read_ledger(path);
    const std::size_t held = ledger.revocations.size();
    std::erase_if(ledger.revocations, [&](const SeenRevocation& seen) {
      return holds_revocation(realm, seen) &&
             (now == after.realms.end() || !holds_revocation(now->second, seen));
    });
    if (ledger.revocations.size() != held) TRY(write_ledger(lock, path, ledger));
  }
  return {};
}

Status write_envelope_keeping_revocations(const Repository& repo, const StoreLock& lock,
                                          const model::EncryptedKeychain& envelope) {
  const fs::path path = repo.store() / kKeychainFileName;
  if (Result<std::optional<model::EncryptedKeychain>> on_disk = encrypted_keychain(repo.store());
      on_disk.ok() && *on_disk) {
    TRY(forget_lifted_revocations(repo, lock, (*on_disk)->membership, envelope.membership));
  }
  TRY(write_json(lock, path, envelope));
  return note_revocations(repo, lock, envelope.membership);
}

std::vector<std::pair<std::string, SeenRevocation>> revocations_rolled_back(
    const Repository& repo, const model::KeychainMembership& membership) {
  std::vector<std::pair<std::string, SeenRevocation>> out;
  std::error_code ec;
  const fs::path dir = repo.store() / kLedgerDir;
  std::map<std::string, fs::path> files;  // by realm id, so the answer has one order
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    files.emplace(it->path().stem().string(), it->path());
  }
  for (const auto& [realm_id, path] : files) {
    auto realm = membership.realms.find(realm_id);
    for (const SeenRevocation& seen : read_ledger(path).revocations) {
      if (realm == membership.realms.end() || !holds_revocation(realm->second, seen)) {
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
  return Error(ErrorCode::Verification,
               std::string(command) + " refused: keychain.json no longer holds the revocation of " +
                   seen.recipient_id + " from realm " + name +
                   " that this clone made or saw (revoked at " + std::to_string(seen.revoked_at) +
                   "): the file was put back from before it, and a grant it brought back would "
                   "hand that key the realm again; nothing was changed. Revoke it again (txq "
                   "keychain revoke --realm " +
                   name + " --recipient " + seen.recipient_id + "), then run this again");
}

}  // namespace txq::repo
