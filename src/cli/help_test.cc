/*
 * Runs whole command lines through parse_command_line and compares the text, stream and status it
 * ends with against literal expectations. The help pages are spelled out in full, so a change to a
 * table row, to the column widths or to the order of sections shows up here. The last test leaves
 * the parser aside and walks the command tree itself, checking the rules that the parser and the
 * help texts rely on.
 */
#include "cli/help.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cli/parser.h"

namespace txq::cli {
namespace {

using Args = std::vector<std::string>;

// Expects the command line to end in a ParseExit. If it parsed into a command instead, the failure
// is recorded and an empty exit returned, so the caller's comparisons still run and no null
// pointer is read.
ParseExit exit_of(const Args& args) {
  ParseOutcome outcome = parse_command_line(args);
  const auto* exit = std::get_if<ParseExit>(&outcome);
  if (exit == nullptr) {
    ADD_FAILURE() << "parsed instead of ending";
    return {};
  }
  return *exit;
}

// Commands and options are aligned separately. The widest option cell is "    --repo <REPO>" at 17
// characters, so "-h, --help" at 10 is followed by 17 - 10 + 2 = 9 blanks.
const char kRealmHelp[] =
    "Usage: txq realm [OPTIONS] <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  create\n"
    "  list\n"
    "  help    Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "      --repo <REPO>\n"
    "      --json\n"
    "  -h, --help         Print help\n";

TEST(Help, AskedForGoesToStdoutWithStatusZero) {
  const std::string root = exit_of({"--help"}).text;
  EXPECT_TRUE(
      root.starts_with("Usage: txq [OPTIONS] <COMMAND>\n\n"
                       "A permission-aware version control prototype.\n\nCommands:\n"));
  // The long option, the short one and the subcommand must give the same page, also when a global
  // flag comes first.
  for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"help"}, Args{"--json", "help"}}) {
    const ParseExit exit = exit_of(args);
    EXPECT_EQ(exit.stream, OutputStream::kStdout);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.text, root);
  }
  // Help for a group can be asked from the root or from within the group; both routes must end at
  // the same path and so the same usage line.
  for (const Args& args : {Args{"help", "realm"}, Args{"realm", "--help"}, Args{"realm", "-h"},
                           Args{"realm", "help"}}) {
    const ParseExit exit = exit_of(args);
    EXPECT_EQ(exit.stream, OutputStream::kStdout);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.text, kRealmHelp);
  }
}

// The text is the same as when help is asked for; only the stream and the status tell a script
// that no command was run.
TEST(Help, BareRootOrGroupPrintsHelpOnStderrWithStatusTwo) {
  const ParseExit root = exit_of({});
  EXPECT_EQ(root.stream, OutputStream::kStderr);
  EXPECT_EQ(root.status, 2);
  EXPECT_EQ(root.text, exit_of({"--help"}).text);

  const ParseExit realm = exit_of({"realm"});
  EXPECT_EQ(realm.stream, OutputStream::kStderr);
  EXPECT_EQ(realm.status, 2);
  EXPECT_EQ(realm.text, kRealmHelp);

  // Covers nested groups and a global flag ahead of a group: neither counts as choosing a command.
  for (const Args& args : {Args{"keychain"}, Args{"review", "authority"},
                           Args{"keychain", "backup"}, Args{"--json", "realm"}}) {
    const ParseExit exit = exit_of(args);
    EXPECT_EQ(exit.stream, OutputStream::kStderr);
    EXPECT_EQ(exit.status, 2);
    EXPECT_TRUE(exit.text.starts_with("Usage: txq ")) << exit.text;
  }
}

