#include "core/model/custody.h"

#include <ostream>

namespace tessal_core::model {

namespace {
constexpr const auto& kSchema = json::schema_of<CustodyClass::Value>;
}  // namespace

std::optional<CustodyClass> CustodyClass::parse(std::string_view text) {
  int idx = json::detail::find_name(text, kSchema.names.data(), kSchema.names.size());
  if (idx < 0) return std::nullopt;
  return CustodyClass(static_cast<Value>(idx));
}

std::string_view CustodyClass::text() const { return kSchema.names[value_]; }

std::ostream& operator<<(std::ostream& os, CustodyClass c) {
  std::string_view t = c.text();
  os.width(0);  // a width request is dropped, not left for the next item
  return os.write(t.data(), static_cast<std::streamsize>(t.size()));
}

}  // namespace tessal_core::model
