// The secret store's two back ends. The OS store talks to the Secret Service through libsecret;
// its items carry the attributes "service" and "account", so `secret-tool lookup service S
// account A` finds what this program stored.
#include "platform/secret_store.h"

#include <libsecret/secret.h>
#include <stdlib.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/crypto/secret_json.h"
#include "core/json/json.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/shared_library.h"

namespace txq::passphrase {

using tessal_core::Error;
using tessal_core::Result;
using tessal_core::Status;

namespace {

// The environment is read on each call, and its answer picks the back end. A variable that is set
// but empty still selects the file store, with an empty path.
std::optional<fs::path> keyring_file() {
  const char* path = ::getenv("TXQ_KEYRING_FILE");
  if (path == nullptr) return std::nullopt;
  return fs::path(path);
}

// Items of every service share one schema; the name is not matched, so items that other tools
// stored with the same attributes are found too.
const SecretSchema* schema() {
  // The attribute list ends at the entry with the null name. The two names before it must match
  // those passed to the store, lookup, search and clear calls below.
  static const SecretSchema kSchema = {"org.txq.Secret",
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

// libsecret's calls, resolved when the OS keyring is first used.
struct Libsecret {
  // decltype only takes the signatures from the headers, so the calls are type-checked without
  // linking to the library. The first five pointers are required: callers must see an empty
  // missing before they use one.
  decltype(secret_password_store_sync)* store = nullptr;
  decltype(secret_password_lookup_sync)* lookup = nullptr;
  decltype(secret_password_clear_sync)* clear = nullptr;
  decltype(secret_password_free)* free_password = nullptr;
  decltype(g_error_free)* free_error = nullptr;
  // For telling a locked entry from a missing one; lookups go on without them.
  decltype(secret_password_search_sync)* search = nullptr;
  // Needed to release what search returns, so os_lookup uses search only when all three optional
  // pointers were found.
  decltype(g_list_free_full)* free_list = nullptr;
  decltype(g_object_unref)* unref = nullptr;
  std::string missing;  // why the library could not be used; empty when it can
};

// Resolves the functions once, on the first call, and keeps the result for the life of the
// process. A failed load is kept too, so a library installed later is found only after a restart.
const Libsecret& libsecret() {
  static const Libsecret functions = [] {
    constexpr const char* kSoname = "libsecret-1.so.0";
    Libsecret f;
    std::string why;
    f.store = platform::shared_function<decltype(secret_password_store_sync)>(
        kSoname, "secret_password_store_sync", &why);
    f.lookup = platform::shared_function<decltype(secret_password_lookup_sync)>(
        kSoname, "secret_password_lookup_sync", &why);
    f.clear = platform::shared_function<decltype(secret_password_clear_sync)>(
        kSoname, "secret_password_clear_sync", &why);
    f.free_password = platform::shared_function<decltype(secret_password_free)>(
        kSoname, "secret_password_free", &why);
    // Found through libsecret's own dependencies.
    f.free_error = platform::shared_function<decltype(g_error_free)>(kSoname, "g_error_free", &why);
    // Failures of the optional functions go into a string of their own, which is dropped, so that
    // they cannot show up as the reason in missing.
    std::string optional;
    f.search = platform::shared_function<decltype(secret_password_search_sync)>(
        kSoname, "secret_password_search_sync", &optional);
    f.free_list = platform::shared_function<decltype(g_list_free_full)>(kSoname, "g_list_free_full",
                                                                        &optional);
    f.unref =
        platform::shared_function<decltype(g_object_unref)>(kSoname, "g_object_unref", &optional);
    // After this check missing is empty exactly when all five required pointers are set. The
    // fallback text keeps it non-empty even when no reason was given.
    if (f.store == nullptr || f.lookup == nullptr || f.clear == nullptr ||
        f.free_password == nullptr || f.free_error == nullptr) {
      f.missing = why.empty() ? std::string("libsecret could not be loaded") : why;
    }
    return f;
  }();
  return functions;
}

// The error of a library that could not be loaded.
Error libsecret_missing(std::string message) {
  return Error(libsecret().missing + "; install libsecret-1-0 or set TXQ_KEYRING_FILE")
      .context(std::move(message));
}

// The error of a libsecret call, freed here.
Error take_gerror(GError* error, std::string message) {
  // The message belongs to the GError, so it is copied before the error is freed. A null error is
  // accepted, because a store can report failure without setting one.
  std::string cause = error != nullptr && error->message != nullptr
                          ? std::string(error->message)
                          : std::string("the Secret Service gave no reason");
  if (error != nullptr) libsecret().free_error(error);
  return Error(std::move(cause)).context(std::move(message));
}

Status os_store(const std::string& service, const std::string& account,
                const SecretString& secret) {
  const Libsecret& lib = libsecret();
  if (!lib.missing.empty()) {
    return libsecret_missing("failed to store a secret in the OS keyring for " + account);
  }
  GError* error = nullptr;
  const std::string label = "txq " + service + " " + account;
  // The attributes are name and value pairs ended by the final null, which must stay. An item in
  // the collection that already has the same service and account is updated, not duplicated. The
  // label is only for display, and lookups do not use it.
  const gboolean stored =
      lib.store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
                "service", service.c_str(), "account", account.c_str(), nullptr);
  if (!stored || error != nullptr) {
    return take_gerror(error, "failed to store a secret in the OS keyring for " + account);
  }
  return {};
}

// Has three outcomes: the secret, none when no entry matches, and an error when the library is
// missing, a call fails or the entry is locked.
Result<std::optional<SecretString>> os_lookup(const std::string& service,
                                              const std::string& account) {
  const std::string failed = "failed to read the OS keyring entry for " + account;
  const Libsecret& lib = libsecret();
  if (!lib.missing.empty()) return libsecret_missing(failed);
  GError* error = nullptr;
  gchar* found = lib.lookup(schema(), nullptr, &error, "service", service.c_str(), "account",
                            account.c_str(), nullptr);
  if (error != nullptr) {
    // The error wins even if a password came back with it, so the password is released before
    // returning.
    if (found != nullptr) lib.free_password(found);
    return take_gerror(error, failed);
  }
  if (found == nullptr) {
    // A lookup that cannot unlock the entry's collection (no one to answer the prompt) finds
    // nothing either: the entry is there, locked, when a search that leaves collections locked
    // lists it.
    if (lib.search == nullptr || lib.free_list == nullptr || lib.unref == nullptr) {
      // Without these functions a locked entry cannot be told from a missing one, and both are
      // reported as none.
      return std::optional<SecretString>();
    }
    // The flags ask for all matches but not for unlocking, so this raises no prompt and still
    // lists locked items. error is still null here, as GLib requires of an error passed to a new
    // call.
    GList* items = lib.search(schema(), SECRET_SEARCH_ALL, nullptr, &error, "service",
                              service.c_str(), "account", account.c_str(), nullptr);
    if (error != nullptr) {
      if (items != nullptr) lib.free_list(items, lib.unref);
      return take_gerror(error, failed);
    }
    // GLib represents an empty list as null, so this means that no entry exists, locked or not.
    if (items == nullptr) return std::optional<SecretString>();
    // Only the presence of items matters. Freeing the list also drops the reference it holds on
    // each item.
    lib.free_list(items, lib.unref);
    return Error(
               "the entry is in a locked collection of the OS keyring; unlock it (log in to the "
               "desktop session, or unlock the keyring) and try again")
        .context(failed);
  }
  // Built from the C string before that buffer is freed on the next line.
  std::optional<SecretString> secret(std::in_place, std::string_view(found));
  lib.free_password(found);  // wipes the buffer
  return secret;
}

Result<bool> os_forget(const std::string& service, const std::string& account) {
  const Libsecret& lib = libsecret();
  if (!lib.missing.empty()) {
    return libsecret_missing("failed to remove OS keyring entry for " + account);
  }
  GError* error = nullptr;
  // A false result without an error means that nothing was removed, which callers receive as false
  // and not as a failure.
  const gboolean removed = lib.clear(schema(), nullptr, &error, "service", service.c_str(),
                                     "account", account.c_str(), nullptr);
  if (error != nullptr) {
    return take_gerror(error, "failed to remove OS keyring entry for " + account);
  }
  return removed != FALSE;
}

}  // namespace

// Makes the same check as storing, looking up and forgetting do, so it names the back end they
// would use at this moment.
std::string_view store_kind() { return keyring_file() ? kFileStoreKind : kOsStoreKind; }

// Resolves symbolic links and dot segments, so that different spellings of one existing path share
// a key: with no links involved, "/srv/a/../b" becomes "/srv/b". A path that cannot be resolved,
// such as one that does not exist, is used as given.
std::string store_key(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path.string() : canonical.string();
}

// Entries of kSshPassphraseService are keyed by the bare account, the others by service and
// account: service "s" with account "a" gives "s:a". Changing either form would make entries in
// existing files unfindable.
std::string file_store_key(std::string_view service, std::string_view account) {
  if (service == kSshPassphraseService) return std::string(account);
  std::string key(service);
  key += ':';
  key += account;
  return key;
}

// Gives an empty store when the file cannot be read or parsed, so the result alone does not tell
// these cases from a file without entries. secret_lookup_checked probes the file first for that
// reason.
FileStore read_file_store(const fs::path& path) {
  Result<std::string> read = platform::read_file(path);
  if (!read.ok()) return {};
  // The text contains every secret in the store, so it is moved into a SecretString instead of
  // staying in a plain string.
  const SecretString text(std::move(read).value());
  Result<FileStore> entries = tessal_core::json::from_str<FileStore>(text.view());
  if (!entries.ok()) return {};
  return std::move(entries).value();
}

Status write_file_store(const fs::path& path, const FileStore& entries) {
  Result<std::string> pretty = tessal_core::json::to_pretty(entries);
  if (!pretty.ok()) {
    // A failure to serialize gets the same context as a failure to write, so callers see both as a
    // failed write of this path.
    return std::move(pretty).error().context(
        platform::file_error_text(platform::FileOp::kWrite, path));
  }
  const SecretString text(std::move(pretty).value());
  Status written = platform::write_atomic(
      path, text, platform::AtomicWriteOptions{platform::kSecretFileMode, true});
  if (!written.ok()) {
    return std::move(written).error().context(
        platform::file_error_text(platform::FileOp::kWrite, path));
  }
  return {};
}

Status secret_store(std::string_view service, std::string_view account, std::string_view secret) {
  if (std::optional<fs::path> file = keyring_file()) {
    FileStore entries = read_file_store(*file);
    // Replaces an entry with the same key and keeps the others, since the whole file is rewritten
    // from this map.
    entries.insert_or_assign(file_store_key(service, account), SecretString(secret));
    return write_file_store(*file, entries);
  }
  return os_store(std::string(service), std::string(account), SecretString(secret));
}

// Drops the reason of a failure: a locked keyring or a library that did not load looks like a
// missing entry. Callers that must tell these apart use secret_lookup_checked.
std::optional<SecretString> secret_lookup(std::string_view service, std::string_view account) {
  Result<std::optional<SecretString>> found = secret_lookup_checked(service, account);
  if (!found.ok()) return std::nullopt;
  return std::move(found).value();
}

Result<std::optional<SecretString>> secret_lookup_checked(std::string_view service,
                                                          std::string_view account) {
  if (std::optional<fs::path> file = keyring_file()) {
    // A missing file is an empty store; one that exists but cannot be read is not.
    if (Result<std::string> text = platform::read_file(*file); !text.ok()) {
      // The system error is taken from the last layer of the error. For ENOENT control goes on to
      // read_file_store, whose own read fails too and yields the empty store.
      if (text.error().layers().back().os_errno != ENOENT) return std::move(text).error();
    } else {
      const SecretString probed(std::move(text).value());  // only its readability mattered
    }
    FileStore entries = read_file_store(*file);
    std::optional<SecretString> found;
    if (auto it = entries.find(file_store_key(service, account)); it != entries.end()) {
      // Moving out of the map is fine because entries is a local copy that is discarded on return.
      found = std::move(it->second);
    }
    return found;
  }
  return os_lookup(std::string(service), std::string(account));
}

// Returns true when an entry was removed and false when there was none.
Result<bool> secret_forget(std::string_view service, std::string_view account) {
  if (std::optional<fs::path> file = keyring_file()) {
    FileStore entries = read_file_store(*file);
    const bool removed = entries.erase(file_store_key(service, account)) > 0;
    // The file is written only after a removal, so forgetting an unknown entry neither creates nor
    // rewrites it. If the write fails, its error is returned instead of true.
    if (removed) TRY(write_file_store(*file, entries));
    return removed;
  }
  return os_forget(std::string(service), std::string(account));
}

}  // namespace txq::passphrase