TEST(Help, WinsOverLaterWordsAndReachesNestedCommands) {
  // Help is acted on where it is read; an incomplete command line around it does not matter.
  EXPECT_EQ(exit_of({"record", "-h"}).status, 0);
  // The "h" sits in a cluster of short letters after the flag "f", and the required --message is
  // absent; help still ends the parse with status 0.
  EXPECT_EQ(exit_of({"record", "-fh"}).status, 0);
  // The unknown option stands after --help, so it is never reported.
  EXPECT_EQ(exit_of({"clone", "--help", "--bogus"}).status, 0);
  // The words after "help" are followed down from the group where "help" stands: from the root
  // here, from "keychain" in the next check.
  EXPECT_EQ(exit_of({"help", "review", "authority", "grant"}).text,
            exit_of({"review", "authority", "grant", "--help"}).text);
  EXPECT_EQ(exit_of({"keychain", "help", "backup", "import"}).text,
            exit_of({"keychain", "backup", "import", "-h"}).text);
  // A value that happens to read "--help" is a value.
  ParseOutcome outcome = parse_command_line(Args{"record", "-m", "--help"});
  // ASSERT leaves the test on a mismatch, before std::get would throw on the wrong alternative.
  ASSERT_TRUE(std::holds_alternative<Cli>(outcome));
  EXPECT_EQ(std::get<Record>(std::get<Cli>(outcome).command).message, "--help");
}

TEST(Help, HelpSubcommandHasItsOwnHelp) {
  const std::string text = exit_of({"help", "help"}).text;
  EXPECT_EQ(text,
            "Usage: txq help [COMMAND]...\n"
            "\n"
            "Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Arguments:\n"
            "  [COMMAND]...  Print help for the subcommand(s)\n");
  // The generated subcommand exists under each group, and its usage line carries that group's
  // path.
  EXPECT_EQ(exit_of({"realm", "help", "--help"}).text,
            "Usage: txq realm help [COMMAND]...\n"
            "\n"
            "Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Arguments:\n"
            "  [COMMAND]...  Print help for the subcommand(s)\n");
}

TEST(Help, LeafShowsArgumentsDefaultsAndVisibleAliasesOnly) {
  // REMOTE has no help text of its own, so the default stands alone in the right column without a
  // leading blank.
  EXPECT_EQ(exit_of({"fetch", "--help"}).text,
            "Usage: txq fetch [OPTIONS] [REMOTE]\n"
            "\n"
            "Pull records this clone lacks from a remote, realm by realm\n"
            "\n"
            "Arguments:\n"
            "  [REMOTE]  [default: origin]\n"
            "\n"
            "Options:\n"
            "  -R, --realm <REALM>  Only this realm (name or id)\n"
            "      --repo <REPO>\n"
            "      --json\n"
            "  -h, --help           Print help\n");
  // Long help texts are not wrapped: adjacent literals join into one line of output. The required
  // --message appears in the usage line as well as in the list, while the optional flags appear in
  // the list only.
  EXPECT_EQ(exit_of({"record", "--help"}).text,
            "Usage: txq record [OPTIONS] --message <MESSAGE> [PATHS]...\n"
            "\n"
            "Arguments:\n"
            "  [PATHS]...\n"
            "\n"
            "Options:\n"
            "  -R, --realm <REALM>      Target realm. Without it, a tracked file records back into "
            "the realm it lives in; new files default to public\n"
            "  -V, --view <VIEW>\n"
            "  -m, --message <MESSAGE>\n"
            "  -f, --force\n"
            "  -A, --all\n"
            "      --repo <REPO>\n"
            "      --json\n"
            "  -h, --help               Print help\n");
  // The option is typed --deny but its value shows as DENIED, because the value name is built from
  // the identifier, which may differ from the long name.
  EXPECT_EQ(exit_of({"custody-policy", "set", "--help"}).text,
            "Usage: txq custody-policy set [OPTIONS] --realm <REALM> --deny <DENIED>\n"
            "\n"
            "Sign the realm's custody rule: the classes it refuses to grant its key to. One rule "
            "per realm, latest wins. Realm creator only\n"
            "\n"
            "Options:\n"
            "  -R, --realm <REALM>\n"
            "      --deny <DENIED>    A custody class to deny (repeatable): local-device, "
            "browser-device, server-custody, unknown\n"
            "      --reason <REASON>\n"
            "      --repo <REPO>\n"
            "      --json\n"
            "  -h, --help             Print help\n");
}

