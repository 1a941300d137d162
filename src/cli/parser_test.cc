/*
 * Checks the command-line parser through its public entry points: which words decode to which Cli
 * value, and which are refused with which text. One table of accepted command lines serves two
 * tests: the first compares each row with the value it must give, the second uses the same rows to
 * show that no leaf of the command tree lacks a case. Commands are named by a space-separated
 * path, which one helper reads from the parsed variants and another from the tree, so both must
 * spell it alike. Refusals have their own table, matched by first line, and the last test pins
 * complete error texts.
 */
#include "cli/parser.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cli/grammar.h"

namespace txq::cli {
namespace {

using Args = std::vector<std::string>;

// Shows an argument list in failure messages with each word in its own brackets, so that blanks
// and empty words stay visible: {"log", "--since", " 5"} becomes "txq [log] [--since] [ 5]", and
// an empty last word would end the text in "[]". The bytes are copied as they are, so a row with
// invalid UTF-8 puts those bytes into the trace too.
std::string join(const Args& args) {
  std::string out = "txq";
  for (const std::string& a : args) out += " [" + a + "]";
  return out;
}

// The command words of a parsed command line ("review authority grant"), read from the variant
// indexes against the tree.
template <class T>
void append_path(const T& node, const CommandDef& def, std::string& path) {
  // The root Cli and the group nodes hold a `command` variant, while a leaf such as Info does not,
  // so this test decides at compile time whether there is a further level. For a leaf the body is
  // discarded, which ends the recursion. A plain `if` would not compile there, because the leaf
  // has no member of that name.
  if constexpr (requires { node.command.index(); }) {
    // The variant's index is used directly as a position in the tree's list of subcommands. The
    // alternatives of each command variant must therefore stand in the same order as the entries
    // of the matching CommandDef: with two of them swapped on one side the path would carry the
    // wrong name, and with fewer entries than alternatives the subscript could run past the end.
    const CommandDef& sub = def.subcommands[node.command.index()];
    // The path is empty only at the first level, so no leading space is written. That matters
    // because the finished string is later used as a set key and has to equal the one built by
    // collect_leaves byte for byte.
    if (!path.empty()) path += ' ';
    path += sub.name;
    // Handing `sub` down keeps the node and its definition at the same depth. For a parsed "review
    // authority grant" the call on Cli writes "review", the call on Review adds " authority", the
    // call on Authority adds " grant", and the call on Grant adds nothing.
    std::visit([&](const auto& alt) { append_path(alt, sub, path); }, node.command);
  }
}

// Starts the walk at the root of the tree, whose own name is not part of the result: a Cli that
// holds StatusCommand gives "status", not "txq status". Global options and the fields of the
// command have no influence, so two different command lines of the same command share one path.
std::string command_path(const Cli& cli) {
  std::string path;
  append_path(cli, command_tree(), path);
  return path;
}

// Walks the tree depth first and gathers the full path of each command that has no subcommands.
// `prefix` is the path of `def` itself and is empty for the root; `out` is only added to, so the
// caller passes in an empty set.
void collect_leaves(const CommandDef& def, const std::string& prefix, std::set<std::string>& out) {
  for (const CommandDef& sub : def.subcommands) {
    // Joins with a single space, and with none at the first level, exactly as append_path does.
    // Any difference between the two would leave paths in the set that no parse case could remove.
    const std::string path =
        prefix.empty() ? std::string(sub.name) : prefix + " " + std::string(sub.name);
    // A group is descended into but not recorded, because it cannot run by itself: "realm"
    // contributes "realm create" and "realm list" and no entry of its own. Recording it would
    // demand a parse case that cannot exist, since the words {"realm"} alone end in a ParseExit.
    if (sub.group()) {
      collect_leaves(sub, path, out);
    } else {
      out.insert(path);
    }
  }
}

// Wraps a command in a Cli whose global options keep their default values. A row built with it
// therefore also states that the parser set neither --repo nor --json; rows that do set them spell
// out the Cli instead. The parameter is taken by value, so that a command struct such as Info{}
// converts to the variant at the call and is then moved in.
Cli run(Commands command) { return Cli{.command = std::move(command)}; }

// One accepted command line and the complete value it must decode to.
struct ParseCase {
  // The words after the program name, as the span overload of the parser takes them; "txq" itself
  // must not be listed.
  Args args;
  // Compared as a whole, so a default that the grammar supplies has to be written out here.
  // {"push"} expects the remote "origin", and an omitted --custody gives ServerCustody for `device
  // keygen` but Unknown for `bundle export`. A field left out of the initializer claims that the
  // parser leaves it at the struct's own default.
  Cli expected;
};

// Realistic command lines of every runnable command, with the values the grammar fills in.
const std::vector<ParseCase>& parse_cases() {
  using C = CustodyClass;
  // Built on first use and then shared by both tests that read it, so neither may depend on
  // changing it. Each runnable command needs at least one row, or the coverage test fails. A
  // cluster is read from left to right: in "-fAmmsg" the letters f and A set force and all, then m
  // takes the rest, "msg", as its value. The long --until row has 21 zeros before
  // 18446744073709551615, so a number must be judged by its value and not by its count of digits.
  static const std::vector<ParseCase> kCases = {
      // ---- top-level leaves
      {{"info"}, run(Info{})},
      {{"init"}, run(Init{.path = "."})},
      {{"init", "work", "--name", "demo", "--author-name", "Ada", "--author-email", "ada@example",
        "--no-git"},
       run(Init{.path = "work",
                .name = "demo",
                .author_name = "Ada",
                .author_email = "ada@example",
                .no_git = true})},
      {{"init", "--from-git", "--summarize"},
       run(Init{.path = ".", .from_git = true, .summarize = true})},
      {{"init", "--from-git", "--first-parent"},
       run(Init{.path = ".", .from_git = true, .first_parent = true})},
      {{"init", "--hub", "--no-git"}, run(Init{.path = ".", .no_git = true, .hub = true})},
      {{"fetch"}, run(Fetch{.remote = "origin"})},
      {{"fetch", "-R", "secrets", "upstream"},
       run(Fetch{.remote = "upstream", .realm = "secrets"})},
      {{"push"}, run(Push{.remote = "origin"})},
      {{"push", "backup", "--realm=public"}, run(Push{.remote = "backup", .realm = "public"})},
      {{"clone", "local:///srv/root/repo-1", "copy", "--remote-key", "a2V5", "--hub"},
       run(Clone{.url = "local:///srv/root/repo-1",
                 .target = "copy",
                 .remote_key = "a2V5",
                 .hub = true})},
      {{"clone", "ssh://host/x", "t", "--name", "n", "--author-name", "A", "--author-email", "e"},
       run(Clone{.url = "ssh://host/x",
                 .target = "t",
                 .name = "n",
                 .author_name = "A",
                 .author_email = "e"})},
      {{"record", "-m", "x"}, run(Record{.message = "x"})},
      {{"record", "a", "b", "-m", "x"}, run(Record{.paths = {"a", "b"}, .message = "x"})},
      {{"record", "a", "-R", "private", "-m", "x", "b", "-V", "v", "-f"},
       run(Record{
           .paths = {"a", "b"}, .realm = "private", .view = "v", .message = "x", .force = true})},
      {{"record", "-m", "x", "-a"}, run(Record{.message = "x", .all = true})},
      {{"record", "-m", "x", "-A"}, run(Record{.message = "x", .all = true})},
      {{"record", "-m", "x", "--all"}, run(Record{.message = "x", .all = true})},
      // Short flags cluster; a value may be attached to its letter.
      {{"record", "-fAmmsg"}, run(Record{.message = "msg", .force = true, .all = true})},
      {{"record", "-m=msg"}, run(Record{.message = "msg"})},
      // An option's value is the next word, whatever it looks like.
      {{"record", "-m", "-f"}, run(Record{.message = "-f"})},
      {{"record", "-m", "x", "--", "-dash", "--all"},
       run(Record{.paths = {"-dash", "--all"}, .message = "x"})},
      {{"record", "-m", "x", "-"}, run(Record{.paths = {"-"}, .message = "x"})},
      {{"status"}, run(StatusCommand{})},
      {{"status", "-V", "docs", "--include-ignored"},
       run(StatusCommand{.view = "docs", .include_ignored = true})},
      {{"diff", "--view", "docs"}, run(Diff{.view = "docs"})},
      {{"amend", "a.txt", "--change", "txq-1", "-m", "better", "--reason", "typo", "-f"},
       run(Amend{.paths = {"a.txt"},
                 .change = "txq-1",
                 .message = "better",
                 .reason = "typo",
                 .force = true})},
      {{"amend"}, run(Amend{})},
      {{"unrecord", "txq-1", "--reason", "oops"},
       run(Unrecord{.change = "txq-1", .reason = "oops"})},
      {{"log"}, run(Log{})},
      {{"log", "-v", "--superseded", "-R", "public", "--author", "ada", "-p", "src/", "--since",
        "0", "--until", "18446744073709551615"},
       run(Log{.verbose = true,
               .superseded = true,
               .realm = "public",
               .author = "ada",
               .path = "src/",
               .since = 0,
               .until = UINT64_MAX})},
      // Decimal, never octal: a leading zero is just a zero.
      {{"log", "--since", "010"}, run(Log{.since = 10})},
      {{"log", "--since=007", "--until", "00000000000000000000018446744073709551615"},
       run(Log{.since = 7, .until = UINT64_MAX})},
      {{"show", "txq-abc"}, run(Show{.change = "txq-abc"})},
      {{"cat", "README.md"}, run(Cat{.path = "README.md"})},
      {{"cat", "a", "-V", "v", "--change", "txq-1"},
       run(Cat{.path = "a", .view = "v", .change = "txq-1"})},
      {{"merge", "public", "--preview"}, run(Merge{.realm = "public", .preview = true})},
      {{"merge", "public", "--resolve", "-m", "joined"},
       run(Merge{.realm = "public", .resolve = true, .message = "joined"})},
      {{"conflicts", "-R", "r", "--status", "open", "--cross-realm"},
       run(Conflicts{.realm = "r", .status = "open", .cross_realm = true})},
      {{"restore"}, run(Restore{.view = "public"})},
      {{"restore", "docs", "-p", "a", "-p", "b", "--clean", "-f"},
       run(Restore{.view = "docs", .paths = {"a", "b"}, .clean = true, .force = true})},
      // Repeatable values are never split at commas.
      {{"restore", "-p", "a,b"}, run(Restore{.view = "public", .paths = {"a,b"}})},
      {{"restore", "--path=a", "-pb"}, run(Restore{.view = "public", .paths = {"a", "b"}})},
      {{"verify"}, run(Verify{.remote = "origin"})},
      {{"verify", "-V", "reach"}, run(Verify{.view = "reach", .remote = "origin"})},
      {{"verify", "--repair", "--remote", "backup"},
       run(Verify{.repair = true, .remote = "backup"})},
      {{"compact"}, run(Compact{})},
      {{"compact", "--realm", "a", "--realm", "b"}, run(Compact{.realms = {"a", "b"}})},
      {{"promote", "--from-view", "v", "-m", "x"},
       run(Promote{.from_view = "v", .to_realm = "public", .message = "x"})},
      {{"promote", "p1", "p2", "--from-view", "v", "--to-realm", "team", "-m", "x", "--review",
        "txq-r"},
       run(Promote{.paths = {"p1", "p2"},
                   .from_view = "v",
                   .to_realm = "team",
                   .message = "x",
                   .review = "txq-r"})},
      {{"mcp"}, run(Mcp{})},
      {{"daemon"}, run(Daemon{.poll_ms = 500})},
      {{"daemon", "--poll-ms", "0"}, run(Daemon{.poll_ms = 0})},

      // ---- realm
      {{"realm", "create", "team", "--private"},
       run(Realm{realm::Create{.name = "team", .private_ = true}})},
      {{"realm", "create", "scratch", "--local"},
       run(Realm{realm::Create{.name = "scratch", .local = true}})},
      {{"realm", "list"}, run(Realm{realm::List{}})},

      // ---- remote
      {{"remote", "add", "origin", "local:///srv", "--remote-key", "k"},
       run(Remote{remote::Add{.name = "origin", .url = "local:///srv", .remote_key = "k"}})},
      {{"remote", "list"}, run(Remote{remote::List{}})},
      {{"remote", "verify"}, run(Remote{remote::Verify{.name = "origin"}})},
      {{"remote", "verify", "backup", "--heads", "heads.json"},
       run(Remote{remote::Verify{.name = "backup", .heads = "heads.json"}})},

      // ---- review
      {{"review", "list", "--reveal"}, run(Review{review::List{.reveal = true}})},
      {{"review", "threads", "-R", "r", "--status", "open", "--author", "a", "--change", "c"},
       run(Review{review::Threads{.realm = "r", .status = "open", .author = "a", .change = "c"}})},
      {{"review", "propose", "--change", "c1", "--change", "c2", "--title", "t", "--description",
        "d"},
       run(Review{review::Propose{
           .realm = "public", .changes = {"c1", "c2"}, .title = "t", .description = "d"}})},
      {{"review", "comment", "-R", "team", "--subject", "s", "--body", "b"},
       run(Review{review::Comment{.realm = "team", .subject = "s", .body = "b"}})},
      {{"review", "approve", "--subject", "s"},
       run(Review{review::Approve{.realm = "public", .subject = "s"}})},
      {{"review", "approve", "--subject", "s", "-m", "lgtm"},
       run(Review{review::Approve{.realm = "public", .subject = "s", .message = "lgtm"}})},
      {{"review", "reject", "--subject", "s", "--reason", "no"},
       run(Review{review::Reject{.realm = "public", .subject = "s", .reason = "no"}})},
      {{"review", "abandon", "--subject", "s"},
       run(Review{review::Abandon{.realm = "public", .subject = "s"}})},
      {{"review", "supersede", "--subject", "s", "--replacement", "r2", "--reason", "newer"},
       run(Review{review::Supersede{
           .realm = "public", .subject = "s", .replacement = "r2", .reason = "newer"}})},
      {{"review", "authority", "list"}, run(Review{review::Authority{review_authority::List{}}})},
      {{"review", "authority", "list", "-R", "r"},
       run(Review{review::Authority{review_authority::List{.realm = "r"}}})},
      {{"review", "authority", "grant", "-R", "r", "--reviewer", "key", "--name", "Bo", "--email",
        "bo@example", "--reason", "joins", "--sign"},
       run(Review{review::Authority{review_authority::Grant{.realm = "r",
                                                            .reviewer = "key",
                                                            .name = "Bo",
                                                            .email = "bo@example",
                                                            .reason = "joins",
                                                            .sign = true}}})},
      {{"review", "authority", "revoke", "-R", "r", "--reviewer", "key"},
       run(Review{review::Authority{review_authority::Revoke{.realm = "r", .reviewer = "key"}}})},

      // ---- change, view, worktree
      {{"change", "list"}, run(Change{change::List{}})},
      {{"change", "list", "--reveal"}, run(Change{change::List{.reveal = true}})},
      {{"view", "create", "docs", "-R", "public", "--realm", "team"},
       run(View{view::Create{.name = "docs", .realms = {"public", "team"}}})},
      {{"view", "list"}, run(View{view::List{}})},
      {{"view", "materialize", "docs", "/tmp/out"},
       run(View{view::Materialize{.name = "docs", .target = "/tmp/out"}})},
      {{"worktree", "add", "../wt", "-V", "docs", "--ephemeral"},
       run(Worktree{worktree::Add{.path = "../wt", .view = "docs", .ephemeral = true}})},
      {{"worktree", "list"}, run(Worktree{worktree::List{}})},
      {{"worktree", "remove", "../wt", "-f"},
       run(Worktree{worktree::Remove{.path = "../wt", .force = true}})},
      {{"worktree", "prune"}, run(Worktree{worktree::Prune{}})},

      // ---- bundle
      {{"bundle", "export", "v", "out"},
       run(Bundle{bundle::Export{.view = "v", .target = "out", .custody = C::Unknown}})},
      {{"bundle", "export", "v", "out", "--recipient", "a.pub", "--recipient", "b.pub", "--custody",
        "local-device"},
       run(Bundle{bundle::Export{.view = "v",
                                 .target = "out",
                                 .recipients = {"a.pub", "b.pub"},
                                 .custody = C::LocalDevice}})},
      {{"bundle", "import", "in", "--replace-views"},
       run(Bundle{bundle::Import{.source = "in", .replace_views = true}})},
      {{"bundle", "inspect", "in"}, run(Bundle{bundle::Inspect{.source = "in"}})},

      // ---- path-policy
      {{"path-policy", "list"}, run(PathPolicy{path_policy::List{}})},
      {{"path-policy", "add", "secrets/**", "-R", "team", "--reason", "keys", "--sign"},
       run(PathPolicy{path_policy::Add{
           .pattern = "secrets/**", .realm = "team", .reason = "keys", .sign = true}})},
      {{"path-policy", "remove", "secrets/**"},
       run(PathPolicy{path_policy::Remove{.pattern = "secrets/**"}})},
      {{"path-policy", "check", "secrets/a"},
       run(PathPolicy{path_policy::Check{.path = "secrets/a"}})},

      // ---- keychain
      {{"keychain", "status"}, run(Keychain{keychain::Status{}})},
      {{"keychain", "recipients"}, run(Keychain{keychain::Recipients{}})},
      {{"keychain", "lock", "--recipient", "x"},
       run(Keychain{keychain::Lock{.recipients = {"x"}, .custody = C::Unknown}})},
      {{"keychain", "lock", "--recipient", "a", "--recipient", "b", "--custody", "local-device"},
       run(Keychain{keychain::Lock{.recipients = {"a", "b"}, .custody = C::LocalDevice}})},
      {{"keychain", "unlock"}, run(Keychain{keychain::Unlock{}})},
      {{"keychain", "grant"}, run(Keychain{keychain::Grant{.custody = C::Unknown}})},
      {{"keychain", "grant", "--recipient", "bo.pub", "--device-pubkey", "age1x", "-R", "team",
        "--realm", "docs", "--all-realms", "--custody", "browser-device", "--export"},
       run(Keychain{keychain::Grant{.recipients = {"bo.pub"},
                                    .device_pubkeys = {"age1x"},
                                    .realms = {"team", "docs"},
                                    .all_realms = true,
                                    .custody = C::BrowserDevice,
                                    .export_ = true}})},
      {{"keychain", "revoke", "--recipient", "x"},
       run(Keychain{keychain::Revoke{.recipients = {"x"}}})},
      {{"keychain", "revoke", "--recipient", "x", "-R", "r", "--all-realms", "--reason", "left"},
       run(Keychain{keychain::Revoke{
           .recipients = {"x"}, .realms = {"r"}, .all_realms = true, .reason = "left"}})},
      {{"keychain", "rotate", "--all-realms"}, run(Keychain{keychain::Rotate{.all_realms = true}})},
      {{"keychain", "rotate", "-R", "a", "-R", "b"},
       run(Keychain{keychain::Rotate{.realms = {"a", "b"}}})},
      {{"keychain", "remember"}, run(Keychain{keychain::Remember{}})},
      {{"keychain", "remember", "--identity", "~/.ssh/id"},
       run(Keychain{keychain::Remember{.identity = "~/.ssh/id"}})},
      {{"keychain", "forget", "--identity", "id"},
       run(Keychain{keychain::Forget{.identity = "id"}})},
      {{"keychain", "backup", "export", "keys.age"},
       run(Keychain{keychain::Backup{keychain_backup::Export{.path = "keys.age"}}})},
      {{"keychain", "backup", "import", "keys.age", "--with-identity"},
       run(Keychain{
           keychain::Backup{keychain_backup::Import{.path = "keys.age", .with_identity = true}}})},

      // ---- device
      {{"device", "status"}, run(Device{device::Status{}})},
      {{"device", "enroll"}, run(Device{device::Enroll{}})},
      {{"device", "remove"}, run(Device{device::Remove{}})},
      {{"device", "keygen", "id.txt"},
       run(Device{device::Keygen{.path = "id.txt", .custody = C::ServerCustody}})},
      {{"device", "keygen", "id.txt", "--custody", "unknown"},
       run(Device{device::Keygen{.path = "id.txt", .custody = C::Unknown}})},

      // ---- custody-policy, attest, account
      {{"custody-policy", "list"}, run(CustodyPolicy{custody_policy::List{}})},
      {{"custody-policy", "set", "-R", "r", "--deny", "unknown", "--deny", "local-device"},
       run(CustodyPolicy{
           custody_policy::Set{.realm = "r", .denied = {C::Unknown, C::LocalDevice}}})},
      {{"custody-policy", "set", "-R", "r", "--deny", "server-custody", "--reason", "hot keys"},
       run(CustodyPolicy{
           custody_policy::Set{.realm = "r", .denied = {C::ServerCustody}, .reason = "hot keys"}})},
      {{"custody-policy", "clear", "-R", "r", "--reason", "open up"},
       run(CustodyPolicy{custody_policy::Clear{.realm = "r", .reason = "open up"}})},
      {{"attest", "list"}, run(Attest{attest::List{}})},
      {{"attest", "list", "-R", "r"}, run(Attest{attest::List{.realm = "r"}})},
      {{"attest", "push", "-R", "r"}, run(Attest{attest::Push{.realm = "r"}})},
      {{"attest", "push", "-R", "r", "--push-key", "k1", "--push-key", "k2"},
       run(Attest{attest::Push{.realm = "r", .push_keys = {"k1", "k2"}}})},
      {{"attest", "push", "-R", "r", "--only-creator"},
       run(Attest{attest::Push{.realm = "r", .only_creator = true}})},
      {{"account", "prove", "acct-1", "challenge-2"},
       run(Account{account::Prove{.account_id = "acct-1", .challenge = "challenge-2"}})},
      // A challenge in the URL-safe alphabet may begin with a dash; it is still the challenge,
      // while an option of the command keeps its meaning.
      {{"account", "prove", "acct-1", "-rX_y"},
       run(Account{account::Prove{.account_id = "acct-1", .challenge = "-rX_y"}})},
      {{"account", "prove", "-acct", "--Zq"},
       run(Account{account::Prove{.account_id = "-acct", .challenge = "--Zq"}})},
      {{"account", "prove", "--json", "acct-1", "-b"},
       Cli{.json = true,
           .command = Account{account::Prove{.account_id = "acct-1", .challenge = "-b"}}}},

      // ---- global options at any depth, before or after command names
      {{"--json", "--repo", "../other", "status"},
       Cli{.repo = "../other", .json = true, .command = StatusCommand{}}},
      {{"status", "--repo", "../other", "--json"},
       Cli{.repo = "../other", .json = true, .command = StatusCommand{}}},
      {{"keychain", "--json", "backup", "--repo=r", "export", "k"},
       Cli{.repo = "r",
           .json = true,
           .command = Keychain{keychain::Backup{keychain_backup::Export{.path = "k"}}}}},
      // `init` keeps its own path; --repo is still parsed.
      {{"init", "--repo", "elsewhere"}, Cli{.repo = "elsewhere", .command = Init{.path = "."}}},

      // ---- paths are any bytes
      {{"--repo", "\xff\xfe", "info"}, Cli{.repo = "\xff\xfe", .command = Info{}}},
      {{"record", "-m", "x", "caf\xe9.txt"}, run(Record{.paths = {"caf\xe9.txt"}, .message = "x"})},
      {{"restore", "-p", "\x80"}, run(Restore{.view = "public", .paths = {"\x80"}})},
      {{"record", "-m", "caf\xc3\xa9"}, run(Record{.message = "caf\xc3\xa9"})},
      {{"keychain", "lock", "--recipient", "\xff.pub"},
       run(Keychain{keychain::Lock{.recipients = {"\xff.pub"}, .custody = C::Unknown}})},
  };
  return kCases;
}

// Parses each row and compares the result with the expected value in two steps, first the command
// path and then the entire Cli. Rows are independent, and a failing one does not keep the later
// ones from being checked.
TEST(ParseCommandLine, DecodesEveryCommand) {
  for (const ParseCase& c : parse_cases()) {
    // Adds the command line to any failure reported in this pass of the loop; without it the
    // assertions below would give the same source line for each row and not say which one failed.
    SCOPED_TRACE(join(c.args));
    ParseOutcome outcome = parse_command_line(c.args);
    // A refused line is reported with the parser's own text, which tells why it was refused. The
    // `continue` is needed because std::get<Cli> below would throw std::bad_variant_access on an
    // outcome that holds a ParseExit, and that would end the test before the remaining rows.
    if (const auto* exit = std::get_if<ParseExit>(&outcome)) {
      ADD_FAILURE() << exit->text;
      continue;
    }
    const Cli& cli = std::get<Cli>(outcome);
    // The path check prints both command names when the wrong command was chosen. The comparison
    // after it can only say that the values differ, so a failure there with equal paths points to
    // a field or to a global option.
    EXPECT_EQ(command_path(cli), command_path(c.expected));
    EXPECT_TRUE(cli == c.expected);
  }
}

// Ties the table to the command tree: it starts from the full set of leaves and strikes out each
// one that has a row. A command added to the tree without a row stays in the set and is named in
// the failure.
TEST(ParseCommandLine, CasesCoverEveryRunnableCommand) {
  std::set<std::string> leaves;
  collect_leaves(command_tree(), "", leaves);
  // The fixed count guards the walk itself. Were collect_leaves to return nothing, the emptiness
  // check below would pass with no command covered. Only leaves count, so "review authority"
  // stands for three (list, grant, revoke) and "realm" for two. The number has to be changed
  // together with the tree whenever a runnable command is added or removed.
  EXPECT_EQ(leaves.size(), 73u);
  // Takes the path from the expected value and not from a parse, so this test does not depend on
  // whether the row decodes. Several rows may name one command: erasing a key that is already gone
  // does nothing, so the second "record" row has no effect.
  for (const ParseCase& c : parse_cases()) leaves.erase(command_path(c.expected));
  // The streamed message is evaluated only when the assertion fails, which is when the set has at
  // least one element. Moving *leaves.begin() into a variable ahead of the check would dereference
  // the end iterator whenever the test passes. Only the first missing command in sorted order is
  // named.
  EXPECT_TRUE(leaves.empty()) << "no parse case for: " << *leaves.begin();
}

// Covers the overload that takes argc and argv. Were the program name not skipped, "/usr/bin/txq"
// would be read as a command word and the line would be refused.
TEST(ParseCommandLine, TakesTheProcessArgumentVector) {
  // The array has exactly four elements and no closing null pointer, unlike the vector a process
  // receives. The parser therefore has to stop by the count it is given and must not look at
  // argv[argc].
  const char* argv[] = {"/usr/bin/txq", "fetch", "-R", "r"};
  ParseOutcome outcome = parse_command_line(4, argv);
  // An ASSERT is used here because the next line needs a Cli: on a refusal the test ends with a
  // plain failure, where std::get would throw.
  ASSERT_TRUE(std::holds_alternative<Cli>(outcome));
  EXPECT_TRUE(std::get<Cli>(outcome) == run(Fetch{.remote = "origin", .realm = "r"}));
}

// One command line that must be refused, with the error it must give.
struct RefusalCase {
  // Without the program name, as in ParseCase.
  Args args;
  std::string message;  // the first line of the error, after "error: "
};

// Checks for each row that the outcome is a ParseExit on stderr with status 2 and that its first
// line is exactly the expected error. The wording is compared in full, so a changed message or a
// renamed placeholder such as <PUSH_KEYS> has to be changed here as well.
TEST(ParseCommandLine, RefusalsAreUsageErrorsOnStderr) {
  // The names in the order in which the parser lists them, which is part of the compared text.
  // Matching a class is exact: the rows below refuse "Local-Device" for its capitals and "
  // unknown" for its leading blank, although both names are valid when written as in this list.
  const std::string kCustodyNames = "local-device, browser-device, server-custody, unknown";
  // The reason given when a number contains anything but digits or is empty, as with "-1", "+5",
  // "0x10", "1.5", "1e3", " 5" and "". A value made of digits alone that does not fit 64 bits gets
  // the other reason: 18446744073709551615 is accepted, and 18446744073709551616, one more, is
  // "larger than the maximum".
  const std::string kNotDecimal = "expected an unsigned decimal number, digits 0-9 only";
  // For a conflict the option that comes later on the command line is named first: "--no-git
  // --from-git" complains about '--from-git', and the reverse order complains about '--no-git'.
  // Missing arguments are gathered into one message, with "argument was" for one and "arguments
  // were" for several. An alias is reported by its long name, so "-a -A" is a repeated '--all'.
  // Bytes that are not valid UTF-8 appear in the message as U+FFFD, the bytes EF BF BD, so
  // "caf\xe9" is quoted with that character at its end.
  const RefusalCase cases[] = {
      // relations
      {{"init", "--first-parent"}, "the argument '--first-parent' requires '--from-git'"},
      {{"init", "--summarize"}, "the argument '--summarize' requires '--from-git'"},
      {{"init", "--no-git", "--from-git"},
       "the argument '--from-git' cannot be used with '--no-git'"},
      {{"init", "--from-git", "--no-git"},
       "the argument '--no-git' cannot be used with '--from-git'"},
      {{"init", "--from-git", "--first-parent", "--summarize"},
       "the argument '--summarize' cannot be used with '--first-parent'"},
      {{"init", "--hub", "--from-git"}, "the argument '--from-git' cannot be used with '--hub'"},
      {{"attest", "push", "-R", "r", "--only-creator", "--push-key", "k"},
       "the argument '--push-key <PUSH_KEYS>' cannot be used with '--only-creator'"},
      // required arguments
      {{"record"}, "the following required argument was not provided: --message <MESSAGE>"},
      {{"record", "a", "b"},
       "the following required argument was not provided: --message <MESSAGE>"},
      {{"clone"}, "the following required arguments were not provided: <URL>, <TARGET>"},
      {{"clone", "u"}, "the following required argument was not provided: <TARGET>"},
      {{"promote", "p"},
       "the following required arguments were not provided: --from-view <FROM_VIEW>, "
       "--message <MESSAGE>"},
      {{"keychain", "lock"},
       "the following required argument was not provided: --recipient <RECIPIENTS>"},
      {{"custody-policy", "set", "-R", "r"},
       "the following required argument was not provided: --deny <DENIED>"},
      {{"review", "propose", "--title", "t"},
       "the following required argument was not provided: --change <CHANGES>"},
      {{"view", "create", "v"},
       "the following required argument was not provided: --realm <REALMS>"},
      // repetition
      {{"record", "-f", "-f", "-m", "x"}, "the argument '--force' cannot be used multiple times"},
      {{"record", "-ff", "-m", "x"}, "the argument '--force' cannot be used multiple times"},
      {{"record", "-m", "a", "-m", "b"},
       "the argument '--message <MESSAGE>' cannot be used multiple times"},
      {{"record", "-m", "x", "-a", "-A"}, "the argument '--all' cannot be used multiple times"},
      {{"--json", "status", "--json"}, "the argument '--json' cannot be used multiple times"},
      {{"--repo", "a", "info", "--repo", "b"},
       "the argument '--repo <REPO>' cannot be used multiple times"},
      {{"fetch", "-R", "a", "--realm", "b"},
       "the argument '--realm <REALM>' cannot be used multiple times"},
      // values
      {{"record", "-m"}, "a value is required for '--message <MESSAGE>' but none was supplied"},
      {{"record", "-m", "x", "--all=yes"},
       "unexpected value 'yes' for '--all' found; no more were expected"},
      {{"log", "--since", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--since <SINCE>': number is larger than the "
       "maximum 18446744073709551615"},
      {{"log", "--until", "99999999999999999999999"},
       "invalid value '99999999999999999999999' for '--until <UNTIL>': number is larger than "
       "the maximum 18446744073709551615"},
      {{"log", "--since", "-1"}, "invalid value '-1' for '--since <SINCE>': " + kNotDecimal},
      {{"log", "--since=-1"}, "invalid value '-1' for '--since <SINCE>': " + kNotDecimal},
      {{"log", "--since", "0x10"}, "invalid value '0x10' for '--since <SINCE>': " + kNotDecimal},
      {{"log", "--since", "+5"}, "invalid value '+5' for '--since <SINCE>': " + kNotDecimal},
      {{"log", "--since", "1.5"}, "invalid value '1.5' for '--since <SINCE>': " + kNotDecimal},
      {{"log", "--since", "x"}, "invalid value 'x' for '--since <SINCE>': " + kNotDecimal},
      {{"log", "--since", ""}, "invalid value '' for '--since <SINCE>': " + kNotDecimal},
      {{"log", "--since", " 5"}, "invalid value ' 5' for '--since <SINCE>': " + kNotDecimal},
      {{"daemon", "--poll-ms", "1e3"},
       "invalid value '1e3' for '--poll-ms <POLL_MS>': " + kNotDecimal},
      {{"bundle", "export", "v", "out", "--custody", "cloud"},
       "invalid value 'cloud' for '--custody <CUSTODY>': unknown custody class \"cloud\"; "
       "expected one of " +
           kCustodyNames},
      {{"device", "keygen", "id", "--custody", "Local-Device"},
       "invalid value 'Local-Device' for '--custody <CUSTODY>': unknown custody class "
       "\"Local-Device\"; expected one of " +
           kCustodyNames},
      {{"custody-policy", "set", "-R", "r", "--deny", "a\"b\\c\t"},
       "invalid value 'a\"b\\c\t' for '--deny <DENIED>': unknown custody class "
       "\"a\\\"b\\\\c\\t\"; expected one of " +
           kCustodyNames},
      {{"keychain", "grant", "--custody", " unknown"},
       "invalid value ' unknown' for '--custody <CUSTODY>': unknown custody class \" unknown\"; "
       "expected one of " +
           kCustodyNames},
      // text must be UTF-8 (paths need not be)
      {{"record", "-m", "caf\xe9"},
       "invalid value 'caf\xef\xbf\xbd' for '--message <MESSAGE>': the value is not valid UTF-8"},
      {{"keychain", "revoke", "--recipient", "\xff.pub"},
       "invalid value '\xef\xbf\xbd.pub' for '--recipient <RECIPIENTS>': the value is not valid "
       "UTF-8"},
      {{"remote", "add", "n", "\xff"},
       "invalid value '\xef\xbf\xbd' for '<URL>': the value is not valid UTF-8"},
      {{"bundle", "export", "v", "out", "--custody", "\xff"},
       "invalid value '\xef\xbf\xbd' for '--custody <CUSTODY>': the value is not valid UTF-8"},
      // unknown words
      {{"bogus"}, "unrecognized subcommand 'bogus'"},
      {{"realm", "bogus"}, "unrecognized subcommand 'bogus'"},
      {{"status", "extra"}, "unexpected argument 'extra' found"},
      {{"show", "a", "b"}, "unexpected argument 'b' found"},
      {{"status", "--bogus"}, "unexpected argument '--bogus' found"},
      {{"status", "-x"}, "unexpected argument '-x' found"},
      {{"show", "-1"}, "unexpected argument '-1' found"},
      {{"account", "prove", "a", "b", "-c"}, "unexpected argument '-c' found"},
      {{"--version"}, "unexpected argument '--version' found"},
      {{"-V"}, "unexpected argument '-V' found"},
      {{"review", "-R", "r", "list"}, "unexpected argument '-R' found"},
      {{"--", "status"}, "unexpected argument '--' found"},
      {{"--json"}, "a subcommand is required but one was not provided"},
      {{"--repo", "x"}, "a subcommand is required but one was not provided"},
      {{"realm", "--json"}, "a subcommand is required but one was not provided"},
      {{"review", "authority", "--json"}, "a subcommand is required but one was not provided"},
      {{"help", "bogus"}, "unrecognized subcommand 'bogus'"},
      {{"help", "realm", "create", "x"}, "unrecognized subcommand 'x'"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(join(c.args));
    ParseOutcome outcome = parse_command_line(c.args);
    const auto* exit = std::get_if<ParseExit>(&outcome);
    // The lines below dereference the pointer, so a row that parses must stop here. ASSERT_NE
    // returns from the whole test, which means that the rows after it are not checked in that run,
    // unlike in DecodesEveryCommand.
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->stream, OutputStream::kStderr);
    EXPECT_EQ(exit->status, 2);
    // Only the text before the first newline is compared, because the usage that follows differs
    // from command to command and is covered by the last test. Should the text hold no newline,
    // find gives npos and substr returns all of it.
    EXPECT_EQ(exit->text.substr(0, exit->text.find('\n')), "error: " + c.message);
  }
}

// Parses a line that is expected to be refused and gives its ParseExit, so that a test can check
// one part of it in a single expression.
ParseExit exit_of(const Args& args) {
  ParseOutcome outcome = parse_command_line(args);
  const auto* exit = std::get_if<ParseExit>(&outcome);
  // A line that parses marks the running test as failed but does not stop it. The caller then gets
  // a default ParseExit with empty text; its stream is kStderr by default, so a check of the
  // stream alone would not notice, and it is this recorded failure that counts.
  if (exit == nullptr) {
    ADD_FAILURE() << join(args) << " parsed";
    return {};
  }
  // Returns a copy, since `exit` points into the local `outcome`, which is destroyed when the
  // function ends.
  return *exit;
}

// Pins whole error texts: the error, the usage line of the command that was being read when it
// arose, and the closing hint, with a blank line between the parts. In the usage of `record` the
// required --message stands outside [OPTIONS], although the line at fault only repeated --force.
TEST(ParseCommandLine, ErrorShowsTheUsageOfTheCommandAtFault) {
  EXPECT_EQ(exit_of({"record", "-f", "-f"}).text,
            "error: the argument '--force' cannot be used multiple times\n"
            "\n"
            "Usage: txq record [OPTIONS] --message <MESSAGE> [PATHS]...\n"
            "\n"
            "For more information, try '--help'.\n");
  // A group with no further words is answered with its help and not with an "error:" line, yet
  // still on stderr. Only the stream is checked here.
  EXPECT_EQ(exit_of({"realm"}).stream, OutputStream::kStderr);
  // With an option after the group name the line is no longer bare, so the missing subcommand
  // becomes an error. The second line lists the choices in tree order, followed by "help", which
  // the parser offers although it is not among the leaves that need a parse case.
  EXPECT_EQ(exit_of({"realm", "--json"}).text,
            "error: a subcommand is required but one was not provided\n"
            "  [subcommands: create, list, help]\n"
            "\n"
            "Usage: txq realm [OPTIONS] <COMMAND>\n"
            "\n"
            "For more information, try '--help'.\n");
  // The fault lies in the words given to `help`, so the usage shown is that of "realm help" and
  // not that of "realm".
  EXPECT_EQ(exit_of({"realm", "help", "bogus"}).text,
            "error: unrecognized subcommand 'bogus'\n"
            "\n"
            "Usage: txq realm help [COMMAND]...\n"
            "\n"
            "For more information, try '--help'.\n");
}

}  // namespace
}  // namespace txq::cli
