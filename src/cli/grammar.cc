/*
 * Declares the txq command line as one tree of CommandDef nodes and fills a Cli from a command
 * line matched against it. Helper templates turn a pointer to member into a row whose assign
 * function writes that member, and tie a command type to a decode function; build_tree joins the
 * commands made with them. Decoding runs from the root down: a group stores its own rows, emplaces
 * the chosen alternative in its command variant and passes that object to the subcommand's decode.
 * Matches given to decode_cli must point into the tree command_tree returns, since nodes are
 * compared by address.
 */
#include "cli/grammar.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include "cli/commands.h"

namespace txq::cli {

namespace {

// ---- binding rows to fields -----------------------------------------------------------------
//
// Each argument row names the field it fills as a pointer to member. The field's type fixes the
// row's presence: bool is a flag, std::optional an optional value, std::vector a repeatable
// option or multi-value positional, a plain value a required one (or one with a default). The
// value kind of the row must match the field's element type; both are checked at compile time,
// so the decoder can never read a field the table does not declare.

template <auto Member>
struct MemberOf;
// Takes a pointer to member apart, so that a row written as &Add::name yields both the class that
// owns the field and the field's type. The primary template has no definition, so a template
// argument that is not a pointer to member fails to compile.
template <class C, class M, M C::*Member>
struct MemberOf<Member> {
  using Class = C;
  using Type = M;
};

// Describes how many values a field can hold. This primary template catches every type that is
// neither std::optional nor std::vector; with both constants false, value_def marks such a row as
// required.
template <class T>
struct Shape {
  using Element = T;
  static constexpr bool kOptional = false;
  static constexpr bool kMultiple = false;
};
// Strips the optional, so that the kind check and std::get work on the type inside: for
// std::optional<std::string>, Element is std::string.
template <class T>
struct Shape<std::optional<T>> {
  using Element = T;
  static constexpr bool kOptional = true;
  static constexpr bool kMultiple = false;
};
// Strips the vector in the same way. A row for such a field is not required by default, and with
// no values the field ends up empty.
template <class T>
struct Shape<std::vector<T>> {
  using Element = T;
  static constexpr bool kOptional = false;
  static constexpr bool kMultiple = true;
};

// Maps a value kind to the C++ type its values are stored as. There is no definition for kFlag, so
// value_def cannot be instantiated with it; flags go through flag() instead. A new value kind
// needs a specialization here before a row can use it.
template <ValueKind K>
struct KindType;
template <>
struct KindType<ValueKind::kText> {
  using Type = std::string;
};
// Paths and text are both std::string, so the check in value_def cannot tell a kPath row from a
// kText row. Choosing the right one of the two is up to whoever writes the row.
template <>
struct KindType<ValueKind::kPath> {
  using Type = std::string;
};
template <>
struct KindType<ValueKind::kU64> {
  using Type = std::uint64_t;
};
template <>
struct KindType<ValueKind::kCustody> {
  using Type = CustodyClass;
};

// Moves one row's matched values into its field. Each member gets its own instantiation, all with
// the same signature, so ArgDef can hold any of them as a plain function pointer. It returns false
// only when a plain field has no value at all; an empty optional or vector is a success. The
// values are moved out of the match, so a match can be decoded once.
template <auto Member>
bool assign_field(ArgMatch& match, void* target) {
  using Class = typename MemberOf<Member>::Class;
  using Field = typename MemberOf<Member>::Type;
  // The cast carries no check: target must point at an object of the class that owns the member.
  // decode_leaf and decode_group ensure this by passing an object of the type their rows are bound
  // to.
  Field& field = static_cast<Class*>(target)->*Member;
  if constexpr (std::is_same_v<Field, bool>) {
    // Counting occurrences makes a flag given twice the same as one given once, and a flag not
    // given is written as false whatever the field held before.
    field = match.occurrences > 0;
  } else if constexpr (Shape<Field>::kOptional) {
    using Element = typename Shape<Field>::Element;
    // Without a value the field keeps what it held, which is an empty optional in a freshly made
    // command unless its type says otherwise. With several values only the first is used.
    if (!match.values.empty()) field = std::get<Element>(std::move(match.values.front()));
  } else if constexpr (Shape<Field>::kMultiple) {
    using Element = typename Shape<Field>::Element;
    // Any earlier content is dropped first, so the field holds exactly the matched values, in the
    // order they were matched.
    field.clear();
    field.reserve(match.values.size());
    for (ArgValue& value : match.values) field.push_back(std::get<Element>(std::move(value)));
  } else {
    // default_text is not consulted here. A row with a default must therefore already have that
    // default among its values when it is decoded, or it is reported as missing like any other
    // plain field.
    if (match.values.empty()) return false;
    field = std::get<Field>(std::move(match.values.front()));
  }
  return true;
}

// A relation beyond the room of IdList is a fault of the table itself, met at every start.
void add_id(IdList& list, std::string_view identifier) {
  // The capacity is that of the fixed ids array. The test comes before the write below, which
  // would otherwise land one past its end when count equals the size.
  if (list.count == list.ids.size()) {
    std::fputs(
        "txq: an argument of the command tree names more relations of one kind than IdList "
        "holds; widen IdList in cli/grammar.h\n",
        stderr);
    std::abort();
  }
  list.ids[list.count++] = identifier;
}

// One row of an argument table, bound to a field of T.
template <class T>
class Arg {
 public:
  // The class parameter T is not stored in the row. It lets leaf and group_with_args accept only
  // rows bound to their own command type, so a row for Add::name cannot be put under Remove by
  // mistake.
  explicit Arg(ArgDef def) : def_(std::move(def)) {}

