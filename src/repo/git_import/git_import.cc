#include "repo/git_import/git_import.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <variant>

#include "core/crypto/blake3.h"
#include "core/json/text.h"
#include "core/model/change.h"
#include "core/model/documents.h"
#include "core/model/records.h"
#include "core_aliases.h"
#include "platform/files.h"
#include "repo/git_import/gitignore_rules.h"
#include "repo/realms/realms.h"
#include "repo/store/helper_thread.h"
#include "repo/store/ignore.h"
#include "repo/store/layout.h"
#include "repo/store/paths.h"
#include "repo/store/record_log.h"

namespace txq::repo {

namespace {

using git_import::GitCommit;
using git_import::GitFileChange;

std::string short_hash(std::string_view hash) { return std::string(hash.substr(0, 12)); }

// The single-parent tree deltas of the replay, computed ahead of it by one `git diff-tree --stdin`
// on a helper thread while the replay seals and signs in commit order: one process for the whole
// history instead of one per commit. A result is taken exactly once, in that order, and a failure
// of the stream is what every delta not yet computed answers. At most kAhead results wait at a
// time. Without a thread every delta is computed when it is taken.
class DeltaPrefetch {
 public:
  DeltaPrefetch(const fs::path& dir, std::vector<git_import::DeltaRequest> tasks)
      : dir_(dir), tasks_(std::move(tasks)) {
    results_.resize(tasks_.size());
    if (!tasks_.empty() && !worker_.start([this] { work(); })) started_ = false;
  }
  DeltaPrefetch(const DeltaPrefetch&) = delete;
  DeltaPrefetch& operator=(const DeltaPrefetch&) = delete;
  ~DeltaPrefetch() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }

  // The delta of task i; tasks are taken in ascending order.
  Result<std::vector<GitFileChange>> take(std::size_t i) {
    if (!started_) return git_import::tree_delta(dir_, tasks_[i].parent, tasks_[i].commit, true);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return results_[i].has_value(); });
    Result<std::vector<GitFileChange>> out = std::move(*results_[i]);
    results_[i].reset();
    taken_ = i + 1;
    lock.unlock();
    changed_.notify_all();
    return out;
  }

 private:
  static constexpr std::size_t kAhead = 1024;

  void work() {
    Status streamed = git_import::stream_tree_deltas(
        dir_, tasks_, true, [this](std::size_t i, std::vector<GitFileChange> delta) {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [&] { return stop_ || i < taken_ + kAhead; });
          if (stop_) return false;
          results_[i].emplace(std::move(delta));
          filled_ = i + 1;
          lock.unlock();
          changed_.notify_all();
          return true;
        });
    {
      std::lock_guard lock(mutex_);
      if (!streamed.ok()) {
        for (std::size_t i = filled_; i < results_.size(); ++i)
          results_[i].emplace(streamed.error());
      }
      filled_ = results_.size();
    }
    changed_.notify_all();
  }

  const fs::path dir_;
  const std::vector<git_import::DeltaRequest> tasks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<Result<std::vector<GitFileChange>>>> results_;
  std::size_t filled_ = 0;
  std::size_t taken_ = 0;
  bool stop_ = false;
  bool started_ = true;
  HelperThread worker_;
};

// A merge's changes: its difference against each parent in git's order, where a later parent's
// entries for a path replace an earlier parent's; in ascending path order. The differences come
// with renames found at 100 % (as the stream of single-parent deltas gives them): a rename there
// is exactly a deletion and an addition of the same blob, which is what a merge records.
std::vector<GitFileChange> merge_delta(std::vector<std::vector<GitFileChange>> per_parent) {
  std::map<std::string, std::vector<GitFileChange>> by_path;
  for (std::vector<GitFileChange>& delta : per_parent) {
    std::map<std::string, std::vector<GitFileChange>> mine;
    for (GitFileChange& change : delta) {
      if (auto* rename = std::get_if<git_import::GitRename>(&change)) {
        mine[rename->old_path].push_back(git_import::GitDelete{rename->old_path});
        mine[rename->new_path].push_back(
            git_import::GitPut{rename->new_path, rename->object_id, rename->executable});
        continue;
      }
      const std::string path = std::visit(
          [](const auto& c) -> std::string {
            if constexpr (std::is_same_v<std::decay_t<decltype(c)>, git_import::GitRename>) {
              return c.new_path;
            } else {
              return c.path;
            }
          },
          change);
      mine[path].push_back(std::move(change));
    }
    for (auto& [path, entries] : mine) by_path[path] = std::move(entries);
  }
  std::vector<GitFileChange> out;
  for (auto& [path, entries] : by_path) {
    for (GitFileChange& change : entries) out.push_back(std::move(change));
  }
  return out;
}

}  // namespace

