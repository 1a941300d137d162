// The argument parser of txq: reads the process arguments against the command tree and gives
// either the parsed command line or the text to print and the status to exit with.
#pragma once

#include <span>
#include <string>
#include <variant>

#include "cli/commands.h"

namespace txq::cli {

enum class OutputStream { kStdout, kStderr };

// The parser's own ending: help (stdout, status 0), the help of a bare root or group (stderr,
// status 2), or a parse error with usage (stderr, status 2). Nothing was run.
struct ParseExit {
  OutputStream stream = OutputStream::kStderr;
  int status = 2;
  std::string text;
};

using ParseOutcome = std::variant<Cli, ParseExit>;

// Parses the arguments that follow the program name, as raw operating-system bytes.
ParseOutcome parse_command_line(std::span<const std::string> args);

// Parses a process's argument vector; argv[0] (the program name) is skipped.
ParseOutcome parse_command_line(int argc, const char* const* argv);

}  // namespace txq::cli
