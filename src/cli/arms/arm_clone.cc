// The `clone` command: a new repository from a remote. It opens no repository first: the one it
// works on does not exist yet.
#include <string>

#include "cli/arms.h"
#include "cli/emit.h"
#include "cli/output.h"
#include "core_aliases.h"
#include "repo/bundle_clone.h"
#include "repo/clone.h"
#include "repo/sync/remotes.h"

namespace txq::cli {

Status run_clone(const Context& ctx, const Clone& clone) {
  // A bundle directory is a repository handed over whole: no remote, no session.
  if (repo::is_bundle_dir(std::filesystem::path(clone.url))) {
    if (clone.remote_key) {
      return Error(ErrorCode::Usage, "--remote-key pins a remote's key; a bundle has none");
    }
    repo::InitOptions options{clone.name, clone.author_name, clone.author_email, clone.hub,
                              std::nullopt};
    const repo::BundleCloneSummary summary = TRY(repo::clone_bundle(
        std::filesystem::path(clone.url), std::filesystem::path(clone.target), options));
    return emit(ctx, summary, [](const repo::BundleCloneSummary& s) {
      return "cloned bundle " + s.bundle_id.substr(0, 19) + " into " + s.root + " (" +
             std::to_string(s.realms) + " realm(s), " + std::to_string(s.records) + " record(s), " +
             std::to_string(s.files_materialized) + " file(s) of view " + s.view + ")\n";
    });
  }
  // Refused before anything is made, not after the new store stands.
  if (clone.remote_key) TRY(repo::remote_key_argument(*clone.remote_key));
  repo::CloneOptions options{clone.name, clone.author_name, clone.author_email, clone.remote_key,
                             clone.hub};
  repo::CloneSummary summary =
      TRY(repo::clone_repo(clone.url, std::filesystem::path(clone.target), options));
  return emit(ctx, summary, [](const repo::CloneSummary& summary) {
    return "cloned " + summary.repo_id + " into " + summary.root + " (" +
           std::to_string(summary.realms.size()) + " realm(s), " +
           std::to_string(summary.files_materialized) + " file(s))\n";
  });
}

}  // namespace txq::cli
