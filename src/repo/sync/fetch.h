// Fetch and clone's transfer: the remote's realms installed locally (manifest, name, public key)
// and the records this clone lacks received in checked packs and appended to the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/declare.h"
#include "core_aliases.h"
#include "repo/store/repository.h"
#include "repo/sync/reseal.h"
#include "repo/sync/session.h"
#include "repo/sync/store_side.h"
#include "sync/messages.h"

namespace txq::repo {

struct FetchRealmOutcome {
  std::string realm_id;
  std::string name;
  std::uint64_t records_added = 0;
  // Of those, the change records (the rest are review records, which leave the files as they are).
  std::uint64_t changes_added = 0;
  bool realm_added = false;
  bool key_stored = false;
  bool name_refreshed = false;
  std::optional<std::string> note;

  friend bool operator==(const FetchRealmOutcome&, const FetchRealmOutcome&) = default;
};
TXQ_JSON_STRUCT(FetchRealmOutcome, "FetchRealmOutcome", TXQ_REQ(realm_id), TXQ_REQ(name),
                TXQ_REQ(records_added), TXQ_OMIT(changes_added), TXQ_REQ(realm_added),
                TXQ_REQ(key_stored), TXQ_OMIT(name_refreshed), TXQ_OMIT(note));

struct FetchSummary {
  std::string remote;
  std::vector<FetchRealmOutcome> realms;
  // Records the last push held back whose authors' copies arrived: replaced by them, and this
  // clone's records that named them sealed again.
  std::vector<ResealOutcome> resealed;
};
TXQ_JSON_STRUCT(FetchSummary, "FetchSummary", TXQ_REQ(remote), TXQ_REQ(realms), TXQ_OMIT(resealed));

// Brings the records of the remote's realms (those the filter names by id or name, or all) that
// this clone lacks. Realm ids from the remote become file names here, so a summary whose id is not
// a realm id ends the fetch with code `verification` before it touches the store.
// `started`, when given, is the session Session::start began for the remote's URL (a clone starts
// it before it makes its store).
Result<FetchSummary> fetch(const repo::Repository& repo, std::string_view remote,
                           const std::optional<std::string>& realm_filter,
                           std::optional<Session> started = std::nullopt);

// Receives a pack of the realm whole, each frame checked as it arrives: its record lines into
// `lines`, the ids of its change records into `changes`.
Status collect_pack(Session& session, const std::string& realm_id,
                    std::vector<repo::CheckedLine>& lines, std::vector<std::string>& changes);

// Installs or updates one announced realm; records_added stays 0.
Result<FetchRealmOutcome> upsert_realm(const repo::Repository& repo,
                                       const tessal_sync::RealmSummary& summary);

// The realm's name as far as this clone can learn it, and a note when a held key should have
// opened its sealed manifest and did not. Never fails.
std::pair<std::string, std::optional<std::string>> resolve_realm_name(
    const repo::Repository& repo, const tessal_sync::RealmSummary& summary);

}  // namespace txq::repo
