/*
 * Builds the refusal for a custody class it does not know: the rejected text quoted, then the
 * accepted names joined by commas, LocalDevice first.
 */
#include "cli/custody_class_arg.h"

#include "cli/text.h"

namespace txq::cli {

std::string unknown_custody_class_message(std::string_view text) {
  std::string out = "unknown custody class " + debug_quote(text) + "; expected one of ";
  for (auto v : {CustodyClass::LocalDevice, CustodyClass::BrowserDevice,
                 CustodyClass::ServerCustody, CustodyClass::Unknown}) {
    if (v != CustodyClass::LocalDevice) out += ", ";
    out += CustodyClass(v).text();
  }
  return out;
}

}  // namespace txq::cli
