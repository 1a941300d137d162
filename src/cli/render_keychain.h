// The human forms of the keychain command results.
#pragma once

#include <string>

#include "core/model/keychain_reports.h"
#include "json_docs/json_docs.h"
#include "repo/review/keychain_admin.h"

namespace txq::cli {

std::string render_keychain_status(const KeychainStatusJson& status);
// The order is state, recipients, grants, ties, revocations and then the unverified entries. A
// plaintext keychain stops after its recipients.
std::string render_keychain_recipients(const tessal_core::model::KeychainRecipientsReport& report);
std::string render_keychain_lock(const repo::KeychainLockSummary& summary);
std::string render_keychain_unlock(const tessal_core::model::KeychainUnlockSummary& summary);
// Any exported grant comes last, each on a line of its own to be pasted elsewhere.
std::string render_keychain_grant(const tessal_core::model::KeychainGrantSummary& summary);
std::string render_keychain_revoke(const tessal_core::model::KeychainRevokeSummary& summary);
// The closing notes depend on the result: one if some member needs a fresh grant, one if keys were
// in fact rotated.
std::string render_keychain_rotate(const tessal_core::model::KeychainRotateSummary& summary);
std::string render_keychain_remember(const tessal_core::model::KeychainRememberSummary& summary);
std::string render_keychain_forget(const tessal_core::model::KeychainForgetSummary& summary);
std::string render_keychain_backup_export(
    const tessal_core::model::KeychainBackupExportSummary& summary);
// Merged and added realms are counted apart; skipped ones are named.
std::string render_keychain_backup_import(
    const tessal_core::model::KeychainBackupImportSummary& summary);

}  // namespace txq::cli
