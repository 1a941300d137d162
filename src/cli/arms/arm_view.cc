// The `view` commands: creating and listing views, and materialising one into a directory.
#include <filesystem>
#include <string>
#include <type_traits>
#include <variant>

#include "cli/arms.h"
#include "cli/emit.h"
#include "cli/output.h"
#include "cli/render_views.h"
#include "core/model/documents.h"
#include "core_aliases.h"
#include "repo/store/paths.h"
#include "repo/store/repository.h"
#include "repo/workspace/materialize.h"
#include "repo/workspace/views.h"

namespace txq::cli {

// Creates, lists and materialises views for the `view` command group. The subcommand's type
// selects the branch. Listing goes through emit and can take either output form, while the other
// two print one line of text whatever the mode, after the repo call has succeeded.
Status run_view(const Context& ctx, const repo::Repository& repo, const View& group) {
  return std::visit(
      [&](const auto& sub) -> Status {
        using T = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<T, view::Create>) {
          const model::ViewManifest view = TRY(repo::create_view(repo, sub.name, sub.realms));
          // No JSON form: the same line either way.
          return write_stdout("created view " + view.name + " with " +
                              std::to_string(view.realms.size()) + " realm(s)\n");
        } else if constexpr (std::is_same_v<T, view::List>) {
          return emit(ctx, TRY(view_list_json(repo)), render_view_list);
        } else {
          // The collision warning comes before the files are written, so it is shown even if
          // materialising then fails. This branch needs only a name and a target: a new
          // alternative with both fields would be materialised unless it is tested for above.
          warn_case_collisions(repo, sub.name);
          const std::size_t written =
              TRY(repo::materialize_view(repo, sub.name, std::filesystem::path(sub.target)));
          return write_stdout("materialized " + sub.name + " into " +
                              repo::display_path(std::filesystem::path(sub.target)) + " (" +
                              std::to_string(written) + " file(s) written)\n");
        }
      },
      group.command);
}

}  // namespace txq::cli
