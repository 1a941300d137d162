#include "repo/clone.h"

#include <cstdio>
#include <set>

#include "core/json/text.h"
#include "platform/files.h"
#include "platform/undo.h"
#include "repo/history/history_query.h"
#include "repo/realms/realms.h"
#include "repo/store/layout.h"
#include "repo/summary.h"
#include "repo/sync/fetch.h"
#include "repo/sync/remotes.h"
#include "repo/sync/session.h"
#include "repo/sync/store_side.h"
#include "repo/sync/url.h"
#include "repo/workspace/overlaps.h"
#include "repo/workspace/restore.h"
#include "repo/workspace/snapshots.h"
#include "repo/workspace/views.h"

namespace txq::repo {

namespace model = tessal_core::model;

namespace {

// Whether the entries of a target are all what an earlier clone into it left half made (it was
// killed, or its clean-up was): its store or staging store marked by a clone, or staging stores
// alone. The clone had found the target empty, so everything in it is that clone's.
bool left_by_unfinished_clone(const fs::path& target) {
  const std::string staging_prefix = std::string(repo::kStoreDirName) + ".tmp-";
  bool marked = false;
  bool staging_only = true;
  std::error_code ec;
  for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    const bool staging = name.starts_with(staging_prefix);
    const bool store = staging || name == repo::kStoreDirName;
    const bool dir = store && it->is_directory(ec) && !it->is_symlink(ec);
    if (dir && repo::unfinished_by(it->path()) == std::optional<std::string>("clone")) {
      marked = true;
    } else if (!(dir && staging)) {
      staging_only = false;
    }
  }
  return !ec && (marked || staging_only);
}

// Empties a target that an unfinished clone left, for the clone that starts over.
Status clear_unfinished_clone(const fs::path& target) {
  std::error_code ec;
  for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
    if (!platform::remove_tree_now(it->path().c_str())) {
      return Error(ErrorCode::Conflict, "clone target " + target.native() +
                                            " holds an unfinished clone that could not be "
                                            "removed; remove " +
                                            it->path().native() + " and clone again");
    }
  }
  if (ec) return platform::system_error(ec.value());
  return {};
}

// The clone's steps after its store exists: origin, the fetch (over `started`, the session begun
// for the URL), the view "public" and its files.
Result<CloneSummary> fill_clone(repo::Repository& repo, std::string_view url,
                                const std::string& repo_id, const CloneOptions& options,
                                Session started);

}  // namespace

Result<CloneSummary> clone_repo(std::string_view url, const std::filesystem::path& target,
                                const CloneOptions& options) {
  ParsedUrl parsed = TRY(parse_url(url));
  if (!parsed.repo_id) {
    return Error(ErrorCode::Usage, "clone needs a url ending in the repo-<uuid> to clone");
  }
  std::error_code ec;
  const bool existed = fs::exists(target, ec);
  if (existed) {
    fs::directory_iterator it(target, ec);
    if (ec) return platform::system_error(ec.value());
    if (it != fs::directory_iterator()) {
      if (!left_by_unfinished_clone(target)) {
        return Error(ErrorCode::Conflict, "clone target " + target.native() + " is not empty");
      }
      TRY(clear_unfinished_clone(target));
    }
  }
  // Until the clone is complete its store is marked unfinished, and a failure or an interrupting
  // signal takes back all it made: the target was empty or absent, so that is everything in it.
  platform::Undo undo;
  if (existed) {
    undo.clear_dir(fs::canonical(target, ec));
  } else {
    undo.remove_tree(target);
  }
  // The server starts while the store is made: over ssh its handshake takes about as long as
  // making the store, and neither needs the other. The session is the fetch's; dropped on a
  // failure before it, it closes the server's input and the server ends.
  Session started = TRY(Session::start(parsed, *parsed.repo_id));
  repo::InitOptions init_options{options.name, options.author_name, options.author_email,
                                 options.hub, "clone"};
  repo::Repository repo = TRY(repo::init_for_clone(target, *parsed.repo_id, init_options));
  CloneSummary summary = TRY(fill_clone(repo, url, *parsed.repo_id, options, std::move(started)));
  TRY(repo::mark_finished(repo));
  undo.keep();
  return summary;
}

namespace {

Result<CloneSummary> fill_clone(repo::Repository& repo, std::string_view url,
                                const std::string& repo_id, const CloneOptions& options,
                                Session started) {
  TRY(remote_add(repo, "origin", url, options.remote_key));
  FetchSummary fetched = TRY(fetch(repo, "origin", std::nullopt, std::move(started)));

  CloneSummary summary;
  summary.repo_id = repo_id;
  summary.root = tessal_core::json::lossy_utf8(repo.root().native());
  summary.realms = std::move(fetched.realms);
  // The realms by digest: which are public, and the digests the clone's first sync compares.
  std::vector<std::string> public_realms;
  for (const repo::SyncRealmDigest& realm : TRY(repo::sync_realm_digests(repo))) {
    if (realm.manifest.kind == tessal_core::model::RealmKind::Public) {
      public_realms.push_back(realm.manifest.id);
    }
  }
  if (public_realms.empty()) return summary;
  TRY(repo::create_view(repo, "public", public_realms));
  // The caches a first command reads are built now from the changes the view is made of (opened
  // once, their signatures checked on arrival): the summary of every realm the keychain opens, for
  // log and show, and the snapshot of the view commands see by default, for status.
  // Warming them is no part of the clone's success: a reach that cannot be read now warms the
  // public realms alone.
  Result<std::set<std::string>> reach = repo::reach_realms(repo);
  const std::set<std::string> warmed =
      reach.ok() ? std::move(reach).value()
                 : std::set<std::string>(public_realms.begin(), public_realms.end());
  for (const std::string& realm_id : warmed) repo::HistoryQuery(repo).prepare(realm_id);
  (void)repo::view_snapshot(repo, repo.view_or_default(std::nullopt));
  if (auto groups = repo::case_collisions_in_view(repo, "public"); groups.ok()) {
    for (const std::vector<std::string>& group : *groups) {
      std::string line = "warning: paths ";
      for (std::size_t i = 0; i < group.size(); ++i) {
        if (i > 0) line += ", ";
        line += tessal_core::json::escape_controls(group[i]);
      }
      line += " differ only by case; on a case-insensitive filesystem the last one written wins\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  if (options.hub) return summary;
  // The shared restore refuses stored paths that would land in .txq or .git and never writes
  // through a link: what a remote sends is not trusted to name safe files.
  summary.files_materialized =
      TRY(repo::restore_view(repo, "public", /*clean=*/false, /*force=*/true)).written;
  return summary;
}

}  // namespace

}  // namespace txq::repo
