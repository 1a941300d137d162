/*
 * Builds the byte strings that the sync protocol signs, signs them, and checks signatures over
 * them. A signature and its check meet in the same payload function: the signer passes its fields
 * in, and the check rebuilds the bytes from the fields it received, so a changed field shows up as
 * a failed signature. All checks end in one helper that first reads the signer's key and then
 * verifies. Log entries are hashed apart from this, over the certificate's JSON. Nothing here
 * keeps state between calls.
 */
#include "sync/payloads.h"

#include <initializer_list>

#include "core/crypto/base64.h"
#include "core/crypto/blake3.h"
#include "core/crypto/keys.h"
#include "core/crypto/seal.h"
#include "core/json/text.h"

namespace tessal_sync {

namespace crypto = tessal_core::crypto;

namespace {

// The tag, then each field after one NUL byte.
std::string payload(std::string_view tag, std::initializer_list<std::string_view> fields) {
  // Counts one separator per field, so the string is allocated once. With the 21-byte client tag
  // and the fields "ch", "repo-1" and "K" this gives 21 + 3 + 7 + 2 = 33.
  std::size_t size = tag.size();
  for (std::string_view f : fields) size += 1 + f.size();
  std::string out;
  out.reserve(size);
  out.append(tag);
  for (std::string_view f : fields) {
    // The separator keeps field borders apart: "ab", "c" and "a", "bc" would otherwise give the
    // same bytes. An empty field still adds its NUL.
    out.push_back('\0');
    out.append(f);
  }
  return out;
}

std::string verify_key_text(const SigningKey& key) {
  return crypto::encode(key.verifying_key().bytes());
}

// Keeps two failures apart: an unreadable key returns the reader's error unchanged, while a
// signature that does not verify gets `failure` as its outer message.
Status check_signature(std::string_view key_text, const std::string& signed_payload,
                       std::string_view signature, const char* failure) {
  crypto::VerifyingKey key = TRY(crypto::verifying_key_from_b64(key_text));
  Status checked = crypto::verify(key, signed_payload, signature);
  // The verifier's own error stays below as the cause.
  if (!checked.ok()) return std::move(checked).error().context(failure);
  return {};
}

}  // namespace

std::string client_auth_payload(std::string_view challenge, std::string_view repo,
                                std::string_view remote_key) {
  return payload(kClientAuthTag, {challenge, repo, remote_key});
}

std::string server_auth_payload(std::string_view nonce, std::string_view repo,
                                std::string_view remote_key) {
  return payload(kServerAuthTag, {nonce, repo, remote_key});
}

std::string push_cert_payload(const PushCert& cert) {
  // The integers become decimal texts held in locals, since the field list only holds views of
  // them; a `pushed_at` of -5 is signed as "-5".
  std::string added = std::to_string(cert.records_added);
  std::string at = std::to_string(cert.pushed_at);
  // `cert` itself is not among the fields, so the tag is what ties the signature to the format. An
  // unknown format takes the first tag without an error here.
  const std::string_view tag = cert.cert == kPushCertFormatV2 ? kPushCertTagV2 : kPushCertTag;
  return payload(tag, {cert.repo_id, cert.realm_id, cert.before_manifest_blake3,
                       cert.after_manifest_blake3, added, at, cert.pusher_verify_key});
}

std::string log_head_payload(std::string_view repo_id, std::string_view realm_id,
                             std::uint64_t index, std::string_view entry_blake3) {
  std::string idx = std::to_string(index);
  return payload(kLogHeadTag, {repo_id, realm_id, idx, entry_blake3});
}

std::string rotation_payload(std::string_view old_key, std::string_view new_key) {
  return payload(kRotationTag, {old_key, new_key});
}

std::string web_link_payload(std::string_view challenge, std::string_view account_id) {
  return payload(kWebLinkTag, {challenge, account_id});
}

ClientAuth sign_client_auth(const SigningKey& key, std::string_view challenge,
                            std::string_view repo, std::string_view remote_key) {
  // The signer's key travels beside the signature and is not a signed field.
  return ClientAuth{verify_key_text(key),
                    crypto::sign(key, client_auth_payload(challenge, repo, remote_key))};
}

PushCert sign_push_cert(const SigningKey& key, std::string_view repo_id, std::string_view realm_id,
                        std::string_view before_manifest_blake3,
                        std::string_view after_manifest_blake3, std::uint64_t records_added,
                        std::int64_t pushed_at, ManifestForm form) {
  // `form` only picks the format text, from which push_cert_payload later picks the tag. The
  // signature starts empty.
  PushCert cert{std::string(form == ManifestForm::kBuckets ? kPushCertFormatV2 : kPushCertFormat),
                std::string(repo_id),
                std::string(realm_id),
                std::string(before_manifest_blake3),
                std::string(after_manifest_blake3),
                records_added,
                pushed_at,
                verify_key_text(key),
                {}};
  // Must come last: the payload is read back from `cert`, so a field changed after this line would
  // no longer match.
  cert.signature = crypto::sign(key, push_cert_payload(cert));
  return cert;
}

WebLinkProof sign_web_link(const SigningKey& key, std::string_view challenge,
                           std::string_view account_id) {
  return WebLinkProof{verify_key_text(key),
                      crypto::sign(key, web_link_payload(challenge, account_id))};
}

std::string sign_server_auth(const SigningKey& key, std::string_view nonce, std::string_view repo,
                             std::string_view server_key) {
  // `server_key` has to be the text of the public half of `key`, because verify_server_auth uses
  // one text both as the key and as the signed field.
  return crypto::sign(key, server_auth_payload(nonce, repo, server_key));
}

SignedLogHead sign_log_head(const SigningKey& key, std::string_view repo_id,
                            std::string_view realm_id, const LogEntry& entry) {
  SignedLogHead head;
  head.repo_id = std::string(repo_id);
  head.realm_id = std::string(realm_id);
  head.index = entry.index;
  head.entry_blake3 = entry.entry_blake3;
  // Signs the same four values just copied into the head, so a checker needs only the head. The
  // entry's digest is taken as given, not computed again.
  head.signature =
      crypto::sign(key, log_head_payload(repo_id, realm_id, entry.index, entry.entry_blake3));
  return head;
}

Status verify_client_auth(const ClientAuth& auth, std::string_view challenge, std::string_view repo,
                          std::string_view server_key) {
  // The key comes from `auth` itself: success shows that its holder signed this challenge, not
  // that the key is allowed in.
  return check_signature(auth.verify_key, client_auth_payload(challenge, repo, server_key),
                         auth.signature, "client authentication signature failed verification");
}

Status verify_server_auth(std::string_view remote_key, std::string_view nonce,
                          std::string_view repo, std::string_view server_auth) {
  return check_signature(remote_key, server_auth_payload(nonce, repo, remote_key), server_auth,
                         "server did not prove possession of the key it presented");
}

ManifestForm cert_manifest_form(const PushCert& cert) {
  // An unknown format also reads as flat, so check the certificate first.
  return cert.cert == kPushCertFormatV2 ? ManifestForm::kBuckets : ManifestForm::kFlat;
}

Status verify_push_cert(const PushCert& cert) {
  // Has to run before the payload is built, which would give an unknown format the first tag. The
  // quoting escapes quotes and line feeds in the received text.
  if (cert.cert != kPushCertFormat && cert.cert != kPushCertFormatV2) {
    return Error("unknown push certificate format " + tessal_core::json::debug_quote(cert.cert));
  }
  return check_signature(cert.pusher_verify_key, push_cert_payload(cert), cert.signature,
                         "push certificate failed signature verification");
}

Status verify_log_head(const SignedLogHead& head, std::string_view remote_key) {
  return check_signature(
      remote_key, log_head_payload(head.repo_id, head.realm_id, head.index, head.entry_blake3),
      head.signature, "signed log head failed verification against the remote key");
}

Status verify_rotation(const RotationStatement& statement) {
  // Shows only that the holder of `old_key` signed the change; comparing `old_key` with the key
  // already held is left to the caller.
  return check_signature(statement.old_key, rotation_payload(statement.old_key, statement.new_key),
                         statement.signature, "remote key rotation statement failed verification");
}

Status verify_web_link(const WebLinkProof& proof, std::string_view challenge,
                       std::string_view account_id) {
  return check_signature(proof.verify_key, web_link_payload(challenge, account_id), proof.signature,
                         "web account link signature failed verification");
}

Result<std::string> log_entry_blake3(std::uint64_t index, std::string_view prev_blake3,
                                     const PushCert& cert) {
  // For index 1 and previous digest P the input is "1", NUL, P, NUL, then the JSON. Because P is
  // part of it, a change in one entry alters the digest of each later one.
  std::string input = std::to_string(index);
  input.push_back('\0');
  input.append(prev_blake3);
  input.push_back('\0');
  TRY(tessal_core::json::append_compact(input, cert));
  return crypto::blake3_hex(input);
}

std::vector<std::string> v1_caps() {
  return {"idlist-v1", "push-cert-v1", "log-v1", "content-deflate-v1", "content-delta-v1"};
}

}  // namespace tessal_sync
