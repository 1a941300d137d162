// A realm creator's signed rotation statement (docs/authority.md): what makes a key generation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json/declare.h"

namespace tessal_core::model {

// The statement that key generation `generation` of the realm is the key `key_commitment` names.
struct RealmRotation {
  std::string realm_id;
  std::uint32_t generation = 0;
  std::string key_commitment;  // hex BLAKE3 over the realm, the generation and the key
  std::int64_t created_at = 0;
  std::string signed_by;  // base64 verify key of the signer
  std::string signature;
  // The recipient ids the rotation left out ("ssh-…", "device-…"), in byte order: the
  // revocations it enforces, which every clone's grants and bundles then refuse.
  std::vector<std::string> revoked;

  friend bool operator==(const RealmRotation&, const RealmRotation&) = default;
};
TXQ_JSON_STRUCT(RealmRotation, "RealmRotation", TXQ_REQ(realm_id), TXQ_REQ(generation),
                TXQ_REQ(key_commitment), TXQ_REQ(created_at), TXQ_REQ(signed_by),
                TXQ_REQ(signature), TXQ_OMIT(revoked));

// A clone's file of the statements it has learnt for one realm, generation 1 first.
struct RealmRotations {
  std::vector<RealmRotation> rotations;

  friend bool operator==(const RealmRotations&, const RealmRotations&) = default;
};
TXQ_JSON_STRUCT(RealmRotations, "RealmRotations", TXQ_REQ(rotations));

}  // namespace tessal_core::model
