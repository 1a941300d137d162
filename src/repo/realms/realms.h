// Realms: the manifests in `realms`, lookup by id or name, the reach, each realm's keys by
// generation, realm creation, and the writers through which sync installs a remote's realms.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/model/documents.h"
#include "core/model/keychain.h"
#include "core/model/records.h"
#include "core/model/review.h"
#include "core/model/review_reports.h"
#include "repo/store/repository.h"

namespace txq::repo {

// Every manifest of `realms` (files ending in ".json"), sorted stably by name in byte order.
Result<std::vector<tessal_core::model::RealmManifest>> list_realms(const Repository& repo);

// The manifests by id; of two files with one id, the later in name order wins.
Result<std::map<std::string, tessal_core::model::RealmManifest>> realms_by_id(
    const Repository& repo);

// The one realm whose id or exact name is reference: code `not_found` for none, `conflict` for
// several.
Result<tessal_core::model::RealmManifest> resolve_realm(const Repository& repo,
                                                        std::string_view reference);

// A local realm's key never leaves its clone, so a keychain that opens without it was damaged or
// put back from elsewhere: the files that realm holds then look new. Says which realm and where
// its key is missing ("realm local (ID) is damaged: its key is missing from FILE"); none when the
// key is there or the keychain does not open (refused where a key is needed).
std::optional<std::string> missing_local_realm_key(const Repository& repo);
// The same over the realm list and the keychain's realms the caller has already read (key_held
// says whether the keychain holds a realm id's key): no file is read.
std::optional<std::string> missing_local_realm_key(
    const Repository& repo, const std::map<std::string, tessal_core::model::RealmManifest>& realms,
    const std::function<bool(const std::string&)>& key_held);

// The reach: the realm ids whose keys the unlocked keychain holds.
Result<std::set<std::string>> reach_realms(const Repository& repo);

// A realm's keys by generation from the keychain. Code `locked` when the keychain has no entry.
Result<tessal_core::model::RealmKeys> realm_keys(const Repository& repo, std::string_view realm_id);

// A new realm with a fresh key, under the store lock. Code `conflict` for a name in use.
Result<tessal_core::model::RealmManifest> create_realm_with_kind(
    const Repository& repo, std::string_view name, tessal_core::model::RealmKind kind);

// The writers through which sync installs a realm announced by a remote; each reports whether it
// wrote anything, and never replaces what is there (but a placeholder name).
Result<bool> add_realm_key_if_absent(const Repository& repo, std::string_view realm_id,
                                     std::string_view realm_name, std::string_view key);

Result<bool> write_realm_manifest_if_absent(const Repository& repo,
                                            const tessal_core::model::RealmManifest& manifest);

Result<bool> refresh_placeholder_realm_name(const Repository& repo, std::string_view realm_id,
                                            std::string_view name);

fs::path realm_manifest_path(const Repository& repo, std::string_view realm_id);

// A new realm's manifest ("realm-" and a fresh version-4 UUID, no creator signature). Writes
// nothing.
tessal_core::model::RealmManifest initial_realm(std::string name,
                                                tessal_core::model::RealmKind kind,
                                                std::int64_t created_at, std::string created_by);

}  // namespace txq::repo
