// The command tree of txq as data: every command, argument, default, relation, about and help
// text. One tree drives the parser, the help and usage texts, and the decoding into `Cli`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/custody_class_arg.h"

namespace txq::cli {

// What an argument's value is; a flag takes no value.
enum class ValueKind : std::uint8_t {
  kFlag,
  kText,     // valid UTF-8 only
  kPath,     // any bytes, as the operating system passed them
  kU64,      // unsigned decimal, 0 to 18446744073709551615
  kCustody,  // a custody class name
};

// One parsed value of an argument (text and path values are both strings).
using ArgValue = std::variant<std::string, std::uint64_t, CustodyClass>;

// Everything the parser collected for one argument.
struct ArgMatch {
  std::vector<ArgValue> values;  // in command-line order; a default is added as a value
  int occurrences = 0;           // how often the argument was given (defaults do not count)
  std::size_t first_word = 0;    // index of the word of its first occurrence, when given
};

struct ArgDef;
struct CommandDef;

// The arguments collected for one command of the chosen path, root first.
struct NodeMatch {
  const CommandDef* def = nullptr;
  std::vector<ArgMatch> args;  // parallel to def->args
  std::size_t chosen = 0;      // index of the chosen subcommand (groups only)
};

// Moves an argument's collected values into its field of the command value at `target`.
// Returns false when a required single value is missing.
using AssignFn = bool (*)(ArgMatch& match, void* target);

// Decodes the command at `chain[depth]` into the typed value at `target`; returns the decoding
// error message, if any.
using DecodeFn = std::optional<std::string> (*)(const CommandDef& def, std::span<NodeMatch> chain,
                                                std::size_t depth, void* target);

// The identifiers an argument's relation names: at most two, held in place, so that an argument
// row stays plain data that is copied without allocating.
struct IdList {
  std::array<std::string_view, 2> ids{};
  std::size_t count = 0;

  const std::string_view* begin() const { return ids.data(); }
  const std::string_view* end() const { return ids.data() + count; }
};

// One argument row. Every text is a view of a literal in the table: the tree is built at every
// start of the program, and rows without owned strings cost a copy each instead of allocations.
struct ArgDef {
  // The identifier as the table gives it: the long name ("author-name") unless set apart. With
  // its dashes read as underscores it names the field the argument fills and is what relations
  // name; identifier() gives that form.
  std::string_view id;
  std::string_view long_name;      // empty for a positional argument
  char short_name = 0;             // 0 when none
  std::string_view hidden_shorts;  // further short letters accepted but never shown
  ValueKind kind = ValueKind::kFlag;
  bool required = false;  // must be given (at least once when repeatable)
  bool multiple = false;  // repeatable option or multi-value positional
  bool global = false;    // accepted at every level of the tree
  // A positional whose value may begin with a dash (a random token in the URL-safe base64
  // alphabet does one time in 64): such a word fills it unless it names an option.
  bool hyphen_values = false;
  std::optional<std::string_view> default_text;  // read like a given value
  IdList requires_ids;
  IdList conflicts_ids;
  std::string_view help;
  AssignFn assign = nullptr;

  bool positional() const { return long_name.empty(); }
  bool takes_value() const { return kind != ValueKind::kFlag; }
  // "author_name": the identifier with its dashes as underscores.
  std::string identifier() const;
  // Whether identifier() is `name`, without building it.
  bool has_identifier(std::string_view name) const;
  // "AUTHOR_NAME": how usage and help show the argument's value.
  std::string value_name() const;
};

struct CommandDef {
  std::string_view name;
  std::string_view about;  // empty when the command has none
  std::vector<ArgDef> args;
  std::vector<CommandDef> subcommands;  // non-empty for a group (and the root)
  DecodeFn decode = nullptr;

  bool group() const { return !subcommands.empty(); }
};

// The root command "txq" with the whole tree below it; built once per process.
const CommandDef& command_tree();

// Decodes a successful parse (chain[0] is the root) into `Cli`, or gives the decoding error.
struct Cli;
std::optional<std::string> decode_cli(std::span<NodeMatch> chain, Cli& out);

}  // namespace txq::cli
