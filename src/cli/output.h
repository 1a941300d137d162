// Output of the command line: standard output, warnings on standard error, and the JSON printer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json/json.h"
#include "json_docs/error_envelope.h"

namespace txq::cli {

// Writes `text` to standard output; a failed write is an error.
tessal_core::Status write_stdout(std::string_view text);

// Writes warnings (whole lines) to standard error. A warning that cannot be written does not fail
// the command.
void write_warnings(std::string_view text);

// One JSON document pretty-printed with a two-space indent and a newline.
template <typename T>
tessal_core::Result<std::string> json_text(const T& value) {
  std::string out = TRY(tessal_core::json::to_pretty(value));
  out.push_back('\n');
  return out;
}

// Prints one JSON document as json_text writes it.
template <typename T>
tessal_core::Status print_json(const T& value) {
  return write_stdout(TRY(json_text(value)));
}

}  // namespace txq::cli
