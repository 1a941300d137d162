#include "cli/output.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/json/text.h"
#include "core_aliases.h"
#include "platform/fd.h"

namespace txq::cli {

namespace {

// The first failure to write standard output. Later writes are not tried: what follows a lost
// piece would be read as if the piece were there.
std::optional<Error>& kept_stdout_failure() {
  static std::optional<Error> failure;
  return failure;
}

}  // namespace

void write_warnings(std::string_view text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

tessal_core::Status write_stdout(std::string_view text) {
  std::optional<Error>& kept = kept_stdout_failure();
  if (kept) return *kept;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    int err = errno;
    if (err == EPIPE) platform::note_stdout_closed();
    kept = tessal_core::Error::from_errno(
        err, std::string("failed to write to standard output: ") + std::strerror(err));
    return *kept;
  }
  return {};
}

tessal_core::Status stdout_failure() {
  if (const std::optional<Error>& kept = kept_stdout_failure()) return *kept;
  return {};
}

}  // namespace txq::cli
