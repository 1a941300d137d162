#include "cli/output.h"

#include <cerrno>
#include <cstring>

#include "cli/entry.h"
#include "core/json/text.h"
#include "core_aliases.h"

namespace txq::cli {

ErrorEnvelope error_envelope(const tessal_core::Error& error) {
  ErrorEnvelope e;
  e.error.code =
      std::string(tessal_core::errors::error_code_text(tessal_core::errors::error_code(error)));
  e.error.exit_code = static_cast<std::uint64_t>(exit_status(error));
  e.error.message = lossy_utf8(error.message());
  for (const auto& cause : error.causes()) e.error.chain.push_back(lossy_utf8(cause));
  return e;
}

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
