/*
 * Signs, checks and merges statements that a recipient is revoked from a realm or granted it
 * again. Signing and verifying build the signed bytes with the same payload function, so a field
 * changed after signing fails verification. Merging verifies each statement first and then keeps
 * one per recipient id, chosen by supersedes.
 */
#include "core/sealing/revocation_statement.h"

#include <algorithm>
#include <map>

#include "core/crypto/base64.h"
#include "core/crypto/keys.h"
#include "core/crypto/seal.h"
#include "core/model/keychain.h"

namespace tessal_core::sealing {

namespace {

constexpr std::string_view kRevocationStatementTag = "tessal-realm-revocation-statement-v1";

// The NUL before each part keeps fields apart: "ab", "c" and "a", "bc" give different bytes. Tag,
// order and spelling are all signed, so changing them makes existing signatures fail.
std::string statement_payload(const model::RealmRevocationStatement& s) {
  std::string out(kRevocationStatementTag);
  for (const std::string& part :
       {s.realm_id, s.recipient_id, s.kind, s.public_key, std::to_string(s.at),
        std::string(s.lifted ? "lifted" : "revoked"), s.signed_by}) {
    out.push_back('\0');
    out += part;
  }
  return out;
}

}  // namespace

model::RealmRevocationStatement sign_revocation_statement(
    const crypto::SigningKey& signer, std::string_view realm_id, std::string_view recipient_id,
    std::string_view kind, std::string_view public_key, std::int64_t at, bool lifted) {
  model::RealmRevocationStatement s;
  s.realm_id = std::string(realm_id);
  s.recipient_id = std::string(recipient_id);
  s.kind = std::string(kind);
  s.public_key = std::string(public_key);
  s.at = at;
  s.lifted = lifted;
  s.signed_by = crypto::encode(signer.verifying_key().bytes());
  // Signed last, since the payload reads all the fields set above, signed_by included.
  s.signature = crypto::sign(signer, statement_payload(s));
  return s;
}

Status verify_revocation_statement(const model::RealmRevocationStatement& s,
                                   std::string_view realm_id, std::string_view creator) {
  const std::string what = "the revocation statement of " + s.recipient_id;
  if (s.realm_id != realm_id) return Error(what + " names another realm");
  // Without the empty check, an empty creator would match a statement whose signed_by is empty.
  if (creator.empty() || s.signed_by != creator) {
    return Error(what + " is not signed by the realm's creator");
  }
  const bool ssh = s.kind == "ssh";
  // The id is derived again from the key, so a statement cannot name one recipient and carry
  // another's key.
  if ((!ssh && s.kind != "device") || s.public_key.empty() || s.at <= 0 ||
      s.recipient_id != (ssh ? model::ssh_recipient_id(s.public_key)
                             : model::device_recipient_id(s.public_key))) {
    return Error(what + " is out of form (its kind, key, id or time)");
  }
  crypto::VerifyingKey key = TRY(crypto::verifying_key_from_b64(s.signed_by));
  return crypto::verify(key, statement_payload(s), s.signature).context(what + " does not verify");
}

bool supersedes(const model::RealmRevocationStatement& a,
                const model::RealmRevocationStatement& b) {
  if (a.at != b.at) return a.at > b.at;
  // Equal times and signatures give false both ways, so a duplicate replaces nothing.
  return a.signature > b.signature;
}

std::vector<model::RealmRevocationStatement> merge_revocation_statements(
    std::span<const model::RealmRevocationStatement> held,
    std::span<const model::RealmRevocationStatement> offered, std::string_view realm_id,
    std::string_view creator) {
  std::map<std::string, model::RealmRevocationStatement> latest;
  const auto take = [&](const model::RealmRevocationStatement& s) {
    if (!verify_revocation_statement(s, realm_id, creator).ok()) return;
    auto [it, fresh] = latest.try_emplace(s.recipient_id, s);
    if (!fresh && supersedes(s, it->second)) it->second = s;
  };
  // Held statements are verified again too, so one that fails is dropped from the result.
  for (const auto& s : held) take(s);
  for (const auto& s : offered) take(s);
  std::vector<model::RealmRevocationStatement> out;
  out.reserve(latest.size());
  for (auto& [id, s] : latest) out.push_back(std::move(s));
  return out;
}

}  // namespace tessal_core::sealing
