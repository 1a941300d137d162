/*
 * Ties the custody class to one name table, that of its nested enumeration. An index into the
 * table is a value, so parsing and writing text are the same lookup in opposite directions. The
 * JSON readers leave the reading to the enumeration's traits and wrap the value they get.
 */
#include "core/model/custody.h"

#include <ostream>
#include <utility>

#include "core/json/schema.h"

namespace tessal_core::model {

namespace {
constexpr const auto& kSchema = json::schema_of<CustodyClass::Value>;
}  // namespace

std::optional<CustodyClass> CustodyClass::parse(std::string_view text) {
  // The index is cast to a Value, so names and enumerators must keep one order: "server-custody"
  // is at 2, which is ServerCustody.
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

namespace tessal_core::json {

namespace {
using CustodyValueTraits = Traits<model::CustodyClass::Value>;
}  // namespace

std::string Traits<model::CustodyClass>::expecting() { return CustodyValueTraits::expecting(); }

bool Traits<model::CustodyClass>::read_text(Cursor& c, model::CustodyClass& out) {
  // Read into a local first, so a failed read leaves `out` untouched.
  model::CustodyClass::Value v = model::CustodyClass::Unknown;
  if (!CustodyValueTraits::read_text(c, v)) return false;
  out = v;
  return true;
}

bool Traits<model::CustodyClass>::read_buf(Fail& f, Value&& v, model::CustodyClass& out) {
  model::CustodyClass::Value inner = model::CustodyClass::Unknown;
  if (!CustodyValueTraits::read_buf(f, std::move(v), inner)) return false;
  out = inner;
  return true;
}

}  // namespace tessal_core::json
