// The `init` command: creates a repository at PATH.
#include <filesystem>

#include "cli/arms.h"
#include "cli/json_docs.h"
#include "cli/output.h"
#include "core/json/text.h"
#include "core_aliases.h"
#include "repo/store/repository.h"

namespace txq::cli {

Status run_init(const Context& ctx, const Init& init) {
  // Importing git history needs the git import, which this build does not have yet: refuse
  // before anything is created, so that nothing has to be cleaned up.
  if (init.from_git) {
    return Error(ErrorCode::Unsupported,
                 "importing git history (--from-git) is not available in this build yet; run "
                 "`txq init` without --from-git");
  }
  txq::repo::InitOptions options;
  options.name = init.name;
  options.author_name = init.author_name;
  options.author_email = init.author_email;
  options.hub = init.hub;
  auto repo = TRY(txq::repo::init(std::filesystem::path(init.path), options));
  std::string root = tessal_core::json::lossy_utf8(repo.root().string());
  if (ctx.json) return print_json(InitJson{root, std::nullopt});
  return write_stdout("initialized " + root + "\n");
}

}  // namespace txq::cli
