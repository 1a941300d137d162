// The `record` command: working-tree paths, or everything status reports, become new changes.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cli/arms.h"
#include "cli/emit.h"
#include "cli/output.h"
#include "cli/render_repo.h"
#include "core/model/change.h"
#include "core_aliases.h"
#include "json_docs/builders.h"
#include "json_docs/json_docs.h"
#include "repo/history/record_change.h"
#include "repo/store/repository.h"
#include "repo/workspace/record.h"

namespace txq::cli {

Status run_record(const Context& ctx, const repo::Repository& repo, const Record& record) {
  std::optional<std::string_view> realm;
  if (record.realm) realm = *record.realm;
  repo::Recorded recorded;
  if (record.all) {
    if (!record.paths.empty()) {
      return Error(ErrorCode::Usage, "--all cannot be combined with explicit paths");
    }
    if (record.force) {
      return Error(ErrorCode::Usage,
                   "--all cannot be combined with --force; record ignored paths explicitly");
    }
    recorded = TRY(record_all(repo, realm, record.message, record.view));
  } else {
    if (record.paths.empty()) {
      return Error(ErrorCode::Usage, "record needs at least one path, or use --all");
    }
    const std::vector<std::filesystem::path> paths(record.paths.begin(), record.paths.end());
    recorded = TRY(record_paths_in_view_with_options(
        repo, paths, realm, record.message, {.allow_ignored = record.force, .force = record.force},
        record.view));
  }

  write_repo_warnings(repo);

  // The realm's name and the parents come from the changes as they were recorded.
  TRY(emit(
      ctx, recorded.revealed,
      [&repo](std::vector<model::RevealedChange>& revealed) -> Result<RecordJson> {
        // A change too large to hold was written as it was sealed: the document takes its
        // ciphertext from the log.
        for (model::RevealedChange& change : revealed) {
          change.envelope = TRY(repo::recorded_envelope(repo, std::move(change.envelope)));
        }
        return record_json(revealed);
      },
      [](const std::vector<model::RevealedChange>& revealed) {
        std::string out;
        for (const model::RevealedChange& change : revealed) {
          out += "recorded change " + change.envelope.id + " in realm " + change.realm_name + "\n";
          const std::size_t parents =
              change.plaintext.parents ? change.plaintext.parents->size() : 0;
          if (parents >= 2) {
            out += "note\tjoined " + std::to_string(parents) + " heads in realm " +
                   change.realm_name + "\n";
          }
        }
        return out;
      }));
  // The changes above are in the log whatever failed after them.
  if (recorded.failure) return std::move(*recorded.failure);
  return {};
}

}  // namespace txq::cli
