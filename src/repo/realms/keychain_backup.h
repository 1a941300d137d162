// Keychain backups: one passphrase-protected file holding every realm key of the clone, with all
// of its generations, and the clone's signing identity. Records are not in it: a lost clone is
// rebuilt by cloning (or copying the store) and importing the backup.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/json/declare.h"
#include "core/model/keychain.h"
#include "core/model/keychain_reports.h"
#include "repo/store/repository.h"

namespace txq::repo {

inline constexpr std::string_view kKeychainBackupKind = "txq-keychain-backup";
inline constexpr std::string_view kKeychainBackupCipher = "age-scrypt-v1";
inline constexpr std::uint32_t kKeychainBackupFormat = 1;

// The backup file: pretty JSON around an age file encrypted to a passphrase (scrypt).
struct KeychainBackupEnvelope {
  std::string kind;
  std::uint32_t format = 0;
  std::string cipher;
  std::int64_t created_at = 0;
  std::string ciphertext;  // base64 (no padding) of the age file holding the payload
};
TXQ_JSON_STRUCT(KeychainBackupEnvelope, "KeychainBackupEnvelope", TXQ_REQ(kind), TXQ_REQ(format),
                TXQ_REQ(cipher), TXQ_REQ(created_at), TXQ_REQ(ciphertext));

// What the age file holds, as compact JSON. The keychain carries no membership: grants and
// revocations do not travel in a backup.
struct KeychainBackupPayload {
  std::uint32_t format = 0;
  std::int64_t exported_at = 0;
  tessal_core::model::IdentityFile identity;
  tessal_core::model::Keychain keychain;
  // The kind of each realm of the keychain that had a manifest in the backed-up clone (absent
  // from backups of older builds), so that an import matches realms by id and kind, not name.
  std::map<std::string, tessal_core::model::RealmKind> kinds;
};
TXQ_JSON_STRUCT(KeychainBackupPayload, "KeychainBackupPayload", TXQ_REQ(format),
                TXQ_REQ(exported_at), TXQ_REQ(identity), TXQ_REQ(keychain), TXQ_OMIT(kinds));

// Writes the backup to `path` (replaced atomically, owner-only). Code `usage` for an empty
// passphrase, before the keychain is unlocked. Takes no store lock.
Result<tessal_core::model::KeychainBackupExportSummary> export_keychain_backup(
    const Repository& repo, const fs::path& path, std::string_view passphrase);

// Merges the backup's realm keys into the keychain by generation and, with `with_identity`,
// replaces `identity.json`. A wrong passphrase is code `locked` and writes nothing.
Result<tessal_core::model::KeychainBackupImportSummary> import_keychain_backup(
    const Repository& repo, const fs::path& path, std::string_view passphrase, bool with_identity);

}  // namespace txq::repo
