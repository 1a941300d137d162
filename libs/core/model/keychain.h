// Keychain documents: the realm keys a clone holds (with the superseded generations of each
// realm), to whom each realm key was granted or from whom it was withdrawn, the keys that open a
// locked keychain, and the clone's signing identity. Also the in-memory key set of one realm.
//
// Every map here is ordered by key in byte order (std::map of std::string), which is the order in
// which it is written; a key read twice keeps its last value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/keys.h"
#include "core/crypto/secret_json.h"
#include "core/errors.h"
#include "core/json/declare.h"
#include "core/model/custody.h"
#include "core/model/records.h"

namespace tessal_core::model {

// One superseded key generation. Note `generation` comes first here, unlike in RealmKeyEntry.
struct RealmKeyGeneration {
  std::uint32_t generation = 0;
  crypto::SecretString key;  // base64 of the 32-byte realm key
  std::int64_t added_at = 0;

  friend bool operator==(const RealmKeyGeneration&, const RealmKeyGeneration&) = default;
};
TXQ_JSON_STRUCT(RealmKeyGeneration, "RealmKeyGeneration", TXQ_REQ(generation), TXQ_REQ(key),
                TXQ_REQ(added_at));

// One realm's key. The whole entry, previous generations included, is what a realm grant
// encrypts.
struct RealmKeyEntry {
  std::string realm_id;
  std::string realm_name;    // the realm's name when the key was stored
  crypto::SecretString key;  // the current realm key, base64
  std::int64_t added_at = 0;
  std::uint32_t generation = 0;              // the generation of `key`
  std::vector<RealmKeyGeneration> previous;  // superseded generations, ascending
  // The seed (base64) of the Ed25519 key that signs the grants and revocations of the realm made
  // with this entry: in a whole keychain the realm's membership root, in a grant the key that
  // grant hands on (docs/authority.md). Left out when absent (a keychain from before signed
  // membership, a bundle).
  std::optional<crypto::SecretString> grant_key = std::nullopt;

  friend bool operator==(const RealmKeyEntry&, const RealmKeyEntry&) = default;
};
TXQ_JSON_STRUCT(RealmKeyEntry, "RealmKeyEntry", TXQ_REQ(realm_id), TXQ_REQ(realm_name),
                TXQ_REQ(key), TXQ_REQ(added_at), TXQ_OMIT(generation), TXQ_OMIT(previous),
                TXQ_OMIT(grant_key));

// A key to which the keychain, a grant or a bundle is encrypted.
struct KeychainRecipient {
  std::string id;    // "ssh-" or "device-" and 16 hex digits of the public key text's BLAKE3
  std::string kind;  // "ssh" or "device"
  std::string public_key;
  std::int64_t added_at = 0;
  CustodyClass custody = CustodyClass::Unknown;  // left out while "unknown"; `null` is refused
  // A device enrolled by someone's unlock: the id of the recipient whose key opened the keychain
  // then. Revoking that recipient revokes the device with it. Left out when absent.
  std::optional<std::string> enrolled_through = std::nullopt;

  friend bool operator==(const KeychainRecipient&, const KeychainRecipient&) = default;
};
TXQ_JSON_STRUCT(KeychainRecipient, "KeychainRecipient", TXQ_REQ(id), TXQ_REQ(kind),
                TXQ_REQ(public_key), TXQ_REQ(added_at), TXQ_OMIT(custody),
                TXQ_OMIT(enrolled_through));

// The id of a recipient: "ssh-" or "device-" and the first 16 lower-case hex digits of the BLAKE3
// hash of its public-key text, byte for byte as it stands in `public_key` (the caller trims an
// SSH key's line first).
std::string ssh_recipient_id(std::string_view public_key);
std::string device_recipient_id(std::string_view public_key);

// A realm's key wrapped for one recipient: an age file (base64) holding the realm's
// RealmKeyEntry in compact JSON.
//
// A grant is a statement signed by its maker (docs/authority.md): `signed_by` is the maker's
// grant key (the realm's membership root, or the `grant_key` of the grant the maker opened the
// realm by), `grant_key` the verify key this grant hands its grantee to sign onward with. The
// encrypted key is left out of the signature: a rotation wraps it again. The three are left out
// of a grant made before signed membership.
struct RealmGrant {
  KeychainRecipient recipient;
  std::string encrypted_key;
  std::int64_t granted_at = 0;
  std::optional<std::string> grant_key = std::nullopt;
  std::optional<std::string> signed_by = std::nullopt;
  std::optional<std::string> signature = std::nullopt;