  // Like the other setters, this one is callable only on a temporary and returns the row by value,
  // so that calls chain directly after option, flag or positional. A row kept in a named variable
  // would need std::move.
  Arg short_name(char letter) && {
    def_.short_name = letter;
    return std::move(*this);
  }
  Arg hyphen_values() && {
    def_.hyphen_values = true;
    return std::move(*this);
  }
  Arg hidden_shorts(std::string_view letters) && {
    def_.hidden_shorts = letters;
    return std::move(*this);
  }
  // The identifier, where it differs from the long name (it also gives the value name).
  Arg id(std::string_view identifier) && {
    // Replaces the identifier that option took from the long name. For
    // option("recipient").id("recipients") the user types --recipient, while messages, relations
    // and the value name use recipients.
    def_.id = identifier;
    return std::move(*this);
  }
  Arg default_value(std::string_view text) && {
    // Clearing required means the user may leave the argument out even though its field is a plain
    // value. The default is given as text, the way it would be typed, so it has to be a valid
    // spelling for the row's kind, such as 500 for a kU64 row.
    def_.default_text = text;
    def_.required = false;
    return std::move(*this);
  }
  // A repeatable option that must be given at least once.
  Arg required() && {
    // Needed for vectors because value_def leaves them optional and assign_field accepts an empty
    // one. The rule of at least one value thus rests on this mark alone, not on the decoding step.
    def_.required = true;
    return std::move(*this);
  }
  Arg requires_arg(std::string_view identifier) && {
    // The name must be the other row's identifier in its underscore form, from_git and not
    // from-git: has_identifier turns hyphens into underscores in the row's id but not in the name
    // it is given.
    add_id(def_.requires_ids, identifier);
    return std::move(*this);
  }
  Arg conflicts_with(std::string_view identifier) && {
    // Takes the same underscore form as requires_arg, and the identifier rather than the long name
    // where the two differ: push_keys for the row typed as --push-key.
    add_id(def_.conflicts_ids, identifier);
    return std::move(*this);
  }
  Arg help(std::string_view text) && {
    def_.help = text;
    return std::move(*this);
  }

  const ArgDef& def() const { return def_; }

