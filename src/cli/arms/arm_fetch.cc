// The `fetch` command: the records this clone lacks, realm by realm, from a remote.
#include <algorithm>
#include <string>

#include "cli/arms.h"
#include "cli/emit.h"
#include "cli/output.h"
#include "cli/reseal_output.h"
#include "core_aliases.h"
#include "repo/store/log_length.h"
#include "repo/store/repository.h"
#include "repo/sync/fetch.h"
#include "repo/sync/repair.h"

namespace txq::cli {

std::string render_fetch_outcomes(const std::vector<repo::FetchRealmOutcome>& realms) {
  if (realms.empty()) return "up to date\n";
  std::string out;
  for (const auto& realm : realms) {
    out += realm.name + "\t" + std::to_string(realm.records_added) + " record(s)";
    if (realm.realm_added) {
      out += ", realm added";
    } else if (realm.name_refreshed) {
      out += ", name refreshed";
    }
    if (realm.note) out += " — " + *realm.note;
    out += "\n";
  }
  return out;
}

namespace {

// The store to fetch into: as opened when its log is whole; when the log's records were changed
// in place, those records replaced with the remote's copies and the store opened again (with the
// log's check); any other damage, or one the remote cannot mend, is refused as at every open.
Result<repo::Repository> mended_store(const repo::Repository& repo, const Fetch& fetch) {
  repo::LogDamage damage = repo::LogDamage::kNone;
  Status whole = repo::check_log_length(repo.store(), &damage);
  if (whole.ok()) return repo;
  if (damage != repo::LogDamage::kChangedInPlace) return std::move(whole).error();
  Result<repo::RepairSummary> repaired = repo::repair_from_remote(repo, fetch.remote);
  if (!repaired.ok()) {
    return std::move(repaired).error().context(ErrorCode::Corrupt, whole.error().message());
  }
  const repo::RepairSummary& repair = *repaired;
  if (repair.replaced.empty()) return std::move(whole).error();
  write_repair_notes(repair);
  return repo::Repository::open(repo.root());
}

}  // namespace

Status run_fetch(const Context& ctx, const repo::Repository& opened, const Fetch& fetch) {
  const repo::Repository repo = TRY(mended_store(opened, fetch));
  repo::FetchSummary summary = TRY(repo::fetch(repo, fetch.remote, fetch.realm));
  const bool arrived =
      std::any_of(summary.realms.begin(), summary.realms.end(),
                  [](const auto& realm) { return realm.changes_added != 0 || realm.key_stored; });
  // Fetched changes (or a key that opens a realm's files) reach the log, not the files: say how
  // they reach the tree. Review records alone change no file, and get no such note.
  if (arrived && repo.require_working_tree().ok()) {
    write_warnings(
        "note: the working tree is unchanged; txq status shows what arrived and txq restore "
        "brings it in (your local edits are kept)\n");
  }
  return emit(ctx, summary, [](const repo::FetchSummary& summary) {
    return render_fetch_outcomes(summary.realms) + render_resealed(summary.resealed);
  });
}

}  // namespace txq::cli
