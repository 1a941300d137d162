// A realm creator's signed revocation statement (docs/authority.md): a revocation that travels
// with the realm, so that every clone refuses to hand the realm's key to the revoked recipient
// before any rotation, and a later statement of the creator's lifts it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json/declare.h"

namespace tessal_core::model {

// That recipient `recipient_id` (the key `public_key`) is revoked from the realm, or, when
// `lifted`, granted it again, as of `at`. Of a recipient's statements the latest holds.
struct RealmRevocationStatement {
  std::string realm_id;
  std::string recipient_id;  // "ssh-…" or "device-…", of `public_key`
  std::string kind;          // "ssh" or "device"
  std::string public_key;
  std::int64_t at = 0;    // Unix seconds
  bool lifted = false;    // left out when false
  std::string signed_by;  // base64 verify key of the signer
  std::string signature;

  friend bool operator==(const RealmRevocationStatement&,
                         const RealmRevocationStatement&) = default;
};
TXQ_JSON_STRUCT(RealmRevocationStatement, "RealmRevocationStatement", TXQ_REQ(realm_id),
                TXQ_REQ(recipient_id), TXQ_REQ(kind), TXQ_REQ(public_key), TXQ_REQ(at),
                TXQ_OMIT(lifted), TXQ_REQ(signed_by), TXQ_REQ(signature));

// A clone's file of the statements it holds for one realm: the latest of each recipient, by id.
struct RealmRevocationStatements {
  std::vector<RealmRevocationStatement> statements;

  friend bool operator==(const RealmRevocationStatements&,
                         const RealmRevocationStatements&) = default;
};
TXQ_JSON_STRUCT(RealmRevocationStatements, "RealmRevocationStatements", TXQ_REQ(statements));

}  // namespace tessal_core::model