  friend bool operator==(const RealmGrant&, const RealmGrant&) = default;
};
TXQ_JSON_STRUCT(RealmGrant, "RealmGrant", TXQ_REQ(recipient), TXQ_REQ(encrypted_key),
                TXQ_REQ(granted_at), TXQ_OMIT(grant_key), TXQ_OMIT(signed_by), TXQ_OMIT(signature));

// A recipient removed from a realm. Forward-only: no key already delivered is withdrawn. Signed by
// its maker as a grant is; the two are left out of a revocation made before signed membership.
struct RealmRevocation {
  KeychainRecipient recipient;
  std::int64_t revoked_at = 0;
  std::optional<std::string> reason;  // written as null when absent
  std::optional<std::string> signed_by = std::nullopt;
  std::optional<std::string> signature = std::nullopt;

  friend bool operator==(const RealmRevocation&, const RealmRevocation&) = default;
};
TXQ_JSON_STRUCT(RealmRevocation, "RealmRevocation", TXQ_REQ(recipient), TXQ_REQ(revoked_at),
                TXQ_REQ(reason), TXQ_OMIT(signed_by), TXQ_OMIT(signature));

// The grants and revocations of one realm; `{}` reads as an empty membership. A recipient id
// stands in at most one of the two maps.
struct RealmMembership {
  std::map<std::string, RealmGrant> granted;       // by recipient id
  std::map<std::string, RealmRevocation> revoked;  // by recipient id
  std::optional<std::int64_t> rotated_at;          // last key rotation; written as null when absent
  // The recipient through which the realm's creator reads it here: the key that locked the
  // keychain in the store whose identity created the realm. Revoking it is refused, since the
  // realm's push keys and policies answer to its creator. Left out when absent.
  std::optional<std::string> creator = std::nullopt;
  // The verify key of the realm's membership root in this keychain, in the clear so that the
  // membership can be checked without unlocking; a writer that opens the whole keychain checks
  // it against the root's seed there. Left out before signed membership.
  std::optional<std::string> grant_root = std::nullopt;

  friend bool operator==(const RealmMembership&, const RealmMembership&) = default;
};
TXQ_JSON_STRUCT(RealmMembership, "RealmMembership", TXQ_DEF(granted), TXQ_DEF(revoked),
                TXQ_DEF(rotated_at), TXQ_OMIT(creator), TXQ_OMIT(grant_root));

// The grant state of every realm that has one.
struct KeychainMembership {
  std::map<std::string, RealmMembership> realms;  // by realm id

  bool empty() const { return realms.empty(); }
  friend bool operator==(const KeychainMembership&, const KeychainMembership&) = default;
};
TXQ_JSON_STRUCT(KeychainMembership, "KeychainMembership", TXQ_REQ(realms));
// A membership without realms is left out of the documents that carry it.
inline bool txq_json_is_empty(const KeychainMembership& m) { return m.empty(); }

// The realm keys a clone holds (a plaintext `keychain.json`, and the plaintext sealed inside a
// locked one, which carries no membership).
struct Keychain {
  std::map<std::string, RealmKeyEntry> realms;  // by realm id, equal to the entry's realm_id
  KeychainMembership membership;
  // The seed (base64) of the Ed25519 key that signs the envelope's clear list of its own
  // recipients (docs/authority.md). Sealed inside the envelope, so that only a person of the
  // envelope can sign a recipient into it. Left out when absent (a keychain from before signed
  // recipients; a bundle never carries it).
  std::optional<crypto::SecretString> envelope_key = std::nullopt;

  friend bool operator==(const Keychain&, const Keychain&) = default;
};
TXQ_JSON_STRUCT(Keychain, "Keychain", TXQ_REQ(realms), TXQ_OMIT(membership),
                TXQ_OMIT(envelope_key));

inline constexpr std::string_view kKeychainCipher = "age-ssh-v1";
inline constexpr std::uint32_t kEncryptedKeychainFormatMin = 1;
inline constexpr std::uint32_t kEncryptedKeychainFormatMax = 3;

// The locked form of `keychain.json`: the Keychain encrypted to every recipient, the membership in
// the clear. Its required fields keep a plaintext keychain from ever reading as one.
struct EncryptedKeychain {
  std::uint32_t format = 0;                             // 1 to 3, see encrypted_keychain_format
  std::string cipher;                                   // kKeychainCipher
  std::map<std::string, KeychainRecipient> recipients;  // by recipient id
  KeychainMembership membership;
  std::string ciphertext;  // base64 of the age file holding the Keychain in compact JSON
  std::int64_t encrypted_at = 0;
  // The verify key of the keychain's `envelope_key`, and by recipient id its signature over that
  // recipient and this ciphertext: a recipient written into the clear list by hand, or put back
  // from an older envelope, carries none that verifies and is never encrypted to again. Left out
  // before signed recipients.
  std::optional<std::string> recipients_signed_by = std::nullopt;
  std::map<std::string, std::string> recipient_signatures = {};

