// The manifest `bundle.json` of a view bundle. Its bundle id is the BLAKE3 of one compact object
// built from the manifest (bundle_id_object), so the compact forms and key orders of the key mode
// and the realm and record entries are part of the bundle format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/errors.h"
#include "core/json/declare.h"
#include "core/model/documents.h"
#include "core/model/keychain.h"
#include "core/model/records.h"

namespace tessal_core::model {

namespace bundle_key_mode {

// The bundle's keychain is stored as plain JSON.
struct Plaintext {
  friend bool operator==(const Plaintext&, const Plaintext&) = default;
};
TXQ_JSON_UNIT_VARIANT(Plaintext);

// The bundle's keychain is encrypted to these SSH recipients.
struct AgeSsh {
  std::vector<KeychainRecipient> recipients;

  friend bool operator==(const AgeSsh&, const AgeSsh&) = default;
};
TXQ_JSON_STRUCT_VARIANT(AgeSsh, "BundleKeyMode::AgeSsh", TXQ_REQ(recipients));

}  // namespace bundle_key_mode

// How the realm keys of a bundle travel: "plaintext", or {"age_ssh":{"recipients":[...]}}.
struct BundleKeyMode : std::variant<bundle_key_mode::Plaintext, bundle_key_mode::AgeSsh> {
  using variant::variant;
  using Plaintext = bundle_key_mode::Plaintext;
  using AgeSsh = bundle_key_mode::AgeSsh;
};
TXQ_JSON_EXTERNAL(BundleKeyMode, "BundleKeyMode", "plaintext", "age_ssh");

// One realm carried by the bundle. A private realm's `name` is its id (the placeholder); its own
// name travels sealed in a separate file.
struct BundleRealmEntry {
  std::string id;
  std::string name;
  RealmKind kind = RealmKind::Public;

  friend bool operator==(const BundleRealmEntry&, const BundleRealmEntry&) = default;
};
TXQ_JSON_STRUCT(BundleRealmEntry, "BundleRealmEntry", TXQ_REQ(id), TXQ_REQ(name), TXQ_REQ(kind));

// One record of the bundle's record log.
struct BundleRecordEntry {
  std::string id;
  std::string realm_id;
  std::string record_type;  // the tag, or an unknown record's own type text
  std::string blake3;       // hex BLAKE3 of the record's line without its newline

  friend bool operator==(const BundleRecordEntry&, const BundleRecordEntry&) = default;
};
TXQ_JSON_STRUCT(BundleRecordEntry, "BundleRecordEntry", TXQ_REQ(id), TXQ_REQ(realm_id),
                TXQ_REQ(record_type), TXQ_REQ(blake3));

inline constexpr std::uint32_t kBundleFormat = 4;

struct BundleManifest {
  std::uint32_t format = kBundleFormat;
  std::string bundle_id;    // "bundle-" and 64 lower-case hex digits
  std::string source_repo;  // the exporting store's name
  std::optional<std::string> repo_id;
  std::string source_default_view;
  std::string exported_view;  // also the bundle store's default view
  std::int64_t exported_at = 0;
  Author exported_by;
  BundleKeyMode key_mode;
  std::vector<BundleRealmEntry> realms;
  std::vector<BundleRecordEntry> records;  // in log order

  // Refuses any bundle format but 4 (code `unsupported`).
  Status check_format() const;

  friend bool operator==(const BundleManifest&, const BundleManifest&) = default;
};
TXQ_JSON_STRUCT(BundleManifest, "BundleManifest", TXQ_REQ(format), TXQ_REQ(bundle_id),
                TXQ_REQ(source_repo), TXQ_OMIT(repo_id), TXQ_REQ(source_default_view),
                TXQ_REQ(exported_view), TXQ_REQ(exported_at), TXQ_REQ(exported_by),
                TXQ_REQ(key_mode), TXQ_REQ(realms), TXQ_REQ(records));

// The exact bytes whose BLAKE3 names the bundle: the compact object of `format`, `source_repo`,
// `exported_view`, `key_mode`, `realms` and `records`, in that order.
Result<std::string> bundle_id_object(const BundleManifest& manifest);

// The bundle id: "bundle-" and the hex BLAKE3 of bundle_id_object. Fails only on text that is not
// UTF-8.
Result<std::string> bundle_id(const BundleManifest& manifest);

// The hex BLAKE3 of the record's log line without its line end: the canonical compact line of a
// known kind (whatever key order or spacing it was read with), an unknown kind's stored line byte
// for byte. Fails only on text that is not UTF-8.
Result<std::string> segment_line_blake3(const SegmentRecord& record);

// The manifest's entry for one record of the bundle's log: its id, realm id, record type and
// segment_line_blake3.
Result<BundleRecordEntry> bundle_record_entry(const SegmentRecord& record);

}  // namespace tessal_core::model
