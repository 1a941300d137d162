#include "core/model/bundle.h"

#include "core/json/json.h"

namespace tessal_core::model {

Status BundleManifest::check_format() const {
  return check_format_range("bundle", format, kBundleFormat, kBundleFormat);
}

Result<std::string> bundle_id_object(const BundleManifest& m) {
  std::string out;
  json::CompactWriter w(out);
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

}  // namespace tessal_core::model
