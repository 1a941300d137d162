// View bundles: one view of a repository (its realms, their records and keys) carried to readers
// without access to the source, as a directory holding an ordinary store `.txq` and the manifest
// `bundle.json` that binds it together under a bundle id. Export writes one, inspection checks one
// against its manifest, import merges one into another store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/bundle.h"
#include "core/model/custody.h"
#include "core/model/keychain.h"
#include "core/model/records.h"
#include "core_aliases.h"
#include "repo/store/repository.h"

namespace txq::repo {

namespace fs = std::filesystem;

// The manifest of a bundle, beside its store's other files.
inline constexpr std::string_view kBundleManifestFileName = "bundle.json";
// Realm id to the sealed manifest text (name and creator) of each private realm whose name the
// bundle hides.
inline constexpr std::string_view kSealedNamesFileName = "sealed-names.json";
// The identity written into a bundle: a fresh key pair under a name that says what it is, and an
// address in a reserved domain that can never deliver.
inline constexpr std::string_view kBundleReaderName = "Bundle Reader";
inline constexpr std::string_view kBundleReaderEmail = "bundle-reader@example.invalid";

struct BundleExportCounts {
  std::uint64_t realms = 0;
  std::uint64_t records = 0;
  std::uint64_t recipients = 0;

  friend bool operator==(const BundleExportCounts&, const BundleExportCounts&) = default;
};

struct BundleImportCounts {
  std::uint64_t realms = 0;
  std::uint64_t names_refreshed = 0;
  std::uint64_t views = 0;
  std::uint64_t replaced_views = 0;
  std::uint64_t records = 0;
  // Realm key generations added to the keychain (those of realms new to it included).
  std::uint64_t key_generations = 0;

  friend bool operator==(const BundleImportCounts&, const BundleImportCounts&) = default;
};

// The bundle id over the parts of a manifest it covers: format, source name, view name, key mode,
// realm entries and record entries.
Result<std::string> bundle_id(std::uint32_t format, std::string_view source_repo,
                              std::string_view exported_view, const model::BundleKeyMode& key_mode,
                              const std::vector<model::BundleRealmEntry>& realms,
                              const std::vector<model::BundleRecordEntry>& records);

// The manifest entry of one log record: id, realm, type text and the BLAKE3 of its line.
Result<model::BundleRecordEntry> segment_record_entry(const model::SegmentRecord& record);

// `sealed-names.json` of a bundle's store: none when the file does not exist, else the map, else
// the read or parse error as it is.
Result<std::optional<std::map<std::string, std::string>>> read_sealed_bundle_names(
    const fs::path& store);

// One ssh recipient per public-key file, in the order given, added now with the declared custody.
Result<std::vector<KeychainRecipient>> bundle_recipients(const std::vector<fs::path>& key_files,
                                                         model::CustodyClass custody);

// Creates a missing target (with its parents); refuses one that holds a store or any entry.
Status prepare_empty_export_target(const fs::path& target);

// Whether text is "realm-" and a UUID in lower-case hex: the only realm ids a bundle may use to
// name files.
bool is_realm_id(std::string_view text);

// Writes the view as a new bundle at target: plaintext keys without recipients, else the keychain
// sealed to the SSH public keys of `recipient_files` and private realm names sealed. Reads the
// source without the store lock.
Result<BundleExportCounts> export_view_bundle_for_recipients(
    const Repository& repo, std::string_view view, const fs::path& target,
    const std::vector<fs::path>& recipient_files, model::CustodyClass custody);

// Checks the bundle's manifest against the store it describes (writes nothing).
Result<model::BundleManifest> verify_bundle_manifest(const Repository& bundle);
// Opens the bundle directory (no repository of the caller's needed) and checks it.
Result<model::BundleManifest> inspect_bundle(const fs::path& source);

// Merges the bundle into the repository under the store lock: realms, keys by generation, sealed
// names, views (replaced only with `replace_views`) and the records it does not hold yet, in one
// append. A second run adds nothing.
Result<BundleImportCounts> import_bundle(const Repository& repo, const fs::path& source,
                                         bool replace_views);

}  // namespace txq::repo
