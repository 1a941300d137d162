// Realms: the manifests in `realms`, lookup by id or name, the reach, each realm's keys by
// generation, realm creation, and the idempotent writers through which sync installs realms.
#include "repo/realms/realms.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "core/crypto/clock.h"
#include "core/crypto/keys.h"
#include "core/json/text.h"
#include "core_aliases.h"
#include "platform/random.h"
#include "repo/realms/keychain.h"
#include "repo/store/layout.h"
#include "repo/store/paths.h"
#include "repo/store/repository.h"
#include "repo/store/state_files.h"

namespace txq::repo {

namespace {

// Any stat failure, a dangling link included, reads as absent.
bool has_metadata(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Gives bare file names in the order readdir yields them, which is unspecified, so a caller that
// needs an order must sort. The extension match is case-sensitive.
Result<std::vector<std::string>> manifest_file_names(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return platform::system_error(errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells the two apart, so it
  // must be zero before each call.
  errno = 0;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name(entry->d_name);
    const fs::path as_path(name);
    // A name like ".json" has no extension: the leading dot starts a hidden stem.
    if (as_path.extension() == "." + std::string(kRealmManifestExtension)) {
      names.emplace_back(name);
    }
    // The string and path work above may have set errno, which would make a normal end of the
    // directory look like a read failure.
    errno = 0;
  }
  // Saved first because closedir may overwrite errno.
  const int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return platform::system_error(read_errno);
  return names;
}

namespace {

// A realm id names its manifest file: one that could reach outside the `realms` directory (an id
// announced by a remote is not ours to trust) is refused.
Status check_realm_file_id(std::string_view realm_id) {
  // "../../escape" is refused for its slash. A NUL would end the C string handed to the system
  // early, before the extension, and so name another file.
  if (realm_id.empty() || realm_id.find('/') != std::string_view::npos ||
      realm_id.find('\0') != std::string_view::npos) {
    return Error("realm id " + tessal_core::json::debug_quote(realm_id) +
                 " cannot name a manifest file in the store");
  }
  return {};
}

// The realm's key text decoded (errors "invalid base64 data", "realm key must be 32 bytes").
Result<crypto::SymmetricKey> decode_key(std::string_view text) {
  return crypto::realm_key_from_b64(text);
}

}  // namespace

// The id goes in as it stands: "realm-twin" gives realm-twin.json, while an id starting with a
// slash would replace the store path altogether. Writers that take an id from a remote must
// therefore run check_realm_file_id first.
fs::path realm_manifest_path(const Repository& repo, std::string_view realm_id) {
  return repo.store() / kRealmsDirName /
         (std::string(realm_id) + "." + std::string(kRealmManifestExtension));
}

// ---- Reading -----------------------------------------------------------------------------------

Result<std::vector<RealmManifest>> list_realms(const Repository& repo) {
  return read_named_documents<RealmManifest>(repo.store() / kRealmsDirName);
}

Result<std::map<std::string, RealmManifest>> realms_by_id(const Repository& repo) {
  std::vector<RealmManifest> realms = TRY(list_realms(repo));
  std::map<std::string, RealmManifest> by_id;
  for (RealmManifest& realm : realms) {
    // Copied out beforehand because the same call below moves the whole manifest into the map.
    std::string id = realm.id;
    by_id.insert_or_assign(std::move(id), std::move(realm));
  }
  return by_id;
}

Result<RealmManifest> resolve_realm(const Repository& repo, std::string_view reference) {
  std::vector<RealmManifest> realms = TRY(list_realms(repo));
  const RealmManifest* found = nullptr;
  for (const RealmManifest& realm : realms) {
    if (realm.id != reference && realm.name != reference) continue;
    // The test runs once per manifest, so a realm whose id and name both match counts once. An id
    // match has no precedence: if one realm's id equals another's name, the reference is
    // ambiguous.
    if (found != nullptr) {
      return Error(ErrorCode::Conflict,
                   "realm reference " + std::string(reference) + " is ambiguous");
    }
    // Points into the local vector, which must stay unchanged until the return copies the manifest
    // out.
    found = &realm;
  }
  if (found == nullptr)
    return Error(ErrorCode::NotFound, "unknown realm " + std::string(reference));
  return *found;
}

std::optional<std::string> missing_local_realm_key(const Repository& repo) {
  const Result<tessal_core::model::Keychain> held = keychain(repo);
  if (!held.ok()) return std::nullopt;
  const Result<std::map<std::string, RealmManifest>> realms = realms_by_id(repo);
  // A realm list that cannot be read also answers none, so none does not prove that every local
  // realm has its key.
  if (!realms.ok()) return std::nullopt;
  return missing_local_realm_key(
      repo, *realms, [&](const std::string& realm_id) { return held->realms.contains(realm_id); });
}

std::optional<std::string> missing_local_realm_key(
    const Repository& repo, const std::map<std::string, RealmManifest>& realms,
    const std::function<bool(const std::string&)>& key_held) {
  for (const auto& [realm_id, manifest] : realms) {
    // Other kinds may lack a key without being damaged: write_realm_manifest_if_absent installs a
    // manifest and leaves the keychain alone. The first damaged realm in id order is the one
    // reported.
    if (manifest.kind != RealmKind::Local || key_held(realm_id)) continue;
    return "realm " + manifest.name + " (" + realm_id + ") is damaged: its key is missing from " +
           display_path(repo.store() / kKeychainFileName);
  }
  return std::nullopt;
}

Result<std::set<std::string>> reach_realms(const Repository& repo) {
  Keychain keychain = TRY(txq::repo::keychain(repo));
  std::set<std::string> reach;
  // Manifests are not consulted, so a key that add_realm_key_if_absent stored before its manifest
  // arrived already counts.
  for (const auto& [id, entry] : keychain.realms) reach.insert(id);
  return reach;
}

Result<RealmKeys> realm_keys(const Repository& repo, std::string_view realm_id) {
  Keychain keychain = TRY(txq::repo::keychain(repo));
  auto it = keychain.realms.find(std::string(realm_id));
  if (it == keychain.realms.end()) {
    return Error(ErrorCode::Locked, "no local key for realm " + std::string(realm_id));
  }
  const RealmKeyEntry& entry = it->second;
  std::map<std::uint32_t, crypto::SymmetricKey> keys;
  // One malformed key, current or previous, fails the whole lookup; no partial set is returned.
  keys.emplace(entry.generation, TRY(decode_key(entry.key)));
  for (const RealmKeyGeneration& previous : entry.previous) {
    // With current generation 2, previous entries 0 and 1 give three keys. An entry for 2 would
    // overwrite the current key in the insert below, and one for 3 would be newer than the
    // generation called current.
    if (previous.generation >= entry.generation) {
      return Error("realm " + std::string(realm_id) + " keychain entry lists generation " +
                   std::to_string(previous.generation) + " as previous to " +
                   std::to_string(entry.generation));
    }
    // If two previous entries share a generation, the later in the list wins.
    keys.insert_or_assign(previous.generation, TRY(decode_key(previous.key)));
  }
  return RealmKeys::create(entry.generation, std::move(keys));
}

// ---- Writing -----------------------------------------------------------------------------------

Result<RealmManifest> create_realm_with_kind(const Repository& repo, std::string_view name,
                                             RealmKind kind) {
  // Held from before the name check until the keychain is written, so that two creations under
  // this lock cannot both find the same name free.
  StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  // Trimming serves this test alone. The name is stored as given, so "  team  " and "team" are two
  // different realms.
  if (tessal_core::json::trim_white_space(name).empty()) {
    return Error("realm name cannot be empty");
  }
  // A manifest that cannot be read stops the creation here, since its name could not be compared.
  const std::vector<RealmManifest> realms = TRY(list_realms(repo));
  for (const RealmManifest& realm : realms) {
    if (realm.name == name) {
      return Error(ErrorCode::Conflict, "realm " + std::string(name) + " already exists");
    }
  }
  const tessal_core::model::IdentityFile identity = TRY(repo.identity());
  RealmManifest realm =
      initial_realm(std::string(name), kind, crypto::now_unix(), identity.verify_key);
  // The keychain is unlocked (and checked to be writable) before the manifest exists, and the
  // manifest goes again when the key cannot be stored: a realm without its key would hold its
  // name for good with nobody able to read it.
  Keychain keychain = TRY(txq::repo::keychain(repo));
  TRY(ensure_whole_keychain(repo));
  const fs::path manifest = realm_manifest_path(repo, realm.id);
  TRY(write_json(lock, manifest, realm));
  keychain.realms.insert_or_assign(realm.id, new_realm_key_entry(realm));
  Status written = write_keychain(repo, lock, keychain);
  if (!written.ok()) {
    // A failed removal is dropped so that the caller gets the keychain error, which is the cause.
    std::error_code ignored;
    fs::remove(manifest, ignored);
    return std::move(written).error();
  }
  return realm;
}

Result<bool> add_realm_key_if_absent(const Repository& repo, std::string_view realm_id,
                                     std::string_view realm_name, std::string_view key) {
  // Run for its error alone, before the lock is taken: a malformed key is reported even while
  // another holder has the store. The text itself is what gets stored.
  TRY(crypto::realm_key_from_b64(key));
  StoreLock lock = TRY(repo.lock_store());
  Keychain keychain = TRY(txq::repo::keychain(repo));
  // Read and tested under the lock, so no other lock holder can add the entry between this test
  // and the write. An entry already there stays even when the offered key differs.
  if (keychain.realms.contains(std::string(realm_id))) {
    return false;
  }
  RealmKeyEntry entry;
  entry.realm_id = std::string(realm_id);
  entry.realm_name = std::string(realm_name);
  entry.key = std::string(key);
  entry.added_at = crypto::now_unix();
  // A pair builds its first member before its second, so the map key is copied from the entry
  // before the move empties it.
  keychain.realms.emplace(entry.realm_id, std::move(entry));
  Status written = write_keychain(repo, lock, keychain);
  TRY(std::move(written));
  return true;
}

Result<bool> write_realm_manifest_if_absent(const Repository& repo, const RealmManifest& manifest) {
  TRY(check_realm_file_id(manifest.id));
  StoreLock lock = TRY(repo.lock_store());
  const fs::path path = realm_manifest_path(repo, manifest.id);
  // Existence alone decides: the file there is neither parsed nor compared with the offered
  // manifest.
  if (has_metadata(path)) return false;
  TRY(write_json(lock, path, manifest));
  return true;
}

Result<bool> refresh_placeholder_realm_name(const Repository& repo, std::string_view realm_id,
                                            std::string_view name) {
  // Here the id serves as the placeholder name, so writing it again would teach nothing.
  if (name == realm_id) return false;
  TRY(check_realm_file_id(realm_id));
  StoreLock lock = TRY(repo.lock_store());
  const fs::path path = realm_manifest_path(repo, realm_id);
  if (!has_metadata(path)) return false;
  RealmManifest manifest = TRY(read_json<RealmManifest>(path));
  // The first real name settles it. After "learnt" replaces the placeholder, a later "again" is
  // turned down here.
  if (!manifest.has_placeholder_name()) return false;
  manifest.name = std::string(name);
  // Writes back the manifest just read under this lock, with only the name changed, so its kind
  // and creation time survive.
  TRY(write_json(lock, path, manifest));
  return true;
}

RealmManifest initial_realm(std::string name, RealmKind kind, std::int64_t created_at,
                            std::string created_by) {
  RealmManifest realm;
  // The UUID's text is 36 characters, which makes the id 42. It holds no slash, so
  // create_realm_with_kind can build a path from it without check_realm_file_id.
  realm.id = "realm-" + platform::random_uuid_v4();
  realm.name = std::move(name);
  realm.kind = kind;
  realm.created_at = created_at;
  realm.created_by = std::move(created_by);
  return realm;
}

}  // namespace txq::repo
