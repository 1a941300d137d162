#include "repo/sync/fetch.h"

#include <algorithm>
#include <map>
#include <optional>

#include "core/crypto/clock.h"
#include "core/manifest.h"
#include "repo/history/history_query.h"
#include "repo/realms/realms.h"
#include "repo/store/helper_thread.h"
#include "repo/sync/remote_session.h"
#include "repo/sync/store_side.h"
#include "sync/ids.h"
#include "sync/pack.h"
#include "sync/payloads.h"

namespace txq::sync_client {

namespace model = tessal_core::model;
namespace sync = tessal_sync;

namespace {

constexpr std::string_view kUnverifiedCreator =
    "realm creator unverified — authority not attributed here";

// Frames are read and checked in batches of this many: a batch is checked on every core, since
// checking a change's signature is most of the cost of a large pack.
constexpr std::size_t kCheckBatch = 2048;

// Receives one realm's pack and returns its checked record lines in arrival order, each with its
// record's id (the realm is the one asked for: the check makes sure of it); the ids of its change
// records go to `changes`. The first
// frame that fails its check is the error, as if each were checked on arrival: a frame that
// cannot be read after it is not what the fetch reports.
Result<std::vector<repo::CheckedLine>> receive_pack(Session& session, const std::string& realm_id,
                                                    std::vector<std::string>& changes) {
  sync::PackHeader header = TRY(session.recv<sync::PackHeader>());
  if (header.pack != sync::kPackFormat) {
    return Error(ErrorCode::Unsupported, "remote sent an unknown pack format");
  }
  std::vector<repo::CheckedLine> lines;
  lines.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(header.records, 1 << 16)));
  std::vector<sync::PackFrame> frames;
  std::vector<std::optional<Result<sync::VerifiedRecord>>> checked;
  for (std::uint64_t done = 0; done < header.records;) {
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(kCheckBatch, header.records - done));
    frames.clear();
    std::optional<Error> unread;
    for (std::size_t i = 0; i < n; ++i) {
      Result<sync::PackFrame> frame = session.recv<sync::PackFrame>();
      if (!frame.ok()) {
        unread = std::move(frame).error();
        break;
      }
      frames.push_back(std::move(*frame));
    }
    checked.assign(frames.size(), std::nullopt);
    repo::for_each_shared(frames.size(), [&](std::size_t i) {
      checked[i].emplace(sync::verify_pack_frame(std::move(frames[i]), realm_id));
    });
    for (auto& result : checked) {
      if (!result->ok()) {
        return std::move(*result).error().context(ErrorCode::Verification,
                                                  "pack frame failed verification");
      }
      const model::SegmentRecord& record = (*result)->record;
      if (record.index() == model::SegmentRecord::Kind::kChange) changes.emplace_back(record.id());
      lines.push_back(repo::CheckedLine{std::string(record.id()), std::move((*result)->line)});
    }
    if (unread) return std::move(*unread);
    done += n;
  }
  TRY(session.recv<sync::PackEnd>());
  return lines;
}

}  // namespace

std::pair<std::string, std::optional<std::string>> resolve_realm_name(
    const repo::Repository& repo, const sync::RealmSummary& summary) {
  if (summary.kind == model::RealmKind::Public) {
    return {summary.name.value_or(summary.realm_id), std::nullopt};
  }
  if (!summary.sealed_manifest) return {summary.realm_id, std::nullopt};
  Result<model::RealmKeys> keys = repo::realm_keys(repo, summary.realm_id);
  if (!keys.ok()) return {summary.realm_id, std::nullopt};
  const auto& by_generation = keys->keys();
  for (auto it = by_generation.rbegin(); it != by_generation.rend(); ++it) {
    auto opened = tessal_core::manifest::open_realm_manifest(it->second, summary.realm_id,
                                                             *summary.sealed_manifest);
    if (opened.ok()) return {std::move(opened->name), std::nullopt};
  }
  return {summary.realm_id, "sealed manifest did not open with any held key"};
}

