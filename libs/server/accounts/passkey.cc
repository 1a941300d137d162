/*
 * Turns a browser's passkey answers into a new credential or a new signature counter. Both paths
 * first decode the client data and match it to the ceremony, challenge and origin, then parse the
 * authenticator data and check its relying party and flags. Registration takes that data out of
 * the CBOR attestation object and keeps the re-encoded key; a sign-in rebuilds the verifier from
 * that stored key and checks the signature before it judges the counter. The first failed check
 * returns, so the order of the checks decides which message the caller gets.
 */
#include "server/accounts/passkey.h"

#include "core/crypto/base64.h"
#include "core/crypto/keys.h"
#include "core/crypto/primitives.h"
#include "core/json/json.h"
#include "server/accounts/cose.h"
#include "server/accounts/web_accounts.h"

namespace tessal_server::accounts {

namespace crypto = tessal_core::crypto;
namespace json = tessal_core::json;
using tessal_core::Error;

namespace {

constexpr std::size_t kFixedPart = 37;  // rp id hash, flags, counter

// The cause goes into the text itself instead of staying behind it, so the outermost message
// already names the exact fault.
Error authenticator_data_error(const Error& why) {
  return Error("authenticator data did not parse: " + error_chain(why));
}

// The byte string under the text key "authData" of the attestation object; the format and the
// attestation statement are not looked at.
Result<Bytes> auth_data_of(const cbor_item_t* object) {
  if (!cbor_isa_map(object)) {
    return Error("the attestation object is " + cbor_kind(object) + ", not a map");
  }
  // Points into the item tree and owns nothing; the bytes are copied out at the end, so the result
  // outlives the tree.
  const cbor_item_t* found = nullptr;
  const cbor_pair* pairs = cbor_map_handle(object);
  for (std::size_t i = 0; i < cbor_map_size(object); ++i) {
    // Keys of other types are skipped, not refused.
    if (!cbor_isa_string(pairs[i].key)) continue;
    Bytes key = cbor_string_bytes(pairs[i].key);
    if (std::string_view(reinterpret_cast<const char*>(key.data()), key.size()) != "authData") {
      continue;
    }
    // The scan goes on after a match so that a second authData is refused instead of one of the
    // two being picked silently.
    if (found != nullptr) return Error("authData appears more than once");
    found = pairs[i].value;
  }
  if (found == nullptr) return Error("missing authData");
  if (!cbor_isa_bytestring(found)) {
    return Error("authData is " + cbor_kind(found) + ", not a byte string");
  }
  return cbor_string_bytes(found);
}

}  // namespace

Result<AuthenticatorData> parse_authenticator_data(ByteView bytes) {
  if (bytes.size() < kFixedPart) {
    return Error(std::to_string(bytes.size()) + " bytes, shorter than the " +
                 std::to_string(kFixedPart) + " bytes of its fixed part");
  }
  AuthenticatorData data;
  std::copy(bytes.begin(), bytes.begin() + 32, data.rp_id_hash.begin());
  data.flags = bytes[32];
  // Big-endian: the bytes 00 00 01 02 read as 258.
  data.sign_count = (std::uint32_t{bytes[33]} << 24) | (std::uint32_t{bytes[34]} << 16) |
                    (std::uint32_t{bytes[35]} << 8) | std::uint32_t{bytes[36]};
  std::size_t pos = kFixedPart;
  // Captures pos by reference, so each call gives what is left after the latest advance.
  auto rest = [&] { return ByteView(bytes.data() + pos, bytes.size() - pos); };

  if (data.flags & kFlagAttestedData) {
    // Sixteen bytes of AAGUID and a two-byte id length. Sizes are compared with what remains, not
    // by adding to pos; pos stays within the input, so the subtraction does not wrap.
    if (bytes.size() - pos < 18) return Error("the attested credential data is cut short");
    AttestedCredential attested;
    std::copy(bytes.begin() + pos, bytes.begin() + pos + 16, attested.aaguid.begin());
    // Big-endian too: 01 00 means an id of 256 bytes.
    std::size_t id_length = (std::size_t{bytes[pos + 16]} << 8) | bytes[pos + 17];
    pos += 18;
    if (bytes.size() - pos < id_length) {
      return Error("the credential id of " + std::to_string(id_length) +
                   " bytes runs past the end");
    }
    attested.credential_id.assign(bytes.begin() + pos, bytes.begin() + pos + id_length);
    pos += id_length;
    // The key has no length field before it; only reading its CBOR item tells where the next part
    // begins.
    Result<CborPrefix> key = cbor_read_prefix(rest());
    if (!key.ok()) return std::move(key).error().context("the credential public key");
    pos += key->length;
    attested.public_key = std::move(key->item);
    data.attested = std::move(attested);
  }
  // The extensions are measured and must be a map, but their content is not kept.
  if (data.flags & kFlagExtensions) {
    Result<CborPrefix> extensions = cbor_read_prefix(rest());
    if (!extensions.ok()) return std::move(extensions).error().context("the extensions");
    if (!cbor_isa_map(extensions->item.get())) {
      return Error("the extensions are " + cbor_kind(extensions->item.get()) + ", not a map");
    }
    pos += extensions->length;
  }
  // With neither optional flag set, an input of 38 bytes leaves one over and is refused.
  if (pos != bytes.size()) {
    return Error(std::to_string(bytes.size() - pos) + " bytes follow the parts the flags announce");
  }
  return data;
}

Status check_client_data(ByteView client_data, std::string_view expected_type,
                         std::string_view expected_challenge, std::string_view origin) {
  Result<ClientData> data = json::from_str<ClientData>(client_data.text());
  if (!data.ok()) return std::move(data).error().context("clientDataJSON did not parse");
  if (data->type != expected_type) {
    return Error("wrong ceremony: " + data->type + " where " + std::string(expected_type) +
                 " was expected");
  }
  // Compared as the text the browser sent, without decoding, so a padded spelling of the same
  // challenge is refused as well.
  if (data->challenge != expected_challenge) {
    return Error("challenge mismatch: not the challenge this host issued");
  }
  if (data->origin != origin) {
    return Error("origin mismatch: browser saw " + data->origin + ", this host is configured as " +
                 std::string(origin));
  }
  if (data->cross_origin) return Error("cross-origin ceremonies are refused");
  return {};
}

Status check_authenticator_data(const AuthenticatorData& data, std::string_view rp_id) {
  if (crypto::sha256(rp_id) != data.rp_id_hash) {
    return Error("authenticator data is scoped to a different relying party");
  }
  // Each flag is tested by its own bit and the others are ignored here: 0x05 passes both tests,
  // 0x01 fails the second.
  if (!(data.flags & kFlagUserPresent)) return Error("user presence flag missing");
  if (!(data.flags & kFlagUserVerified)) {
    return Error("user verification flag missing: this host requires verified passkeys");
  }
  return {};
}

Result<PasskeyCredential> verify_registration(const RegistrationResponse& response,
                                              std::string_view expected_challenge,
                                              std::string_view origin, std::string_view rp_id) {
  Bytes client_data = TRY(b64url(response.client_data_json));
  TRY(check_client_data(client_data, "webauthn.create", expected_challenge, origin));
  Bytes object = TRY(b64url(response.attestation_object));
  // The limit applies to the decoded bytes, and exactly 16384 still passes. This and the nesting
  // scan must stay ahead of cbor_read_whole.
  if (object.size() > kMaxAttestationObject) {
    return Error("attestation object is " + std::to_string(object.size()) + " bytes, over the " +
                 std::to_string(kMaxAttestationObject) + "-byte limit");
  }
  if (!cbor_depth_within(object, kMaxCborDepth)) {
    return Error("attestation object nests deeper than the CBOR structural limit");
  }
  // TRY returns from the lambda here, so a CBOR fault and a missing authData both get the same
  // outer context below.
  Result<Bytes> auth_data = [&]() -> Result<Bytes> {
    CborItem item = TRY(cbor_read_whole(object));
    return auth_data_of(item.get());
  }();
  if (!auth_data.ok()) {
    return std::move(auth_data).error().context("attestation object did not parse as CBOR");
  }
  Result<AuthenticatorData> data = parse_authenticator_data(*auth_data);
  if (!data.ok()) return authenticator_data_error(data.error());
  TRY(check_authenticator_data(*data, rp_id));
  // The parser accepts data without this part; a registration needs it for the id and the key.
  if (!data->attested) return Error("registration carries no attested credential data");
  // The id is compared in its encoded form, so response.id must be spelled exactly as
  // encode_url_safe writes it.
  std::string credential_id = crypto::encode_url_safe(data->attested->credential_id);
  if (credential_id != response.id) {
    return Error("credential id mismatch between response and attested data");
  }
  Result<Bytes> key = reencode_cose_key(data->attested->public_key.get());
  if (!key.ok()) return Error("credential key did not re-serialize: " + error_chain(key.error()));
  // Built from the very bytes that will be stored, so a key that a sign-in could not load is
  // refused now.
  CredentialVerifier verifier = TRY(parse_cose_key(*key));

  PasskeyCredential credential;
  credential.credential_id = std::move(credential_id);
  credential.public_key = crypto::encode(*key);
  credential.algorithm = verifier.algorithm();
  credential.sign_count = data->sign_count;
  credential.prf_supported = response.prf_enabled;
  credential.prf_salt = crypto::encode(crypto::random_key());
  credential.created_at = unix_now();
  return credential;
}

// The credential must be the one response.id names, as neither the id nor the user handle is read
// here. Nothing is written: the caller has to store the returned counter for the next comparison
// to use it.
Result<std::uint32_t> verify_assertion(const AssertionResponse& response,
                                       const PasskeyCredential& credential,
                                       std::string_view expected_challenge, std::string_view origin,
                                       std::string_view rp_id) {
  Bytes client_data = TRY(b64url(response.client_data_json));
  TRY(check_client_data(client_data, "webauthn.get", expected_challenge, origin));
  Bytes authenticator_data = TRY(b64url(response.authenticator_data));
  Result<AuthenticatorData> data = parse_authenticator_data(authenticator_data);
  if (!data.ok()) return authenticator_data_error(data.error());
  TRY(check_authenticator_data(*data, rp_id));

  // The signed message: the authenticator data exactly as received, then the client data's hash.
  Bytes message = std::move(authenticator_data);
  // Hashes the decoded bytes as received; JSON written again could differ and break the signature.
  // Without optional parts the message is 37 + 32 = 69 bytes.
  crypto::Sha256Digest client_hash = crypto::sha256(client_data);
  message.insert(message.end(), client_hash.begin(), client_hash.end());

  Bytes signature = TRY(b64url(response.signature));
  Bytes key = TRY(crypto::decode(credential.public_key));
  CredentialVerifier verifier = TRY(parse_cose_key(key));
  // Must come before the counter check: the counter is part of the signed message, so its value
  // means something only once the signature holds.
  TRY(verifier.verify(message, signature));

  std::uint32_t received = data->sign_count;
  std::uint32_t stored = credential.sign_count;
  // With 5 stored, a received 6 returns 6, another 5 is refused, and 0 returns 5, which leaves the
  // stored value as it was.
  if (received == 0) return stored;
  if (received > stored) return received;
  return Error("signature counter went backwards (" + std::to_string(received) + " after " +
               std::to_string(stored) + "): possible cloned credential, refusing");
}

}  // namespace tessal_server::accounts
