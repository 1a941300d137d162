// Output of the test helper programs: a failure as txq itself reports it, and result lines.
#pragma once

#include <unistd.h>

#include <string>

#include "cli/entry.h"
#include "core/errors.h"
#include "platform/fd.h"

namespace txq::testing {

// Writes the error as txq does to standard error; returns the helpers' failure status, 1.
inline int report(const tessal_core::Error& e) {
  (void)platform::write_all(STDERR_FILENO, cli::render_error_human(e));
  return 1;
}

// Writes one line to standard output.
inline void say(const std::string& text) { (void)platform::write_all(STDOUT_FILENO, text + "\n"); }

}  // namespace txq::testing