 private:
  ArgDef def_;
};

// Makes a row that takes no value. The identifier starts out equal to the long name, and
// assign_field later looks only at how often the flag occurred.
template <auto Member>
Arg<typename MemberOf<Member>::Class> flag(std::string_view long_name) {
  static_assert(std::is_same_v<typename MemberOf<Member>::Type, bool>, "a flag fills a bool");
  ArgDef def;
  def.id = long_name;
  def.long_name = long_name;
  def.kind = ValueKind::kFlag;
  def.assign = &assign_field<Member>;
  return Arg<typename MemberOf<Member>::Class>(std::move(def));
}

// The common part of options and positionals. Presence and repetition come from the field's type
// alone, so changing a field from std::string to std::optional<std::string> in its command struct
// also changes the command line, with no edit to the row.
template <auto Member, ValueKind Kind>
ArgDef value_def(std::string_view id) {
  using Field = typename MemberOf<Member>::Type;
  // A bool field would be read through its occurrence count and any value given would be ignored,
  // so such a row is refused at compile time.
  static_assert(!std::is_same_v<Field, bool>, "a value argument does not fill a bool");
  // assign_field extracts values with std::get<Element>. This check ties the kind, which decides
  // what type a value is stored as, to that element type, so that the extraction finds the type it
  // asks for.
  static_assert(std::is_same_v<typename Shape<Field>::Element, typename KindType<Kind>::Type>,
                "the value kind does not match the field type");
  ArgDef def;
  def.id = id;
  def.kind = Kind;
  def.multiple = Shape<Field>::kMultiple;
  // For example, a std::string field gives true, while std::optional<std::string> and
  // std::vector<std::string> give false. default_value and required may change the result
  // afterwards.
  def.required = !Shape<Field>::kOptional && !Shape<Field>::kMultiple;
  def.assign = &assign_field<Member>;
  return def;
}

// The long name doubles as the identifier until id() replaces it.
template <auto Member, ValueKind Kind>
Arg<typename MemberOf<Member>::Class> option(std::string_view long_name) {
  ArgDef def = value_def<Member, Kind>(long_name);
  def.long_name = long_name;
  return Arg<typename MemberOf<Member>::Class>(std::move(def));
}

// Sets no long name, so the row is known by its identifier only. The order of positionals in a
// command's row list is the order in which they are declared.
template <auto Member, ValueKind Kind>
Arg<typename MemberOf<Member>::Class> positional(std::string_view id) {
  return Arg<typename MemberOf<Member>::Class>(value_def<Member, Kind>(id));
}

constexpr ValueKind kText = ValueKind::kText;
constexpr ValueKind kPath = ValueKind::kPath;
constexpr ValueKind kU64 = ValueKind::kU64;
constexpr ValueKind kCustody = ValueKind::kCustody;

// ---- binding commands to types --------------------------------------------------------------

template <class T>
struct Node {
  // The type T is not stored anywhere; it lives only in the type Node<T>. group_with_args uses it
  // to check the order of subcommands, and it is gone once def is moved into the parent's list,
  // after which only the decode function knows the command's type.
  CommandDef def;
};

// Fills target from one node's matches and returns the message for the first row that fails, or
// nothing on success. Rows before the failing one have already been stored, so target is partly
// filled after an error.
template <class T>
std::optional<std::string> assign_args(const CommandDef& def, NodeMatch& match, T& target) {
  // match.args runs parallel to def.args: entry i holds the values of row i. A match with fewer
  // entries than the command has rows would be read past its end.
  for (std::size_t i = 0; i < def.args.size(); ++i) {
    if (!def.args[i].assign(match.args[i], &target)) {
      return "the following required argument was not provided: " + def.args[i].identifier();
    }
  }
  return std::nullopt;
}

// The end of the recursion: it reads only its own entry of the chain and emplaces nothing. target
// must be a T, which the parent group ensures by emplacing the alternative with the same index as
// this command.
template <class T>
std::optional<std::string> decode_leaf(const CommandDef& def, std::span<NodeMatch> chain,
                                       std::size_t depth, void* target) {
  return assign_args(def, chain[depth], *static_cast<T*>(target));
}

// Turns an index known only at run time into a call of emplace<I>, which needs it at compile time.
// Whatever the variant held is destroyed, the new alternative is value-initialized, and its
// address is returned without its type.
template <class V, std::size_t... I>
void* emplace_alternative(V& variant, std::size_t index, std::index_sequence<I...>) {
  using Emplace = void* (*)(V&);
  // One captureless lambda per alternative, in index order; the unary plus turns each into a plain
  // function pointer so that they fit in one array. Index 2 therefore runs emplace<2>.
  static constexpr Emplace kEmplace[] = {
      +[](V& v) -> void* { return &v.template emplace<I>(); }...};
  // There is no range check here. decode_group tests the index against the number of subcommands,
  // and the assertion in group_with_args makes that number equal to the number of alternatives.
  return kEmplace[index](variant);
}

// Decodes one level and recurses. For txq keychain backup export FILE the chain has four entries:
// the root emplaces Keychain in Cli::command, Keychain emplaces Backup, Backup emplaces Export,
// and decode_leaf then stores the path in it.
template <class G>
std::optional<std::string> decode_group(const CommandDef& def, std::span<NodeMatch> chain,
                                        std::size_t depth, void* target) {
  G& group = *static_cast<G*>(target);
  // The group's own rows come first, so a missing argument of the group is reported before a
  // missing subcommand.
  if (auto error = assign_args(def, chain[depth], group)) return error;
  const std::size_t index = chain[depth].chosen;
  // The order of the tests matters: the chain's length is checked before its next entry is read,
  // and the index before the subcommand is looked up. The last test compares addresses, so the
  // next entry must refer to this very child and not to an equal copy of it.
  if (depth + 1 >= chain.size() || index >= def.subcommands.size() ||
      chain[depth + 1].def != &def.subcommands[index]) {
    return std::string("a subcommand is required but one was not provided");
  }
  using V = decltype(G::command);
  // The pointer leads into the variant inside group, so it stays valid only until command is given
  // another alternative. Nothing below does that, since each deeper level changes only its own
  // object.
  void* child =
      emplace_alternative(group.command, index, std::make_index_sequence<std::variant_size_v<V>>{});
  const CommandDef& sub = def.subcommands[index];
  // child has the type this decode function casts to, because subcommand number index and
  // alternative number index were built from the same command type.
  return sub.decode(sub, chain, depth + 1, child);
}

// Builds a command without subcommands. A command with neither help text nor rows can be written
// with its name alone, as leaf<Info>("info") is.
template <class T>
Node<T> leaf(std::string_view name, std::string_view about = {},
             std::initializer_list<Arg<T>> args = {}) {
  Node<T> node;
  node.def.name = name;
  node.def.about = about;
  node.def.args.reserve(args.size());
  // Elements of an initializer_list are const, so each definition is copied out of its row, not
  // moved.
  for (const Arg<T>& arg : args) node.def.args.push_back(arg.def());
  node.def.decode = &decode_leaf<T>;
  return node;
}

// A group's subcommands must be given in the order of the alternatives of its variant.
template <class G, class... Sub>
Node<G> group_with_args(std::string_view name, std::string_view about,
                        std::initializer_list<Arg<G>> args, Node<Sub>... subs) {
  // This guards memory safety as well as order. decode_group emplaces an alternative by index and
  // passes it on as void*, so two swapped subcommands would make a decode function treat one type
  // as another. With the assertion a swapped, missing or extra subcommand does not compile.
  static_assert(std::is_same_v<decltype(G::command), std::variant<Sub...>>,
                "subcommands must follow the alternatives of the command variant");
  Node<G> node;
  node.def.name = name;
  node.def.about = about;
  node.def.args.reserve(args.size());
  for (const Arg<G>& arg : args) node.def.args.push_back(arg.def());
  // The fold below runs from left to right, so the position of a subcommand in this list equals
  // the index of its alternative in the variant.
  node.def.subcommands.reserve(sizeof...(Sub));
  (node.def.subcommands.push_back(std::move(subs.def)), ...);
  node.def.decode = &decode_group<G>;
  return node;
}

// For groups whose only arguments belong to their subcommands. G is named by the caller, while the
// subcommand types are deduced from the nodes.
template <class G, class... Sub>
Node<G> group(std::string_view name, std::string_view about, Node<Sub>... subs) {
  return group_with_args<G>(name, about, {}, std::move(subs)...);
}

// ---- the tree -------------------------------------------------------------------------------

constexpr std::string_view kOnlyThisRealm = "Only this realm (name or id)";
// Used by both remote add and clone, which offer the same --remote-key option.
constexpr std::string_view kPinRemoteKey =
    "Pin the remote's verify key instead of trusting first contact";

// The field is called private_ because private is a C++ keyword; the string in the row is what the
// user types.
Node<realm::Create> realm_create() {
  using T = realm::Create;
  return leaf<T>("create", {},
                 {
                     positional<&T::name, kText>("name"),
                     flag<&T::private_>("private"),
                     flag<&T::local>("local"),
                 });
}

Node<Realm> realm_group() {
  return group<Realm>("realm", {}, realm_create(), leaf<realm::List>("list"));
}

// verify falls back to origin, as fetch, push and verify --repair do, while add has no default for
// the name it is to register.
Node<Remote> remote_group() {
  using Add = remote::Add;
  using Verify = remote::Verify;
  return group<Remote>(
      "remote", "Manage sync remotes (clone-local configuration, like git remotes)",
      leaf<Add>("add", "Add a remote: local:///abs/root[/repo-<uuid>] or ssh://host/...",
                {
                    positional<&Add::name, kText>("name"),
                    positional<&Add::url, kText>("url"),
                    option<&Add::remote_key, kText>("remote-key").help(kPinRemoteKey),
                }),
      leaf<remote::List>("list"),
      leaf<Verify>("verify",
                   "Fetch the remote's certificate logs and compare them against the signed heads "
                   "this clone stored at push time. A mismatch means the remote showed different "
                   "histories to different observers",
                   {
                       positional<&Verify::name, kText>("name").default_value("origin"),
                       option<&Verify::heads, kPath>("heads").help(
                           "Also check another clone's exported heads (the log_heads object from "
                           "its `remote list --json`)"),
                   }));
}

// A group inside the review group, so its commands have one more level: txq review authority
// grant. The realm rows here have no default, unlike the review records below, which go to public
// unless told otherwise.
Node<review::Authority> review_authority_group() {
  using List = review_authority::List;
  using Grant = review_authority::Grant;
  using Revoke = review_authority::Revoke;
  return group<review::Authority>(
      "authority", {},
      leaf<List>("list", {}, {option<&List::realm, kText>("realm").short_name('R')}),
      leaf<Grant>("grant", {},
                  {
                      option<&Grant::realm, kText>("realm").short_name('R'),
                      option<&Grant::reviewer, kText>("reviewer"),
                      option<&Grant::name, kText>("name"),
                      option<&Grant::email, kText>("email"),
                      option<&Grant::reason, kText>("reason"),
                      flag<&Grant::sign>("sign"),
                  }),
      leaf<Revoke>("revoke", {},
                   {
                       option<&Revoke::realm, kText>("realm").short_name('R'),
                       option<&Revoke::reviewer, kText>("reviewer"),
                       option<&Revoke::reason, kText>("reason"),
                       flag<&Revoke::sign>("sign"),
                   }));
}

// The realm a review record goes into, and the review record it answers.
template <class T>
Arg<T> review_realm() {
  // Shared by the review commands that write a record, so that the default realm is changed in one
  // place. T must have a realm member that holds text.
  return option<&T::realm, kText>("realm").short_name('R').default_value("public");
}
template <class T>
Arg<T> review_subject() {
  return option<&T::subject, kText>("subject");
}

// In propose, --change may be repeated and fills changes, and required() insists on at least one.
// The nested authority group comes last because its type is the last alternative of Review's
// command variant.
Node<Review> review_group() {
  using review::Abandon, review::Approve, review::Comment, review::List, review::Propose,
      review::Reject, review::Supersede, review::Threads;
  return group<Review>(
      "review", {}, leaf<List>("list", {}, {flag<&List::reveal>("reveal")}),
      leaf<Threads>("threads", {},
                    {
                        option<&Threads::realm, kText>("realm").short_name('R'),
                        option<&Threads::status, kText>("status"),
                        option<&Threads::author, kText>("author"),
                        option<&Threads::change, kText>("change"),
                    }),
      leaf<Propose>("propose", {},
                    {
                        review_realm<Propose>(),
                        option<&Propose::changes, kText>("change").id("changes").required(),
                        option<&Propose::title, kText>("title"),
                        option<&Propose::description, kText>("description"),
                    }),
      leaf<Comment>("comment", {},
                    {
                        review_realm<Comment>(),
                        review_subject<Comment>(),
                        option<&Comment::body, kText>("body"),
                    }),
      leaf<Approve>("approve", {},
                    {
                        review_realm<Approve>(),
                        review_subject<Approve>(),
                        option<&Approve::message, kText>("message").short_name('m'),
                    }),
      leaf<Reject>("reject", {},
                   {
                       review_realm<Reject>(),
                       review_subject<Reject>(),
                       option<&Reject::reason, kText>("reason"),
                   }),
      leaf<Abandon>("abandon", {},
                    {
                        review_realm<Abandon>(),
                        review_subject<Abandon>(),
                        option<&Abandon::reason, kText>("reason"),
                    }),
      leaf<Supersede>("supersede", {},
                      {
                          review_realm<Supersede>(),
                          review_subject<Supersede>(),
                          option<&Supersede::replacement, kText>("replacement"),
                          option<&Supersede::reason, kText>("reason"),
                      }),
      review_authority_group());
}

// create takes --realm or -R once per realm and needs at least one: -R public -R ops puts two
// names into realms, in that order.
Node<View> view_group() {
  using Create = view::Create;
  using Materialize = view::Materialize;
  return group<View>(
      "view", {},
      leaf<Create>(
          "create", {},
          {
              positional<&Create::name, kText>("name"),
              option<&Create::realms, kText>("realm").short_name('R').id("realms").required(),
          }),
      leaf<view::List>("list"),
      leaf<Materialize>("materialize", {},
                        {
                            positional<&Materialize::name, kText>("name"),
                            positional<&Materialize::target, kPath>("target"),
                        }));
}

// list and prune have no rows, so their whole behavior is decided when they run. The --force of
// remove and the --ephemeral of add are merely recorded as bools here.
Node<Worktree> worktree_group() {
  using Add = worktree::Add;
  using Remove = worktree::Remove;
  return group<Worktree>(
      "worktree",
      "Linked worktrees: parallel working trees over this one store — cheap to create, safe to "
      "destroy, optionally scoped to a named view",
      leaf<Add>("add",
                "Register a linked worktree and materialize it: refuses paths inside the store or "
                "another worktree, and needs realm keys (a locked keychain fails honestly with "
                "code `locked`)",
                {
                    positional<&Add::path, kPath>("path"),
                    option<&Add::view, kText>("view").short_name('V').help(
                        "Bind the worktree to a named view: status/diff/cat there observe it by "
                        "default, and the tree holds only its paths. An observation ergonomic, not "
                        "a privacy boundary — the keychain is shared"),
                    flag<&Add::ephemeral>("ephemeral")
                        .help("Mark for automatic teardown: `worktree prune` removes this "
                              "worktree whole once it is clean"),
                }),
      leaf<worktree::List>("list",
                           "The registry: every worktree's path, bound view, and dirty/clean "
                           "state (the primary tree is worktree #0)"),
      leaf<Remove>("remove",
                   "Delete a linked worktree's directory and registration. Refuses while the tree "
                   "has unrecorded changes; --force overrides",
                   {
                       positional<&Remove::path, kPath>("path"),
                       flag<&Remove::force>("force").short_name('f'),
                   }),
      leaf<worktree::Prune>("prune",
                            "Drop registrations whose directories are gone, and remove clean "
                            "ephemeral worktrees whole. Never touches dirty trees"));
}

// The dispatcher singles out Inspect by its alternative and runs it without opening a repository;
// export and import need one. Custody defaults to the text unknown, so an export that declares
// nothing still carries a class.
Node<Bundle> bundle_group() {
  using Export = bundle::Export;
  using Import = bundle::Import;
  using Inspect = bundle::Inspect;
  return group<Bundle>(
      "bundle", {},
      leaf<Export>("export", {},
                   {
                       positional<&Export::view, kText>("view"),
                       positional<&Export::target, kPath>("target"),
                       option<&Export::recipients, kPath>("recipient").id("recipients"),
                       option<&Export::custody, kCustody>("custody").default_value("unknown").help(
                           "Declared custody class of the recipients (local-device, "
                           "browser-device, server-custody, unknown). A declaration, not a "
                           "proof; realm custody policy is checked against it"),
                   }),
      leaf<Import>("import", {},
                   {
                       positional<&Import::source, kPath>("source"),
                       flag<&Import::replace_views>("replace-views"),
                   }),
      leaf<Inspect>("inspect", {}, {positional<&Inspect::source, kPath>("source")}));
}

// add and remove take the same four arguments, differing only in the command type they fill, so an
// option added to one is usually wanted on the other as well.
Node<PathPolicy> path_policy_group() {
  using Add = path_policy::Add;
  using Remove = path_policy::Remove;
  using Check = path_policy::Check;
  return group<PathPolicy>("path-policy", {}, leaf<path_policy::List>("list"),
                           leaf<Add>("add", {},
                                     {
                                         positional<&Add::pattern, kText>("pattern"),
                                         option<&Add::realm, kText>("realm").short_name('R'),
                                         option<&Add::reason, kText>("reason"),
                                         flag<&Add::sign>("sign"),
                                     }),
                           leaf<Remove>("remove", {},
                                        {
                                            positional<&Remove::pattern, kText>("pattern"),
                                            option<&Remove::realm, kText>("realm").short_name('R'),
                                            option<&Remove::reason, kText>("reason"),
                                            flag<&Remove::sign>("sign"),
                                        }),
                           leaf<Check>("check", {}, {positional<&Check::path, kPath>("path")}));
}

// Both the type filled here and its parent are groups: Backup is an alternative of Keychain's
// command and has a command variant of its own, which makes txq keychain backup import a
// three-level command.
Node<keychain::Backup> keychain_backup_group() {
  using Export = keychain_backup::Export;
  using Import = keychain_backup::Import;
  return group<keychain::Backup>(
      "backup",
      "Recovery backup of every realm key (all generations) and the identity signing key, "
      "encrypted with a passphrase (TXQ_BACKUP_PASSPHRASE, else a prompt). Also how the keys "
      "reach another clone of your own",
      leaf<Export>("export", "Write an age-passphrase-encrypted backup file",
                   {positional<&Export::path, kPath>("path")}),
      leaf<Import>("import",
                   "Restore realm keys from a backup (merging generations); pass --with-identity "
                   "to also replace this clone's signing identity",
                   {
                       positional<&Import::path, kPath>("path"),
                       flag<&Import::with_identity>("with-identity"),
                   }));
}

// --recipient has one spelling but two kinds: lock and grant take key files and use kPath, while
// revoke uses kText because it also accepts a recipient id. The repeatable options are named in
// the singular and get a plural identifier through id(). In grant none of the rows is required, so
// a grant naming no recipient or realm decodes without error and is left to the command to judge.
Node<Keychain> keychain_group() {
  using keychain::Forget, keychain::Grant, keychain::Lock, keychain::Remember, keychain::Revoke,
      keychain::Rotate;
  return group<Keychain>(
      "keychain", {}, leaf<keychain::Status>("status"),
      leaf<keychain::Recipients>(
          "recipients",
          "Who holds which keys: the envelope's recipients, every realm grant, the key each "
          "device or grant was made through, and every revocation with its time and reason; "
          "needs no unlock"),
      leaf<Lock>("lock", {},
                 {
                     option<&Lock::recipients, kPath>("recipient").id("recipients").required(),
                     option<&Lock::custody, kCustody>("custody").default_value("unknown").help(
                         "Declared custody class of the SSH recipients (an envelope "
                         "recipient holds every realm key, so every realm's custody policy "
                         "applies)"),
                 }),
      leaf<keychain::Unlock>(
          "unlock",
          "Decrypt the keychain back to plaintext on disk — the deliberate inverse of "
          "lock. Not recommended: anything that can read .txq/keychain.json then holds "
          "every realm key. Membership grants and revocations are preserved and return "
          "on the next lock"),
      leaf<Grant>(
          "grant", {},
          {
              option<&Grant::recipients, kPath>("recipient")
                  .id("recipients")
                  .help("SSH public key file of a recipient (repeatable)"),
              option<&Grant::device_pubkeys, kText>("device-pubkey")
                  .id("device_pubkeys")
                  .help("Bare age1… X25519 public key of a device recipient (repeatable), such "
                        "as a browser device. Pair with --custody browser-device and --export"),
              option<&Grant::realms, kText>("realm").short_name('R').id("realms"),
              flag<&Grant::all_realms>("all-realms"),
              option<&Grant::custody, kCustody>("custody").default_value("unknown").help(
                  "Declared custody class of the recipients — the granter's assertion, "
                  "checked against each realm's custody policy"),
              flag<&Grant::export_>("export").help(
                  "Print each grant as a paste blob for hand-delivery to a recipient whose "
                  "keychain never reaches this clone. The blob is ciphertext to everyone but the "
                  "recipient device"),
          }),
      leaf<Revoke>("revoke",
                   "Take realms back from a recipient (and the devices enrolled through it); "
                   "forward-only until keychain rotate",
                   {
                       option<&Revoke::recipients, kText>("recipient")
                           .id("recipients")
                           .required()
                           .help("A recipient id (txq keychain recipients) or the recipient's SSH "
                                 "public-key file, whatever comment it carries (repeatable)"),
                       option<&Revoke::realms, kText>("realm").short_name('R').id("realms"),
                       flag<&Revoke::all_realms>("all-realms"),
                       option<&Revoke::reason, kText>("reason"),
                   }),
      leaf<Rotate>("rotate",
                   "A new key for private realms: the remaining grants are wrapped again, revoked "
                   "recipients leave the envelope, and the members who read from their own "
                   "clone are listed for a fresh bundle",
                   {
                       option<&Rotate::realms, kText>("realm").short_name('R').id("realms"),
                       flag<&Rotate::all_realms>("all-realms"),
                   }),
      leaf<Remember>("remember", {}, {option<&Remember::identity, kPath>("identity")}),
      leaf<Forget>("forget", {}, {option<&Forget::identity, kPath>("identity")}),
      keychain_backup_group());
}

// keygen declares server-custody by default, where the other custody options default to unknown.
// It is also the one device command that the dispatcher runs without opening a repository.
Node<Device> device_group() {
  using Keygen = device::Keygen;
  return group<Device>(
      "device",
      "This clone's X25519 device identity: decrypts the keychain without an SSH key, custody "
      "split between .txq and the OS credential store",
      leaf<device::Status>("status",
                           "The identity's honest state: custody, enrollment, and any problem the "
                           "automatic path stayed quiet about"),
      leaf<device::Enroll>("enroll",
                           "Create the identity if needed, prove custody by unlocking, and enroll "
                           "it, tied to the key that unlocked. Needed where only realm grants "
                           "open the keychain; an unlock of the whole keychain enrolls "
                           "automatically. Also re-enables auto-enrollment after a device remove"),
      leaf<device::Remove>("remove",
                           "Delete both custody halves, drop the enrollment where the keychain "
                           "still unlocks another way, and disable auto-enrollment"),
      leaf<Keygen>("keygen",
                   "Write a plaintext identity file for TXQ_DEVICE_IDENTITY_FILE — a CI runner's "
                   "one bootstrap secret. Whoever holds the file holds the identity; guard it "
                   "accordingly",
                   {
                       positional<&Keygen::path, kPath>("path"),
                       option<&Keygen::custody, kCustody>("custody")
                           .default_value("server-custody")
                           .help("Declared custody class written into the file's header. Defaults "
                                 "to server-custody — the honest reading of a hot key file"),
                   }));
}

// set needs at least one --deny, so an empty rule cannot come from it by leaving the option out;
// clear is the separate command for that. The identifier denied names the field, while the user
// types --deny.
Node<CustodyPolicy> custody_policy_group() {
  using Set = custody_policy::Set;
  using Clear = custody_policy::Clear;
  return group<CustodyPolicy>(
      "custody-policy",
      "Realm custody policy: creator-signed rules refusing grants to given custody classes "
      "(local-device, browser-device, server-custody, unknown)",
      leaf<custody_policy::List>("list", "Active creator-signed custody rules across the reach"),
      leaf<Set>("set",
                "Sign the realm's custody rule: the classes it refuses to grant its key to. One "
                "rule per realm, latest wins. Realm creator only",
                {
                    option<&Set::realm, kText>("realm").short_name('R'),
                    option<&Set::denied, kCustody>("deny").id("denied").required().help(
                        "A custody class to deny (repeatable): local-device, browser-device, "
                        "server-custody, unknown"),
                    option<&Set::reason, kText>("reason"),
                }),
      leaf<Clear>("clear", "Sign an empty custody rule, returning the realm to allow-all",
                  {
                      option<&Clear::realm, kText>("realm").short_name('R'),
                      option<&Clear::reason, kText>("reason"),
                  }));
}

// The conflict of --only-creator is declared against push_keys, the identifier of the --push-key
// row. Neither option is marked as required, so a push with neither also decodes, with an empty
// key list and only_creator false, which the command can tell apart from a deliberate lockdown.
Node<Attest> attest_group() {
  using List = attest::List;
  using Push = attest::Push;
  return group<Attest>(
      "attest",
      "Push-policy attestations: creator-signed realm records a sync server derives push "
      "authorization from, replacing operator-edited authz.json",
      leaf<List>("list", "Current creator-signed push attestation per realm in the reach",
                 {option<&List::realm, kText>("realm").short_name('R').help(kOnlyThisRealm)}),
      leaf<Push>("push",
                 "Sign the realm's push attestation: the verify keys a server may accept pushes "
                 "from. Latest sequence wins; the creator is always allowed. Realm creator only. "
                 "Takes effect on a server one push after the one that delivers it",
                 {
                     option<&Push::realm, kText>("realm").short_name('R'),
                     option<&Push::push_keys, kText>("push-key")
                         .id("push_keys")
                         .help("A verify key to allow (repeatable)"),
                     flag<&Push::only_creator>("only-creator")
                         .conflicts_with("push_keys")
                         .help("Attest an empty key set: creator-only lockdown. Required when no "
                               "--push-key is given, so a typo never locks a realm down"),
                 }));
}

// Both positionals set hyphen_values, the only rows in the tree that do, since an account id or a
// challenge may begin with a hyphen and is still meant as a value.
Node<Account> account_group() {
  using Prove = account::Prove;
  return group<Account>(
      "account",
      "Web-host accounts: prove this clone's identity key into an "
      "account. Accounts label records; they never gain authority — realm policy speaks keys, and "
      "keys win",
      leaf<Prove>("prove",
                  "Sign a web host's one-time link challenge with this clone's identity key and "
                  "print the proof to paste into the account page. Proof of possession is what "
                  "keeps someone else's records from being pinned to your profile — the host "
                  "refuses bare key uploads. The signature binds the account you are linking to, "
                  "so run the exact `txq account prove <account> <challenge>` the page prints — "
                  "it names the account, and a proof made for one account never links another",
                  {
                      positional<&Prove::account_id, kText>("account_id").hyphen_values(),
                      positional<&Prove::challenge, kText>("challenge").hyphen_values(),
                  }));
}

// Each conflict is written on one of its two rows only: no-git, for instance, does not name
// from_git in return. The relations also combine: --summarize requires --from-git and --hub
// conflicts with it, so a hub cannot be created together with either import variation, although
// --hub names neither of them.
Node<Init> init_command() {
  return leaf<Init>(
      "init", {},
      {
          positional<&Init::path, kPath>("path").default_value("."),
          option<&Init::name, kText>("name"),
          option<&Init::author_name, kText>("author-name"),
          option<&Init::author_email, kText>("author-email"),
          flag<&Init::from_git>("from-git")
              .conflicts_with("no_git")
              .help("Import the git history reachable from HEAD (full topology: merge commits "
                    "become joins), and rebuild .txqignore from .gitignore"),
          flag<&Init::first_parent>("first-parent")
              .requires_arg("from_git")
              .conflicts_with("summarize")
              .help("With --from-git: import only HEAD's first-parent chain, flattening merges "
                    "to the delta they brought onto the chain"),
          flag<&Init::summarize>("summarize")
              .requires_arg("from_git")
              .help("With --from-git: record HEAD's whole tree as one starting change instead of "
                    "importing history"),
          flag<&Init::no_git>("no-git").help(
              "Skip git detection; never offer or perform a git import"),
          flag<&Init::hub>("hub")
              .conflicts_with("from_git")
              .help("Create a hub: a store with no primary working tree, meant to hold linked "
                    "worktrees beside it (`txq worktree add`)"),
      });
}

// fetch and push share this shape, so both command types must have a remote and a realm member.
// Without a remote on the command line, origin is used.
template <class T>
Node<T> sync_command(std::string_view name, std::string_view about) {
  return leaf<T>(name, about,
                 {
                     positional<&T::remote, kText>("remote").default_value("origin"),
                     option<&T::realm, kText>("realm").short_name('R').help(kOnlyThisRealm),
                 });
}

// Like init, clone is run without opening a repository first, so it cannot rely on settings of an
// existing one; the names and the remote key have to come from these options.
Node<Clone> clone_command() {
  return leaf<Clone>(
      "clone", "Clone a repository from a remote url ending in its repo-<uuid>",
      {
          positional<&Clone::url, kText>("url"),
          positional<&Clone::target, kPath>("target"),
          option<&Clone::name, kText>("name"),
          option<&Clone::author_name, kText>("author-name"),
          option<&Clone::author_email, kText>("author-email"),
          option<&Clone::remote_key, kText>("remote-key").help(kPinRemoteKey),
          flag<&Clone::hub>("hub").help("Clone as a hub: fetch the store but materialize no "
                                        "primary working tree; create trees with `txq worktree "
                                        "add`"),
      });
}

// The row for --all shows -A and lists a second letter, a, in hidden_shorts; no other row in the
// tree uses that field. An empty list of paths decodes without error, so what it means is decided
// by the command.
Node<Record> record_command() {
  return leaf<Record>(
      "record", {},
      {
          positional<&Record::paths, kPath>("paths"),
          option<&Record::realm, kText>("realm").short_name('R').help(
              "Target realm. Without it, a tracked file records back into the realm it lives in; "
              "new files default to public"),
          option<&Record::view, kText>("view").short_name('V'),
          option<&Record::message, kText>("message").short_name('m'),
          flag<&Record::force>("force").short_name('f'),
          flag<&Record::all>("all").short_name('A').hidden_shorts("a"),
      });
}

// status and diff share these rows, so StatusCommand and Diff must both have view and
// include_ignored members. A row added here appears on both commands.
template <class T>
Node<T> workspace_command(std::string_view name) {
  return leaf<T>(name, {},
                 {
                     option<&T::view, kText>("view").short_name('V'),
                     flag<&T::include_ignored>("include-ignored"),
                 });
}

// The change is an option here because the positionals are taken by the paths; unrecord, which
// takes no paths, has it as a positional.
Node<Amend> amend_command() {
  return leaf<Amend>("amend", {},
                     {
                         positional<&Amend::paths, kPath>("paths"),
                         option<&Amend::change, kText>("change"),
                         option<&Amend::message, kText>("message").short_name('m'),
                         option<&Amend::reason, kText>("reason"),
                         flag<&Amend::force>("force").short_name('f'),
                     });
}

Node<Unrecord> unrecord_command() {
  return leaf<Unrecord>("unrecord", {},
                        {
                            positional<&Unrecord::change, kText>("change"),
                            option<&Unrecord::reason, kText>("reason"),
                            flag<&Unrecord::force>("force").short_name('f'),
                        });
}

// The case of the letters matters: -v is verbose here, while -V stands for a view in other
// commands. since and until are unsigned 64-bit numbers, so a negative time cannot be represented.
Node<Log> log_command() {
  return leaf<Log>("log", {},
                   {
                       flag<&Log::verbose>("verbose").short_name('v'),
                       flag<&Log::superseded>("superseded"),
                       option<&Log::realm, kText>("realm").short_name('R'),
                       option<&Log::author, kText>("author"),
                       option<&Log::path, kText>("path").short_name('p'),
                       option<&Log::since, kU64>("since"),
                       option<&Log::until, kU64>("until"),
                   });
}

// No relation is declared between --view and --change, so with both given both fields are filled
// and the command has to decide between them.
Node<Cat> cat_command() {
  return leaf<Cat>("cat", {},
                   {
                       positional<&Cat::path, kPath>("path"),
                       option<&Cat::view, kText>("view").short_name('V'),
                       option<&Cat::change, kText>("change").help(
                           "Read the path as of one change's frontier (the fold of its ancestry) "
                           "instead of a view"),
                   });
}

// The realm has no default here, and both modes are plain flags: with neither given, preview and
// resolve are false.
Node<Merge> merge_command() {
  return leaf<Merge>("merge", "Merge a realm's divergent heads",
                     {
                         positional<&Merge::realm, kText>("realm"),
                         flag<&Merge::preview>("preview").help(
                             "Report heads, base, and per-path outcomes without writing"),
                         flag<&Merge::resolve>("resolve").help(
                             "Take each conflicted path's resolution from the working tree"),
                         option<&Merge::message, kText>("message").short_name('m'),
                     });
}

// The status is plain text to this table, so a word other than the two named in the help is not
// refused by decoding but reaches the command as it was typed.
Node<Conflicts> conflicts_command() {
  return leaf<Conflicts>(
      "conflicts", "List conflict records across the reach, or cross-realm overlaps",
      {
          option<&Conflicts::realm, kText>("realm").short_name('R'),
          option<&Conflicts::status, kText>("status").help(
              "Filter by record status: open or resolved"),
          flag<&Conflicts::cross_realm>("cross-realm")
              .help("Report workspace paths with live state in more than one reach realm "
                    "instead of conflict records"),
      });
}

// The positional is the view, not a path: txq restore notes.txt asks for a view called notes.txt.
// Paths are given with --path or -p, once for each.
Node<Restore> restore_command() {
  return leaf<Restore>("restore", {},
                       {
                           positional<&Restore::view, kText>("view").default_value("public"),
                           option<&Restore::paths, kPath>("path").short_name('p').id("paths"),
                           flag<&Restore::clean>("clean"),
                           flag<&Restore::force>("force").short_name('f'),
                       });
}

// The realms are deliberately not marked required(), because an empty list has a meaning of its
// own here. This --realm has no -R, unlike the realm options of most other commands.
Node<Compact> compact_command() {
  return leaf<Compact>(
      "compact",
      "Reclaim unreferenced content records (leftovers from interrupted records) from the "
      "segment. Removal only — never rewrites a record or changes an id. Defaults to the reach; "
      "name realms to scope it",
      {
          option<&Compact::realms, kText>("realm").id("realms").help(
              "Realms to compact; each must be in the reach. Empty means the whole reach"),
      });
}

// The paths are not marked as required, so an empty list passes decoding. The dispatcher refuses
// it with a usage error before it opens the repository.
Node<Promote> promote_command() {
  return leaf<Promote>("promote", {},
                       {
                           positional<&Promote::paths, kPath>("paths"),
                           option<&Promote::from_view, kText>("from-view"),
                           option<&Promote::to_realm, kText>("to-realm").default_value("public"),
                           option<&Promote::message, kText>("message").short_name('m'),
                           option<&Promote::review, kText>("review"),
                       });
}

// The order of the entries has to match the alternatives of Cli's command variant. A new command
// needs its type at the same place in that variant, an entry here and a handler in the
// dispatcher's visitor; leaving one of them out stops the build. The verify command's remote is
// filled with origin even when --repair is not given, so a set remote does not mean that a repair
// was asked for.
Node<Cli> build_tree() {
  return group_with_args<Cli>(
      "txq", "A permission-aware version control prototype.",
      {
          option<&Cli::repo, kPath>("repo"),
          flag<&Cli::json>("json"),
      },
      leaf<Info>("info"), init_command(), realm_group(), remote_group(),
      sync_command<Fetch>("fetch", "Pull records this clone lacks from a remote, realm by realm"),
      sync_command<Push>("push",
                         "Push records to a remote, concluding each realm with a signed "
                         "certificate anchored in the remote's per-realm log. Unpushed records "
                         "sealed under a key generation the remote has retired are sealed again "
                         "under the newest one first, when this clone holds it"),
      clone_command(), record_command(), workspace_command<StatusCommand>("status"),
      workspace_command<Diff>("diff"), amend_command(), unrecord_command(), log_command(),
      leaf<Show>("show", {}, {positional<&Show::change, kText>("change")}), cat_command(),
      merge_command(), conflicts_command(), restore_command(),
      leaf<Verify>("verify", {},
                   {option<&Verify::view, kText>("view").short_name('V'),
                    flag<&Verify::repair>("repair").help(
                        "First replace every record whose bytes fail their own check with the "
                        "remote's copy"),
                    option<&Verify::remote, kText>("remote").default_value("origin").help(
                        "The remote --repair asks")}),
      compact_command(), promote_command(), review_group(),
      group<Change>("change", {},
                    leaf<change::List>("list", {}, {flag<&change::List::reveal>("reveal")})),
      view_group(), worktree_group(), bundle_group(), path_policy_group(), keychain_group(),
      device_group(), custody_policy_group(), attest_group(), account_group(),
      leaf<Mcp>("mcp", "Serve this repository as MCP tools over stdio"),
      leaf<Daemon>("daemon",
                   "Serve this repository to IDE plugins over stdio: the `--json` method surface "
                   "plus a subscription event stream for status, realm, review, and conflict "
                   "changes",
                   {
                       option<&Daemon::poll_ms, kU64>("poll-ms").default_value("500").help(
                           "Watcher poll interval in milliseconds"),
                   }));
}

// Marks the root's own rows, --repo and --json, as global; rows of subcommands are left alone.
// decode_group stores them from the first chain entry only, so a global option's value has to be
// recorded there, wherever on the command line it stood.
CommandDef make_root() {
  CommandDef root = build_tree().def;
  for (ArgDef& arg : root.args) arg.global = true;
  return root;
}

}  // namespace

// The form used in messages and relations: author-name becomes author_name, while an id already
// written with underscores, such as push_keys, comes back unchanged.
std::string ArgDef::identifier() const {
  std::string out(id);
  for (char& c : out) {
    if (c == '-') c = '_';
  }
  return out;
}

// Gives the same answer as comparing identifier() with name, without building a string. The sizes
// are compared first, which keeps name[i] in range in the loop.
bool ArgDef::has_identifier(std::string_view name) const {
  if (name.size() != id.size()) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Only the row's own id is converted: the id no-git matches the name no_git, but a name passed
    // as no-git does not match it.
    if ((id[i] == '-' ? '_' : id[i]) != name[i]) return false;
  }
  return true;
}

// Derives the placeholder for a value from the identifier, so author-name gives AUTHOR_NAME and
// the --recipient row with the id recipients gives RECIPIENTS. Only ASCII letters change, whatever
// the locale.
std::string ArgDef::value_name() const {
  std::string out = identifier();
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Builds the tree on the first call and returns the same object from then on. That stable address
// matters: the chain's def pointers are compared with the children stored in this tree.
const CommandDef& command_tree() {
  // Never destroyed: freeing the tree at exit would only add to the cost of every command.
  static const CommandDef& kRoot = *new CommandDef(make_root());
  return kRoot;
}

// The chain must hold at least the root's entry, since front() on an empty span is undefined.
// Returns nothing on success, or a message, in which case out may be partly filled. The chain's
// values are moved into out, so it should not be decoded a second time.
std::optional<std::string> decode_cli(std::span<NodeMatch> chain, Cli& out) {
  const CommandDef& root = *chain.front().def;
  return root.decode(root, chain, 0, &out);
}

}  // namespace txq::cli
