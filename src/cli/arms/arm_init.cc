// The `init` command: creates a repository at PATH and, when asked (or when the user accepts the
// offer on a terminal), imports the history of the git repository rooted there. It is the one
// command that removes what it made when a later step fails.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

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

// The identity to sign an imported history with when none was given: git's own user.name and
// user.email of that repository (as git reads its configuration there), where the environment
// names none. Either part alone counts; the note says what was taken.
struct GitIdentity {
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::string note;
};

GitIdentity identity_from_git(const fs::path& git_root, const Init& init) {
  GitIdentity out;
  auto env_set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  auto take = [&](std::optional<std::string>& into, const std::optional<std::string>& given,
                  const char* env, std::string_view key) {
    if (given || env_set(env)) return;
    Result<std::optional<std::string>> value = txq::git_import::config_value(git_root, key);
    if (value.ok() && *value) into = std::move(**value);
  };
  take(out.name, init.author_name, "GIT_AUTHOR_NAME", "user.name");
  take(out.email, init.author_email, "GIT_AUTHOR_EMAIL", "user.email");
  std::vector<std::string> keys;
  if (out.name) keys.emplace_back("user.name");
  if (out.email) keys.emplace_back("user.email");
  if (!keys.empty()) {
    out.note = "signing as " + (out.name ? *out.name : std::string("(name from the environment)")) +
               (out.email ? " <" + *out.email + ">" : std::string()) + ", taken from git's " +
               tessal_core::json::join(keys, " and ") +
               " (pass --author-name and --author-email to choose another)";
  }
  return out;
}

// "initialized", then what an import brought in.
std::string render_init(const InitJson& init, const std::string& identity_note) {
  std::string out = "initialized " + init.root + "\n";
  if (!identity_note.empty()) out += "note\t" + identity_note + "\n";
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
    // The warnings name paths from someone's git history: their control characters are shown
    // escaped, as status shows a path, never sent to the terminal.
    for (const std::string& warning : report->warnings) {
      out += "warning\t" + escape_controls(warning) + "\n";
    }
  }
  return out;
}

Status print_init(const Context& ctx, const std::string& root,
                  const std::optional<model::GitImportReport>& report,
                  const std::string& identity_note) {
  return emit(ctx, InitJson{root, report},
              [&](const InitJson& init) { return render_init(init, identity_note); });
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
  // A history about to be imported is signed with the identity of the one who made it, unless
  // told otherwise.
  GitIdentity git_identity;
  std::error_code canonical_error;
  if (may_import && git_root && fs::weakly_canonical(path, canonical_error) == *git_root) {
    git_identity = identity_from_git(*git_root, init);
    if (git_identity.name) options.author_name = git_identity.name;
    if (git_identity.email) options.author_email = git_identity.email;
  }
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
  return print_init(ctx, root, report, git_identity.note);
}

}  // namespace txq::cli
