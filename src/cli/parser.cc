/*
 * Turns the words of a command line into a filled Cli, or into a ParseExit with the stream, status
 * and text to end with. Parser reads the words from left to right: a command name descends one
 * level in the command tree, and options and positionals are recorded as matches on the commands
 * entered so far. When the words run out, finish_leaf checks how the leaf's arguments relate and
 * fills in defaults, and only then does decode_cli build the result. The first error or request
 * for help ends the parse.
 */
#include "cli/parser.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/grammar.h"
#include "cli/help.h"
#include "cli/text.h"

namespace txq::cli {

namespace {

// Also the status when a group is named with nothing after it and its help goes to stderr; help
// that was asked for ends with 0.
constexpr int kUsageStatus = 2;

// Decimal digits only: no sign, no blanks, no base prefix. Leading zeros are plain decimal
// ("010" is ten).
std::optional<std::string> parse_u64(std::string_view text, std::uint64_t& out) {
  // The returned string is the cause of a failure, and nullopt means success.
  if (text.empty()) return std::string("expected an unsigned decimal number, digits 0-9 only");
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::string("expected an unsigned decimal number, digits 0-9 only");
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With digit 5 the
    // limit is 1844674407370955161, so 18446744073709551615 passes; with digit 6 it is
    // 1844674407370955160, so a last digit of 6 is refused.
    if (value > (kMax - digit) / 10) {
      return std::string("number is larger than the maximum 18446744073709551615");
    }
    value = value * 10 + digit;
  }
  out = value;
  return std::nullopt;
}

// The raw word may be the very one refused for bad UTF-8, so it is quoted through lossy_utf8.
std::string invalid_value(const ArgDef& arg, std::string_view raw, std::string_view cause) {
  std::string out = "invalid value '" + lossy_utf8(raw) + "' for '" + arg_display(arg) + "': ";
  out += cause;
  return out;
}

// Reads one value by the argument's value kind; gives the parse error when the kind refuses it.
std::optional<std::string> convert(const ArgDef& arg, std::string raw, ArgValue& out) {
  switch (arg.kind) {
    case ValueKind::kPath:
      // Taken byte for byte with no UTF-8 check, because a POSIX file name need not be valid
      // UTF-8.
      out = std::move(raw);
      return std::nullopt;
    case ValueKind::kText:
      if (!is_valid_utf8(raw)) return invalid_value(arg, raw, "the value is not valid UTF-8");
      out = std::move(raw);
      return std::nullopt;
    case ValueKind::kU64: {
      std::uint64_t number = 0;
      if (auto cause = parse_u64(raw, number)) return invalid_value(arg, raw, *cause);
      out = number;
      return std::nullopt;
    }
    case ValueKind::kCustody: {
      if (!is_valid_utf8(raw)) return invalid_value(arg, raw, "the value is not valid UTF-8");
      const std::optional<CustodyClass> custody = CustodyClass::parse(raw);
      if (!custody) return invalid_value(arg, raw, unknown_custody_class_message(raw));
      out = *custody;
      return std::nullopt;
    }
    case ValueKind::kFlag:
      break;
  }
  return invalid_value(arg, raw, "the argument takes no value");
}

// One pair finds both the definition and its match, because a node's args are sized to the
// command's argument table. Unlike a pointer to a match, it stays valid when chain_ grows.
struct ArgRef {
  std::size_t depth;  // position in the chain: 0 for the root's global options
  std::size_t index;  // position in that command's argument table
};

// Good for one run, since the read position and the matches are not reset.
class Parser {
 public:
  explicit Parser(std::span<const std::string> args) : args_(args) { enter(command_tree()); }

  // The order of the tests matters. In a group "--" is no separator: it reaches short_options,
  // where the second dash is looked up as a letter.
  ParseOutcome run() {
    while (pos_ < args_.size()) {
      word_ = pos_;
      const std::string& word = args_[pos_];
      std::optional<ParseExit> exit;
      if (only_positionals_) {
        exit = positional_word(word);
      } else if (word == "--" && !current().group()) {
        // Everything after "--" is a positional word, even when it starts with a dash.
        only_positionals_ = true;
        ++pos_;
      } else if (word.size() > 1 && word[0] == '-' && dash_value(word)) {
        // Decided ahead of the option branches, which would refuse such a word as an unknown
        // option.
        exit = positional_word(word);
      } else if (word.size() > 2 && word.starts_with("--")) {
        exit = long_option(word);
      } else if (word.size() > 1 && word[0] == '-') {
        exit = short_options(word);
      } else {
        // A lone "-" also lands here.
        exit = positional_word(word);
      }
      if (exit) return std::move(*exit);
    }
    // For the words {"realm"}, entered_at_ and the size are both 1, so the help is shown. A global
    // option after the name makes the size 2, and the error names the missing subcommand instead.
    if (current().group()) {
      // Nothing at all after the name: show what the command offers (as an error).
      if (entered_at_ == args_.size()) return help(OutputStream::kStderr, kUsageStatus);
      return missing_subcommand();
    }
    // Has to come before decode_cli, so that the defaults are in chain_ when it is decoded.
    if (auto exit = finish_leaf()) return std::move(*exit);
    Cli cli;
    if (auto message = decode_cli(chain_, cli)) return error(*message);
    return cli;
  }