Result<FetchRealmOutcome> upsert_realm(const repo::Repository& repo,
                                       const sync::RealmSummary& summary) {
  auto [name, note] = resolve_realm_name(repo, summary);
  std::optional<std::string> creator = summary.verified_creator();
  if (!creator && summary.created_by) {
    note = note ? *note + "; realm creator unverified" : std::string(kUnverifiedCreator);
  }
  model::RealmManifest manifest;
  manifest.id = summary.realm_id;
  manifest.name = name;
  manifest.kind = summary.kind;
  manifest.created_at = summary.created_at.value_or(tessal_core::crypto::now_unix());
  manifest.created_by = creator.value_or("");
  if (creator) manifest.creator_sig = summary.creator_sig;

  FetchRealmOutcome outcome;
  outcome.realm_id = summary.realm_id;
  outcome.name = name;
  outcome.realm_added = TRY(repo::write_realm_manifest_if_absent(repo, manifest));
  if (!outcome.realm_added) {
    outcome.name_refreshed =
        TRY(repo::refresh_placeholder_realm_name(repo, summary.realm_id, name));
  }
  if (summary.kind == model::RealmKind::Public && summary.realm_key) {
    Result<bool> stored =
        repo::add_realm_key_if_absent(repo, summary.realm_id, name, *summary.realm_key);
    if (stored.ok()) {
      outcome.key_stored = *stored;
    } else {
      note = "public realm key was not stored (" + stored.error().message() +
             "); records fetched as ciphertext";
    }
  }
  outcome.note = std::move(note);
  return outcome;
}

Result<FetchSummary> fetch(const repo::Repository& repo, std::string_view remote,
                           const std::optional<std::string>& realm_filter) {
  RemoteTarget target = TRY(remote_target(repo, remote));
  RemoteSession rs = TRY(open_remote_session(std::move(target)));
  std::optional<tessal_core::crypto::SigningKey> signing_key;
  if (rs.session.has_cap("read-authz-v1")) signing_key.emplace(TRY(identity_signing_key(repo)));
  sync::SummariesResponse response =
      TRY(remote_summaries(rs, signing_key ? &*signing_key : nullptr));
  // Every realm id of the reply becomes a file name in this store: check them all before the
  // first one has any effect.
  for (const sync::RealmSummary& summary : response.summaries) {
    if (!sync::valid_id(summary.realm_id, "realm-")) {
      return Error(ErrorCode::Verification, "remote listed an invalid realm id " +
                                                tessal_core::json::debug_quote(summary.realm_id) +
                                                "; nothing was fetched");
    }
  }

  // Realms are compared by digest first; the ids of the clone are read only once a realm differs.
  // Appending one realm's records leaves every other realm's ids as they are: the side read here
  // serves every realm.
  repo::SyncSide side = TRY(repo::SyncSide::open(repo));
  std::vector<repo::SyncRealmDigest> digests = TRY(side.digests());
  std::map<std::string, const repo::SyncRealmDigest*> local;
  for (const repo::SyncRealmDigest& digest : digests) local.emplace(digest.manifest.id, &digest);

  FetchSummary summary;
  summary.remote = std::string(remote);
  for (const sync::RealmSummary& s : response.summaries) {
    if (realm_filter && *realm_filter != s.realm_id && (!s.name || *realm_filter != *s.name)) {
      continue;
    }
    if (s.kind == model::RealmKind::Local) continue;
    std::span<const std::string_view> have;
    if (auto it = local.find(s.realm_id); it != local.end()) {
      if (it->second->manifest_blake3 == s.manifest_blake3) {
        // Only a placeholder name is ever replaced: a realm that has its name needs no look at
        // the keychain, nor the store lock.
        const model::RealmManifest& held = it->second->manifest;
        if (held.name != held.id) continue;
        std::string name = resolve_realm_name(repo, s).first;
        if (TRY(repo::refresh_placeholder_realm_name(repo, s.realm_id, name))) {
          FetchRealmOutcome outcome;
          outcome.realm_id = s.realm_id;
          outcome.name = std::move(name);
          outcome.name_refreshed = true;
          summary.realms.push_back(std::move(outcome));
        }
        continue;
      }
      have = side.ids(s.realm_id);
    }
    FetchRealmOutcome outcome = TRY(upsert_realm(repo, s));
    TRY(rs.session.send_line(TRY(sync::write_fetch_realm(s.realm_id, have))));
    std::vector<std::string> changes;
    std::vector<repo::CheckedLine> lines = TRY(receive_pack(rs.session, s.realm_id, changes));
    outcome.records_added = TRY(repo::apply_checked_records(repo, std::move(lines)));
    // What was checked here is not checked again when these changes are opened (a clone opens
    // them all to write its files).
    repo::HistoryQuery(repo).note_checked_changes(changes);
    summary.realms.push_back(std::move(outcome));
  }
  std::string key = rs.accepted_key;
  std::move(rs.session).bye();
  if (rs.entry.remote_key != key) {
    TRY(record_remote_update(repo, remote, RemoteUpdate{std::move(key), {}}));
  }
  return summary;
}

}  // namespace txq::sync_client
