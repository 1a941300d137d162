// Bundle import: a checked bundle merged into the open repository under the store lock. Everything
// built from the bundle's data (file names, records to append) is checked before the first write;
// each later step skips what is already in place, so a failed import can simply be run again.
#include <set>
#include <utility>

#include "core/manifest.h"
#include "core/sealing/envelopes.h"
#include "core/sealing/record_ids.h"
#include "platform/fd.h"
#include "repo/bundle/bundle.h"
#include "repo/realms/keychain.h"
#include "repo/realms/realm_revocation_statements.h"
#include "repo/realms/realm_rotations.h"
#include "repo/realms/realms.h"
#include "repo/store/record_log.h"
#include "repo/store/state_files.h"
#include "repo/workspace/views.h"

namespace txq::repo {

namespace {

namespace tc = tessal_core::crypto;

namespace sealing = tessal_core::sealing;
// The record of a known kind as its StoreRecord, for the id and signature checks.
template <std::size_t... I>
model::StoreRecord as_store_record(const model::SegmentRecord& record, std::index_sequence<I...>) {
  model::StoreRecord out;
  ((record.index() == I
        ? (void)(out = model::StoreRecord(std::in_place_index<I>, std::get<I>(record)))
        : (void)0),
   ...);
  return out;
}

// A record that only the bundle's own manifest vouches for must be what its id says and signed
// by its author, and belong to a realm the bundle carries; otherwise a forged record carrying a
// genuine id would shadow the genuine one in this store for good.
Status check_incoming_record(const model::SegmentRecord& record,
                             const std::set<std::string>& bundle_realms) {
  const std::string id(record.id());
  if (!bundle_realms.contains(std::string(record.realm_id()))) {
    return Error(ErrorCode::Corrupt, "bundle record " + id + " belongs to realm " +
                                         std::string(record.realm_id()) +
                                         ", which the bundle does not carry; refusing import");
  }
  if (record.is_unknown()) return {};
  const model::StoreRecord known =
      as_store_record(record, std::make_index_sequence<model::SegmentRecord::kUnknown>());
  const std::string expected = sealing::expected_record_id(known);
  if (expected != id) {
    return Error(ErrorCode::Corrupt, "bundle record " + id + " has an invalid id (expected " +
                                         expected + "); refusing import");
  }
  Status signed_ok;
  switch (known.index()) {
    case model::StoreRecord::kChange:
      signed_ok = sealing::verify_change_envelope(std::get<model::StoreRecord::kChange>(known));
      break;
    case model::StoreRecord::kReview:
      signed_ok = sealing::verify_review_envelope(std::get<model::StoreRecord::kReview>(known));
      break;
    case model::StoreRecord::kAttestation:
      signed_ok =
          sealing::verify_attestation_envelope(std::get<model::StoreRecord::kAttestation>(known));
      break;
    default:
      break;
  }
  if (!signed_ok.ok()) {
    return std::move(signed_ok).error().context(
        ErrorCode::Corrupt, "bundle record " + id + " failed signature verification");
  }
  return {};
}

// What an import takes from the bundle, every piece that names a file here already checked: its
// realms, its views, its sealed realm names, and the lines of the records this store lacks.
struct ImportPlan {
  std::vector<RealmManifest> realms;
  std::vector<model::ViewManifest> views;
  std::optional<std::map<std::string, std::string>> sealed_names;
  std::vector<std::string> lines;
  // What the checks decided: realm manifests and views to write, and the merged keychain (none
  // when it does not change).
  std::vector<RealmManifest> realm_writes;
  std::vector<model::ViewManifest> view_writes;
  std::optional<Keychain> keychain;
  BundleImportCounts counts;
};

// Refuses realm ids, view names and sealed-name entries that could not name a file here.
Status check_realm_ids(std::span<const RealmManifest> realms) {
  for (const RealmManifest& realm : realms) {
    if (!is_realm_id(realm.id)) {
      return Error(ErrorCode::Corrupt, "bundle realm id " + debug_quote(realm.id) +
                                           " is not a realm id; refusing import");
    }
  }
  return {};
}

Status check_view_names(std::span<const model::ViewManifest> views) {
  for (const model::ViewManifest& view : views) {
    Status valid = check_view_name(view.name);
    if (valid.ok() && view.name == kReachViewName) {
      valid = Error("\"reach\" is a reserved view name");
    }
    if (!valid.ok()) {
      return std::move(valid).error().context(ErrorCode::Corrupt,
                                              "bundle view name " + debug_quote(view.name) +
                                                  " is not a valid view name; refusing import");
    }
  }
  return {};
}

Status check_sealed_name_ids(const std::optional<std::map<std::string, std::string>>& names) {
  if (!names) return {};
  for (const auto& [id, text] : *names) {
    if (!is_realm_id(id)) {
      return Error(ErrorCode::Corrupt, "bundle sealed name entry " + debug_quote(id) +
                                           " is not a realm id; refusing import");
    }
  }
  return {};
}

// The records of the bundle this store does not hold yet, checked and turned into lines.
Result<std::vector<std::string>> new_record_lines(const Repository& repo, const Repository& bundle,
                                                  const model::BundleManifest& manifest) {
  std::set<std::string> carried;
  for (const model::BundleRealmEntry& entry : manifest.realms) carried.insert(entry.id);
  std::set<std::string> held = TRY(record_ids(repo));
  std::vector<std::string> lines;
  const std::vector<model::SegmentRecord> records = TRY(bundle.log().segment_records());
  for (const model::SegmentRecord& record : records) {
    if (held.contains(std::string(record.id()))) continue;
    TRY(check_incoming_record(record, carried));
    lines.push_back(TRY(model::segment_line(record)));
    held.insert(std::string(record.id()));
  }
  return lines;
}

// The realms this store lacks, and the true name of one it holds under a placeholder.
Status plan_realms(const Repository& repo, std::span<const RealmManifest> bundle_realms,
                   std::vector<RealmManifest>& writes, BundleImportCounts& counts) {
  const std::map<std::string, RealmManifest> local_realms = TRY(realms_by_id(repo));
  for (const RealmManifest& incoming : bundle_realms) {
    if (incoming.kind == RealmKind::Local) {
      return Error(ErrorCode::Policy,
                   "bundle contains local realm " + incoming.name + "; refusing import");
    }
    auto local = local_realms.find(incoming.id);
    if (local == local_realms.end()) {
      writes.push_back(incoming);
      ++counts.realms;
      continue;
    }
    const RealmManifest& held_realm = local->second;
    if (held_realm.kind != incoming.kind) {
      return Error(ErrorCode::Conflict, "realm id " + incoming.id + " conflicts with local realm");
    }
    if (held_realm.has_placeholder_name()) {
      if (incoming.has_placeholder_name()) continue;
      // Only the name: the creator key decides whose signed policies count, and an unverified
      // bundle must not replace it.
      RealmManifest refreshed = held_realm;
      refreshed.name = incoming.name;
      writes.push_back(std::move(refreshed));
      ++counts.names_refreshed;
      continue;
    }
    if (incoming.has_placeholder_name() || incoming.name == held_realm.name) continue;
    return Error(ErrorCode::Conflict, "realm id " + incoming.id + " conflicts with local realm");
  }
  return {};
}

// The number of key generations an entry holds: the current one and those it superseded.
std::uint64_t generations_held(const RealmKeyEntry& entry) { return 1 + entry.previous.size(); }

// The keychain with the bundle's realm keys merged in, generation by generation; none when
// nothing changes. Counts the generations it adds, which a bundle may bring without any new
// realm or record (a key rotated after the reader already fetched the records). A bundle whose
// keys this holder cannot open fails here, before any write.
Result<std::optional<Keychain>> plan_keys(const Repository& repo, const Repository& bundle,
                                          BundleImportCounts& counts) {
  Keychain local_keychain = TRY(keychain(repo));
  Keychain incoming = TRY(unlock_keychain(bundle, /*enroll=*/false));
  bool changed = false;
  for (const auto& [id, entry] : incoming.realms) {
    auto held_entry = local_keychain.realms.find(id);
    if (held_entry == local_keychain.realms.end()) {
      local_keychain.realms.emplace(id, entry);
      counts.key_generations += generations_held(entry);
      changed = true;
      continue;
    }
    RealmKeyEntry before = held_entry->second;
    TRY(merge_realm_key_generations(held_entry->second, entry));
    if (!(before == held_entry->second)) changed = true;
    counts.key_generations += generations_held(held_entry->second) - generations_held(before);
  }
  if (!changed) return std::optional<Keychain>();
  return std::optional<Keychain>(std::move(local_keychain));
}

// Sealed names: a placeholder gets its true name once its key is at hand.
Status refresh_sealed_names(const Repository& repo, const StoreLock& lock,
                            const std::map<std::string, std::string>& sealed_names,
                            BundleImportCounts& counts) {
  for (const auto& [id, sealed] : sealed_names) {
    Result<RealmKeys> keys = realm_keys(repo, id);
    if (!keys.ok()) continue;
    Result<tessal_core::manifest::SealedRealmManifest> opened =
        tessal_core::manifest::open_realm_manifest(keys->sealing().key, id, sealed);
    if (!opened.ok()) continue;
    const fs::path path = realm_manifest_path(repo, id);
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    RealmManifest realm = TRY(read_json<RealmManifest>(path));
    if (realm.name == realm.id && opened->name != realm.id) {
      realm.name = opened->name;
      TRY(write_json(lock, path, realm));
      ++counts.names_refreshed;
    }
  }
  return {};
}

// The views this store lacks; one held with other realms is replaced only when asked.
Status plan_views(const Repository& repo, std::span<const model::ViewManifest> bundle_views,
                  bool replace_views, std::vector<model::ViewManifest>& writes,
                  BundleImportCounts& counts) {
  std::map<std::string, model::ViewManifest> local_views;
  for (model::ViewManifest& view : TRY(list_views(repo))) {
    std::string name = view.name;
    local_views.insert_or_assign(std::move(name), std::move(view));
  }
  for (const model::ViewManifest& view : bundle_views) {
    auto local = local_views.find(view.name);
    if (local == local_views.end()) {
      writes.push_back(view);
      ++counts.views;
      continue;
    }
    if (local->second.realms == view.realms) continue;
    if (!replace_views) {
      return Error(ErrorCode::Conflict, "view " + view.name +
                                            " already exists with different realms; use "
                                            "--replace-views");
    }
    writes.push_back(view);
    ++counts.replaced_views;
  }
  return {};
}

// Reads and checks everything the import takes from the bundle and decides what to write.
// Writes nothing: a refused import leaves the store as it was.
Result<ImportPlan> plan_import(const Repository& repo, const Repository& bundle,
                               const model::BundleManifest& manifest, bool replace_views) {
  ImportPlan plan;
  plan.realms = TRY(list_realms(bundle));
  TRY(check_realm_ids(plan.realms));
  plan.views = TRY(list_views(bundle));
  TRY(check_view_names(plan.views));
  plan.sealed_names = TRY(read_sealed_bundle_names(bundle.store()));
  TRY(check_sealed_name_ids(plan.sealed_names));
  plan.lines = TRY(new_record_lines(repo, bundle, manifest));
  TRY(plan_realms(repo, plan.realms, plan.realm_writes, plan.counts));
  plan.keychain = TRY(plan_keys(repo, bundle, plan.counts));
  TRY(plan_views(repo, plan.views, replace_views, plan.view_writes, plan.counts));
  return plan;
}

// The creator's revocation statements the bundle carries, each checked against this store's
// manifest of the realm, as fetch takes them: a bundle hands on the creator's word, never makes it.
Status adopt_carried_revocations(const Repository& repo, const Repository& bundle,
                                 const model::BundleManifest& manifest) {
  for (const model::BundleRealmEntry& entry : manifest.realms) {
    if (!is_realm_id(entry.id)) continue;
    const fs::path carried = bundle.store() / "revocation-statements" / (entry.id + ".json");
    const fs::path local = realm_manifest_path(repo, entry.id);
    std::error_code ec;
    if (!fs::exists(carried, ec) || !fs::exists(local, ec)) continue;
    Result<model::RealmRevocationStatements> statements =
        read_json<model::RealmRevocationStatements>(carried);
    if (!statements.ok()) continue;
    const RealmManifest realm = TRY(read_json<RealmManifest>(local));
    TRY(adopt_revocation_statements(repo, realm, statements->statements));
  }
  return {};
}

}  // namespace

Result<BundleImportCounts> import_bundle(const Repository& repo, const fs::path& source,
                                         bool replace_views) {
  StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  const Repository bundle = TRY(Repository::open(source));
  const model::BundleManifest manifest = TRY(verify_bundle_manifest(bundle));
  const ImportPlan plan = TRY(plan_import(repo, bundle, manifest, replace_views));

  BundleImportCounts counts = plan.counts;
  for (const RealmManifest& realm : plan.realm_writes) {
    TRY(write_json(lock, realm_manifest_path(repo, realm.id), realm));
  }
  if (plan.keychain) TRY(write_keychain(repo, lock, *plan.keychain));
  if (plan.sealed_names) TRY(refresh_sealed_names(repo, lock, *plan.sealed_names, counts));
  for (const model::ViewManifest& view : plan.view_writes) {
    TRY(write_json(lock, view_path(repo, view.name), view));
  }
  // Records, in one append.
  TRY(repo.log().append_segment_lines(lock, plan.lines));
  counts.records = plan.lines.size();
  // The creator's rotation statements the bundle carries, each checked against this store's
  // manifest of the realm: a bundle can bring a generation's statement, never make one.
  for (const model::BundleRealmEntry& entry : manifest.realms) {
    if (!is_realm_id(entry.id)) continue;
    const fs::path carried = bundle.store() / "rotations" / (entry.id + ".json");
    std::error_code ec;
    if (!fs::exists(carried, ec)) continue;
    Result<model::RealmRotations> statements = read_json<model::RealmRotations>(carried);
    const fs::path local = realm_manifest_path(repo, entry.id);
    if (!statements.ok() || !fs::exists(local, ec)) continue;
    const RealmManifest realm = TRY(read_json<RealmManifest>(local));
    TRY(adopt_realm_rotations(repo, realm, statements->rotations));
  }
  TRY(adopt_carried_revocations(repo, bundle, manifest));
  return counts;
}

}  // namespace txq::repo
