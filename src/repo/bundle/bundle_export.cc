// Bundle export: one view of the repository written as a new bundle directory. Every refusal comes
// before the first write; the manifest is written last, so an interrupted export leaves a
// directory that inspection refuses and a second export will not reuse.
#include <algorithm>
#include <set>
#include <utility>

#include "core/crypto/clock.h"
#include "core/manifest.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "repo/bundle/bundle.h"
#include "repo/realms/keychain.h"
#include "repo/realms/realms.h"
#include "repo/review/custody_policy.h"
#include "repo/store/paths.h"
#include "repo/store/record_log.h"
#include "repo/store/state_files.h"
#include "repo/workspace/views.h"

namespace txq::repo {

Result<BundleExportCounts> export_view_bundle_for_recipients(
    const Repository& repo, std::string_view view_name, const fs::path& target_arg,
    const std::vector<fs::path>& recipient_files, model::CustodyClass custody) {
  // Checks, before anything is written.
  RepoConfig config = TRY(repo.ensure_config());
  const model::ViewManifest view = TRY(load_view(repo, view_name));
  const std::map<std::string, RealmManifest> realms = TRY(realms_by_id(repo));
  IdentityFile identity = TRY(repo.identity());
  const Author exported_by = identity.author();
  const std::vector<KeychainRecipient> recipients =
      TRY(bundle_recipients(recipient_files, custody));
  std::map<std::string, SignedCustodyRule> rules;
  if (!recipients.empty()) rules = TRY(custody_policies(repo));

  const std::set<std::string> view_realms(view.realms.begin(), view.realms.end());
  bool any_private = false;
  for (const std::string& id : view_realms) {
    TRY_CTX("missing key for realm " + id, realm_keys(repo, id));
    auto realm = realms.find(id);
    if (realm == realms.end()) return Error("view references unknown realm " + id);
    if (realm->second.kind == RealmKind::Local) {
      return Error(ErrorCode::Policy, "view " + view.name + " includes local realm " + id +
                                          "; local realms cannot be exported");
    }
    if (realm->second.kind == RealmKind::Private) any_private = true;
    if (!recipients.empty()) {
      TRY(ensure_custody_allowed(repo, rules, id, custody, "bundle export"));
    }
  }
  if (recipients.empty() && any_private) {
    return Error("view " + view.name + " includes private realms; export with at least one " +
                 "--recipient");
  }

  const fs::path target = target_arg.is_absolute() ? target_arg : fs::current_path() / target_arg;
  TRY(prepare_empty_export_target(target));

  // Writing.
  const fs::path store = target / kStoreDirName;
  TRY(platform::create_dir(store));
  for (std::string_view dir : {kRealmsDirName, kViewsDirName, kSegmentsDirName}) {
    TRY(platform::create_dir(store / dir));
  }

  RepoConfig bundle_config = config;
  bundle_config.default_view = std::string(view_name);
  // Whoever runs `txq diff` inside a received bundle must not run a program the sender chose.
  bundle_config.external_diff.reset();
  TRY(write_json(store / kConfigFileName, bundle_config));

  {
    IdentityFile reader;
    reader.name = std::string(kBundleReaderName);
    reader.email = std::string(kBundleReaderEmail);
    const tessal_core::crypto::SigningKey key = tessal_core::crypto::new_signing_key();
    reader.signing_key = tessal_core::crypto::encode_secret(key.seed().span());
    reader.verify_key = tessal_core::crypto::encode(key.verifying_key().bytes());
    Status wrote = write_json(store / kIdentityFileName, reader);
    TRY(std::move(wrote));
  }

  Keychain source_keychain = TRY(keychain(repo));
  Keychain bundle_keychain;
  std::map<std::string, std::string> sealed_names;
  std::vector<model::BundleRealmEntry> realm_entries;
  for (const std::string& id : view.realms) {
    auto found = realms.find(id);
    if (found == realms.end()) return Error("view references unknown realm " + id);
    RealmManifest manifest = found->second;
    if (!recipients.empty() && manifest.kind == RealmKind::Private) {
      const RealmKeys keys = TRY(realm_keys(repo, id));
      sealed_names[id] = TRY(tessal_core::manifest::seal_realm_manifest(
          keys.sealing().key, id, manifest.name, manifest.created_by));
      manifest.name = id;
    }
    TRY(write_json(store / kRealmsDirName / (id + ".json"), manifest));
    auto entry = source_keychain.realms.find(id);
    if (entry == source_keychain.realms.end()) {
      return Error("missing keychain entry for realm " + id);
    }
    bundle_keychain.realms[id] = entry->second;
    realm_entries.push_back(model::BundleRealmEntry{id, manifest.name, manifest.kind});
  }
  if (!sealed_names.empty()) TRY(write_json(store / kSealedNamesFileName, sealed_names));

  model::BundleKeyMode key_mode;
  if (recipients.empty()) {
    key_mode = model::BundleKeyMode::Plaintext{};
    TRY(write_json(store / kKeychainFileName, bundle_keychain));
  } else {
    std::map<std::string, KeychainRecipient> by_id;
    for (const KeychainRecipient& recipient : recipients) by_id[recipient.id] = recipient;
    const EncryptedKeychain envelope =
        TRY(encrypt_keychain_for_recipients_with_membership(bundle_keychain, by_id, {}));
    TRY(write_json(store / kKeychainFileName, envelope));
    key_mode = model::BundleKeyMode::AgeSsh{recipients};
  }

  TRY(write_json(store / kViewsDirName / (std::string(view_name) + ".json"), view));

  // A store that never recorded anything has no log yet; its bundle gets an empty one.
  std::vector<model::SegmentRecord> records;
  std::error_code missing;
  if (fs::exists(repo.log().segment_path(), missing) || missing) {
    records = TRY(repo.log().segment_records());
  }
  std::erase_if(records, [&](const model::SegmentRecord& record) {
    return !view_realms.contains(std::string(record.realm_id()));
  });
  TRY(RecordLog::write_segment_lines(store / kSegmentsDirName / kSegmentFileName, records));

  model::BundleManifest manifest;
  manifest.records.reserve(records.size());
  for (const model::SegmentRecord& record : records) {
    manifest.records.push_back(TRY(segment_record_entry(record)));
  }
  manifest.format = model::kBundleFormat;
  manifest.source_repo = config.name;
  manifest.exported_view = std::string(view_name);
  manifest.key_mode = std::move(key_mode);
  manifest.realms = std::move(realm_entries);
  manifest.bundle_id = TRY(bundle_id(manifest.format, manifest.source_repo, manifest.exported_view,
                                     manifest.key_mode, manifest.realms, manifest.records));
  manifest.repo_id = TRY(repo.ensure_repo_id());
  manifest.source_default_view = config.default_view;
  manifest.exported_at = tessal_core::crypto::now_unix();
  manifest.exported_by = exported_by;
  TRY(write_json(store / kBundleManifestFileName, manifest));

  return BundleExportCounts{view.realms.size(), records.size(), recipients.size()};
}

}  // namespace txq::repo
