/*
 * Turns a path through the command tree into usage lines, help pages and parse-error text. Each
 * function returns a string and prints nothing, so the caller picks the stream and the exit
 * status. The whole path supplies the words after "Usage:", while its last command supplies the
 * about text, arguments and subcommands. usage_line and render_help read that last element, so
 * their path must not be empty.
 */
#include "cli/help.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace txq::cli {

namespace {

constexpr std::string_view kHelpCommandAbout =
    "Print this message or the help of the given subcommand(s)";
constexpr std::string_view kHelpOptionHelp = "Print help";

using Row = std::pair<std::string, std::string>;

// Rows as an aligned two-column list; a row without a right column has no trailing blanks.
void append_rows(std::string& out, std::string_view title, const std::vector<Row>& rows) {
  if (rows.empty()) return;
  // The longest left cell sets the column, counted in bytes. With "create", "list" and "help" the
  // width is 6, so "help" gets 6 - 4 + 2 = 4 blanks before its text.
  std::size_t width = 0;
  for (const Row& row : rows) width = std::max(width, row.first.size());
  out += '\n';
  out += title;
  out += ":\n";
  for (const Row& row : rows) {
    out += "  ";
    out += row.first;
    if (!row.second.empty()) {
      out.append(width - row.first.size() + 2, ' ');
      out += row.second;
    }
    out += '\n';
  }
}

std::string command_words(CommandPath path) {
  std::string out;
  for (const CommandDef* def : path) {
    if (!out.empty()) out += ' ';
    out += def->name;
  }
  return out;
}

std::string arg_help(const ArgDef& arg) {
  std::string text(arg.help);
  if (arg.default_text) {
    if (!text.empty()) text += ' ';
    text += "[default: ";
    text += *arg.default_text;
    text += ']';
  }
  return text;
}

std::string option_left(const ArgDef& arg) {
  std::string left;
  if (arg.short_name != 0) {
    left = "-";
    left += arg.short_name;
    left += ", ";
  } else {
    // Four blanks are as wide as "-m, ", so long names line up whether or not a short letter
    // precedes them.
    left = "    ";
  }
  left += arg_display(arg);
  return left;
}

}  // namespace

std::string arg_display(const ArgDef& arg) {
  if (!arg.positional()) {
    std::string out = "--";
    out += arg.long_name;
    if (arg.takes_value()) out += " <" + arg.value_name() + ">";
    return out;
  }
  const std::string value = arg.value_name();
  std::string out = arg.required ? "<" + value + ">" : "[" + value + "]";
  if (arg.multiple) out += "...";
  return out;
}

std::string usage_line(CommandPath path) {
  const CommandDef& def = *path.back();
  std::string out = command_words(path) + " [OPTIONS]";
  // Required options come before the positionals whatever their order in the table; optional ones
  // are covered by "[OPTIONS]".
  for (const ArgDef& arg : def.args) {
    if (!arg.positional() && arg.required) out += " " + arg_display(arg);
  }
  for (const ArgDef& arg : def.args) {
    if (arg.positional()) out += " " + arg_display(arg);
  }
  if (def.group()) out += " <COMMAND>";
  return out;
}

std::string render_help(CommandPath path) {
  const CommandDef& def = *path.back();
  std::string out = "Usage: " + usage_line(path) + "\n";
  if (!def.about.empty()) {
    out += '\n';
    out += def.about;
    out += '\n';
  }

  std::vector<Row> commands;
  for (const CommandDef& sub : def.subcommands) commands.emplace_back(sub.name, sub.about);
  // The tree has no "help" row, so it is added here, and for groups only: a leaf keeps an empty
  // list and append_rows then drops the whole section.
  if (def.group()) commands.emplace_back("help", kHelpCommandAbout);
  append_rows(out, "Commands", commands);

  std::vector<Row> arguments;
  std::vector<Row> options;
  for (const ArgDef& arg : def.args) {
    if (arg.positional()) {
      arguments.emplace_back(arg_display(arg), arg_help(arg));
    } else {
      options.emplace_back(option_left(arg), arg_help(arg));
    }
  }
  // The global options belong to every command; the root lists them as its own.
  if (path.size() > 1) {
    // For the root itself the loop above has already listed these rows, so a path of length one
    // must skip this or they would appear twice.
    for (const ArgDef& arg : path.front()->args) {
      options.emplace_back(option_left(arg), arg_help(arg));
    }
  }
  options.emplace_back("-h, --help", kHelpOptionHelp);
  append_rows(out, "Arguments", arguments);
  append_rows(out, "Options", options);
  return out;
}

std::string help_subcommand_usage(CommandPath path) {
  return command_words(path) + " help [COMMAND]...";
}

std::string render_help_subcommand_help(CommandPath path) {
  std::string out = "Usage: " + help_subcommand_usage(path) + "\n\n";
  out += kHelpCommandAbout;
  out += '\n';
  append_rows(out, "Arguments", {Row{"[COMMAND]...", "Print help for the subcommand(s)"}});
  return out;
}

std::string render_parse_error(std::string_view message, std::string_view usage) {
  std::string out = "error: ";
  out += message;
  out += "\n\nUsage: ";
  out += usage;
  out += "\n\nFor more information, try '--help'.\n";
  return out;
}

}  // namespace txq::cli
