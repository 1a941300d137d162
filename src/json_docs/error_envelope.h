// The error object of a failure: what the command line prints on standard error with --json, and
// what the daemon and the tool server send for a failed call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json/declare.h"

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

// The exit status of a failed command: the index of its error code plus one (1 to 10).
int exit_status(const tessal_core::Error& error);

// The error object of a failure (messages made valid UTF-8 for display).
ErrorEnvelope error_envelope(const tessal_core::Error& error);

}  // namespace txq::cli
