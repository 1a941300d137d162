// Bundle export: one view of the repository written as a new bundle directory. Every refusal comes
// before the first write; the manifest is written last, so an interrupted export leaves a
// directory that inspection refuses and a second export will not reuse.
#include <algorithm>
#include <set>
#include <utility>

#include "core/crypto/base64.h"
#include "core/crypto/clock.h"
#include "core/manifest.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "repo/bundle/bundle.h"
#include "repo/realms/keychain.h"
#include "repo/realms/realm_revocation_statements.h"
#include "repo/realms/realm_rotations.h"
#include "repo/realms/realms.h"
#include "repo/review/custody_policy.h"
#include "repo/review/keychain_admin.h"
#include "repo/store/paths.h"
#include "repo/store/record_log.h"
#include "repo/store/state_files.h"
#include "repo/workspace/views.h"

namespace txq::repo {

namespace {

// What an export writes, every refusal already made: the view and its realms, the recipients the
// keychain is sealed to (none: a plaintext keychain), and the target directory, empty.
struct ExportPlan {
  RepoConfig config;
  model::ViewManifest view;
  std::set<std::string> view_realms;
  std::map<std::string, RealmManifest> realms;
  Author exported_by;
  std::vector<KeychainRecipient> recipients;
  fs::path target;
};

// Refuses a view realm whose key is missing, that is unknown or local, or whose custody rules
// forbid the recipients' custody; a private realm needs at least one recipient.
Status check_view_realms_exportable(const Repository& repo, const ExportPlan& plan,
                                    model::CustodyClass custody) {
  std::map<std::string, SignedCustodyRule> rules;
  if (!plan.recipients.empty()) rules = TRY(custody_policies(repo));
  bool any_private = false;
  for (const std::string& id : plan.view_realms) {
    TRY_CTX("missing key for realm " + id, realm_keys(repo, id));
    auto realm = plan.realms.find(id);
    if (realm == plan.realms.end()) return Error("view references unknown realm " + id);
    if (realm->second.kind == RealmKind::Local) {
      return Error(ErrorCode::Policy, "view " + plan.view.name + " includes local realm " + id +
                                          "; local realms cannot be exported");
    }
    if (realm->second.kind == RealmKind::Private) any_private = true;
    if (!plan.recipients.empty()) {
      TRY(ensure_custody_allowed(repo, rules, id, custody, "bundle export"));
    }
  }
  if (plan.recipients.empty() && any_private) {
    return Error("view " + plan.view.name + " includes private realms; export with at least one " +
                 "--recipient");
  }
  return {};
}

// Reads and checks everything the export needs. Writes nothing but the empty target directory.
Result<ExportPlan> plan_export(const Repository& repo, std::string_view view_name,
                               const fs::path& target_arg,
                               const std::vector<fs::path>& recipient_files,
                               model::CustodyClass custody) {
  ExportPlan plan;
  plan.config = TRY(repo.ensure_config());
  plan.view = TRY(load_view(repo, view_name));
  plan.realms = TRY(realms_by_id(repo));
  IdentityFile identity = TRY(repo.identity());
  plan.exported_by = identity.author();
  plan.recipients = TRY(bundle_recipients(recipient_files, custody));
  plan.view_realms = std::set<std::string>(plan.view.realms.begin(), plan.view.realms.end());
  TRY(check_view_realms_exportable(repo, plan, custody));
  TRY(check_bundle_recipients(repo, plan.view_realms, plan.recipients));
  plan.target = target_arg.is_absolute() ? target_arg : fs::current_path() / target_arg;
  TRY(prepare_empty_export_target(plan.target));
  return plan;
}

// The bundle's store folders, its configuration and the identity its reader records as.
Status write_bundle_skeleton(const fs::path& store, const RepoConfig& config,
                             std::string_view view_name) {
  TRY(platform::create_dir(store));
  for (std::string_view dir : {kRealmsDirName, kViewsDirName, kSegmentsDirName}) {
    TRY(platform::create_dir(store / dir));
  }

  RepoConfig bundle_config = config;
  bundle_config.default_view = std::string(view_name);
  // Whoever runs `txq diff` inside a received bundle must not run a program the sender chose.
  bundle_config.external_diff.reset();
  TRY(write_json(store / kConfigFileName, bundle_config));

  IdentityFile reader;
  reader.name = std::string(kBundleReaderName);
  reader.email = std::string(kBundleReaderEmail);
  const tessal_core::crypto::SigningKey key = tessal_core::crypto::new_signing_key();
  reader.signing_key = tessal_core::crypto::encode_secret(key.seed().span());
  reader.verify_key = tessal_core::crypto::encode(key.verifying_key().bytes());
  Status wrote = write_json(store / kIdentityFileName, reader);
  return wrote;
}

// What the manifest says of the realms written: their entries and how their keys travel.
struct ExportedRealms {
  std::vector<model::BundleRealmEntry> entries;
  model::BundleKeyMode key_mode;
};

// Writes the view's realms (a private one's name sealed when the keychain goes to recipients) and
// the keychain of their keys, plaintext or sealed to the recipients.
Result<ExportedRealms> write_bundle_realms(const Repository& repo, const ExportPlan& plan,
                                           const fs::path& store) {
  Keychain source_keychain = TRY(keychain(repo));
  Keychain bundle_keychain;
  std::map<std::string, std::string> sealed_names;
  ExportedRealms out;
  for (const std::string& id : plan.view.realms) {
    auto found = plan.realms.find(id);
    if (found == plan.realms.end()) return Error("view references unknown realm " + id);
    RealmManifest manifest = found->second;
    if (!plan.recipients.empty() && manifest.kind == RealmKind::Private) {
      const RealmKeys keys = TRY(realm_keys(repo, id));
      sealed_names[id] = TRY(tessal_core::manifest::seal_realm_manifest(
          keys.sealing().key, id, manifest.name, manifest.created_by));
      manifest.name = id;
    }
    TRY(write_json(store / kRealmsDirName / (id + ".json"), manifest));
    // The creator's rotation statements go with the key: a member who brings the bundle's newest
    // generation to a remote brings the statement that makes it.
    if (std::vector<model::RealmRotation> chain = realm_rotation_chain(repo, found->second);
        !chain.empty()) {
      const fs::path path = store / "rotations" / (id + ".json");
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      if (ec) return Error("failed to create " + path.parent_path().string() + ": " + ec.message());
      TRY(write_json(path, model::RealmRotations{std::move(chain)}));
    }
    // And her revocations: the bundle's holder refuses the revoked as a fetch would make it.
    if (std::vector<model::RealmRevocationStatement> statements =
            realm_revocation_statements(repo, found->second);
        !statements.empty()) {
      const fs::path path = store / "revocation-statements" / (id + ".json");
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      if (ec) return Error("failed to create " + path.parent_path().string() + ": " + ec.message());
      TRY(write_json(path, model::RealmRevocationStatements{std::move(statements)}));
    }
    auto entry = source_keychain.realms.find(id);
    if (entry == source_keychain.realms.end()) {
      return Error("missing keychain entry for realm " + id);
    }
    bundle_keychain.realms[id] = entry->second;
    // The key that signs this keychain's grants stays here: a bundle hands on the realm's key,
    // never the right to grant it in this keychain's name.
    bundle_keychain.realms[id].grant_key.reset();
    out.entries.push_back(model::BundleRealmEntry{id, manifest.name, manifest.kind});
  }
  if (!sealed_names.empty()) TRY(write_json(store / kSealedNamesFileName, sealed_names));

  if (plan.recipients.empty()) {
    out.key_mode = model::BundleKeyMode::Plaintext{};
    TRY(write_json(store / kKeychainFileName, bundle_keychain));
    return out;
  }
  std::map<std::string, KeychainRecipient> by_id;
  for (const KeychainRecipient& recipient : plan.recipients) by_id[recipient.id] = recipient;
  const EncryptedKeychain envelope =
      TRY(encrypt_keychain_for_recipients_with_membership(bundle_keychain, by_id, {}));
  TRY(write_json(store / kKeychainFileName, envelope));
  out.key_mode = model::BundleKeyMode::AgeSsh{plan.recipients};
  return out;
}

// The records of the view's realms; a store that never recorded anything has no log yet, and
// its bundle gets an empty one.
Result<std::vector<model::SegmentRecord>> view_records(const Repository& repo,
                                                       const std::set<std::string>& view_realms) {
  std::vector<model::SegmentRecord> records;
  std::error_code missing;
  if (fs::exists(repo.log().segment_path(), missing) || missing) {
    records = TRY(repo.log().segment_records());
  }
  std::erase_if(records, [&](const model::SegmentRecord& record) {
    return !view_realms.contains(std::string(record.realm_id()));
  });
  return records;
}

}  // namespace

Result<BundleExportCounts> export_view_bundle_for_recipients(
    const Repository& repo, std::string_view view_name, const fs::path& target_arg,
    const std::vector<fs::path>& recipient_files, model::CustodyClass custody) {
  const ExportPlan plan = TRY(plan_export(repo, view_name, target_arg, recipient_files, custody));

  // The holders are recorded before any key leaves: a bundle nobody knows of would escape the
  // next revoke and rotation.
  TRY(record_bundle_holders(repo, plan.view_realms, plan.recipients));
  const fs::path store = plan.target / kStoreDirName;
  TRY(write_bundle_skeleton(store, plan.config, view_name));
  ExportedRealms exported = TRY(write_bundle_realms(repo, plan, store));
  TRY(write_json(store / kViewsDirName / (std::string(view_name) + ".json"), plan.view));
  const std::vector<model::SegmentRecord> records = TRY(view_records(repo, plan.view_realms));
  TRY(RecordLog::write_segment_lines(store / kSegmentsDirName / kSegmentFileName, records));

  model::BundleManifest manifest;
  manifest.records.reserve(records.size());
  for (const model::SegmentRecord& record : records) {
    manifest.records.push_back(TRY(segment_record_entry(record)));
  }
  manifest.format = model::kBundleFormat;
  manifest.source_repo = plan.config.name;
  manifest.exported_view = std::string(view_name);
  manifest.key_mode = std::move(exported.key_mode);
  manifest.realms = std::move(exported.entries);
  manifest.bundle_id = TRY(bundle_id(manifest.format, manifest.source_repo, manifest.exported_view,
                                     manifest.key_mode, manifest.realms, manifest.records));
  manifest.repo_id = TRY(repo.ensure_repo_id());
  manifest.source_default_view = plan.config.default_view;
  manifest.exported_at = tessal_core::crypto::now_unix();
  manifest.exported_by = plan.exported_by;
  TRY(write_json(store / kBundleManifestFileName, manifest));

  return BundleExportCounts{plan.view.realms.size(), records.size(), plan.recipients.size()};
}

}  // namespace txq::repo
