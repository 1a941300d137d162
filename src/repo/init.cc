// Store initialisation: the complete store of a new repository.
#include "repo/init.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>

#include "core/crypto/base64.h"
#include "core/crypto/clock.h"
#include "core/crypto/crypto.h"
#include "core/crypto/ed25519.h"
#include "core/crypto/keys.h"
#include "core/json/text.h"
#include "core_aliases.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/undo.h"
#include "repo/realms/keychain.h"
#include "repo/realms/realms.h"
#include "repo/store/paths.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"
#include "repo/store/state_files.h"
#include "repo/store/unfinished.h"
#include "repo/store/worktrees.h"

namespace txq::repo {

namespace {

constexpr std::string_view kInitialView = "public";

// An environment variable that is set and valid UTF-8 (an empty value counts).
std::optional<std::string> env_text(const char* name) {
  const char* value = ::getenv(name);
  if (value == nullptr || !tessal_core::json::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// One directory of the new store; a failure carries the system error alone.
Status make_dir(const fs::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return platform::system_error(errno);
  return {};
}

// Writes the default ignore file unless root already has one, which is kept as it is. True when
// this call made it.
Result<bool> write_default_ignore(const fs::path& path) {
  platform::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, platform::kFileMode));
  if (!fd) {
    if (errno == EEXIST) return false;
    return platform::file_error(platform::FileOp::kWrite, path, errno);
  }
  const std::string_view text = kDefaultIgnoreText;
  Status st = platform::write_all(fd.get(), text);
  if (st.ok()) st = fd.close();
  if (!st.ok()) {
    ::unlink(path.c_str());
    return std::move(st).error().context(platform::file_error_text(platform::FileOp::kWrite, path));
  }
  return true;
}

// Every file of a new store, made in `store` (the staging directory init renames into place).
Status build_store(const fs::path& root, const fs::path& store, const InitOptions& options) {
  // The store holds private keys: only its owner may enter it.
  TRY(make_dir(store, platform::kPrivateDirMode));
  if (options.unfinished) {
    TRY(mark_unfinished(store, *options.unfinished));
  }
  for (std::string_view dir :
       {kCacheDirName, kRealmsDirName, kViewsDirName, kSegmentsDirName, kPoliciesDirName}) {
    TRY(make_dir(store / dir, platform::kDirMode));
  }

  const std::int64_t now = crypto::now_unix();
  std::string name;
  if (options.name) {
    name = *options.name;
  } else if (root.has_filename() && tessal_core::json::is_valid_utf8(root.filename().native())) {
    name = root.filename().native();
  } else {
    name = "tessal";
  }
  IdentityFile identity;
  identity.name =
      options.author_name
          ? *options.author_name
          : env_text("GIT_AUTHOR_NAME").value_or(env_text("USER").value_or("Unknown Author"));
  identity.email = options.author_email
                       ? *options.author_email
                       : env_text("GIT_AUTHOR_EMAIL").value_or(std::string(kPlaceholderEmail));

  {
    const crypto::SigningKey key = crypto::new_signing_key();
    identity.signing_key = crypto::encode_secret(key.seed().span());
    identity.verify_key = crypto::encode(key.verifying_key().bytes());
  }
  Status wrote_identity = write_json(store / kIdentityFileName, identity);
  TRY(std::move(wrote_identity));
  const std::string& verify_key = identity.verify_key;

  RepoConfig config;
  config.name = std::move(name);
  config.created_at = now;
  config.default_view = std::string(kInitialView);
  config.repo_id = new_repo_id();
  TRY(write_json(store / kConfigFileName, config));

  const RealmManifest public_realm = initial_realm("public", RealmKind::Public, now, verify_key);
  const RealmManifest local_realm = initial_realm("local", RealmKind::Local, now, verify_key);
  for (const RealmManifest* realm : {&public_realm, &local_realm}) {
    TRY(write_json(store / kRealmsDirName / (realm->id + ".json"), *realm));
  }

  Keychain keychain;
  for (const RealmManifest* realm : {&public_realm, &local_realm}) {
    keychain.realms.emplace(realm->id, new_realm_key_entry(*realm));
  }
  Status wrote_keychain = write_json(store / kKeychainFileName, keychain);
  TRY(std::move(wrote_keychain));

  ViewManifest view;
  view.name = std::string(kInitialView);
  view.realms = {public_realm.id};
  view.created_at = now;
  TRY(write_json(store / kViewsDirName / (view.name + ".json"), view));

  WorktreeRegistry registry;
  if (!options.hub) {
    WorktreeEntry primary;
    primary.id = std::string(kPrimaryWorktreeId);
    primary.path = TRY(path_registry_string(root));
    primary.created_by = verify_key;
    primary.created_at = now;
    primary.primary = true;
    registry.worktrees.push_back(std::move(primary));
  }
  // Nothing can hold the lock of a store that is still being made.
  TRY(write_json(store / kWorktreesFileName, registry));

  {
    const fs::path log = RecordLog(store).segment_path();
    platform::UniqueFd fd(
        ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, platform::kFileMode));
    if (!fd) return platform::system_error(errno);
  }

