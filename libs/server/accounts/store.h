// The web host's account store: the operator's switch file accounts.json, and one JSON file per
// passkey account in the directory accounts/ beside the repositories of the server root.
//
// An account names the person behind the client verify keys linked to it and holds the passkeys
// that sign that person in, their one browser device and the realm grants pasted for that device.
// It carries no authority of its own: read and push rights stay with the keys.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/json/schema.h"

namespace tessal_server::accounts {

namespace fs = std::filesystem;
using tessal_core::Result;
using tessal_core::Status;

// accounts.json, written by the operator and never by the web host.
struct AccountsConfig {
  bool enabled = false;
  // The web origin browsers see for this host ("https://host" or "http://host:port"), compared
  // byte for byte with the origin a browser reports.
  std::optional<std::string> origin;
  // Whether new accounts may be made; the operator closes registration with false.
  bool registration = true;

  // The file in the server root, parsed; none for any failure (missing, unreadable, not valid):
  // the account layer is then off.
  static std::optional<AccountsConfig> read(const fs::path& server_root);
  // The WebAuthn relying-party id: the origin's host, as written; none without a usable origin.
  std::optional<std::string> rp_id() const;
};
TXQ_JSON_STRUCT(AccountsConfig, "AccountsConfig", TXQ_DEF(enabled), TXQ_REQ(origin),
                TXQ_DEF(registration));

// One passkey that signs in to an account.
struct PasskeyCredential {
  std::string credential_id;   // URL-safe base64 of the raw id, as the browser reports it
  std::string public_key;      // the COSE_Key as CBOR, in standard base64
  std::int64_t algorithm = 0;  // -7 (ES256) or -8 (EdDSA)
  std::uint32_t sign_count = 0;
  bool prf_supported = false;
  std::string prf_salt;  // 32 random bytes, standard base64
  std::int64_t created_at = 0;

  friend bool operator==(const PasskeyCredential&, const PasskeyCredential&) = default;
};
TXQ_JSON_STRUCT(PasskeyCredential, "PasskeyCredential", TXQ_REQ(credential_id), TXQ_REQ(public_key),
                TXQ_REQ(algorithm), TXQ_REQ(sign_count), TXQ_REQ(prf_supported), TXQ_REQ(prf_salt),
                TXQ_REQ(created_at));

// A client identity's verify key, linked by a signed challenge. `moved_from` names the account it
// was linked to before, when a fresh proof from its holder moved it here.
struct LinkedKey {
  std::string verify_key;
  std::int64_t linked_at = 0;
  std::optional<std::string> moved_from;

  friend bool operator==(const LinkedKey&, const LinkedKey&) = default;
};
TXQ_JSON_STRUCT(LinkedKey, "LinkedKey", TXQ_REQ(verify_key), TXQ_REQ(linked_at),
                TXQ_OMIT(moved_from));

// A key that left this account: a fresh link proof from its holder moved it to the account
// `to_account` (a member who lost the passkey of this one links the key again). The account is
// told at its next sign-in, until it dismisses the notice.
struct MovedKey {
  std::string verify_key;
  std::string to_account;
  std::int64_t moved_at = 0;

  friend bool operator==(const MovedKey&, const MovedKey&) = default;
};
TXQ_JSON_STRUCT(MovedKey, "MovedKey", TXQ_REQ(verify_key), TXQ_REQ(to_account), TXQ_REQ(moved_at));

// One way to unlock the browser device's secret: a blob wrapped by the browser, opaque here.
struct DeviceSlot {
  std::string kind;                          // "prf" or "passphrase"
  std::optional<std::string> credential_id;  // the passkey of a "prf" slot
  std::string blob;

  friend bool operator==(const DeviceSlot&, const DeviceSlot&) = default;
};
TXQ_JSON_STRUCT(DeviceSlot, "DeviceSlot", TXQ_REQ(kind), TXQ_OMIT(credential_id), TXQ_REQ(blob));

// The one browser device enrolled for an account. Its secret reaches the host only wrapped.
struct BrowserDevice {
  std::string public_key;  // the age X25519 recipient, "age1..."
  std::string recipient_id;
  std::int64_t created_at = 0;
  std::vector<DeviceSlot> slots;

  friend bool operator==(const BrowserDevice&, const BrowserDevice&) = default;
};
TXQ_JSON_STRUCT(BrowserDevice, "BrowserDevice", TXQ_REQ(public_key), TXQ_REQ(recipient_id),
                TXQ_DEF(created_at), TXQ_REQ(slots));

// A realm grant pasted for the browser device; the blob is never opened by the host.
struct StoredGrant {
  std::string realm_id;
  std::string blob;
  std::int64_t added_at = 0;

  friend bool operator==(const StoredGrant&, const StoredGrant&) = default;
};
TXQ_JSON_STRUCT(StoredGrant, "StoredGrant", TXQ_REQ(realm_id), TXQ_REQ(blob), TXQ_REQ(added_at));

struct Account {
  std::string id;  // "account-" and a version-4 UUID; also the file name without ".json"
  std::string name;
  std::int64_t created_at = 0;
  std::vector<PasskeyCredential> credentials;
  std::vector<LinkedKey> linked_keys;
  std::optional<BrowserDevice> browser_device;
  std::vector<StoredGrant> realm_grants;
  std::vector<MovedKey> moved_keys;

  friend bool operator==(const Account&, const Account&) = default;
};
TXQ_JSON_STRUCT(Account, "Account", TXQ_REQ(id), TXQ_REQ(name), TXQ_REQ(created_at),
                TXQ_REQ(credentials), TXQ_DEF(linked_keys), TXQ_OMIT(browser_device),
                TXQ_OMIT(realm_grants), TXQ_OMIT(moved_keys));

// An error's message and its causes joined by ": ", as the account replies show it.
std::string error_chain(const tessal_core::Error& error);

// Whether an id may name an account file: "account-" and at least one more character, all of them
// ASCII letters, digits, "-" or "_". No such id can reach outside the account directory.
bool valid_account_id(std::string_view id);

// The account files under one directory. It keeps no cache: every call reads the files again.
// Lookups go through all(): the store is sized for the handful of accounts of one host.
class AccountStore {
 public:
  // The store over the directory "accounts" of a server root.
  static AccountStore for_root(const fs::path& server_root) {
    return AccountStore(server_root / "accounts");
  }
  explicit AccountStore(fs::path dir) : dir_(std::move(dir)) {}

  const fs::path& dir() const { return dir_; }
  fs::path path_of(std::string_view id) const;

  // Every account file that parses, by id in ascending byte order. A missing directory is no
  // accounts; a file that does not parse is passed over (load of its id reports why).
  Result<std::vector<Account>> all() const;
  // None when the id is not of the account form (no file is touched) or has no file.
  Result<std::optional<Account>> load(std::string_view id) const;
  // Replaces the account's file whole: a reader or a crash sees the old file or the new one.
  // The directory is made 0700 and the file 0600 on every save.
  Status save(const Account& account) const;

  Result<std::optional<Account>> find_by_credential(std::string_view credential_id) const;
  Result<std::optional<Account>> find_by_linked_key(std::string_view verify_key) const;
  // Verify key to account name over every linked key; a key linked to several accounts names the
  // last of them in the order of all().
  Result<std::map<std::string, std::string>> attribution() const;

 private:
  fs::path dir_;
};

}  // namespace tessal_server::accounts
