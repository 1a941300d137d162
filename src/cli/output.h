// Output of the command line: the JSON printer and the error object that the daemon and the MCP
// server share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json/json.h"

namespace txq::cli {

struct ErrorBody {
  std::string code;
  std::uint64_t exit_code = 0;
  std::string message;
  std::vector<std::string> chain;
};
TXQ_JSON_STRUCT(ErrorBody, "ErrorBody", TXQ_REQ(code), TXQ_REQ(exit_code), TXQ_REQ(message),
                TXQ_REQ(chain));

struct ErrorEnvelope {
  ErrorBody error;
};
TXQ_JSON_STRUCT(ErrorEnvelope, "ErrorEnvelope", TXQ_REQ(error));

// The error object of a failure (messages made valid UTF-8 for display).
ErrorEnvelope error_envelope(const tessal_core::Error& error);

// Writes `text` to standard output; a failed write is an error.
tessal_core::Status write_stdout(std::string_view text);

// Writes warnings (whole lines) to standard error. A warning that cannot be written does not fail
// the command.
void write_warnings(std::string_view text);

// Prints one JSON document pretty-printed with a two-space indent and a newline.
template <typename T>
tessal_core::Status print_json(const T& value) {
  std::string out = TRY(tessal_core::json::to_pretty(value));
  out.push_back('\n');
  return write_stdout(out);
}

}  // namespace txq::cli
