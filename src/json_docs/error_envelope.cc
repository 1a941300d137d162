/*
 * Turns an error into its JSON object, whose exit_code is the number exit_status returns.
 */
#include "json_docs/error_envelope.h"

#include "core/json/text.h"
#include "core_aliases.h"

namespace txq::cli {

// The added one keeps index 0 from becoming status 0, which means success.
int exit_status(const Error& error) { return error_code_index(error_code(error)) + 1; }

ErrorEnvelope error_envelope(const Error& error) {
  ErrorEnvelope e;
  e.error.code = std::string(error_code_text(error_code(error)));
  e.error.exit_code = static_cast<std::uint64_t>(exit_status(error));
  e.error.message = lossy_utf8(error.message());
  for (const auto& cause : error.causes()) e.error.chain.push_back(lossy_utf8(cause));
  return e;
}

}  // namespace txq::cli
