#include "cli/dispatch.h"

#include <variant>

#include "cli/grammar.h"

namespace txq::cli {

using tessal_core::Error;
using tessal_core::ErrorCode;
using tessal_core::Status;

namespace {

// Appends the names of the chosen subcommands below `def` for the typed value `v`.
template <typename V>
void append_words(const CommandDef& def, const V& v, std::string& out) {
  if constexpr (requires { v.command.index(); }) {
    const CommandDef& sub = def.subcommands[v.command.index()];
    out += ' ';
    out += sub.name;
    std::visit([&](const auto& inner) { append_words(sub, inner, out); }, v.command);
  }
}

Status not_available(const Cli& cli) {
  return Error(ErrorCode::Unsupported,
               "`txq " + command_words(cli) + "` is not available in this build yet");
}

}  // namespace

std::string command_words(const Cli& cli) {
  const CommandDef& root = command_tree();
  const CommandDef& top = root.subcommands[cli.command.index()];
  std::string out(top.name);
  std::visit([&](const auto& cmd) { append_words(top, cmd, out); }, cli.command);
  return out;
}

Status run(Cli cli) { return not_available(cli); }

}  // namespace txq::cli
