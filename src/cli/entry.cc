#include "cli/entry.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <variant>

#include "cli/dispatch.h"
#include "cli/output.h"
#include "cli/parser.h"
#include "core/json/json.h"
#include "core/json/schema.h"
#include "core/json/text.h"
#include "core_aliases.h"
#include "platform/fd.h"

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

namespace {

// A closed standard output (`txq log | head -1`) is the reader saying it has read enough: the
// command ends as SIGPIPE would have ended it, quietly and with that conventional status, in
// both output modes. The signal is ignored while the command runs, so that a write to a server
// child that went away is an error the command handles, and a store write is never cut short;
// here everything is already released.
int end_for_closed_stdout() {
  std::fflush(stderr);
  std::signal(SIGPIPE, SIG_DFL);
  std::raise(SIGPIPE);
  return 128 + SIGPIPE;  // where the signal is blocked, the status a shell reports for it
}

}  // namespace

int main_entry(int argc, const char* const* argv) {
  // A closed pipe on standard output must end a command through its error path, not kill the
  // process in the middle of it.
  std::signal(SIGPIPE, SIG_IGN);
  ParseOutcome parsed = parse_command_line(argc, argv);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    FILE* stream = exit->stream == OutputStream::kStdout ? stdout : stderr;
    std::fwrite(exit->text.data(), 1, exit->text.size(), stream);
    if (std::fflush(stream) != 0 && errno == EPIPE && stream == stdout) {
      return end_for_closed_stdout();
    }
    return exit->status;
  }
  Cli cli = std::move(std::get<Cli>(parsed));
  const bool json = cli.json;
  auto result = run(std::move(cli));
  if (std::fflush(stdout) != 0) {
    if (errno == EPIPE) {
      platform::note_stdout_closed();
    } else if (result.ok()) {
      const int err = errno;
      result = Error::from_errno(
          err, std::string("failed to write to standard output: ") + std::strerror(err));
    }
  }
  if (platform::stdout_closed()) return end_for_closed_stdout();
  // Output an arm printed without looking at the result still counts: a command whose output
  // did not all arrive does not end as a success.
  if (result.ok()) result = stdout_failure();
  if (result.ok()) return 0;
  std::string text = json ? render_error_json(result.error()) : render_error_human(result.error());
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return exit_status(result.error());
}

}  // namespace txq::cli