std::string_view git_import_mode_text(GitImportMode mode) {
  switch (mode) {
    case GitImportMode::FirstParent:
      return "first-parent";
    case GitImportMode::Summary:
      return "summary";
    case GitImportMode::FullDag:
      break;
  }
  return "full-dag";
}

Result<std::optional<PendingFile>> import_pending_put(GitImportState& state, std::string_view path,
                                                      std::string_view object_id, bool executable,
                                                      std::optional<std::string> renamed_from,
                                                      std::string_view short_hash) {
  if (stored_path_kind(path) == StoredPathKind::kReserved) {
    state.warnings.push_back(std::string(path) + " at commit " + std::string(short_hash) +
                             " is reserved by Tessal; not imported");
    return std::optional<PendingFile>();
  }
  TRY(check_stored_path(path));
  std::vector<std::uint8_t> bytes = TRY(state.reader->blob(object_id));
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (std::optional<std::string> pointer = git_import::lfs_pointer_summary(text)) {
    state.warnings.push_back(std::string(path) + " at commit " + std::string(short_hash) +
                             " is a Git LFS pointer (" + *pointer +
                             "); recorded as the pointer file, not the large object");
  }

  std::optional<DeltaBase> base;
  auto previous = state.path_map.find(std::string(path));
  if (previous != state.path_map.end() && previous->second != object_id) {
    std::vector<std::uint8_t> old_bytes = TRY(state.reader->blob(previous->second));
    auto known = state.content_map.find(crypto::blake3_hex(old_bytes));
    if (known != state.content_map.end() && known->second.depth < kMaxDeltaBaseDepth) {
      base = DeltaBase{known->second.content_id, std::move(old_bytes), known->second.depth};
    }
  }
  state.path_map.insert_or_assign(std::string(path), std::string(object_id));

  PendingFile file;
  file.path = std::string(path);
  file.bytes = std::move(bytes);
  file.delta_base = std::move(base);
  file.renamed_from = std::move(renamed_from);
  file.executable = executable;
  return std::optional<PendingFile>(std::move(file));
}

