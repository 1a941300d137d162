// The `realm` commands: creating a realm and listing the realms.
#include <string>
#include <type_traits>
#include <variant>

#include "cli/arms.h"
#include "cli/emit.h"
#include "cli/output.h"
#include "core/model/documents.h"
#include "core_aliases.h"
#include "json_docs/json_docs.h"
#include "repo/realms/realms.h"
#include "repo/store/repository.h"

namespace txq::cli {

namespace {

// Creates realms and lists them for the `realm` command group. run_realm visits the parsed variant
// and passes each alternative to its helper. Creation gets no Context because it prints plain text
// in either output mode, while listing goes through emit. A failed call returns through TRY, so
// the success line is written only once the realm has been created.
Status run_realm_create(const repo::Repository& repo, const realm::Create& create) {
  if (create.private_ && create.local) {
    return Error(ErrorCode::Usage, "a realm cannot be both private and local");
  }
  // The check above leaves at most one flag set, so the order of these tests cannot change the
  // result: private_ alone gives Private, local alone gives Local, neither gives Public.
  const model::RealmKind kind = create.private_ ? model::RealmKind::Private
                                : create.local  ? model::RealmKind::Local
                                                : model::RealmKind::Public;
  const model::RealmManifest realm = TRY(create_realm_with_kind(repo, create.name, kind));
  // The command has no JSON form: the same line either way.
  return write_stdout("created realm " + realm.name + " (" + realm.id + ")\n");
}

Status run_realm_list(const Context& ctx, const repo::Repository& repo) {
  return emit(ctx, RealmListJson{TRY(list_realms(repo))}, [](const RealmListJson& list) {
    std::string out;
    for (const model::RealmManifest& realm : list.realms) {
      out += realm.id + "\t" + std::string(model::realm_kind_display_name(realm.kind)) + "\t" +
             realm.name + "\n";
    }
    return out;
  });
}

}  // namespace

Status run_realm(const Context& ctx, const repo::Repository& repo, const Realm& group) {
  return std::visit(
      [&](const auto& sub) -> Status {
        using T = std::decay_t<decltype(sub)>;
        // The else branch does not look at sub: a further alternative in RealmCommands would
        // compile here and list the realms unless it gets a branch of its own.
        if constexpr (std::is_same_v<T, realm::Create>) {
          return run_realm_create(repo, sub);
        } else {
          return run_realm_list(ctx, repo);
        }
      },
      group.command);
}

}  // namespace txq::cli
