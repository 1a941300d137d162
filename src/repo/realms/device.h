// This clone's device identity: an age X25519 key pair that the keychain envelope and realm grants
// can be encrypted to, so that unlocking here needs no SSH key. It is kept with split custody:
// `device.json` in the store directory holds the sealed secret key, the secret store holds the
// wrapping key. TXQ_DEVICE_IDENTITY_FILE names an identity file instead (the file is the whole
// secret), for machines such as build runners.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/keys.h"
#include "core/errors.h"
#include "core/json/declare.h"
#include "core/model/custody.h"
#include "crypto/age_recipients.h"

namespace txq::repo::device {

namespace fs = std::filesystem;

inline constexpr std::string_view kDeviceFileName = "device.json";
inline constexpr std::string_view kDisabledMarkerName = "device.disabled";
inline constexpr std::string_view kSealAad = "tessal.device-identity.v1";
inline constexpr std::string_view kSplitCustody =
    "split (encrypted file in .txq + wrapping key in the OS credential store)";
inline constexpr std::string_view kEnvFileCustody =
    "env-file (TXQ_DEVICE_IDENTITY_FILE; custody is this file)";

// `device.json`.
struct DeviceFile {
  std::uint32_t format = 1;
  std::string public_key;
  std::string nonce;
  std::string ciphertext;
  std::int64_t created_at = 0;
};
TXQ_JSON_STRUCT(DeviceFile, "DeviceFile", TXQ_REQ(format), TXQ_REQ(public_key), TXQ_REQ(nonce),
                TXQ_REQ(ciphertext), TXQ_REQ(created_at));

struct DeviceIdentity {
  // Shared so that copies of the identity do not copy the secret around.
  std::shared_ptr<txq::crypto::X25519Identity> identity;
  std::string public_key;    // "age1..."
  std::string recipient_id;  // "device-" and 16 hex digits
  std::string custody;
  tessal_core::model::CustodyClass custody_class;
  std::optional<std::int64_t> created_at;

  static DeviceIdentity from_identity(txq::crypto::X25519Identity identity,
                                      std::string_view custody,
                                      tessal_core::model::CustodyClass custody_class,
                                      std::optional<std::int64_t> created_at);
};

// True while TXQ_DEVICE_IDENTITY_FILE is set (to anything) or `device.json` exists.
bool exists(const fs::path& store);

// The identity, none when there is none, or why it cannot be used (code `locked` when the
// wrapping key is missing or the secret store does not answer, `unsupported` for another file
// format).
tessal_core::Result<std::optional<DeviceIdentity>> load(const fs::path& store);
std::optional<DeviceIdentity> load_quiet(const fs::path& store);

// A fresh stored identity: its wrapping key goes to the secret store, then `device.json` (0600)
// appears whole. Creations in one store directory take turns, and a second one fails with
// `conflict`, so the key stored is always the one the file needs.
tessal_core::Result<DeviceIdentity> create(const fs::path& store);

struct Removed {
  bool file_removed = false;
  bool wrapping_key_removed = false;
};
// Deletes the wrapping key, then `device.json`, and writes `device.disabled`. A secret store
// that refuses leaves everything in place.
tessal_core::Result<Removed> remove(const fs::path& store);

// The recipient id of the identity on disk, read without the secret store; none on any failure.
std::optional<std::string> recipient_id_on_disk(const fs::path& store);

// TXQ_DEVICE_AUTOENROLL exactly "0", or `device.disabled` exists.
bool enrollment_disabled(const fs::path& store);
tessal_core::Status clear_disabled(const fs::path& store);

// Writes a new four-line identity file (0600 from its creation) and returns its public key.
tessal_core::Result<std::string> keygen(const fs::path& target,
                                        tessal_core::model::CustodyClass custody_class);

struct ParsedIdentityFile {
  txq::crypto::X25519Identity identity;
  tessal_core::model::CustodyClass custody_class;
};
tessal_core::Result<ParsedIdentityFile> parse_identity_file(const fs::path& path);

// The secret store account of a store directory: its canonical path, else the path as given.
std::string keyring_key(const fs::path& store);

tessal_core::Result<tessal_core::crypto::SymmetricKey> decode_wrapping_key(std::string_view text);

}  // namespace txq::repo::device