 private:
  // The constructor enters the root, so path_ is not empty here.
  const CommandDef& current() const { return *path_.back(); }
  const ArgDef& def_of(ArgRef ref) const { return chain_[ref.depth].def->args[ref.index]; }
  ArgMatch& match_of(ArgRef ref) { return chain_[ref.depth].args[ref.index]; }

  // Makes def the current command. Below the root, def must be an element of the current command's
  // subcommands and not a copy, because its index is the distance between the two addresses: the
  // third subcommand gives 2. That index goes to the parent's node, so it is stored before the new
  // node and path entry are pushed.
  void enter(const CommandDef& def) {
    if (!chain_.empty()) {
      chain_.back().chosen = static_cast<std::size_t>(&def - current().subcommands.data());
    }
    NodeMatch node;
    node.def = &def;
    node.args.resize(def.args.size());
    chain_.push_back(std::move(node));
    path_.push_back(&def);
    entered_at_ = pos_;
    positionals_.clear();
    next_positional_ = 0;
    for (std::size_t i = 0; i < def.args.size(); ++i) {
      if (def.args[i].positional()) positionals_.push_back(i);
    }
  }

  ParseExit help(OutputStream stream, int status) const {
    return ParseExit{stream, status, render_help(path_)};
  }

  ParseExit error(std::string_view message) const {
    return ParseExit{OutputStream::kStderr, kUsageStatus,
                     render_parse_error(message, usage_line(path_))};
  }

  // "help" is not in the subcommand table, as positional_word handles it, so it is added by hand
  // and closes the list after the last comma.
  ParseExit missing_subcommand() const {
    std::string message = "a subcommand is required but one was not provided\n  [subcommands: ";
    for (const CommandDef& sub : current().subcommands) {
      message += sub.name;
      message += ", ";
    }
    message += "help]";
    return error(message);
  }

  // Looks in the current command first and then in the root, so a command's own option hides a
  // global one of the same name. Commands between the two are not searched: three levels down, an
  // option of the middle group is not found. At the root both passes read the same table.
  std::optional<ArgRef> find_long(std::string_view name) const {
    for (std::size_t depth : {path_.size() - 1, std::size_t{0}}) {
      const std::vector<ArgDef>& args = path_[depth]->args;
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (!args[i].positional() && args[i].long_name == name) return ArgRef{depth, i};
      }
    }
    return std::nullopt;
  }

