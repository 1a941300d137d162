/*
 * Deletes leftover temporary files from one directory, without descending into others; a file goes
 * only when its name, type and age all qualify.
 */
#include "platform/sweep.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <system_error>

namespace txq::platform {

namespace {

constexpr std::string_view kInfix = ".tmp-";
constexpr std::size_t kUuidLength = 36;

}  // namespace

bool is_temporary_name(std::string_view name) {
  // The infix and UUID take 5 + 36 = 41 characters, so a name needs at least 42: something must
  // precede the infix.
  if (name.size() <= kInfix.size() + kUuidLength) return false;
  const std::string_view uuid = name.substr(name.size() - kUuidLength);
  if (name.substr(name.size() - kUuidLength - kInfix.size(), kInfix.size()) != kInfix) {
    return false;
  }
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::size_t sweep_stale_temporaries(const std::filesystem::path& dir) {
  const std::time_t cutoff = std::time(nullptr) - kStaleTemporaryAge.count();
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    if (!is_temporary_name(path.filename().native())) continue;
    struct stat st;
    // lstat does not follow links, so a link is judged as itself and skipped.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A file written exactly at the cutoff stays.
    if (st.st_mtime >= cutoff) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace txq::platform
