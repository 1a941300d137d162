// Random identifiers for file names and new repositories, from the record library's random
// source.
#pragma once

#include <string>

namespace txq::platform {

// A fresh random version-4 UUID in hyphenated lower-case form (36 characters).
std::string random_uuid_v4();

}  // namespace txq::platform