namespace {

// What an import replays, read from git before the store is touched: the commits in replay order,
// how many the history holds, and the warnings about what stays behind in git.
struct ImportPlan {
  std::string head;
  std::vector<GitCommit> commits;
  std::uint64_t total = 0;
  std::vector<std::string> warnings;
};

Result<ImportPlan> plan_import(const fs::path& dir, GitImportMode mode) {
  ImportPlan plan;
  plan.head = TRY(git_import::head_commit(dir));
  const std::string& head = plan.head;
  if (mode == GitImportMode::FullDag) {
    plan.commits = TRY(git_import::commit_chain(dir, head, false));
    plan.total = plan.commits.size();
  } else {
    plan.commits = TRY(git_import::commit_chain(dir, head, true));
    plan.total = TRY(git_import::commit_chain(dir, head, false)).size();
    // A summary is one change: the head's whole tree.
    if (mode == GitImportMode::Summary && !plan.commits.empty()) {
      plan.commits.erase(plan.commits.begin(), plan.commits.end() - 1);
    }
  }

  std::vector<std::string> transcoded;
  for (const GitCommit& commit : plan.commits) {
    if (!commit.transcoded_fields.empty()) transcoded.push_back(short_hash(commit.hash));
  }
  if (!transcoded.empty()) {
    const std::size_t shown = std::min<std::size_t>(transcoded.size(), 5);
    plan.warnings.push_back(
        std::to_string(transcoded.size()) +
        " commit(s) carry author or message metadata that is not valid UTF-8; imported "
        "transcoded as Latin-1 (reversible — the original bytes remain in git under each commit "
        "id in the change's origin block), e.g. " +
        tessal_core::json::join(std::span(transcoded).first(shown), ", "));
  }
  for (const auto& [branch, count] : TRY(git_import::unmerged_branches(dir, head))) {
    plan.warnings.push_back("branch '" + branch + "' (" + std::to_string(count) +
                            " commit(s)) is not reachable from HEAD and was not imported; it "
                            "stays in git — merge it there before importing, or record its "
                            "files after init");
  }
  // A clone's release branches are mostly remote-tracking ones: dropped as silently as a local
  // branch would not be.
  for (const auto& [branch, count] : TRY(git_import::unmerged_remote_branches(dir, head))) {
    plan.warnings.push_back("remote-tracking branch '" + branch + "' (" + std::to_string(count) +
                            " commit(s)) is not reachable from HEAD and was not imported; it "
                            "stays in git — merge it there before importing, or import a "
                            "checkout of it as a repository of its own");
  }
  if (const std::uint64_t tags = TRY(git_import::tag_count(dir)); tags > 0) {
    plan.warnings.push_back(std::to_string(tags) +
                            " tag(s) not imported; the change of a tagged commit is found by the "
                            "commit's hash, full or short: txq show $(git rev-parse TAG)");
  }
  if (TRY(git_import::is_shallow(dir))) {
    plan.warnings.push_back(
        "the git repository is a shallow clone: the history behind its boundary commits is not "
        "in git and was not imported, so the oldest imported changes stand without their "
        "parents; run `git fetch --unshallow` before importing for the whole history");
  }
  // With line endings converted on checkout the working tree no longer holds what was
  // committed, which is what the import records: every converted text file reads as modified.
  if (std::optional<std::string> autocrlf = TRY(git_import::config_value(dir, "core.autocrlf"));
      autocrlf && *autocrlf != "false" && *autocrlf != "input") {
    plan.warnings.push_back(
        "git's core.autocrlf is " + *autocrlf +
        " here: git wrote the text files of this working tree with CRLF line endings, while the "
        "imported history holds them as committed, so txq status shows them as modified; check "
        "them out as committed with `git -c core.autocrlf=false checkout -f HEAD -- .` before "
        "recording");
  }
  return plan;
}

// The store operations of one commit's file changes, in git's order.
Result<std::vector<PendingOp>> commit_ops(GitImportState& state,
                                          const std::vector<GitFileChange>& changes,
                                          const std::string& short_id) {
  std::vector<PendingOp> ops;
  for (const GitFileChange& change : changes) {
    if (const auto* put = std::get_if<git_import::GitPut>(&change)) {
      std::optional<PendingFile> file = TRY(import_pending_put(
          state, put->path, put->object_id, put->executable, std::nullopt, short_id));
      if (file) ops.emplace_back(std::move(*file));
    } else if (const auto* removal = std::get_if<git_import::GitDelete>(&change)) {
      if (!is_ordinary_stored_path(removal->path)) continue;
      state.path_map.erase(removal->path);
      ops.emplace_back(PendingDelete{removal->path});
    } else if (const auto* skipped = std::get_if<git_import::GitSkipped>(&change);
               skipped != nullptr && skipped->not_utf8) {
      state.warnings.push_back("path " + skipped->path + " at commit " + short_id +
                               " is not valid UTF-8; not imported (Tessal paths must be UTF-8)");
    } else if (skipped != nullptr) {
      state.warnings.push_back(
          skipped->path + " is " + (skipped->submodule ? "a submodule (gitlink)" : "a symlink") +
          " at commit " + short_id + "; not imported" +
          (skipped->submodule ? " (import the submodule as its own Tessal repository)" : ""));
    } else {
      const auto& rename = std::get<git_import::GitRename>(change);
      std::optional<std::string> renamed_from;
      if (is_ordinary_stored_path(rename.old_path)) {
        state.path_map.erase(rename.old_path);
        ops.emplace_back(PendingDelete{rename.old_path});
        renamed_from = rename.old_path;
      }
      std::optional<PendingFile> file =
          TRY(import_pending_put(state, rename.new_path, rename.object_id, rename.executable,
                                 std::move(renamed_from), short_id));
      if (file) ops.emplace_back(std::move(*file));
    }
  }
  return ops;
}

// Records every planned commit as a change, in order, and gives the last change's id.
Result<std::optional<std::string>> replay_plan(const Repository& repo, const StoreLock& lock,
                                               const RealmManifest& realm, const ImportPlan& plan,
                                               GitImportMode mode, GitImportState& state) {
  const fs::path& dir = repo.root();
  auto single_parent = [&](const GitCommit& commit) {
    return mode != GitImportMode::Summary &&
           !(mode == GitImportMode::FullDag && commit.parent_hashes.size() >= 2);
  };
  // Every delta, a merge's one per parent included, comes from the one stream.
  std::vector<git_import::DeltaRequest> tasks;
  for (const GitCommit& commit : plan.commits) {
    if (mode == GitImportMode::Summary) continue;
    if (!single_parent(commit)) {
      for (const std::string& parent : commit.parent_hashes) tasks.push_back({parent, commit.hash});
      continue;
    }
    std::optional<std::string> parent;
    if (!commit.parent_hashes.empty()) parent = commit.parent_hashes.front();
    tasks.push_back({std::move(parent), commit.hash});
  }
  DeltaPrefetch prefetch(dir, std::move(tasks));
  std::size_t next_task = 0;
  std::map<std::string, std::string> change_of_commit;
  std::optional<std::string> head_change_id;
  // The import is acknowledged as a whole, when it returns: the log is flushed once at the end
  // instead of once per commit, which on a disk cost about half the time of a long import. A
  // process that dies part-way leaves whole change lines (the command removes the store then).
  LogAppendBatch batch(repo.log(), lock);
  for (const GitCommit& commit : plan.commits) {
    const std::string short_id = short_hash(commit.hash);
    std::vector<GitFileChange> changes;
    if (mode == GitImportMode::Summary) {
      changes = TRY(git_import::full_tree(dir, commit.hash));
    } else if (!single_parent(commit)) {
      std::vector<std::vector<GitFileChange>> per_parent;
      for (std::size_t p = 0; p < commit.parent_hashes.size(); ++p) {
        per_parent.push_back(TRY(prefetch.take(next_task++)));
      }
      changes = merge_delta(std::move(per_parent));
    } else {
      changes = TRY(prefetch.take(next_task++));
    }
    const std::vector<PendingOp> ops = TRY(commit_ops(state, changes, short_id));

    ChangeRequest request;
    request.parents.emplace();
    if (mode != GitImportMode::Summary) {
      for (const std::string& parent : commit.parent_hashes) {
        if (auto found = change_of_commit.find(parent); found != change_of_commit.end()) {
          request.parents->push_back(found->second);
        }
      }
    }
    request.origin = tessal_core::model::ChangeOrigin{"git",
                                                      commit.hash,
                                                      commit.author_name,
                                                      commit.author_email,
                                                      commit.authored_at,
                                                      commit.committed_at};
    request.realm = realm;
    request.message = mode == GitImportMode::Summary
                          ? "Imported from git (summary of " + std::to_string(plan.total) +
                                " commit(s) at " + short_id + ")"
                          : commit.message;
    request.recorded_at = commit.committed_at;
    const ChangeEnvelope envelope =
        TRY(record_change_raw(repo, lock, ops, request, state.content_map));
    change_of_commit.insert_or_assign(commit.hash, envelope.id);
    head_change_id = envelope.id;
  }
  TRY(batch.finish());
  return head_change_id;
}

}  // namespace

