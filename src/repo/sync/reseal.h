// Sealing a writer's unpushed records again under a realm's newest key generation. A clone that
// recorded before it heard of a rotation sealed its work under a generation that members revoked
// since still hold, and the remote refuses such records. Once the clone holds the newest
// generation, its records the remote lacks are sealed again under it: each record sealed under an
// older generation, and every unpushed record that names one of those (a change's parents and
// contents, a delta's base, a review's subjects), in log order. Contents are sealed whole, changes
// and reviews are signed again by this clone's identity, and the log is rewritten in place with
// the original lines kept in the store (see repo/store/log_rewrite.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/json/declare.h"
#include "core/model/documents.h"
#include "core_aliases.h"
#include "repo/store/repository.h"

namespace txq::sync_client {

struct ResealedRecord {
  std::string record_type;
  std::string old_id;
  std::string new_id;
};
TXQ_JSON_STRUCT(ResealedRecord, "ResealedRecord", TXQ_REQ(record_type), TXQ_REQ(old_id),
                TXQ_REQ(new_id));

struct ResealOutcome {
  std::string realm_id;
  std::string name;
  std::uint32_t generation = 0;  // the generation the records are sealed under now
  std::vector<ResealedRecord> records;
  std::string withheld;  // the file in the store that keeps the original lines
};
TXQ_JSON_STRUCT(ResealOutcome, "ResealOutcome", TXQ_REQ(realm_id), TXQ_REQ(name),
                TXQ_REQ(generation), TXQ_REQ(records), TXQ_REQ(withheld));

// The newest key generation of the realm this clone's keychain holds; none without its key.
std::optional<std::uint32_t> held_generation(const repo::Repository& repo,
                                             std::string_view realm_id);

// Seals again, under the realm's current generation, the records among `unpushed` (ids of the
// realm the remote lacks) sealed under a generation older than `newest`, and the unpushed records
// that name them. Code `locked` when the clone does not hold generation `newest`; code `policy`,
// with nothing changed, when a record to seal again was signed by another identity or a record
// that stays names one that would change.
Result<ResealOutcome> reseal_unpushed(const repo::Repository& repo,
                                      const tessal_core::model::RealmManifest& realm,
                                      std::span<const std::string> unpushed, std::uint32_t newest);

}  // namespace txq::sync_client
