/*
 * Keeps a realm creator's revocation statements in one file per realm and answers which recipients
 * stand revoked. Whatever is read from that file or offered by a remote is merged against the
 * realm's id and creator before it is used or written. Both writers need the store lock from
 * reading to writing: adopting takes it itself, while signing expects the caller to hold it.
 * Lifted statements stay in the file and are left out only when someone asks what is in force.
 */
#include "repo/realms/realm_revocation_statements.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "core/crypto/clock.h"
#include "core/sealing/revocation_statement.h"
#include "repo/realms/keychain_members.h"
#include "repo/realms/realms.h"
#include "repo/store/signing_identity.h"
#include "repo/store/state_files.h"

namespace txq::repo {

namespace model = tessal_core::model;
namespace sealing = tessal_core::sealing;

namespace {

// Returns the statements as the file has them, not yet verified, so callers pass them through
// `merge_revocation_statements`. A missing file and one that cannot be read both give an empty
// list.
std::vector<model::RealmRevocationStatement> stored_statements(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  Result<model::RealmRevocationStatements> read = read_json<model::RealmRevocationStatements>(path);
  if (!read.ok()) return {};
  return std::move(read).value().statements;
}

Status write_statements(const StoreLock& lock, const fs::path& path,
                        std::vector<model::RealmRevocationStatement> statements) {
  std::error_code ec;
  // A directory that exists already is no error for this call, so `ec` is set only when the path
  // could not be made.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Error("failed to create " + path.parent_path().string() + ": " + ec.message());
  return write_json(lock, path, model::RealmRevocationStatements{std::move(statements)});
}

// A manifest that cannot be read counts as an unknown realm, so the lookups below then report no
// statement rather than an error.
std::optional<model::RealmManifest> stored_manifest(const Repository& repo,
                                                    std::string_view realm_id) {
  std::error_code ec;
  const fs::path path = realm_manifest_path(repo, realm_id);
  if (!fs::exists(path, ec)) return std::nullopt;
  Result<model::RealmManifest> realm = read_json<model::RealmManifest>(path);
  if (!realm.ok()) return std::nullopt;
  return std::move(realm).value();
}

}  // namespace

fs::path revocation_statements_path(const Repository& repo, std::string_view realm_id) {
  return repo.store() / "revocation-statements" / (std::string(realm_id) + ".json");
}

std::vector<model::RealmRevocationStatement> realm_revocation_statements(
    const Repository& repo, const model::RealmManifest& realm) {
  // Without a creator there is no key to verify a statement against, so none can count.
  if (realm.created_by.empty()) return {};
  const std::vector<model::RealmRevocationStatement> stored =
      stored_statements(revocation_statements_path(repo, realm.id));
  // Merging into an empty list sends every stored statement through the merge as a newcomer, so
  // nothing from the file is taken as already held.
  return sealing::merge_revocation_statements({}, stored, realm.id, realm.created_by);
}

Result<bool> adopt_revocation_statements(const Repository& repo, const model::RealmManifest& realm,
                                         std::span<const model::RealmRevocationStatement> offered) {
  if (offered.empty() || realm.created_by.empty()) return false;
  StoreLock lock = TRY(repo.lock_store());
  const fs::path path = revocation_statements_path(repo, realm.id);
  // Read only after the lock is taken: a statement another process wrote in between would
  // otherwise be lost when the file is replaced.
  const std::vector<model::RealmRevocationStatement> mine =
      sealing::merge_revocation_statements({}, stored_statements(path), realm.id, realm.created_by);
  std::vector<model::RealmRevocationStatement> next =
      sealing::merge_revocation_statements(mine, offered, realm.id, realm.created_by);
  // Compares with the verified list and not the raw file, so a file that also holds entries that
  // do not count is left untouched when the offer brings nothing new.
  if (next == mine) return false;
  TRY(write_statements(lock, path, std::move(next)));
  return true;
}

std::vector<model::RealmRevocationStatement> revocation_statements_ahead(
    std::span<const model::RealmRevocationStatement> mine,
    std::span<const model::RealmRevocationStatement> remote) {
  // Keys and pointers refer into `remote`, which outlives the map. If a recipient appears twice
  // there, its last entry is the one compared.
  std::map<std::string_view, const model::RealmRevocationStatement*> theirs;
  for (const model::RealmRevocationStatement& s : remote) theirs[s.recipient_id] = &s;
  std::vector<model::RealmRevocationStatement> out;
  for (const model::RealmRevocationStatement& s : mine) {
    auto it = theirs.find(s.recipient_id);
    if (it == theirs.end() || sealing::supersedes(s, *it->second)) out.push_back(s);
  }
  return out;
}

Status sign_revocation_statements(const Repository& repo, const StoreLock& lock,
                                  const model::RealmManifest& realm,
                                  std::span<const model::KeychainRecipient> recipients,
                                  bool lifted) {
  if (recipients.empty() || realm.kind != model::RealmKind::Private || realm.created_by.empty()) {
    return {};
  }
  const SigningIdentity identity = TRY(load_signing_identity(repo));
  // Success and not an error, so that anyone but the creator can run the same steps and simply
  // leaves no statement.
  if (identity.author.verify_key != realm.created_by) return {};
  const fs::path path = revocation_statements_path(repo, realm.id);
  std::vector<model::RealmRevocationStatement> held =
      sealing::merge_revocation_statements({}, stored_statements(path), realm.id, realm.created_by);
  std::vector<model::RealmRevocationStatement> made;
  const std::int64_t now = tessal_core::crypto::now_unix();
  for (const model::KeychainRecipient& r : recipients) {
    // A key known without its text cannot be named by a statement others can check.
    if (r.public_key.empty() || (r.kind != "ssh" && r.kind != "device")) continue;
    std::int64_t at = now;
    // Later than the one held, whatever the clock says: a lift made in the second of the
    // revocation must replace it.
    for (const model::RealmRevocationStatement& s : held) {
      // With `now` at 100, a held statement of 90 leaves 100, one of 100 gives 101, and one of 250
      // from a clock that ran ahead gives 251.
      if (s.recipient_id == r.id) at = std::max(at, s.at + 1);
    }
    model::RealmRevocationStatement s = sealing::sign_revocation_statement(
        identity.key, realm.id, r.id, r.kind, r.public_key, at, lifted);
    // Checked the way a reader will check it, so a statement that would not count is skipped here
    // instead of being stored.
    if (!sealing::verify_revocation_statement(s, realm.id, realm.created_by).ok()) continue;
    made.push_back(std::move(s));
  }
  if (made.empty()) return {};
  TRY(write_statements(
      lock, path, sealing::merge_revocation_statements(held, made, realm.id, realm.created_by)));
  return {};
}

std::vector<model::RealmRevocationStatement> standing_revocation_statements(
    const Repository& repo, std::string_view realm_id) {
  const std::optional<model::RealmManifest> realm = stored_manifest(repo, realm_id);
  if (!realm) return {};
  std::vector<model::RealmRevocationStatement> out = realm_revocation_statements(repo, *realm);
  // Lifted statements go only after the merge has picked the latest of each recipient. Dropping
  // them earlier would bring an older, lifted revocation back into force.
  std::erase_if(out, [](const model::RealmRevocationStatement& s) { return s.lifted; });
  return out;
}

std::optional<model::RealmRevocationStatement> standing_revocation_statement(
    const Repository& repo, std::string_view realm_id, const model::KeychainRecipient& recipient) {
  const std::vector<model::RealmRevocationStatement> standing =
      standing_revocation_statements(repo, realm_id);
  if (standing.empty()) return std::nullopt;
  // The key catches a recipient listed under another id than the statement names. Without key text
  // only the id can match.
  std::optional<txq::crypto::RecipientKey> key;
  if (!recipient.public_key.empty()) key = member_key(recipient);
  for (const model::RealmRevocationStatement& s : standing) {
    if (s.recipient_id == recipient.id || (key && member_key(s.public_key) == *key)) return s;
  }
  return std::nullopt;
}

}  // namespace txq::repo
