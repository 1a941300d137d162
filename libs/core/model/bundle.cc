/*
 * Builds the texts that identify a bundle and its records, and hashes them with BLAKE3. A record's
 * log line is hashed into its manifest entry, and bundle_id then hashes an object that contains
 * those entries, so a changed record line reaches the bundle id through its entry. The realms and
 * records must thus be complete and in their final order before bundle_id is called.
 */
#include "core/model/bundle.h"

#include "core/crypto/blake3.h"
#include "core/json/json.h"

namespace tessal_core::model {

Status BundleManifest::check_format() const {
  // Lowest and highest accepted format are the same constant, so just one format passes.
  return check_format_range("bundle", format, kBundleFormat, kBundleFormat);
}

Result<std::string> bundle_id_object(const BundleManifest& m) {
  std::string out;
  json::CompactWriter w(out);
  // These bytes are hashed, so changing the fields or their order changes the ids of existing
  // bundles. The manifest's own bundle_id is left out because it is derived from this text. A
  // failed write returns false at once, and the partial text is dropped for the UTF-8 error.
  auto write = [&] {
    w.begin_object();
    w.key_trusted("format");
    w.uint(m.format);
    w.key_trusted("source_repo");
    if (!w.string(m.source_repo)) return false;
    w.key_trusted("exported_view");
    if (!w.string(m.exported_view)) return false;
    w.key_trusted("key_mode");
    if (!json::Traits<BundleKeyMode>::write(w, m.key_mode)) return false;
    w.key_trusted("realms");
    if (!json::Traits<std::vector<BundleRealmEntry>>::write(w, m.realms)) return false;
    w.key_trusted("records");
    if (!json::Traits<std::vector<BundleRecordEntry>>::write(w, m.records)) return false;
    w.end_object();
    return true;
  };
  if (!write()) return json::invalid_utf8_error();
  return out;
}

Result<std::string> bundle_id(const BundleManifest& manifest) {
  const std::string object = TRY(bundle_id_object(manifest));
  return "bundle-" + crypto::blake3_hex(object);
}

Result<std::string> segment_line_blake3(const SegmentRecord& record) {
  const std::string line = TRY(segment_line(record));
  return crypto::blake3_hex(line);
}

Result<BundleRecordEntry> bundle_record_entry(const SegmentRecord& record) {
  std::string blake3 = TRY(segment_line_blake3(record));
  return BundleRecordEntry{std::string(record.id()), std::string(record.realm_id()),
                           std::string(record.record_type()), std::move(blake3)};
}

}  // namespace tessal_core::model
