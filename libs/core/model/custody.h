// Custody classes: where the private key of a keychain recipient is held. A class is a
// declaration by whoever adds the recipient, not a proof; custody rules are checked against it.
#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/declare.h"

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
  static std::string expecting();
  static bool read_text(Cursor& c, model::CustodyClass& out);
  static bool read_buf(Fail& f, Value&& v, model::CustodyClass& out);
  // The text form is the name of the class's value, as the enumeration writes it.
  template <typename W>
  static bool write(W& w, model::CustodyClass c) {
    return w.string(c.text());
  }
  static bool is_empty(model::CustodyClass c) { return c == model::CustodyClass::Unknown; }
};

}  // namespace tessal_core::json
