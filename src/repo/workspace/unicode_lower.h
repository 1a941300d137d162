// The full Unicode lower-case form of a text, with which paths that would land on one file of a
// case-insensitive file system are found.
#pragma once

#include <string>
#include <string_view>

namespace txq::repo {

// Every character replaced by its lower-case mapping (capital I with dot above becomes two
// characters; a capital sigma at the end of a word becomes the final small sigma). Bytes that are
// not UTF-8 are kept as they are.
std::string unicode_lowercase(std::string_view text);

}  // namespace txq::repo
