// The secret store: text secrets addressed by a service and an account, kept in the operating
// system's credential store (the Secret Service over D-Bus through libsecret), or, when
// TXQ_KEYRING_FILE is set, in the JSON file it names (meant for tests and throwaway machines).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/bytes.h"
#include "platform/os_error.h"

namespace txq::passphrase {

namespace fs = std::filesystem;
using tessal_core::crypto::SecretString;

// The file store's members, by file_store_key.
using FileStore = std::map<std::string, SecretString>;

// The remembered passphrases of SSH identity files, by the file's store_key.
inline constexpr std::string_view kSshPassphraseService = "tessal-ssh-passphrase";
// The wrapping keys of device identities, by the store directory's canonical path.
inline constexpr std::string_view kDeviceKeyService = "tessal-device-key";

inline constexpr std::string_view kOsStoreKind = "os-keyring";
inline constexpr std::string_view kFileStoreKind = "file (insecure test store)";

// "file (insecure test store)" while TXQ_KEYRING_FILE is set (even empty), else "os-keyring".
std::string_view store_kind();

// Stores the secret, replacing an earlier one of the same service and account.
tessal_core::Status secret_store(std::string_view service, std::string_view account,
                                 std::string_view secret);

// The secret, or none: a missing entry and every failure of the store read as none.
std::optional<SecretString> secret_lookup(std::string_view service, std::string_view account);

// The same, telling a missing entry (none) from a store that could not answer: the Secret
// Service unreachable or its collection locked, libsecret missing, the file store unreadable.
// "failed to read the OS keyring entry for {}" or "failed to read {}" (the file).
tessal_core::Result<std::optional<SecretString>> secret_lookup_checked(std::string_view service,
                                                                       std::string_view account);

// Deletes the entry: true when there was one, false when there was none.
tessal_core::Result<bool> secret_forget(std::string_view service, std::string_view account);

// The account of a path: its canonical form (absolute, links resolved), else the path as given.
std::string store_key(const fs::path& path);

// The file store's member name: the account alone for SSH passphrases, else "service:account".
std::string file_store_key(std::string_view service, std::string_view account);

// The file store's members; a missing, unreadable or malformed file reads as empty.
FileStore read_file_store(const fs::path& path);

// Writes the members as pretty JSON in key order without a final newline. The file is replaced
// atomically and is 0600 from its creation on: it holds secrets, and a crash mid-write must not
// lose the wrapping keys it already holds. "failed to write {}".
tessal_core::Status write_file_store(const fs::path& path,
                                     const std::map<std::string, std::string>& entries);

}  // namespace txq::passphrase
