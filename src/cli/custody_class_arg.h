// The custody class as the command line reads it: where a recipient's private key is held, as the
// person adding the recipient declares it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace txq::cli {

// The four classes in their declared order; the order is also the order of the names in messages.
enum class CustodyClassArg : std::uint8_t {
  kLocalDevice,
  kBrowserDevice,
  kServerCustody,
  kUnknown,
};

// "local-device", "browser-device", "server-custody", "unknown".
std::string_view custody_class_arg_text(CustodyClassArg custody);

// The class whose text form equals `text` byte for byte; no trimming, no case folding.
std::optional<CustodyClassArg> parse_custody_class_arg(std::string_view text);

// The refusal for a text that names no class:
// unknown custody class "cloud"; expected one of local-device, browser-device, server-custody,
// unknown
std::string unknown_custody_class_message(std::string_view text);

}  // namespace txq::cli