  TRY(write_json(store / kPoliciesDirName / kPathPolicyFileName, PathPolicy{}));
  TRY(write_json(store / kPoliciesDirName / kReviewAuthorityFileName, ReviewAuthorityPolicy{}));
  return {};
}

// Staging directories of earlier runs that were killed before their rename: they hold keys of a
// store that never came to be.
void remove_stale_staging(const fs::path& root) {
  const std::string prefix = std::string(kStoreDirName) + ".tmp-";
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.starts_with(prefix) && it->is_directory(ec) && !it->is_symlink(ec)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

}  // namespace

Result<Repository> init(const fs::path& root_arg, const InitOptions& options) {
  if (Status made = platform::create_dir_all(root_arg); !made.ok()) {
    return platform::file_error(platform::FileOp::kCreate, root_arg, made.error().os_errno());
  }
  const fs::path root = TRY(canonicalize(root_arg).context(
      "failed to canonicalize repository path " + display_path(root_arg)));
  const fs::path store = root / kStoreDirName;
  struct stat st;
  if (::lstat(store.c_str(), &st) == 0) {
    // What an interrupted init left half made is replaced; anything else is kept.
    const bool stale = S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode) &&
                       unfinished_by(store) == std::optional<std::string>("init") &&
                       options.unfinished != std::optional<std::string>("clone");
    if (!stale) return Error(ErrorCode::Conflict, display_path(store) + " already exists");
    if (!platform::remove_tree_now(store.c_str())) {
      return Error(ErrorCode::Conflict, display_path(store) +
                                            " is left from an unfinished init and could not be "
                                            "removed; remove it and run txq init again");
    }
  }
  remove_stale_staging(root);

  // The store is made whole in a sibling directory and renamed into place last, so that a run
  // that fails or is killed half-way never leaves a `.txq` that every command rejects and that
  // blocks the next init. The staging directory holds the keys of a store that never came to be:
  // a failure or an interrupting signal removes it.
  const fs::path staging = TRY(platform::temp_sibling(store));
  platform::Undo undo;
  undo.remove_tree(staging);
  const fs::path ignore = root / kIgnoreFileName;
  TRY(build_store(root, staging, options));
  if (!options.hub) {
    if (TRY(write_default_ignore(ignore))) undo.restore_file(ignore, std::nullopt);
  }
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, store.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST || errno == ENOTEMPTY) {
      return Error(ErrorCode::Conflict, display_path(store) + " already exists");
    }
    return platform::file_error(platform::FileOp::kCreate, store, errno);
  }
  undo.keep();
  (void)platform::sync_dir(root);
  return Repository::with_paths(root, store, std::nullopt, std::nullopt);
}

}  // namespace txq::repo