  // Searches in the same order as find_long, and letters in hidden_shorts match as well.
  std::optional<ArgRef> find_short(char letter) const {
    for (std::size_t depth : {path_.size() - 1, std::size_t{0}}) {
      const std::vector<ArgDef>& args = path_[depth]->args;
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i].short_name == letter ||
            args[i].hidden_shorts.find(letter) != std::string_view::npos) {
          return ArgRef{depth, i};
        }
      }
    }
    return std::nullopt;
  }

  std::optional<ParseExit> unexpected_value(std::string_view value, std::string_view arg) const {
    return error("unexpected value '" + lossy_utf8(value) + "' for '" + std::string(arg) +
                 "' found; no more were expected");
  }

  std::optional<ParseExit> given_twice(const ArgDef& arg) const {
    return error("the argument '" + arg_display(arg) + "' cannot be used multiple times");
  }

  // A flag counts once only, so "-ff" is an error just as "-f -f" is.
  std::optional<ParseExit> count_flag(ArgRef ref) {
    ArgMatch& match = match_of(ref);
    if (match.occurrences > 0) return given_twice(def_of(ref));
    match.occurrences = 1;
    match.first_word = word_;
    return std::nullopt;
  }

  std::optional<ParseExit> take_value(ArgRef ref, std::string raw) {
    const ArgDef& arg = def_of(ref);
    ArgMatch& match = match_of(ref);
    // Checked before the conversion, so a repeated option with a bad value is reported as
    // repeated.
    if (!arg.multiple && match.occurrences > 0) return given_twice(arg);
    ArgValue value;
    if (auto message = convert(arg, std::move(raw), value)) return error(*message);
    // Keeps the place of the first occurrence, by which finish_leaf tells which of two conflicting
    // arguments came later.
    if (match.occurrences == 0) match.first_word = word_;
    ++match.occurrences;
    match.values.push_back(std::move(value));
    return std::nullopt;
  }

  // The value of an option whose value is not attached: the next word, whatever it looks like.
  std::optional<ParseExit> take_next_word(ArgRef ref) {
    if (pos_ >= args_.size()) {
      return error("a value is required for '" + arg_display(def_of(ref)) +
                   "' but none was supplied");
    }
    // Steps past the value so that run does not read it again as a word. word_ still points at the
    // option.
    return take_value(ref, args_[pos_++]);
  }

  std::optional<ParseExit> long_option(std::string_view word) {
    ++pos_;
    std::string_view name = word.substr(2);
    std::optional<std::string_view> attached;
    // Only the first "=" splits: "--name=a=b" gives the value "a=b". "--name=" attaches an empty
    // value, which is not the same as no value, so the next word is left alone.
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      attached = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Answered before the table lookup and without looking at later words, so an error further
    // along does not hide the help.
    if (name == "help") {
      if (attached) return unexpected_value(*attached, "--help");
      return help(OutputStream::kStdout, 0);
    }
    const std::optional<ArgRef> ref = find_long(name);
    if (!ref) return error("unexpected argument '--" + lossy_utf8(name) + "' found");
    const ArgDef& arg = def_of(*ref);
    if (!arg.takes_value()) {
      if (attached) return unexpected_value(*attached, arg_display(arg));
      return count_flag(*ref);
    }
    if (attached) return take_value(*ref, std::string(*attached));
    return take_next_word(*ref);
  }

  // "-f", "-fA" (flags in a cluster), "-mtext" and "-m text" (a value attached or following).
  std::optional<ParseExit> short_options(std::string_view word) {
    ++pos_;
    for (std::size_t j = 1; j < word.size(); ++j) {
      const char letter = word[j];
      // Help wins only while letters are still read as options: "-fh" asks for help if f is a
      // flag, but if m takes a value, "-mh" gives it "h".
      if (letter == 'h') return help(OutputStream::kStdout, 0);
      const std::optional<ArgRef> ref = find_short(letter);
      if (!ref) {
        // A byte outside printable ASCII may be one part of a longer UTF-8 character, so the whole
        // word is shown instead of a broken piece.
        const bool printable = letter > ' ' && letter < 0x7F;
        const std::string shown = printable ? std::string{'-', letter} : lossy_utf8(word);
        return error("unexpected argument '" + shown + "' found");
      }
      if (!def_of(*ref).takes_value()) {
        if (auto exit = count_flag(*ref)) return exit;
        continue;
      }
      std::string_view rest = word.substr(j + 1);
      if (rest.empty()) return take_next_word(*ref);
      // One "=" is dropped, so "-m=text" gives "text" and "-m==x" gives "=x". "-m=" gives an empty
      // value and does not take the next word, because the rest was not empty before this step.
      if (rest.front() == '=') rest.remove_prefix(1);
      return take_value(*ref, std::string(rest));
    }
    return std::nullopt;
  }

  // Whether a word that begins with a dash is the value of the next positional: one that takes
  // such values, when the word names no option of the command (nor asks for help).
  bool dash_value(std::string_view word) const {
    if (current().group() || next_positional_ >= positionals_.size()) return false;
    if (!def_of(ArgRef{path_.size() - 1, positionals_[next_positional_]}).hyphen_values) {
      return false;
    }
    if (word == "-h" || word == "--help" || word.starts_with("--help=")) return false;
    if (word.starts_with("--")) {
      std::string_view name = word.substr(2);
      // Only the part before "=" is looked up; with no "=" present, substr keeps the whole name.
      return !find_long(name.substr(0, name.find('=')));
    }
    // Only the first letter decides. The index is in range because run asks only about words
    // longer than one character.
    return !find_short(word[1]);
  }

  std::optional<ParseExit> positional_word(const std::string& word) {
    ++pos_;
    if (current().group()) {
      // Tested ahead of the table, so a subcommand of that name could not be reached.
      if (word == "help") return help_subcommand();
      for (const CommandDef& sub : current().subcommands) {
        if (sub.name == word) {
          enter(sub);
          return std::nullopt;
        }
      }
      return error("unrecognized subcommand '" + lossy_utf8(word) + "'");
    }
    if (next_positional_ >= positionals_.size()) {
      return error("unexpected argument '" + lossy_utf8(word) + "' found");
    }
    const ArgRef ref{path_.size() - 1, positionals_[next_positional_]};
    // A positional that takes many values keeps its place, so it receives every later positional
    // word and one declared after it would get none.
    if (!def_of(ref).multiple) ++next_positional_;
    return take_value(ref, word);
  }

  // "help", "help realm", "help realm create": the help of the named command, on stdout.
  std::optional<ParseExit> help_subcommand() {
    // Works on a copy, so path_ still names the command where "help" was typed, and the usage line
    // of an error is built from that.
    std::vector<const CommandDef*> target = path_;
    while (pos_ < args_.size()) {
      const std::string& word = args_[pos_++];
      if (word == "-h" || word == "--help") {
        return ParseExit{OutputStream::kStdout, 0, render_help_subcommand_help(path_)};
      }
      const CommandDef* found = nullptr;
      for (const CommandDef& sub : target.back()->subcommands) {
        if (sub.name == word) found = &sub;
      }
      // A closing "help" after a group, as in "help realm help", describes the group's own help
      // command. With more words after it, it is refused as an unknown subcommand.
      if (!found && word == "help" && target.back()->group() && pos_ == args_.size()) {
        return ParseExit{OutputStream::kStdout, 0, render_help_subcommand_help(target)};
      }
      if (!found) {
        return ParseExit{OutputStream::kStderr, kUsageStatus,
                         render_parse_error("unrecognized subcommand '" + lossy_utf8(word) + "'",
                                            help_subcommand_usage(path_))};
      }
      target.push_back(found);
    }
    return ParseExit{OutputStream::kStdout, 0, render_help(target)};
  }

  // Looks only among the current command's arguments, so finish_leaf skips a relation whose id is
  // not found there.
  std::optional<std::size_t> index_of(std::string_view id) const {
    const std::vector<ArgDef>& args = current().args;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i].has_identifier(id)) return i;
    }
    return std::nullopt;
  }

  // Relations, required arguments and defaults of the chosen leaf command.
  std::optional<ParseExit> finish_leaf() {
    const std::vector<ArgDef>& args = current().args;
    std::vector<ArgMatch>& matches = chain_.back().args;
    // Filled defaults do not count as given, because they leave occurrences at 0.
    auto given = [&](std::size_t i) { return matches[i].occurrences > 0; };

    for (std::size_t i = 0; i < args.size(); ++i) {
      if (!given(i)) continue;
      for (std::string_view id : args[i].conflicts_ids) {
        const std::optional<std::size_t> j = index_of(id);
        if (!j || !given(*j)) continue;
        // Name the one given later as the one that cannot be used.
        const bool i_later = matches[i].first_word > matches[*j].first_word;
        const ArgDef& later = args[i_later ? i : *j];
        const ArgDef& earlier = args[i_later ? *j : i];
        return error("the argument '" + arg_display(later) + "' cannot be used with '" +
                     arg_display(earlier) + "'");
      }
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (!given(i)) continue;
      for (std::string_view id : args[i].requires_ids) {
        const std::optional<std::size_t> j = index_of(id);
        if (!j || given(*j)) continue;
        return error("the argument '" + arg_display(args[i]) + "' requires '" +
                     arg_display(args[*j]) + "'");
      }
    }
    // Gathered first, so that one error names everything missing instead of one argument per
    // attempt.
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i].required && !given(i)) missing.push_back(arg_display(args[i]));
    }
    if (!missing.empty()) {
      std::string message = missing.size() == 1
                                ? "the following required argument was not provided: "
                                : "the following required arguments were not provided: ";
      for (std::size_t k = 0; k < missing.size(); ++k) {
        if (k > 0) message += ", ";
        message += missing[k];
      }
      return error(message);
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (given(i) || !args[i].default_text) continue;
      ArgValue value;
      // A default passes through the same conversion as a typed value, so a bad default text ends
      // as a usage error.
      if (auto message = convert(args[i], std::string(*args[i].default_text), value)) {
        return error(*message);
      }
      matches[i].values.push_back(std::move(value));
    }
    return std::nullopt;
  }

  // A view only: the caller's words must outlive the parser.
  std::span<const std::string> args_;
  std::size_t pos_ = 0;   // the next word to read
  std::size_t word_ = 0;  // the word being read, for the order of first occurrences
  // One node per command entered, root first, in step with path_, so a depth means the same
  // command in both.
  std::vector<NodeMatch> chain_;
  std::vector<const CommandDef*> path_;
  std::size_t entered_at_ = 0;  // the first word after the current command's name
  // Argument table indexes of the current command's positionals, in declaration order; rebuilt by
  // enter.
  std::vector<std::size_t> positionals_;
  std::size_t next_positional_ = 0;
  bool only_positionals_ = false;
};

}  // namespace

ParseOutcome parse_command_line(std::span<const std::string> args) { return Parser(args).run(); }

ParseOutcome parse_command_line(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // The program name is left out, and an argc of 0 leaves the list empty, which the parser answers
  // with the root's help if the root is a group.
  if (argc > 1) args.reserve(static_cast<std::size_t>(argc - 1));
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_command_line(args);
}

}  // namespace txq::cli
