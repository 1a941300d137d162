// The browser device of the viewer module: an age X25519 identity made in the page, its secret
// wrapped for the host under a passkey's PRF output or a passphrase, and the realm grants
// encrypted to it. The host stores only wrapped slots and grants; every secret stays here.
//
// Every function answers the text the page receives, or an error whose message the page shows
// as it stands.
#pragma once

#include <string>
#include <string_view>

#include "core/crypto/bytes.h"
#include "core/errors.h"

namespace tessal_wasm {

// The labels of the PRF slot: HKDF-SHA256 info of the key-encryption key, and the associated data
// of the sealed secret.
inline constexpr std::string_view kKekLabel = "tessal.browser-device.kek.v1";
inline constexpr std::string_view kSlotLabel = "tessal.browser-device.v1";

// The scrypt work factor of a passphrase slot (age's log2 N), and the highest one an unwrap
// accepts: a slot costs 2^work factor * 1 KiB of the page's memory to open.
inline constexpr int kPassphraseWorkFactor = 16;
inline constexpr int kMaxPassphraseWorkFactor = 18;

// A new device: {"secret":..., "public_key":..., "recipient_id":...}, the secret an age X25519
// secret key ("AGE-SECRET-KEY-1..."), the public key its "age1..." recipient and the recipient id
// "device-" and 16 hex digits.
tessal_core::Result<tessal_core::crypto::SecretString> device_generate();

// The "age1..." recipient of a device secret.
tessal_core::Result<std::string> secret_public_key(std::string_view secret);

// The realm key entry (JSON) that a grant blob (base64 of an age file) carries for this device.
tessal_core::Result<tessal_core::crypto::SecretString> unwrap_grant(std::string_view blob,
                                                                    std::string_view secret);

// Slot blobs: {"kind":"prf","nonce":...,"ciphertext":...} sealed under a key derived from the PRF
// output, or {"kind":"passphrase","ciphertext":...} holding an age file encrypted to the
// passphrase (scrypt).
tessal_core::Result<std::string> wrap_secret_prf(std::string_view secret,
                                                 tessal_core::crypto::ByteView prf_output);
tessal_core::Result<tessal_core::crypto::SecretString> unwrap_secret_prf(
    std::string_view blob, tessal_core::crypto::ByteView prf_output);
tessal_core::Result<std::string> wrap_secret_passphrase(std::string_view secret,
                                                        std::string_view passphrase);
tessal_core::Result<tessal_core::crypto::SecretString> unwrap_secret_passphrase(
    std::string_view blob, std::string_view passphrase);

}  // namespace tessal_wasm
