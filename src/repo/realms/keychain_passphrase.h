// Remembering the passphrase of a passphrase-protected SSH identity file in the secret store, so
// that unlocking the keychain does not ask for it; a passphrase is stored only once it has been
// shown to open the envelope or a realm grant.
#pragma once

#include <optional>
#include <string_view>

#include "core/errors.h"
#include "core/model/keychain_reports.h"
#include "repo/store/repository.h"

namespace txq::repo {

// The given identity file when it exists (code `not_found` otherwise), else the one identity of
// keychain_identity_paths (code `not_found` for none, `usage` for several).
Result<fs::path> resolve_passphrase_identity(const std::optional<fs::path>& identity);

// Proves the passphrase against the encrypted keychain (its envelope, else each grant in realm and
// recipient order) and stores it. Code `usage` for a plaintext keychain, `locked` when it proves
// nothing; nothing is stored then.
Result<tessal_core::model::KeychainRememberSummary> remember_keychain_passphrase(
    const Repository& repo, const std::optional<fs::path>& identity, std::string_view passphrase);

// Deletes the remembered passphrase, whatever form the keychain has.
Result<tessal_core::model::KeychainForgetSummary> forget_keychain_passphrase(
    const Repository& repo, const std::optional<fs::path>& identity);

}  // namespace txq::repo