  // Refuses a format outside 1 to 3 (code `unsupported`).
  Status check_format() const;
  // Refuses any cipher but kKeychainCipher ("unsupported keychain cipher {}", no code).
  Status check_cipher() const;

  friend bool operator==(const EncryptedKeychain&, const EncryptedKeychain&) = default;
};
TXQ_JSON_STRUCT(EncryptedKeychain, "EncryptedKeychain", TXQ_REQ(format), TXQ_REQ(cipher),
                TXQ_REQ(recipients), TXQ_OMIT(membership), TXQ_REQ(ciphertext),
                TXQ_REQ(encrypted_at), TXQ_OMIT(recipients_signed_by),
                TXQ_OMIT(recipient_signatures));

// The envelope format a writer sets: 3 when an envelope recipient or a current grantee is a
// device key (revoked recipients do not count), else 2 when any realm entry of `keychain` was
// rotated (a generation above 0 or previous generations), else 1.
std::uint32_t encrypted_keychain_format(const Keychain& keychain,
                                        const std::map<std::string, KeychainRecipient>& recipients,
                                        const KeychainMembership& membership);

// The clone's signing identity (`identity.json`).
struct IdentityFile {
  std::string name;
  std::string email;
  crypto::SecretString signing_key;  // base64 of the 32-byte Ed25519 seed
  std::string verify_key;            // base64 of the 32-byte Ed25519 public key

  // The author of the records this identity signs.
  Author author() const { return Author{name, email, verify_key}; }

  friend bool operator==(const IdentityFile&, const IdentityFile&) = default;
};
TXQ_JSON_STRUCT(IdentityFile, "IdentityFile", TXQ_REQ(name), TXQ_REQ(email), TXQ_REQ(signing_key),
                TXQ_REQ(verify_key));

// One realm grant prepared for hand delivery (written only). `blob` is the grant's age text.
struct GrantExport {
  std::string realm_id;
  std::string recipient_id;
  std::string blob;

  friend bool operator==(const GrantExport&, const GrantExport&) = default;
};
TXQ_JSON_STRUCT(GrantExport, "GrantExport", TXQ_REQ(realm_id), TXQ_REQ(recipient_id),
                TXQ_REQ(blob));

// The keys of one realm by key generation, with the generation that seals new records. In memory
// only; each key wipes itself when the set (or a copy of it) is destroyed or overwritten. The
// keys are lent out as references, which pass wherever a crypto::KeySpan is taken.
class RealmKeys {
 public:
  struct Sealing {
    std::uint32_t generation;
    const crypto::SymmetricKey& key;
  };

  // The only way to build a key set. `keys` must hold the current generation's key: a set without
  // it is a fatal internal error (the program aborts), since its one builder inserts that key
  // first and no input can reach the check.
  static RealmKeys create(std::uint32_t current_generation,
                          std::map<std::uint32_t, crypto::SymmetricKey> keys);
  // A realm that never rotated: one key at generation 0, which also seals.
  static RealmKeys single(const crypto::SymmetricKey& key);

  // The current generation and its key, with which every new record of the realm is sealed.
  Sealing sealing() const;
  // The key of exactly `generation`, or null.
  const crypto::SymmetricKey* for_generation(std::uint32_t generation) const;

  std::uint32_t current_generation() const { return current_; }
  const std::map<std::uint32_t, crypto::SymmetricKey>& keys() const { return keys_; }

 private:
  RealmKeys(std::uint32_t current, std::map<std::uint32_t, crypto::SymmetricKey> keys)
      : current_(current), keys_(std::move(keys)) {}

  std::uint32_t current_;
  std::map<std::uint32_t, crypto::SymmetricKey> keys_;
};

// The realms a keychain grant or revoke applies to.
struct RealmSelection {
  std::set<std::string> realm_ids;
  // Names of local realms that the all-realms form passed over.
  std::vector<std::string> skipped_local_realms;

  friend bool operator==(const RealmSelection&, const RealmSelection&) = default;
};

}  // namespace tessal_core::model
