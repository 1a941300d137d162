// Keychain backup export and import.
#include "repo/realms/keychain_backup.h"

#include <set>
#include <utility>

#include "core/crypto/bytes.h"
#include "core/crypto/clock.h"
#include "core/json/schema.h"
#include "core_aliases.h"
#include "crypto/age_wrappers.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "repo/realms/keychain.h"
#include "repo/realms/realms.h"
#include "repo/store/layout.h"
#include "repo/store/state_files.h"

namespace txq::repo {

using tessal_core::model::KeychainBackupExportSummary;
using tessal_core::model::KeychainBackupImportSummary;

namespace {

// The summary's note starts with this text, and the tests pin its opening words. The escapes spell
// a UTF-8 em dash; the space after them also ends the last hex escape, which would otherwise take
// in a hex digit that followed it.
constexpr std::string_view kExportNote =
    "the backup holds every realm key and the identity signing key; anyone with the file and the "
    "passphrase can read every realm in it and record as you \xe2\x80\x94 store it accordingly. "
    "Records themselves are not included: recovery is clone (or copy the store) + import";
constexpr std::string_view kImportNoteWithIdentity =
    "realm keys restored and identity replaced; this clone now records as the backed-up identity";
constexpr std::string_view kImportNote =
    "realm keys restored; the clone's identity is unchanged (pass --with-identity to restore the "
    "backed-up signing key)";

}  // namespace

// Builds the payload in memory, encrypts its JSON and wraps the result in the envelope. The write
// is the last step that can fail, so an error in an earlier one leaves a backup already at `path`
// as it was.
Result<KeychainBackupExportSummary> export_keychain_backup(const Repository& repo,
                                                           const fs::path& path,
                                                           std::string_view passphrase) {
  if (passphrase.empty()) return Error(ErrorCode::Usage, "backup passphrase cannot be empty");
  KeychainBackupPayload payload;
  payload.keychain = TRY(txq::repo::keychain(repo));
  payload.keychain.membership = {};
  // A kind is recorded only where the realm has both a manifest and a key. A key without a
  // manifest still travels, but with no kind, and import then falls back to comparing names for
  // it.
  for (const RealmManifest& realm : TRY(list_realms(repo))) {
    if (payload.keychain.realms.contains(realm.id)) payload.kinds[realm.id] = realm.kind;
  }
  payload.identity = TRY(repo.identity());
  // One clock reading serves both timestamps, so the envelope's created_at equals the payload's
  // exported_at; the export test relies on that.
  const std::int64_t now = crypto::now_unix();
  payload.format = kKeychainBackupFormat;
  payload.exported_at = now;

  // This text holds the realm keys and the signing identity in the clear. It is passed only to the
  // encryption below and is not written to disk.
  const crypto::SecretString plaintext(TRY(tessal_core::json::to_compact(payload)));
  Result<std::string> ciphertext =
      txq::crypto::age_encrypt_with_passphrase(crypto::ByteView(passphrase), plaintext.bytes());
  if (!ciphertext.ok()) return std::move(ciphertext).error();

  // Aggregate initialisation goes by position, so these values must stay in the order the struct
  // declares its fields: kind, format, cipher, created_at, ciphertext.
  const KeychainBackupEnvelope envelope{std::string(kKeychainBackupKind), kKeychainBackupFormat,
                                        std::string(kKeychainBackupCipher), now,
                                        std::move(ciphertext).value()};
  const std::string bytes = TRY(tessal_core::json::to_pretty(envelope));
  // Owner-only: the passphrase is all that stands between the file and every realm key.
  TRY(platform::write_atomic(path, bytes,
                             platform::AtomicWriteOptions{platform::kSecretFileMode, true}));

  KeychainBackupExportSummary summary;
  summary.path = path.string();
  summary.realms = payload.keychain.realms.size();
  // Each entry counts its current key plus the retired ones. A realm rotated twice gives 1 + 2 =
  // 3; with two realms never rotated the total is 5.
  for (const auto& [id, entry] : payload.keychain.realms) {
    summary.generations += 1 + entry.previous.size();
  }
  summary.identity_included = true;
  summary.note = std::string(kExportNote);
  return summary;
}

// Checks and decrypts the file, merges into an in-memory copy of this store's keychain, and writes
// only once every realm has been dealt with. A refusal at any realm therefore leaves
// `keychain.json` as it was, even if realms before it had merged.
Result<KeychainBackupImportSummary> import_keychain_backup(const Repository& repo,
                                                           const fs::path& path,
                                                           std::string_view passphrase,
                                                           bool with_identity) {
  // Taken before the keychain is read and held until return, so that no other holder of the store
  // lock can change the keychain between the read and the write. The two writes below also take it
  // as an argument.
  StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  const KeychainBackupEnvelope envelope = TRY(read_json<KeychainBackupEnvelope>(path));
  // The kind is checked before the format, so another sort of file is reported as not being a
  // backup rather than as one of an unsupported format.
  if (envelope.kind != kKeychainBackupKind) {
    return Error(ErrorCode::Corrupt, path.string() + " is not a txq keychain backup");
  }
  // Both bounds are the same constant, so exactly one format passes: 1 is accepted and 2 is
  // refused as unsupported.
  TRY(check_format_range("keychain backup", envelope.format, kKeychainBackupFormat,
                         kKeychainBackupFormat));
  Result<crypto::SecretBytes> opened =
      txq::crypto::age_decrypt_with_passphrase(crypto::ByteView(passphrase), envelope.ciphertext);
  if (!opened.ok()) {
    return std::move(opened).error().context(ErrorCode::Locked,
                                             "backup did not decrypt with this passphrase");
  }
  // The view carries its length, so the decrypted bytes need no terminating null.
  Result<KeychainBackupPayload> parsed = tessal_core::json::from_str<KeychainBackupPayload>(
      std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
  if (!parsed.ok()) return std::move(parsed).error().context("backup payload is invalid");
  KeychainBackupPayload payload = std::move(parsed).value();

  Keychain keychain = TRY(txq::repo::keychain(repo));
  // A local realm is its clone's own: the source clone's local realm, under another id, would
  // become a second one here. Realms are matched by id, and left out by kind; a backup of an
  // older build says no kind, and then only a realm named like one of this store's local realms
  // is left out, named, since it is most likely the source's local realm.
  std::set<std::string> local_names;
  std::set<std::string> local_ids;
  // Gathered from the manifests and not from the keychain, so a local realm whose key is gone from
  // the keychain is still in local_ids.
  for (const RealmManifest& realm : TRY(list_realms(repo))) {
    if (realm.kind != RealmKind::Local) continue;
    local_names.insert(realm.name);
    local_ids.insert(realm.id);
  }
  KeychainBackupImportSummary summary;
  // An id already held is merged. An id not held is skipped if its recorded kind is local, or if
  // it has no kind and shares a local realm's name; otherwise it is added. A recorded kind settles
  // the matter: a private "scratch" is added even where this store has a local "scratch".
  for (const auto& [realm_id, incoming] : payload.keychain.realms) {
    auto held = keychain.realms.find(realm_id);
    // A local realm of this very store whose key this keychain lost: the backup is of this clone,
    // and the key it holds is the one way back to that realm's records.
    if (held == keychain.realms.end() && !local_ids.contains(realm_id)) {
      const auto kind = payload.kinds.find(realm_id);
      const std::string named = incoming.realm_name + " (" + realm_id + "): ";
      if (kind != payload.kinds.end() && kind->second == RealmKind::Local) {
        summary.skipped.push_back(named +
                                  "a local realm of the backed-up clone; local realms "
                                  "stay in their clone");
        continue;
      }
      if (kind == payload.kinds.end() && local_names.contains(incoming.realm_name)) {
        summary.skipped.push_back(
            named +
            "this store has a local realm of that name and the backup, made by an older "
            "build, does not say the realm's kind; if it is a shared realm, get its key "
            "by a grant or bundle of it");
        continue;
      }
    }
    // Ids already held reach the merge whatever their kind or name, because the skip rules above
    // look only at ids this keychain lacks.
    if (held == keychain.realms.end()) {
      keychain.realms.emplace(realm_id, incoming);
      ++summary.realms_added;
    } else {
      // Fails if the two sides hold different keys for the same generation, and that ends the
      // whole import before anything is written.
      TRY(merge_realm_key_generations(held->second, incoming));
      ++summary.realms_merged;
    }
  }
  // Keys go first, the identity after. If the identity write fails the keys are already stored,
  // and a second run merges the same generations again without changing them.
  TRY(write_keychain(repo, lock, keychain));
  if (with_identity) {
    TRY(write_json(lock, repo.store() / kIdentityFileName, payload.identity));
    summary.identity_replaced = true;
    summary.note = std::string(kImportNoteWithIdentity);
  } else {
    summary.note = std::string(kImportNote);
  }
  return summary;
}

}  // namespace txq::repo
