// Help, usage and parse-error texts generated from the command tree.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cli/grammar.h"

namespace txq::cli {

// The commands from the root down to the one at hand: {root}, {root, realm}, ...
using CommandPath = std::span<const CommandDef* const>;

// How an argument is shown in usage and messages: "--message <MESSAGE>", "--all", "<URL>",
// "[PATH]", "[PATHS]...".
std::string arg_display(const ArgDef& arg);

// "txq record [OPTIONS] --message <MESSAGE> [PATHS]..."
std::string usage_line(CommandPath path);

// The help of a command: usage, about, subcommands, arguments, options.
std::string render_help(CommandPath path);

// The help of the generated `help` subcommand of the group at the end of `path`.
std::string render_help_subcommand_help(CommandPath path);
// "txq realm help [COMMAND]..."
std::string help_subcommand_usage(CommandPath path);

// A parse error with the usage of the command at fault.
std::string render_parse_error(std::string_view message, std::string_view usage);

}  // namespace txq::cli
