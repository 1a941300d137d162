/*
 * Makes a browser device's secret, wraps and unwraps it for storage, and opens realm grants with
 * it. No state is kept between calls: the caller passes in the secret or blob each time and gets
 * text or an error back. A secret is parsed as an age identity before it is wrapped or used, and a
 * slot is checked for shape and kind before any key is derived for it. PRF slots are sealed
 * directly with ChaCha20-Poly1305 under an HKDF key, while passphrase slots and grants are age
 * files in base64. Failures are turned into messages fit to show, which tell a wrong key from
 * malformed input where the age library reports the difference.
 */
#include "wasm/device.h"

#include <optional>
#include <vector>

#include "core/age/age.h"
#include "core/age/recipients.h"
#include "core/crypto/base64.h"
#include "core/crypto/keys.h"
#include "core/crypto/primitives.h"
#include "core/crypto/random.h"
#include "core/crypto/secret_json.h"
#include "core/json/schema.h"
#include "core/json/text.h"
#include "core/model/keychain.h"

namespace tessal_wasm {

namespace age = tessal_core::age;
namespace crypto = tessal_core::crypto;
namespace json = tessal_core::json;
namespace model = tessal_core::model;
using tessal_core::Error;
using tessal_core::Result;
using tessal_core::Status;

namespace {

// What device_generate() answers as JSON. The page and the tests rely on these member names, and
// the tests on their order too.
struct NewDevice {
  crypto::SecretString secret;
  std::string public_key;
  std::string recipient_id;
};
TXQ_JSON_STRUCT(NewDevice, "NewDevice", TXQ_REQ(secret), TXQ_REQ(public_key),
                TXQ_REQ(recipient_id));

// One shape for both kinds of slot. The nonce is optional only because the kinds differ:
// read_slot() requires it for a PRF slot and refuses it for a passphrase slot.
struct WrapSlot {
  std::string kind;
  std::optional<std::string> nonce;
  std::string ciphertext;
};
TXQ_JSON_STRUCT(WrapSlot, "WrapSlot", TXQ_REQ(kind), TXQ_OMIT(nonce), TXQ_REQ(ciphertext));

// These texts are written into stored slots and compared on reading, so changing one makes the
// slots already stored under it unreadable.
constexpr std::string_view kPrf = "prf";
constexpr std::string_view kPassphrase = "passphrase";

// Also serves the wrap functions as a check alone: they drop the identity and keep only the
// refusal.
Result<age::X25519Identity> parse_secret(std::string_view secret) {
  auto identity = age::X25519Identity::parse(secret);
  if (!identity.ok()) return Error("invalid device secret: " + identity.error().message());
  return std::move(*identity);
}

// A minimum, not an exact length: 31 bytes are refused, while 64 are accepted and all go into the
// key derivation.
Status check_prf_output(crypto::ByteView prf_output) {
  if (prf_output.size() < 32) {
    return Error("PRF output must be at least 32 bytes; got " + std::to_string(prf_output.size()));
  }
  return {};
}

// The key that seals a PRF slot.
crypto::SecretBytes prf_kek(crypto::ByteView prf_output) {
  // HKDF fails only for an output length outside its range, which 32 is not.
  return std::move(*crypto::hkdf_sha256(prf_output, {}, kKekLabel, crypto::kKeyLength));
}

// The slot of a blob, of the kind asked for.
Result<WrapSlot> read_slot(std::string_view blob, std::string_view want) {
  auto slot = json::from_str<WrapSlot>(blob);
  if (!slot.ok()) return Error("failed to parse wrapped device key: " + slot.error().message());
  // Unknown kinds go first, so the mismatch message below can only ever quote one of the two known
  // names, not text of the blob's choosing.
  if (slot->kind != kPrf && slot->kind != kPassphrase) return Error("malformed wrap slot");
  if (slot->kind != want) {
    return Error("wrap slot is " + slot->kind + "-wrapped, not " +
                 (want == kPrf ? "PRF" : "passphrase") + "-wrapped");
  }
  // A PRF slot has its nonce; a passphrase slot's age file carries its own salt and nonce.
  if (slot->nonce.has_value() != (want == kPrf)) return Error("malformed wrap slot");
  return std::move(*slot);
}

// The secret a slot opened to, which must be text.
Result<crypto::SecretString> opened_secret(const crypto::SecretBytes& opened) {
  // A successful open shows that the bytes are the ones sealed, not that they are text, and the
  // page receives text.
  if (!json::is_valid_utf8(opened.text())) return Error("device secret is not UTF-8");
  return crypto::SecretString(opened.text());
}

// An entry the viewer can open a realm with: a realm id, and keys of 32 bytes under generations
// that are below the current one.
bool usable_entry(const model::RealmKeyEntry& entry) {
  // Only the prefix is looked at: "realm-1" passes and "repo-1" does not.
  if (!entry.realm_id.starts_with("realm-")) return false;
  if (!crypto::realm_key_from_b64(entry.key).ok()) return false;
  for (const model::RealmKeyGeneration& previous : entry.previous) {
    // Strictly below: an entry at generation 3 may carry 0, 1 or 2 as previous, but another 3
    // would give one generation two keys.
    if (previous.generation >= entry.generation) return false;
    if (!crypto::realm_key_from_b64(previous.key).ok()) return false;
  }
  return true;
}

}  // namespace

Result<crypto::SecretString> device_generate() {
  const age::X25519Identity identity = age::X25519Identity::generate();
  NewDevice device;
  device.secret = identity.text();
  device.public_key = identity.recipient().text();
  // Derived from the public key alone, so the id can be worked out again by whoever holds that
  // key.
  device.recipient_id = model::device_recipient_id(device.public_key);
  return crypto::SecretString(TRY(json::to_compact(device)));
}

Result<std::string> secret_public_key(std::string_view secret) {
  return TRY(parse_secret(secret)).recipient().text();
}

Result<crypto::SecretString> unwrap_grant(std::string_view blob, std::string_view secret) {
  age::X25519Identity identity = TRY(parse_secret(secret));
  auto file = crypto::decode(blob);
  if (!file.ok()) return Error("grant blob is not valid base64");
  auto header = age::age_read_header(*file);
  if (!header.ok()) return Error("grant blob is not an age file: " + header.error().message());
  // Filled in by age_unwrap() so that a sound file meant for another device gets its own message
  // instead of being reported as damaged.
  age::AgeFault fault = age::AgeFault::kNone;
  auto file_key = age::age_unwrap(*header, *file, {&identity}, &fault);
  if (!file_key.ok()) {
    if (fault == age::AgeFault::kNoMatch)
      return Error("this device is not a recipient of that grant");
    return Error("grant blob is not an age file: " + file_key.error().message());
  }
  // A file cut short at its end can still have a readable header and yield its file key; the
  // damage shows only here.
  auto plaintext = age::age_read_payload(*header, *file_key, *file);
  if (!plaintext.ok()) {
    return Error("grant blob is not an age file: " + plaintext.error().message());
  }
  auto entry = json::from_str<model::RealmKeyEntry>(plaintext->text());
  if (!entry.ok()) return Error("grant did not contain a realm key entry");
  if (!usable_entry(*entry)) return Error("invalid realm key entry");
  // The decrypted text itself is returned, not the parsed entry written out again, so the page
  // gets exactly the JSON that was granted.
  return crypto::SecretString(plaintext->text());
}

Result<std::string> wrap_secret_prf(std::string_view secret, crypto::ByteView prf_output) {
  TRY(check_prf_output(prf_output));
  // The identity is not needed, but text that is no device secret must be refused now, or the
  // fault would surface only after a later unwrap.
  TRY(parse_secret(secret));
  const crypto::SecretBytes kek = prf_kek(prf_output);
  // The key depends only on the PRF output, so wrapping twice under one passkey reuses it; a fresh
  // nonce for each wrap is what keeps a key and nonce pair from repeating.
  std::array<std::uint8_t, crypto::kNonceLength> nonce;
  crypto::random_bytes(nonce);
  auto sealed = crypto::chacha20poly1305_seal(crypto::KeySpan(kek.data(), crypto::kKeyLength),
                                              nonce, kSlotLabel, secret);
  if (!sealed.ok()) return Error("failed to wrap device secret");
  return json::to_compact(
      WrapSlot{std::string(kPrf), crypto::encode(nonce), crypto::encode(*sealed)});
}

Result<crypto::SecretString> unwrap_secret_prf(std::string_view blob, crypto::ByteView prf_output) {
  TRY(check_prf_output(prf_output));
  const WrapSlot slot = TRY(read_slot(blob, kPrf));
  auto nonce = crypto::decode(*slot.nonce);
  // NonceSpan below takes a bare pointer and a fixed length, so a shorter nonce must be stopped
  // here or it would be read past its end. "AAAA" decodes to 3 bytes and is refused.
  if (!nonce.ok() || nonce->size() != crypto::kNonceLength) return Error("invalid slot nonce");
  auto ciphertext = crypto::decode(slot.ciphertext);
  // The sealed bytes end in the authentication tag, so anything shorter than a tag cannot be a
  // sealed secret.
  if (!ciphertext.ok() || ciphertext->size() < crypto::kTagLength) {
    return Error("invalid slot ciphertext");
  }
  const crypto::SecretBytes kek = prf_kek(prf_output);
  auto opened = crypto::chacha20poly1305_open_secret(
      crypto::KeySpan(kek.data(), crypto::kKeyLength),
      crypto::NonceSpan(nonce->data(), crypto::kNonceLength), kSlotLabel, *ciphertext);
  // Authentication fails alike for another PRF output and for altered slot bytes, so both get this
  // message.
  if (!opened.ok()) return Error("this passkey's PRF output does not open the device key");
  return opened_secret(*opened);
}

Result<std::string> wrap_secret_passphrase(std::string_view secret, std::string_view passphrase) {
  TRY(parse_secret(secret));
  // At work factor 16 scrypt needs 2^16 KiB, or 64 MiB, here and again at each unwrap.
  const age::ScryptRecipient recipient(passphrase, kPassphraseWorkFactor);
  auto file = age::age_encrypt({&recipient}, secret);
  if (!file.ok()) return Error("failed to wrap device secret");
  return json::to_compact(WrapSlot{std::string(kPassphrase), std::nullopt, crypto::encode(*file)});
}

Result<crypto::SecretString> unwrap_secret_passphrase(std::string_view blob,
                                                      std::string_view passphrase) {
  const WrapSlot slot = TRY(read_slot(blob, kPassphrase));
  auto file = crypto::decode(slot.ciphertext);
  if (!file.ok()) return Error("invalid slot ciphertext");
  auto header = age::age_read_header(*file);
  if (!header.ok()) return Error("invalid slot ciphertext");
  // The slot's own header names its work factor, so the limit is given to the identity: 18 allows
  // 256 MiB, and a slot asking for more is refused.
  age::ScryptIdentity identity(passphrase, kMaxPassphraseWorkFactor);
  age::AgeFault fault = age::AgeFault::kNone;
  auto file_key = age::age_unwrap(*header, *file, {&identity}, &fault);
  if (!file_key.ok()) {
    // Only a passphrase that does not match is reported as such; other faults, an excessive work
    // factor among them, count as a bad slot.
    if (fault == age::AgeFault::kNoMatch) {
      return Error("that passphrase does not open the device key");
    }
    return Error("invalid slot ciphertext");
  }
  auto opened = age::age_read_payload(*header, *file_key, *file);
  if (!opened.ok()) return Error("invalid slot ciphertext");
  return opened_secret(*opened);
}

}  // namespace tessal_wasm
