// The parts of the bundle format shared by export, inspection and import: the bundle id, record
// entries, sealed realm names, recipients and the export target.
#include <errno.h>
#include <sys/stat.h>

#include <utility>

#include "core/crypto/clock.h"
#include "crypto/age_wrappers.h"
#include "platform/files.h"
#include "repo/bundle/bundle.h"
#include "repo/store/paths.h"
#include "repo/store/state_files.h"

namespace txq::repo {

// Holds the steps that must come out the same on both sides of a bundle's journey. Export takes
// the id from bundle_id and stores it in the manifest; inspection calls the same function on the
// manifest it read and compares. Only the six arguments enter the id: export sets the repo id,
// source default view, export time and exporter afterwards, so they do not change it. The other
// functions turn key files into recipients, make the target directory ready, and decide which ids
// import may use in file names.
Result<std::string> bundle_id(std::uint32_t format, std::string_view source_repo,
                              std::string_view exported_view, const model::BundleKeyMode& key_mode,
                              const std::vector<model::BundleRealmEntry>& realms,
                              const std::vector<model::BundleRecordEntry>& records) {
  model::BundleManifest manifest;
  manifest.format = format;
  manifest.source_repo = std::string(source_repo);
  manifest.exported_view = std::string(exported_view);
  manifest.key_mode = key_mode;
  manifest.realms = realms;
  manifest.records = records;
  return model::bundle_id(manifest);
}

Result<model::BundleRecordEntry> segment_record_entry(const model::SegmentRecord& record) {
  return model::bundle_record_entry(record);
}

Result<std::optional<std::map<std::string, std::string>>> read_sealed_bundle_names(
    const fs::path& store) {
  using Names = std::map<std::string, std::string>;
  const fs::path path = store / kSealedNamesFileName;
  struct stat st;
  // Only ENOENT means the bundle has no sealed names. Any other lstat failure goes on to the read,
  // so it is not mistaken for absence.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<Names>();
  Names names = TRY(read_json<Names>(path));
  return std::optional<Names>(std::move(names));
}

Result<std::vector<KeychainRecipient>> bundle_recipients(const std::vector<fs::path>& key_files,
                                                         model::CustodyClass custody) {
  std::vector<KeychainRecipient> recipients;
  recipients.reserve(key_files.size());
  // One timestamp serves the whole list. With no key files the list is empty, which export takes
  // as a plaintext keychain.
  const std::int64_t now = tessal_core::crypto::now_unix();
  for (const fs::path& file : key_files) {
    std::string line = TRY(txq::crypto::read_ssh_recipient(file.string()));
    KeychainRecipient recipient;
    recipient.id = txq::crypto::ssh_recipient_id(line);
    recipient.kind = "ssh";
    recipient.public_key = std::move(line);
    recipient.added_at = now;
    recipient.custody = custody;
    recipients.push_back(std::move(recipient));
  }
  return recipients;
}

Status prepare_empty_export_target(const fs::path& target) {
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) {
    TRY_CTX("failed to create " + display_path(target), platform::create_dir_all(target));
    return {};
  }
  struct stat store_st;
  // Tested before emptiness to give the more specific error; lstat also counts a dangling link as
  // a store.
  if (::lstat((target / kStoreDirName).c_str(), &store_st) == 0) {
    return Error(display_path(target) + " already contains an Tessal store");
  }
  std::error_code ec;
  fs::directory_iterator it(target, ec);
  if (ec) {
    return Error(ec.message()).context("failed to read " + display_path(target));
  }
  // A default-constructed iterator is the end, so equality means no entries.
  if (it != fs::directory_iterator()) {
    return Error("export target " + display_path(target) + " must be empty");
  }
  return {};
}

// Accepts 42 characters: the prefix and 36 of lowercase hex with hyphens at 8, 13, 18 and 23. No
// slash or dot can pass, so import can build file names from the id.
bool is_realm_id(std::string_view text) {
  constexpr std::string_view kPrefix = "realm-";
  if (!text.starts_with(kPrefix)) return false;
  const std::string_view uuid = text.substr(kPrefix.size());
  if (uuid.size() != 36) return false;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace txq::repo
