/*
 * Accepts or refuses an id by its length, its literal prefix and its characters.
 */
#include "sync/ids.h"

#include <algorithm>

namespace tessal_sync {

namespace {

// Spelled out as ASCII ranges, so the answer does not depend on the locale.
bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

bool valid_id(std::string_view id, std::string_view prefix) {
  if (id.size() <= prefix.size() || id.size() > kMaxIdLength) return false;
  if (id.substr(0, prefix.size()) != prefix) return false;
  return std::all_of(id.begin(), id.end(), is_id_char);
}

}  // namespace tessal_sync
