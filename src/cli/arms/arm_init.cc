// The `init` command: creates a repository at PATH and, when asked (or when the user accepts the
// offer on a terminal), imports the history of the git repository rooted there. It is the one
// command that removes what it made when a later step fails.
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "cli/arms.h"
#include "cli/emit.h"
#include "cli/output.h"
#include "cli/prompts.h"
#include "cli/style.h"
#include "core/json/text.h"
#include "core/model/history_reports.h"
#include "core_aliases.h"
#include "json_docs/json_docs.h"
#include "platform/files.h"
#include "platform/terminal.h"
#include "platform/undo.h"
#include "repo/git_import/git_import.h"
#include "repo/git_import/git_reader.h"
#include "repo/init.h"
#include "repo/store/layout.h"
#include "repo/store/repository.h"
#include "repo/workspace/record.h"

namespace txq::cli {

namespace {

namespace fs = std::filesystem;

// What the working tree's ignore file was before init, so that a failed import can put it back:
// the import rewrites it from `.gitignore`.
struct IgnoreBefore {
  bool absent = true;
  std::optional<std::string> bytes;  // none when it exists but could not be read
};

IgnoreBefore note_ignore_file(const fs::path& path) {
  IgnoreBefore before;
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  if (ec) return before;
  before.absent = false;
  if (Result<std::string> bytes = txq::platform::read_file(path); bytes.ok()) {
    before.bytes = std::move(bytes).value();
  }
  return before;
}

txq::repo::GitImportMode chosen_mode(const Init& init) {
  if (init.summarize) return txq::repo::GitImportMode::Summary;
  if (init.first_parent) return txq::repo::GitImportMode::FirstParent;
  return txq::repo::GitImportMode::FullDag;
}

// "initialized", then what an import brought in.
std::string render_init(const InitJson& init) {
  std::string out = "initialized " + init.root + "\n";
  if (const auto& report = init.git_import) {
    out += "imported\t" + std::to_string(report->commits_imported) + " git commit(s) from " +
           short_id(report->head_commit) + "\n";
    if (report->head_change_id) out += "head_change\t" + short_id(*report->head_change_id) + "\n";
    if (report->txqignore_from_gitignore) {
      out += "note\t.txqignore rebuilt from .gitignore";
      if (report->txqignore_change_id)
        out += " and recorded as " + short_id(*report->txqignore_change_id);
      out += "\n";
    }
    for (const std::string& warning : report->warnings) out += "warning\t" + warning + "\n";
  }
  return out;
}

Status print_init(const Context& ctx, const std::string& root,
                  const std::optional<model::GitImportReport>& report) {
  return emit(ctx, InitJson{root, report}, render_init);
}

}  // namespace

Status run_init(const Context& ctx, const Init& init) {
  const fs::path path(init.path);
  std::optional<fs::path> git_root;
  if (!init.no_git) git_root = txq::git_import::git_toplevel(path);
  const IgnoreBefore ignore_before = note_ignore_file(path / txq::repo::kIgnoreFileName);

  // An import may follow: until it is done the store is marked unfinished, and a failure or an
  // interrupting signal removes the store and puts the ignore file back as it was.
  const bool may_import = init.from_git || (!ctx.json && txq::platform::is_terminal(STDIN_FILENO) &&
                                            git_root.has_value());
  txq::repo::InitOptions options;
  options.name = init.name;
  options.author_name = init.author_name;
  options.author_email = init.author_email;
  options.hub = init.hub;
  if (may_import) options.unfinished = "init";
  auto repo = TRY(txq::repo::init(path, options));
  txq::platform::Undo undo;
  if (may_import) {
    undo.remove_tree(repo.store());
    if (ignore_before.absent || ignore_before.bytes) {
      undo.restore_file(repo.root() / txq::repo::kIgnoreFileName, ignore_before.bytes);
    }
  }
  const std::string root = tessal_core::json::lossy_utf8(repo.root().string());
  const bool git_root_matches = git_root.has_value() && *git_root == repo.root();

  auto import = [&](txq::repo::GitImportMode mode) -> Result<model::GitImportReport> {
    Result<model::GitImportReport> report = txq::repo::import_git_history(repo, mode);
    if (report.ok() && report->txqignore_from_gitignore) {
      // The rebuilt ignore file is part of the tree from now on: recorded here, the first status
      // after the import is clean instead of listing it as new.
      const fs::path ignore = repo.root() / txq::repo::kIgnoreFileName;
      txq::repo::RecordOptions options;
      options.allow_ignored = true;
      Result<txq::repo::Recorded> recorded = txq::repo::record_paths_in_view_with_options(
          repo, std::span(&ignore, 1), "public", "Rebuild .txqignore from .gitignore", options,
          std::nullopt);
      if (!recorded.ok()) {
        report = std::move(recorded).error().context("failed to record the rebuilt .txqignore");
      } else if (recorded->failure) {
        report = std::move(*recorded->failure).context("failed to record the rebuilt .txqignore");
      } else if (!recorded->changes.empty()) {
        report->txqignore_change_id = recorded->changes.back().id;
      }
    }
    if (!report.ok()) {
      undo.run_now();
      return std::move(report).error().context(
          "git import failed; the partially initialized store was removed");
    }
    return report;
  };

  std::optional<model::GitImportReport> report;
  if (init.from_git) {
    if (!git_root) {
      return Error(ErrorCode::Usage,
                   "--from-git needs a git repository at " + root + ", but none was found");
    }
    if (!git_root_matches) {
      return Error(ErrorCode::Usage, "--from-git needs the git repository rooted at " + root +
                                         ", but the enclosing git root is " +
                                         tessal_core::json::lossy_utf8(git_root->string()));
    }
    report = TRY(import(chosen_mode(init)));
  } else if (may_import && git_root_matches) {
    const bool yes = TRY(
        confirm("This directory has git history. Import the commits reachable from HEAD as Tessal "
                "changes?"));
    if (yes) report = TRY(import(txq::repo::GitImportMode::FullDag));
  }
  if (may_import) TRY(txq::repo::mark_finished(repo));
  undo.keep();
  return print_init(ctx, root, report);
}

}  // namespace txq::cli