Result<tessal_core::model::GitImportReport> import_git_history(const Repository& repo,
                                                               GitImportMode mode) {
  const StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  if (!TRY(list_change_envelopes(repo)).empty()) {
    return Error(ErrorCode::Conflict, "git import needs a fresh store with no recorded changes");
  }
  const RealmManifest realm = TRY(resolve_realm(repo, "public"));
  ImportPlan plan = TRY(plan_import(repo.root(), mode));

  git_import::GitBlobReader reader = TRY(git_import::GitBlobReader::open(repo.root()));
  GitImportState state;
  state.reader = &reader;
  state.warnings = std::move(plan.warnings);
  std::optional<std::string> head_change_id =
      TRY(replay_plan(repo, lock, realm, plan, mode, state));

  tessal_core::model::GitImportReport report;
  report.txqignore_from_gitignore =
      TRY(write_txqignore_from_gitignore(repo.root(), plan.head, state.warnings));
  report.head_commit = plan.head;
  report.commits_imported = mode == GitImportMode::Summary ? plan.total : plan.commits.size();
  report.mode = std::string(git_import_mode_text(mode));
  report.head_change_id = std::move(head_change_id);
  report.warnings = std::move(state.warnings);
  return report;
}

Result<bool> write_txqignore_from_gitignore(const fs::path& root, std::string_view head,
                                            std::vector<std::string>& warnings) {
  Result<std::string> read = platform::read_file(root / ".gitignore");
  const bool have_root = read.ok() && tessal_core::json::is_valid_utf8(*read);
  const std::string gitignore = have_root ? std::move(read).value() : std::string();

  // The ignore rules have no negation: a `!` line would read as a rule of its own (or be skipped
  // silently), so it is carried over as a comment the user can see and act on.
  std::string carried;
  bool negations = false;
  std::string_view rest = gitignore;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line =
        rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    const std::size_t start = line.find_first_not_of(" \t\n\v\f\r");
    if (start != std::string_view::npos && line[start] == '!') {
      negations = true;
      carried += "# not carried over (.txqignore has no negation): ";
    }
    carried += line;
    rest.remove_prefix(line.size());
  }
  if (negations) {
    warnings.push_back(
        ".gitignore contains `!` negation rules; .txqignore does not support negation, so they "
        "are carried over as comments");
  }

  // What the copy of the root file does not say: its wildcard directory rules in a form the
  // matcher reads, the rules of nested `.gitignore` files with their directory before them, and
  // the submodules, whose checked-out files belong to other repositories.
  std::string supplement;
  std::vector<std::string> not_carried;
  auto take = [&](CarriedIgnoreRules rules, std::string_view heading) {
    if (!rules.lines.empty()) supplement += "\n# " + std::string(heading) + "\n" + rules.lines;
    for (std::string& item : rules.not_carried) not_carried.push_back(std::move(item));
  };
  take(carry_gitignore_rules("", gitignore), "Wildcard directory rules of .gitignore.");
  std::string submodules;
  for (const GitFileChange& entry : TRY(git_import::full_tree(root, head))) {
    if (const auto* skipped = std::get_if<git_import::GitSkipped>(&entry)) {
      if (skipped->submodule && !skipped->not_utf8) submodules += "/" + skipped->path + "/\n";
      continue;
    }
    const auto* put = std::get_if<git_import::GitPut>(&entry);
    if (put == nullptr || !put->path.ends_with("/.gitignore")) continue;
    const std::string dir =
        put->path.substr(0, put->path.size() - std::string_view("/.gitignore").size());
    Result<std::string> nested = platform::read_file(root / put->path);
    if (!nested.ok() || !tessal_core::json::is_valid_utf8(*nested)) {
      not_carried.push_back(put->path + " (not readable as UTF-8 text in the working tree)");
      continue;
    }
    take(carry_gitignore_rules(dir, *nested), "From " + put->path + ".");
  }
  if (!submodules.empty())
    supplement += "\n# Submodules (their files are not part of this repository).\n" + submodules;
  if (!not_carried.empty()) {
    warnings.push_back(
        std::to_string(not_carried.size()) +
        " .gitignore rule(s) have no form in .txqignore and were not carried over: " +
        tessal_core::json::join(not_carried, ", "));
  }
  if (!have_root && supplement.empty()) return false;

  std::string text =
      "# Tessal ignore rules. Use `txq record --force` to record an ignored file.\n.txq/\n"
      ".txq-view.json\n.git/\n\n# Imported from .gitignore by `txq init --from-git`.\n" +
      carried;
  if (!supplement.empty()) {
    if (!text.ends_with('\n')) text += '\n';
    text += supplement;
  }
  const fs::path target = root / kIgnoreFileName;
  if (Status written = platform::write_atomic(target, text); !written.ok()) {
    return std::move(written).error().context("failed to write " +
                                              tessal_core::json::lossy_utf8(target.string()));
  }
  return true;
}

}  // namespace txq::repo
