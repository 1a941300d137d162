// The custody class as the command line reads it (the record model's CustodyClass), and the
// refusal of a text that names none.
#pragma once

#include <string>
#include <string_view>

#include "core/model/custody.h"

namespace txq::cli {

using CustodyClass = tessal_core::model::CustodyClass;

// unknown custody class "cloud"; expected one of local-device, browser-device, server-custody,
// unknown
std::string unknown_custody_class_message(std::string_view text);

}  // namespace txq::cli
