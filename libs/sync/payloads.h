// The signed payloads, digests and capability list of the sync protocol.
//
// Every signature of the protocol is Ed25519 over a payload text: a domain tag, then for each
// signed field one NUL byte and the field's text. Fields are used exactly as they travel (base64
// keys, hex digests and ids as texts), integers in decimal; nothing follows the last field. One
// differing byte breaks every signature between the client, the server and the web host, so all
// three build their payloads here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/ed25519.h"
#include "sync/manifest_buckets.h"
#include "sync/messages.h"

namespace tessal_sync {

using tessal_core::crypto::SigningKey;

// Domain tags of the signed payloads.
inline constexpr std::string_view kClientAuthTag = "tessal-client-auth-v2";
inline constexpr std::string_view kServerAuthTag = "tessal-server-auth-v1";
inline constexpr std::string_view kPushCertTag = "tessal-push-cert-v1";
inline constexpr std::string_view kPushCertTagV2 = "tessal-push-cert-v2";
inline constexpr std::string_view kLogHeadTag = "tessal-log-head-v1";
inline constexpr std::string_view kRotationTag = "tessal-remote-rotation-v1";
inline constexpr std::string_view kWebLinkTag = "tessal-web-link-v2";

// The payloads, byte for byte.
std::string client_auth_payload(std::string_view challenge, std::string_view repo,
                                std::string_view remote_key);
std::string server_auth_payload(std::string_view nonce, std::string_view repo,
                                std::string_view remote_key);
// Covers every field of the certificate but `cert` and `signature`, under the tag of its format
// (the second format's for "txq-push-cert/2", the first's for any other).
std::string push_cert_payload(const PushCert& cert);
std::string log_head_payload(std::string_view repo_id, std::string_view realm_id,
                             std::uint64_t index, std::string_view entry_blake3);
std::string rotation_payload(std::string_view old_key, std::string_view new_key);
std::string web_link_payload(std::string_view challenge, std::string_view account_id);

// Signing. None of these fail.
ClientAuth sign_client_auth(const SigningKey& key, std::string_view challenge,
                            std::string_view repo, std::string_view remote_key);
PushCert sign_push_cert(const SigningKey& key, std::string_view repo_id, std::string_view realm_id,
                        std::string_view before_manifest_blake3,
                        std::string_view after_manifest_blake3, std::uint64_t records_added,
                        std::int64_t pushed_at, ManifestForm form = ManifestForm::kFlat);
WebLinkProof sign_web_link(const SigningKey& key, std::string_view challenge,
                           std::string_view account_id);
// The server's answer to the client's nonce, signed exactly as the client sent it.
std::string sign_server_auth(const SigningKey& key, std::string_view nonce, std::string_view repo,
                             std::string_view server_key);
// The server's signature over the newest entry of a realm's push log.
SignedLogHead sign_log_head(const SigningKey& key, std::string_view repo_id,
                            std::string_view realm_id, const LogEntry& entry);

// Checking. Each reads the signer's key first (its reading error is returned as it is), then
// checks the signature; a failed check is the operation's own message over the check's error.
// The errors carry no code: a caller that needs one adds it.

// `server_auth` by `remote_key` over the client's nonce, the repository id and that key text:
// "server did not prove possession of the key it presented".
Status verify_server_auth(std::string_view remote_key, std::string_view nonce,
                          std::string_view repo, std::string_view server_auth);
// The client's `auth` over the session's challenge: the key reader's error as it is, then
// "client authentication signature failed verification" over the verifier's error.
Status verify_client_auth(const ClientAuth& auth, std::string_view challenge, std::string_view repo,
                          std::string_view server_key);
// The format tag first ("unknown push certificate format {}", before any key is read), then the
// pusher's signature: "push certificate failed signature verification".
Status verify_push_cert(const PushCert& cert);
// The form of the manifest digests a certificate of a known format signs.
ManifestForm cert_manifest_form(const PushCert& cert);
// The head's signature by the remote key the caller holds:
// "signed log head failed verification against the remote key".
Status verify_log_head(const SignedLogHead& head, std::string_view remote_key);
// The statement's signature by its own old key:
// "remote key rotation statement failed verification".
Status verify_rotation(const RotationStatement& statement);

// A link proof pasted into the web host, over the challenge it issued and the account that asked:
// the key reader's error as it is, then "web account link signature failed verification" over the
// verifier's error.
Status verify_web_link(const WebLinkProof& proof, std::string_view challenge,
                       std::string_view account_id);

// Digests, as 64 lower-case hex digits of BLAKE3-256.

// The index in decimal, NUL, `prev_blake3`, NUL, the compact JSON of the certificate. Fails only
// when the certificate holds text that is not UTF-8.
Result<std::string> log_entry_blake3(std::uint64_t index, std::string_view prev_blake3,
                                     const PushCert& cert);

// The base capabilities both ends announce, in their order.
std::vector<std::string> v1_caps();

}  // namespace tessal_sync
