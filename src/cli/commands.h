// The parsed command line of txq as typed values: `Cli` holds the global options and one
// `Commands` value; a command group holds the std::variant of its subcommands.
//
// The order of the alternatives of every variant is the order in which the grammar declares the
// commands (grammar.cc checks this at compile time), and the fields of a command are its arguments
// in declared order. A field named like a C++ keyword carries a trailing underscore.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/custody_class_arg.h"

namespace txq::cli {

// A file-system path exactly as the operating system passed it: any bytes, not necessarily UTF-8.
using Path = std::string;

// ---- realm ----------------------------------------------------------------------------------

namespace realm {
// Holds a parsed command line as plain values that own their strings, with no behaviour beyond
// comparison. Running a command takes two steps: the alternative in Commands names the command or
// group, and a group's own variant names the subcommand, which the arms select with std::visit.
// Each variant holds its alternatives by value, so a subcommand must be complete before its group
// is defined. Equality compares field by field, down through nested variants. Rules between
// fields, such as options that exclude each other, are not expressed here; the arms check them
// when the command runs.
struct Create {
  std::string name{};
  bool private_ = false;
  bool local = false;
  bool operator==(const Create&) const = default;
};
// Has no arguments, so the variant's choice of this type is all the information there is. Two such
// values are always equal.
struct List {
  bool operator==(const List&) const = default;
};
}  // namespace realm
using RealmCommands = std::variant<realm::Create, realm::List>;

// ---- remote ---------------------------------------------------------------------------------

namespace remote {
struct Add {
  std::string name{};
  std::string url{};
  // Passed on as given, present or not. When it replaces the pin of an existing remote, the arm
  // reports a new key instead of an added remote.
  std::optional<std::string> remote_key{};
  bool operator==(const Add&) const = default;
};
struct List {
  bool operator==(const List&) const = default;
};
struct Verify {
  std::string name{};
  // Turned into a std::filesystem::path only when present; otherwise the audit runs without a
  // heads path.
  std::optional<Path> heads{};
  bool operator==(const Verify&) const = default;
};
}  // namespace remote
using RemoteCommands = std::variant<remote::Add, remote::List, remote::Verify>;

// ---- review authority -----------------------------------------------------------------------

namespace review_authority {
struct List {
  // Absent means that no realm was named, which is a different value from a realm with an empty
  // name.
  std::optional<std::string> realm{};
  bool operator==(const List&) const = default;
};
struct Grant {
  std::string realm{};
  std::string reviewer{};
  std::optional<std::string> name{};
  std::optional<std::string> email{};
  // Reaches the repo layer only when sign is set; the local grant is called without it.
  std::optional<std::string> reason{};
  // Selects a signed grant, reported as a created review record, over a change to the local
  // authority.
  bool sign = false;
  bool operator==(const Grant&) const = default;
};
struct Revoke {
  std::string realm{};
  std::string reviewer{};
  // Used with and without sign, unlike the reason of a grant.
  std::optional<std::string> reason{};
  bool sign = false;
  bool operator==(const Revoke&) const = default;
};
}  // namespace review_authority
using ReviewAuthorityCommands =
    std::variant<review_authority::List, review_authority::Grant, review_authority::Revoke>;

// ---- review ---------------------------------------------------------------------------------

namespace review {
struct List {
  // Decides which data is read: off, the list shows just the id and realm id of each envelope; on,
  // the reviews are revealed and rendered in full.
  bool reveal = false;
  bool operator==(const List&) const = default;
};
struct Threads {
  std::optional<std::string> realm{};
  // Kept as text and parsed by the arm, so an unknown status is an error of the running command,
  // not something this type can rule out.
  std::optional<std::string> status{};
  std::optional<std::string> author{};
  std::optional<std::string> change{};
  bool operator==(const Threads&) const = default;
};
struct Propose {
  std::string realm{};
  // Any number of changes fits, including none; this type sets no minimum.
  std::vector<std::string> changes{};
  std::string title{};
  std::optional<std::string> description{};
  bool operator==(const Propose&) const = default;
};
struct Comment {
  std::string realm{};
  std::string subject{};
  std::string body{};
  bool operator==(const Comment&) const = default;
};
struct Approve {
  std::string realm{};
  std::string subject{};
  // Optional here, while a rejection has to carry its reason as a plain string.
  std::optional<std::string> message{};
  bool operator==(const Approve&) const = default;
};
struct Reject {
  std::string realm{};
  std::string subject{};
  // Not optional, unlike the reasons of Abandon and Supersede: code that reads it has no absent
  // case to handle.
  std::string reason{};
  bool operator==(const Reject&) const = default;
};
struct Abandon {
  std::string realm{};
  std::string subject{};
  std::optional<std::string> reason{};
  bool operator==(const Abandon&) const = default;
};
struct Supersede {
  std::string realm{};
  std::string subject{};
  std::string replacement{};
  std::optional<std::string> reason{};
  bool operator==(const Supersede&) const = default;
};
// A group inside a group: the arm visits this variant after the outer one has chosen Authority.
// For that reason review_authority is defined above this namespace.
struct Authority {
  ReviewAuthorityCommands command{};
  bool operator==(const Authority&) const = default;
};
}  // namespace review
using ReviewCommands =
    std::variant<review::List, review::Threads, review::Propose, review::Comment, review::Approve,
                 review::Reject, review::Abandon, review::Supersede, review::Authority>;

// ---- change ---------------------------------------------------------------------------------

namespace change {
// The only alternative of its group. It still sits in a variant, so the group has the same shape
// as the others and a second subcommand can be added without changing Change.
struct List {
  bool reveal = false;
  bool operator==(const List&) const = default;
};
}  // namespace change
using ChangeCommands = std::variant<change::List>;

// ---- view -----------------------------------------------------------------------------------

namespace view {
struct Create {
  std::string name{};
  // The names as requested. The count printed after creation comes from the manifest that
  // create_view returns, not from this list.
  std::vector<std::string> realms{};
  bool operator==(const Create&) const = default;
};
struct List {
  bool operator==(const List&) const = default;
};
struct Materialize {
  std::string name{};
  // Used twice by the arm, as the directory to write into and, through display_path, in the
  // closing line.
  Path target{};
  bool operator==(const Materialize&) const = default;
};
}  // namespace view
using ViewCommands = std::variant<view::Create, view::List, view::Materialize>;

// ---- worktree -------------------------------------------------------------------------------

namespace worktree {
struct Add {
  Path path{};
  // When absent, the arm skips the case-collision warning and, if the new worktree has no view
  // either, prints "the reach" in its place.
  std::optional<std::string> view{};
  bool ephemeral = false;
  bool operator==(const Add&) const = default;
};
struct List {
  bool operator==(const List&) const = default;
};
struct Remove {
  Path path{};
  bool force = false;
  bool operator==(const Remove&) const = default;
};
// The arm reaches this type through its final else, so it is never tested for by name there.
struct Prune {
  bool operator==(const Prune&) const = default;
};
}  // namespace worktree
using WorktreeCommands =
    std::variant<worktree::Add, worktree::List, worktree::Remove, worktree::Prune>;

// ---- bundle ---------------------------------------------------------------------------------

namespace bundle {
struct Export {
  std::string view{};
  Path target{};
  // Recipients are paths here and in keychain::Lock and keychain::Grant, but plain text in
  // keychain::Revoke; the two kinds of list are not interchangeable.
  std::vector<Path> recipients{};
  // Stays Unknown until something sets it, so an omitted class and an Unknown one look the same to
  // the reader of this field.
  CustodyClass custody = CustodyClass::Unknown;
  bool operator==(const Export&) const = default;
};
struct Import {
  Path source{};
  bool replace_views = false;
  bool operator==(const Import&) const = default;
};
struct Inspect {
  Path source{};
  bool operator==(const Inspect&) const = default;
};
}  // namespace bundle
using BundleCommands = std::variant<bundle::Export, bundle::Import, bundle::Inspect>;

// ---- path-policy ----------------------------------------------------------------------------

namespace path_policy {
struct List {
  bool operator==(const List&) const = default;
};
struct Add {
  // Text, not a Path: a pattern is kept apart from the single file-system path that Check takes.
  std::string pattern{};
  std::string realm{};
  std::optional<std::string> reason{};
  bool sign = false;
  bool operator==(const Add&) const = default;
};
struct Remove {
  std::string pattern{};
  // Optional here but required by Add, so a removal may name the pattern alone and the code that
  // runs it must handle the missing realm.
  std::optional<std::string> realm{};
  std::optional<std::string> reason{};
  bool sign = false;
  bool operator==(const Remove&) const = default;
};
struct Check {
  Path path{};
  bool operator==(const Check&) const = default;
};
}  // namespace path_policy
using PathPolicyCommands =
    std::variant<path_policy::List, path_policy::Add, path_policy::Remove, path_policy::Check>;

// ---- keychain backup ------------------------------------------------------------------------

namespace keychain_backup {
struct Export {
  Path path{};
  bool operator==(const Export&) const = default;
};
struct Import {
  Path path{};
  bool with_identity = false;
  bool operator==(const Import&) const = default;
};
}  // namespace keychain_backup
using KeychainBackupCommands = std::variant<keychain_backup::Export, keychain_backup::Import>;

// ---- keychain -------------------------------------------------------------------------------

namespace keychain {
struct Status {
  bool operator==(const Status&) const = default;
};
struct Recipients {
  bool operator==(const Recipients&) const = default;
};
struct Lock {
  std::vector<Path> recipients{};
  CustodyClass custody = CustodyClass::Unknown;
  bool operator==(const Lock&) const = default;
};
struct Unlock {
  bool operator==(const Unlock&) const = default;
};
// Gathers three separate lists, of recipient paths, device keys as text, and realms. Each may be
// empty on its own; the type does not demand that one of them is filled.
struct Grant {
  std::vector<Path> recipients{};
  std::vector<std::string> device_pubkeys{};
  std::vector<std::string> realms{};
  bool all_realms = false;
  CustodyClass custody = CustodyClass::Unknown;
  bool export_ = false;
  bool operator==(const Grant&) const = default;
};
struct Revoke {
  std::vector<std::string> recipients{};
  std::vector<std::string> realms{};
  // Independent of the realms list in this type: the flag can be set while realms has entries, so
  // code that reads one must also look at the other. The same holds for Grant and Rotate.
  bool all_realms = false;
  std::optional<std::string> reason{};
  bool operator==(const Revoke&) const = default;
};
struct Rotate {
  std::vector<std::string> realms{};
  bool all_realms = false;
  bool operator==(const Rotate&) const = default;
};
struct Remember {
  // Absent and empty are separate states, so code that reads it should test for presence before
  // using the path. Forget has the same shape.
  std::optional<Path> identity{};
  bool operator==(const Remember&) const = default;
};
struct Forget {
  std::optional<Path> identity{};
  bool operator==(const Forget&) const = default;
};
// Nests a second variant, as review::Authority does, so a backup subcommand is found after three
// choices: Keychain, Backup, then Export or Import.
struct Backup {
  KeychainBackupCommands command{};
  bool operator==(const Backup&) const = default;
};
}  // namespace keychain
using KeychainCommands =
    std::variant<keychain::Status, keychain::Recipients, keychain::Lock, keychain::Unlock,
                 keychain::Grant, keychain::Revoke, keychain::Rotate, keychain::Remember,
                 keychain::Forget, keychain::Backup>;

// ---- device ---------------------------------------------------------------------------------

namespace device {
struct Status {
  bool operator==(const Status&) const = default;
};
struct Enroll {
  bool operator==(const Enroll&) const = default;
};
struct Remove {
  bool operator==(const Remove&) const = default;
};
struct Keygen {
  Path path{};
  // The default differs from the other custody fields in this header, which start as Unknown: a
  // default-built Keygen already names a definite class.
  CustodyClass custody = CustodyClass::ServerCustody;
  bool operator==(const Keygen&) const = default;
};
}  // namespace device
using DeviceCommands = std::variant<device::Status, device::Enroll, device::Remove, device::Keygen>;

// ---- custody-policy -------------------------------------------------------------------------

namespace custody_policy {
struct List {
  bool operator==(const List&) const = default;
};
struct Set {
  std::string realm{};
  // Holds zero or more classes and keeps duplicates and order, which also count in comparison: the
  // same classes in another order make an unequal Set.
  std::vector<CustodyClass> denied{};
  std::optional<std::string> reason{};
  bool operator==(const Set&) const = default;
};
struct Clear {
  std::string realm{};
  std::optional<std::string> reason{};
  bool operator==(const Clear&) const = default;
};
}  // namespace custody_policy
using CustodyPolicyCommands =
    std::variant<custody_policy::List, custody_policy::Set, custody_policy::Clear>;

// ---- attest ---------------------------------------------------------------------------------

namespace attest {
struct List {
  std::optional<std::string> realm{};
  bool operator==(const List&) const = default;
};
struct Push {
  std::string realm{};
  // A list beside a separate only_creator flag; the type allows both to be filled and leaves the
  // combination to the code that runs the command.
  std::vector<std::string> push_keys{};
  bool only_creator = false;
  bool operator==(const Push&) const = default;
};
}  // namespace attest
using AttestCommands = std::variant<attest::List, attest::Push>;

// ---- account --------------------------------------------------------------------------------

namespace account {
struct Prove {
  std::string account_id{};
  std::string challenge{};
  bool operator==(const Prove&) const = default;
};
}  // namespace account
using AccountCommands = std::variant<account::Prove>;

// ---- top-level commands ---------------------------------------------------------------------

struct Info {
  bool operator==(const Info&) const = default;
};
// The flags are independent booleans, so every combination can be stored. The names and the email
// are optional, which lets the code that runs the command tell an omitted value from an empty one.
struct Init {
  Path path{};
  std::optional<std::string> name{};
  std::optional<std::string> author_name{};
  std::optional<std::string> author_email{};
  bool from_git = false;
  bool first_parent = false;
  bool summarize = false;
  bool no_git = false;
  bool hub = false;
  bool operator==(const Init&) const = default;
};
// Wraps the group's variant in a type of its own, so the outer visit can select the group before
// the inner one selects the subcommand. A default-built value holds the first alternative, here
// realm::Create; the other groups follow the same rule.
struct Realm {
  RealmCommands command{};
  bool operator==(const Realm&) const = default;
};
struct Remote {
  RemoteCommands command{};
  bool operator==(const Remote&) const = default;
};
struct Fetch {
  std::string remote{};
  std::optional<std::string> realm{};
  bool operator==(const Fetch&) const = default;
};
// Has the same fields as Fetch but must stay a separate type: dispatch goes by type, and an alias
// would put one type into Commands twice.
struct Push {
  std::string remote{};
  std::optional<std::string> realm{};
  bool operator==(const Push&) const = default;
};
struct Clone {
  std::string url{};
  Path target{};
  std::optional<std::string> name{};
  std::optional<std::string> author_name{};
  std::optional<std::string> author_email{};
  std::optional<std::string> remote_key{};
  bool hub = false;
  bool operator==(const Clone&) const = default;
};
// Two modes share these fields. With all set, paths must be empty and force off; without it, at
// least one path is needed. The arm returns a usage error otherwise, before anything is recorded.
struct Record {
  std::vector<Path> paths{};
  // The arm passes a string_view into this string, so the command must outlive the recording call.
  std::optional<std::string> realm{};
  std::optional<std::string> view{};
  std::string message{};
  // Sets both allow_ignored and force in the record options, so one flag drives two settings.
  bool force = false;
  bool all = false;
  bool operator==(const Record&) const = default;
};
// The arms use the bare name Status as their return type in this namespace; a command struct of
// that name would change what it means there.
struct StatusCommand {
  std::optional<std::string> view{};
  bool include_ignored = false;
  bool operator==(const StatusCommand&) const = default;
};
struct Diff {
  std::optional<std::string> view{};
  bool include_ignored = false;
  bool operator==(const Diff&) const = default;
};
struct Amend {
  std::vector<Path> paths{};
  std::optional<std::string> change{};
  std::optional<std::string> message{};
  std::optional<std::string> reason{};
  bool force = false;
  bool operator==(const Amend&) const = default;
};
struct Unrecord {
  std::string change{};
  std::optional<std::string> reason{};
  bool force = false;
  bool operator==(const Unrecord&) const = default;
};
struct Log {
  bool verbose = false;
  bool superseded = false;
  std::optional<std::string> realm{};
  std::optional<std::string> author{};
  std::optional<std::string> path{};  // a path prefix given as text
  // Optional so that a bound of 0 can be told from no bound; the same goes for until. Both are
  // unsigned and cannot hold a negative value.
  std::optional<std::uint64_t> since{};
  std::optional<std::uint64_t> until{};
  bool operator==(const Log&) const = default;
};
struct Show {
  std::string change{};
  bool operator==(const Show&) const = default;
};
struct Cat {
  Path path{};
  std::optional<std::string> view{};
  std::optional<std::string> change{};
  bool operator==(const Cat&) const = default;
};
struct Merge {
  std::string realm{};
  bool preview = false;
  bool resolve = false;
  std::optional<std::string> message{};
  bool operator==(const Merge&) const = default;
};
struct Conflicts {
  std::optional<std::string> realm{};
  std::optional<std::string> status{};
  bool cross_realm = false;
  bool operator==(const Conflicts&) const = default;
};
// An empty paths list means the whole view, and only then may clean or force be set. With one path
// or more, either flag is a usage error.
struct Restore {
  std::string view{};
  std::vector<Path> paths{};
  bool clean = false;
  bool force = false;
  bool operator==(const Restore&) const = default;
};
struct Verify {
  std::optional<std::string> view{};
  bool repair = false;
  // Read by the arm only when repair is set; a plain audit ignores it.
  std::string remote{};
  bool operator==(const Verify&) const = default;
};
struct Compact {
  std::vector<std::string> realms{};
  bool operator==(const Compact&) const = default;
};
struct Promote {
  std::vector<Path> paths{};
  std::string from_view{};
  std::string to_realm{};
  std::string message{};
  std::optional<std::string> review{};
  bool operator==(const Promote&) const = default;
};
struct Review {
  ReviewCommands command{};
  bool operator==(const Review&) const = default;
};
struct Change {
  ChangeCommands command{};
  bool operator==(const Change&) const = default;
};
struct View {
  ViewCommands command{};
  bool operator==(const View&) const = default;
};
struct Worktree {
  WorktreeCommands command{};
  bool operator==(const Worktree&) const = default;
};
struct Bundle {
  BundleCommands command{};
  bool operator==(const Bundle&) const = default;
};
struct PathPolicy {
  PathPolicyCommands command{};
  bool operator==(const PathPolicy&) const = default;
};
struct Keychain {
  KeychainCommands command{};
  bool operator==(const Keychain&) const = default;
};
struct Device {
  DeviceCommands command{};
  bool operator==(const Device&) const = default;
};
struct CustodyPolicy {
  CustodyPolicyCommands command{};
  bool operator==(const CustodyPolicy&) const = default;
};
struct Attest {
  AttestCommands command{};
  bool operator==(const Attest&) const = default;
};
struct Account {
  AccountCommands command{};
  bool operator==(const Account&) const = default;
};
struct Mcp {
  bool operator==(const Mcp&) const = default;
};
struct Daemon {
  // A default-built Daemon holds 0. Another default has to come from the code that fills this
  // struct.
  std::uint64_t poll_ms = 0;
  bool operator==(const Daemon&) const = default;
};

// The 34 top-level commands in declared order.
using Commands =
    std::variant<Info, Init, Realm, Remote, Fetch, Push, Clone, Record, StatusCommand, Diff, Amend,
                 Unrecord, Log, Show, Cat, Merge, Conflicts, Restore, Verify, Compact, Promote,
                 Review, Change, View, Worktree, Bundle, PathPolicy, Keychain, Device,
                 CustodyPolicy, Attest, Account, Mcp, Daemon>;

// The whole command line: the global options and the chosen command.
struct Cli {
  std::optional<Path> repo{};  // --repo
  bool json = false;           // --json
  Commands command{};
  bool operator==(const Cli&) const = default;
};

}  // namespace txq::cli
