// Bundle inspection: the manifest checked against the bundle's own store files (view, realm
// files, keychain form, record log) and against its bundle id. Nothing is decrypted or written.
#include <set>
#include <utility>
#include <variant>

#include "repo/bundle/bundle.h"
#include "repo/realms/keychain.h"
#include "repo/realms/realms.h"
#include "repo/store/record_log.h"
#include "repo/store/state_files.h"
#include "repo/workspace/views.h"

namespace txq::repo {

// Checks a bundle from the outside in: manifest format, exported view, realms, keychain form,
// records and finally the bundle id, returning at the first mismatch. inspect_bundle opens a path
// and runs these checks, while import runs them on the repository it has already opened and goes
// on to read from. The manifest is returned only when every check has passed, so import can plan
// from its realm list.
Result<model::BundleManifest> verify_bundle_manifest(const Repository& bundle) {
  Result<model::BundleManifest> read =
      read_json<model::BundleManifest>(bundle.store() / kBundleManifestFileName);
  if (!read.ok()) {
    return std::move(read).error().context(ErrorCode::Corrupt,
                                           "bundle manifest is missing or invalid");
  }
  model::BundleManifest manifest = std::move(read).value();
  TRY(manifest.check_format());

  const RepoConfig config = TRY(bundle.ensure_config());
  // Export sets the bundle's default view to the exported one, so the two names agree in a bundle
  // it wrote.
  if (manifest.exported_view != config.default_view) {
    return Error(ErrorCode::Corrupt, "bundle manifest exported view " + manifest.exported_view +
                                         " does not match default view " + config.default_view);
  }

  const model::ViewManifest view = TRY(load_view(bundle, manifest.exported_view));
  // Compared as sets, so neither order nor a repeated id matters: a view listing A, B, A matches
  // entries B, A.
  const std::set<std::string> view_ids(view.realms.begin(), view.realms.end());
  std::set<std::string> entry_ids;
  for (const model::BundleRealmEntry& entry : manifest.realms) entry_ids.insert(entry.id);
  if (view_ids != entry_ids) {
    return Error(ErrorCode::Corrupt, "bundle manifest realm set does not match exported view");
  }

  // The names are gathered first so that one error lists every local realm.
  std::string local_names;
  for (const model::BundleRealmEntry& entry : manifest.realms) {
    if (entry.kind != RealmKind::Local) continue;
    if (!local_names.empty()) local_names += ", ";
    local_names += entry.name;
  }
  if (!local_names.empty()) {
    return Error(ErrorCode::Corrupt, "bundle manifest includes local realm(s): " + local_names);
  }

  const std::map<std::string, RealmManifest> realms = TRY(realms_by_id(bundle));
  for (const model::BundleRealmEntry& entry : manifest.realms) {
    auto realm = realms.find(entry.id);
    if (realm == realms.end()) return Error("bundle manifest names missing realm " + entry.id);
    // A realm whose name was sealed still matches without its key, because export writes the realm
    // id as the name in both the realm file and the manifest entry.
    if (realm->second.name != entry.name || realm->second.kind != entry.kind) {
      return Error(ErrorCode::Corrupt,
                   "bundle manifest realm " + entry.id + " does not match realm file");
    }
  }

  if (std::holds_alternative<model::BundleKeyMode::Plaintext>(manifest.key_mode)) {
    if (TRY(encrypted_keychain(bundle.store()))) {
      return Error(ErrorCode::Corrupt,
                   "bundle manifest says plaintext keys but keychain is encrypted");
    }
  } else {
    // Anything but plaintext is read as AgeSsh; std::get would throw on a further mode, so adding
    // one means adding a branch here.
    const auto& age = std::get<model::BundleKeyMode::AgeSsh>(manifest.key_mode);
    if (age.recipients.empty()) {
      return Error(ErrorCode::Corrupt, "bundle manifest has encrypted key mode without recipients");
    }
    if (!TRY(encrypted_keychain(bundle.store()))) {
      return Error(ErrorCode::Corrupt,
                   "bundle manifest says encrypted keys but keychain is plaintext");
    }
  }

  const std::vector<model::SegmentRecord> records = TRY(bundle.log().segment_records());
  // Comparing sizes first keeps the index within both lists. Entries are matched by position, so
  // the same records in another order are refused, and the loop stops at the first difference.
  bool records_match = records.size() == manifest.records.size();
  for (std::size_t i = 0; records_match && i < records.size(); ++i) {
    records_match = TRY(segment_record_entry(records[i])) == manifest.records[i];
  }
  if (!records_match) {
    return Error(ErrorCode::Corrupt, "bundle manifest record list does not match segment contents");
  }

  // Recomputed from the manifest's own fields, after the view, realms and records among them were
  // matched to the store files. A changed source_repo, which no earlier check looks at, shows up
  // here.
  const std::string expected =
      TRY(bundle_id(manifest.format, manifest.source_repo, manifest.exported_view,
                    manifest.key_mode, manifest.realms, manifest.records));
  if (expected != manifest.bundle_id) {
    return Error(ErrorCode::Corrupt,
                 "bundle id mismatch; expected " + expected + ", found " + manifest.bundle_id);
  }
  return manifest;
}

Result<model::BundleManifest> inspect_bundle(const fs::path& source) {
  const Repository bundle = TRY(Repository::open(source));
  return verify_bundle_manifest(bundle);
}

}  // namespace txq::repo
