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

// Writes `text` to standard output; a failed write is an error. After one write failed, none is
// tried again and each returns that failure.
tessal_core::Status write_stdout(std::string_view text);

// The failure of an earlier write_stdout, if any: a command whose output was lost does not end as
// a success even where the arm printed without looking at the result.
tessal_core::Status stdout_failure();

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
