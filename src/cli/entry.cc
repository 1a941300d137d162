#include "cli/entry.h"

#include <csignal>
#include <cstdio>
#include <variant>

#include "cli/dispatch.h"
#include "cli/output.h"
#include "cli/parser.h"
#include "core/json/json.h"
#include "core/json/schema.h"
#include "core/json/text.h"
#include "core_aliases.h"

namespace txq::cli {

// Messages quote record-borne text (paths, names, ids from another clone): on a terminal each
// layer stays one line and carries no control sequence.
std::string render_error_human(const Error& error) {
  std::string out = "error[";
  out += error_code_text(error_code(error));
  out += "]: ";
  out += tessal_core::json::escape_controls(error.message());
  out += "\n";
  for (const auto& cause : error.causes()) {
    out += "caused by: ";
    out += tessal_core::json::escape_controls(cause);
    out += "\n";
  }
  return out;
}

std::string render_error_json(const Error& error) {
  ErrorEnvelope envelope = error_envelope(error);
  // Every text was made valid UTF-8 by error_envelope, so writing cannot fail.
  std::string out = tessal_core::json::to_compact(envelope).value_or("{}");
  out += "\n";
  return out;
}

int main_entry(int argc, const char* const* argv) {
  // A closed pipe on standard output must end a command with an error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  ParseOutcome parsed = parse_command_line(argc, argv);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    FILE* stream = exit->stream == OutputStream::kStdout ? stdout : stderr;
    std::fwrite(exit->text.data(), 1, exit->text.size(), stream);
    std::fflush(stream);
    return exit->status;
  }
  Cli cli = std::move(std::get<Cli>(parsed));
  const bool json = cli.json;
  auto result = run(std::move(cli));
  std::fflush(stdout);
  if (result.ok()) return 0;
  std::string text = json ? render_error_json(result.error()) : render_error_human(result.error());
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return exit_status(result.error());
}

}  // namespace txq::cli
