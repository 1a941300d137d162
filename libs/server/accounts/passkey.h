// The server side of passkey (WebAuthn) ceremonies: what a browser returns from a registration
// is checked and becomes a stored credential; what it returns from a sign-in is checked against
// that credential and yields the new signature counter.
//
// Besides WebAuthn's own checks this host requires user verification, refuses cross-origin
// ceremonies, accepts only ES256 and EdDSA keys, ignores attestation statements, bounds the
// attestation object in size and nesting before it is parsed, and refuses a signature counter that
// does not grow (a counter of 0 stands for an authenticator that keeps none).
//
// These are pure functions of their inputs, apart from the clock and the random source at
// registration: they touch no file and take no lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/bytes.h"
#include "core/errors.h"
#include "core/json/schema.h"
#include "server/accounts/cbor.h"
#include "server/accounts/store.h"

namespace tessal_server::accounts {

using tessal_core::Status;

inline constexpr std::size_t kMaxAttestationObject = 16384;
inline constexpr std::size_t kMaxCborDepth = 32;

// Authenticator data flags.
inline constexpr std::uint8_t kFlagUserPresent = 0x01;
inline constexpr std::uint8_t kFlagUserVerified = 0x04;
inline constexpr std::uint8_t kFlagAttestedData = 0x40;
inline constexpr std::uint8_t kFlagExtensions = 0x80;

// The browser's answer to a registration; binary values in URL-safe base64 without padding.
struct RegistrationResponse {
  std::string id;
  std::string client_data_json;
  std::string attestation_object;
  bool prf_enabled = false;
};
TXQ_JSON_STRUCT(RegistrationResponse, "RegistrationResponse", TXQ_REQ(id),
                TXQ_REQ(client_data_json), TXQ_REQ(attestation_object), TXQ_DEF(prf_enabled));

// The browser's answer to a sign-in.
struct AssertionResponse {
  std::string id;
  std::string client_data_json;
  std::string authenticator_data;
  std::string signature;
  std::optional<std::string> user_handle;
};
TXQ_JSON_STRUCT(AssertionResponse, "AssertionResponse", TXQ_REQ(id), TXQ_REQ(client_data_json),
                TXQ_REQ(authenticator_data), TXQ_REQ(signature), TXQ_REQ(user_handle));

// The client data JSON, by the browser's field names.
struct ClientData {
  std::string type;
  std::string challenge;
  std::string origin;
  bool cross_origin = false;
};
TXQ_JSON_STRUCT(ClientData, "ClientData", TXQ_REQ(type), TXQ_REQ(challenge), TXQ_REQ(origin),
                TXQ_DEF_AS(cross_origin, "crossOrigin"));

struct AttestedCredential {
  std::array<std::uint8_t, 16> aaguid{};
  Bytes credential_id;
  CborItem public_key;  // the COSE_Key as the authenticator encoded it, decoded
};

// WebAuthn's authenticator data.
struct AuthenticatorData {
  std::array<std::uint8_t, 32> rp_id_hash{};
  std::uint8_t flags = 0;
  std::uint32_t sign_count = 0;
  std::optional<AttestedCredential> attested;
};

// Reads authenticator data: the fixed 37 bytes, the attested credential data and the extensions
// as the flags announce them, and nothing after them.
Result<AuthenticatorData> parse_authenticator_data(ByteView bytes);

// The decoded client data against the ceremony ("webauthn.create" or "webauthn.get"), the
// challenge this host issued and its configured origin, compared byte for byte.
Status check_client_data(ByteView client_data, std::string_view expected_type,
                         std::string_view expected_challenge, std::string_view origin);
// The relying-party hash, then user presence, then user verification.
Status check_authenticator_data(const AuthenticatorData& data, std::string_view rp_id);

// A registration response checked for the issued challenge; the new credential.
Result<PasskeyCredential> verify_registration(const RegistrationResponse& response,
                                              std::string_view expected_challenge,
                                              std::string_view origin, std::string_view rp_id);
// A sign-in response checked against the stored credential its id names; the counter to store.
Result<std::uint32_t> verify_assertion(const AssertionResponse& response,
                                       const PasskeyCredential& credential,
                                       std::string_view expected_challenge, std::string_view origin,
                                       std::string_view rp_id);

}  // namespace tessal_server::accounts
