#include "cli/output.h"

#include <cerrno>
#include <cstring>

#include "core/json/text.h"
#include "core_aliases.h"

namespace txq::cli {

void write_warnings(std::string_view text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

tessal_core::Status write_stdout(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    int err = errno;
    return tessal_core::Error::from_errno(
        err, std::string("failed to write to standard output: ") + std::strerror(err));
  }
  return {};
}

}  // namespace txq::cli
