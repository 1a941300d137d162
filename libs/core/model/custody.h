// Custody classes: where the private key of a keychain recipient is held. A class is a
// declaration by whoever adds the recipient, not a proof; custody rules are checked against it.
#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/schema.h"

namespace tessal_core::model {

class CustodyClass {
 public:
  // In declared order, which is also the sort order of classes (not the alphabetical one).
  enum Value : std::uint8_t { LocalDevice, BrowserDevice, ServerCustody, Unknown };

  constexpr CustodyClass() = default;
  constexpr CustodyClass(Value value) : value_(value) {}  // NOLINT: a class is its value

  constexpr Value value() const { return value_; }

  // The class whose text form equals `text` byte for byte: no trimming, no case folding.
  static std::optional<CustodyClass> parse(std::string_view text);

  // "local-device", "browser-device", "server-custody" or "unknown": the JSON form, the display
  // form and what parse accepts.
  std::string_view text() const;

  friend constexpr bool operator==(CustodyClass, CustodyClass) = default;
  friend constexpr auto operator<=>(CustodyClass, CustodyClass) = default;

 private:
  Value value_ = Unknown;
};

TXQ_JSON_ENUM(CustodyClass::Value, "CustodyClass", "local-device", "browser-device",
              "server-custody", "unknown");

// Display: the text form alone; width and alignment requests are ignored.
std::ostream& operator<<(std::ostream& os, CustodyClass c);

}  // namespace tessal_core::model

namespace tessal_core::json {

// A custody field that holds "unknown" (nothing declared) counts as empty, so a field declared
// TXQ_OMIT is left out then; readers default it to "unknown".
template <>
struct Traits<model::CustodyClass> {
  using Inner = Traits<model::CustodyClass::Value>;
  static std::string expecting() { return Inner::expecting(); }
  static bool read_text(Cursor& c, model::CustodyClass& out) {
    model::CustodyClass::Value v = model::CustodyClass::Unknown;
    if (!Inner::read_text(c, v)) return false;
    out = v;
    return true;
  }
  static bool read_buf(Fail& f, Value&& v, model::CustodyClass& out) {
    model::CustodyClass::Value inner = model::CustodyClass::Unknown;
    if (!Inner::read_buf(f, std::move(v), inner)) return false;
    out = inner;
    return true;
  }
  template <typename W>
  static bool write(W& w, model::CustodyClass c) {
    return Inner::write(w, c.value());
  }
  static bool is_empty(model::CustodyClass c) { return c == model::CustodyClass::Unknown; }
};

}  // namespace tessal_core::json
