// The `bundle` group: export a view for recipients, import a bundle, inspect one. Export and
// import print their one line in both modes; inspection opens no repository of the caller's.
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "cli/arms.h"
#include "cli/emit.h"
#include "cli/output.h"
#include "cli/render_bundle.h"
#include "cli/reseal_output.h"
#include "platform/files.h"
#include "repo/bundle/bundle.h"
#include "repo/store/record_log.h"
#include "repo/sync/reseal.h"
#include "repo/workspace/base.h"

namespace txq::cli {

tessal_core::Status run_bundle_inspect(const Context& ctx, const bundle::Inspect& inspect) {
  return emit(ctx, TRY(repo::inspect_bundle(std::filesystem::path(inspect.source))),
              render_bundle_inspect);
}

tessal_core::Status run_bundle(const Context& ctx, const repo::Repository& repo,
                               const Bundle& group) {
  if (const auto* exp = std::get_if<bundle::Export>(&group.command)) {
    std::vector<std::filesystem::path> recipients(exp->recipients.begin(), exp->recipients.end());
    const repo::BundleExportCounts counts = TRY(repo::export_view_bundle_for_recipients(
        repo, exp->view, std::filesystem::path(exp->target), recipients, exp->custody));
    return write_stdout(render_bundle_export(exp->view, exp->target, counts));
  }
  if (const auto* imp = std::get_if<bundle::Import>(&group.command)) {
    // The files of the realms the bundle opens are incoming to the working tree, not deleted.
    // A refused import leaves the store as it was: a base taken only for it goes again.
    const std::filesystem::path base_file = repo::worktree_base_path(repo);
    std::error_code absent;
    const bool had_base = std::filesystem::exists(base_file, absent);
    repo::ensure_worktree_base(repo);
    const tessal_core::Result<std::uint64_t> log_before =
        platform::file_length(repo.log().segment_path());
    const std::map<std::string, std::uint32_t> held_before = repo::held_generations(repo);
    tessal_core::Result<repo::BundleImportCounts> imported =
        repo::import_bundle(repo, std::filesystem::path(imp->source), imp->replace_views);
    if (!imported.ok()) {
      if (!had_base && std::filesystem::remove(base_file, absent)) {
        std::filesystem::remove(base_file.parent_path(), absent);  // only when left empty
      }
      return std::move(imported).error();
    }
    const repo::BundleImportCounts counts = std::move(imported).value();
    // A member's bundle may bring the copy of a record this clone holds, sealed again by its
    // author: the copy takes its place (the import's own line stays as it is). So may the key
    // it brings, of a copy fetched before this clone could open it.
    std::set<std::string> keys_arrived;
    if (counts.key_generations != 0) {
      for (const auto& [realm_id, generation] : repo::held_generations(repo)) {
        auto before = held_before.find(realm_id);
        if (before == held_before.end() || before->second < generation)
          keys_arrived.insert(realm_id);
      }
    }
    if (counts.records != 0 || !keys_arrived.empty()) {
      write_warnings(render_resealed(
          repo::adopt_arrived_copies(repo, log_before.ok() ? *log_before : 0, keys_arrived)));
    }
    if (counts.realms != 0 || counts.records != 0) {
      write_warnings(
          "note: txq restore reach writes the files this bundle makes readable into the "
          "working tree; your local edits are kept\n");
    }
    return write_stdout(render_bundle_import(counts));
  }
  return run_bundle_inspect(ctx, std::get<bundle::Inspect>(group.command));
}

}  // namespace txq::cli