TEST(Help, RootListsTheCommandsInDeclaredOrder) {
  const std::string text = exit_of({"--help"}).text;
  // The 34 subcommands of the tree plus "help", which the renderer appends last.
  const std::vector<std::string> expected = {
      "info",   "init",           "realm",     "remote",   "fetch",    "push",        "clone",
      "record", "status",         "diff",      "amend",    "unrecord", "log",         "show",
      "cat",    "merge",          "conflicts", "restore",  "verify",   "compact",     "promote",
      "review", "change",         "view",      "worktree", "bundle",   "path-policy", "keychain",
      "device", "custody-policy", "attest",    "account",  "mcp",      "daemon",      "help"};
  std::vector<std::string> listed;
  // 10 is the length of "Commands:\n". The section ends at the first blank line, the one before
  // "Options:".
  const std::size_t begin = text.find("Commands:\n") + 10;
  const std::size_t end = text.find("\n\n", begin);
  std::size_t pos = begin;
  while (pos < end) {
    const std::size_t eol = text.find('\n', pos);
    // Skips the two blanks of indentation; the name then runs to the next blank. A row without an
    // about text has none, and substr with npos takes the whole line.
    const std::string line = text.substr(pos + 2, eol - pos - 2);
    listed.push_back(line.substr(0, line.find(' ')));
    pos = eol + 1;
  }
  EXPECT_EQ(listed, expected);
}

// The tree is consistent with itself: names are unambiguous within a command, relations name
// arguments of the same command, and the counts are those of the documented tree.
TEST(Grammar, TreeIsWellFormed) {
  const CommandDef& root = command_tree();
  EXPECT_EQ(root.name, "txq");
  EXPECT_EQ(root.subcommands.size(), 34u);
  int commands = 0;
  int groups = 0;
  // A lambda cannot name itself, so it receives itself as `self` in order to recurse.
  auto check = [&](auto&& self, const CommandDef& def) -> void {
    // Seeded with the built-in help option, so a row that claims --help or -h fails as a
    // duplicate.
    std::set<std::string> longs = {"help"};
    std::set<char> shorts = {'h'};
    std::set<std::string> ids;
    auto add = [&](const ArgDef& arg) {
      EXPECT_TRUE(ids.insert(arg.identifier()).second) << def.name << " " << arg.id;
      if (!arg.positional()) {
        EXPECT_TRUE(longs.insert(std::string(arg.long_name)).second)
            << def.name << " --" << arg.long_name;
      }
      if (arg.short_name != 0) {
        EXPECT_TRUE(shorts.insert(arg.short_name).second) << def.name;
      }
      // Hidden letters share one set with the shown ones, since the parser accepts both and a
      // clash would be ambiguous.
      for (char c : arg.hidden_shorts) {
        EXPECT_TRUE(shorts.insert(c).second) << def.name;
      }
      if (arg.takes_value()) {
        std::string upper = arg.identifier();
        // toupper is undefined for negative values, hence the cast to unsigned char first.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(arg.value_name(), upper);
      }
    };
    // Root arguments are accepted at every level, so each command is checked together with them.
    // The root's own rows are not added a second time below, where they would count as duplicates.
    for (const ArgDef& arg : root.args) add(arg);
    if (&def != &root) {
      for (const ArgDef& arg : def.args) add(arg);
    }
    bool seen_multi = false;
    for (const ArgDef& arg : def.args) {
      // All identifiers are collected before this loop, so a relation may name a row further down
      // or a root argument.
      for (std::string_view id : arg.requires_ids) EXPECT_TRUE(ids.count(std::string(id))) << id;
      for (std::string_view id : arg.conflicts_ids) EXPECT_TRUE(ids.count(std::string(id))) << id;
      if (arg.positional()) {
        // A multi-value positional takes every remaining word, so it must come last.
        EXPECT_FALSE(seen_multi) << def.name;
        seen_multi = arg.multiple;
      }
    }
    for (const CommandDef& sub : def.subcommands) {
      ++commands;
      if (sub.group()) {
        ++groups;
        // Groups carry no arguments of their own; options belong to the root or to leaves.
        EXPECT_TRUE(sub.args.empty()) << sub.name;
      }
      EXPECT_NE(sub.name, "help");
      self(self, sub);
    }
  };
  check(check, root);
  // The root is not counted, groups are: 88 commands with 15 groups leave 73 leaves.
  EXPECT_EQ(commands, 88);
  EXPECT_EQ(groups, 15);
}

}  // namespace
}  // namespace txq::cli
