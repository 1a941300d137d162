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
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/json/declare.h"
#include "core/model/documents.h"
#include "core_aliases.h"
#include "repo/store/repository.h"

namespace txq::repo {

struct ResealedRecord {
  std::string record_type;
  std::string old_id;
  std::string new_id;
};
TXQ_JSON_STRUCT(ResealedRecord, "ResealedRecord", TXQ_REQ(record_type), TXQ_REQ(old_id),
                TXQ_REQ(new_id));

// A record another author sealed under an older generation, replaced by the copy its author
// sealed again and pushed: the clone's log keeps the copy alone.
struct AdoptedCopy {
  std::string record_type;
  std::string old_id;
  std::string copy_id;
};
TXQ_JSON_STRUCT(AdoptedCopy, "AdoptedCopy", TXQ_REQ(record_type), TXQ_REQ(old_id),
                TXQ_REQ(copy_id));

// A record the push leaves in this clone: another author signed it and only they can seal it
// again, or it names such a record (or is named by one, which must keep finding it).
struct HeldBackRecord {
  std::string record_type;
  std::string id;
  std::string author;  // the signer whose copy is awaited, for every record held back
  std::string reason;
};
TXQ_JSON_STRUCT(HeldBackRecord, "HeldBackRecord", TXQ_REQ(record_type), TXQ_REQ(id),
                TXQ_REQ(author), TXQ_REQ(reason));

struct ResealOutcome {
  std::string realm_id;
  std::string name;
  std::uint32_t generation = 0;  // the generation the records are sealed under now
  std::vector<ResealedRecord> records;
  std::string withheld;  // the file in the store that keeps the original lines
  std::vector<AdoptedCopy> adopted;
  std::vector<HeldBackRecord> held_back;
};
TXQ_JSON_STRUCT(ResealOutcome, "ResealOutcome", TXQ_REQ(realm_id), TXQ_REQ(name),
                TXQ_REQ(generation), TXQ_REQ(records), TXQ_REQ(withheld), TXQ_OMIT(adopted),
                TXQ_OMIT(held_back));

// The newest key generation of the realm this clone's keychain holds; none without its key.
std::optional<std::uint32_t> held_generation(const repo::Repository& repo,
                                             std::string_view realm_id);

// Seals again, under the realm's current generation, the records among `unpushed` (ids of the
// realm the remote lacks) sealed under a generation older than `newest`, and the unpushed records
// that name them. A record of another author whose copy, sealed again by that author, this clone
// holds from the remote is replaced by the copy. One with no copy yet is held back: it stays in
// the log as it is, with every unpushed record that names it and every record it names that
// would change, and the outcome lists them (the push leaves them out). Code `locked` when the
// clone does not hold generation `newest`; code `policy`, with nothing changed, when a record
// that stays names one that would change. With `copies_only` (and `unpushed` unused), only
// copies are taken: nothing is changed unless a copy the log holds replaces a record, and then
// only the records of this clone's own that name it are sealed again.
Result<ResealOutcome> reseal_unpushed(const repo::Repository& repo,
                                      const tessal_core::model::RealmManifest& realm,
                                      std::span<const std::string> unpushed, std::uint32_t newest,
                                      bool copies_only = false);

// The records the last push held back, by realm id, as the store keeps them for the fetch that
// brings their authors' copies. Empty when none (or the file is unreadable: the next push lists
// them again).
std::map<std::string, std::vector<std::string>> held_back_ids(const repo::Repository& repo);

// The newest key generation this clone holds of each realm whose key it holds, by realm id.
std::map<std::string, std::uint32_t> held_generations(const repo::Repository& repo);

// After records arrived (by fetch or bundle import, appended from log length `from_len` on):
// replaces each record whose author's copy, sealed again under a newer generation, has arrived by
// that copy, and seals again the records of this clone that name it. Looks where the arrived
// records look like such copies, where the last push held records back, and in the realms of
// `keys_arrived` (a newer generation of theirs arrived: a copy fetched before could not be opened
// then). What could not be done now is left to the next push, which does the same; never fails.
std::vector<ResealOutcome> adopt_arrived_copies(const repo::Repository& repo,
                                                std::uint64_t from_len,
                                                const std::set<std::string>& keys_arrived = {});

}  // namespace txq::repo
