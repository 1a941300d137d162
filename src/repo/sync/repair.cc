#include "repo/sync/repair.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "core/json/json.h"
#include "core/json/text.h"
#include "core/model/records.h"
#include "platform/files.h"
#include "repo/store/helper_thread.h"
#include "repo/store/log_rewrite.h"
#include "repo/store/paths.h"
#include "repo/store/record_log.h"
#include "repo/store/segment_io.h"
#include "repo/sync/fetch.h"
#include "repo/sync/reconcile.h"
#include "repo/sync/remote_session.h"
#include "repo/workspace/base.h"
#include "sync/ids.h"
#include "sync/pack.h"

namespace txq::repo {

namespace fs = std::filesystem;
namespace model = tessal_core::model;
namespace sync = tessal_sync;

namespace {

// The text of a string member a damaged line may still carry ("id", "realm_id"), when it is a
// valid id of that prefix: a line that no longer parses may still say which record it was.
std::string member_id(std::string_view line, std::string_view key, std::string_view prefix) {
  const std::string quoted = "\"" + std::string(key) + "\":\"";
  const std::size_t at = line.find(quoted);
  if (at == std::string_view::npos) return {};
  const std::size_t begin = at + quoted.size();
  const std::size_t end = line.find('"', begin);
  if (end == std::string_view::npos) return {};
  std::string id(line.substr(begin, end - begin));
  return sync::valid_id(id, prefix) ? id : std::string();
}

// The checks a record carries by itself, as a fetched record's are made: the parse, then the id
// derived again from its bytes and its signature. The problem, or none for a sound line.
std::optional<DamagedRecord> check_line(std::string_view line) {
  DamagedRecord damaged;
  if (!tessal_core::json::is_valid_utf8(line)) {
    damaged.problem = std::string(repo::segment_io::kNotUtf8);
  } else if (Result<model::SegmentRecord> parsed = model::parse_segment_line(line); !parsed.ok()) {
    damaged.problem = parsed.error().message();
  } else {
    const std::string realm(parsed->realm_id());
    Result<sync::VerifiedRecord> verified = sync::verify_record_line(std::string(line), realm, "");
    if (verified.ok()) return std::nullopt;
    damaged.id = std::string(parsed->id());
    damaged.realm_id = realm;
    damaged.problem = verified.error().message();
    return damaged;
  }
  damaged.id = member_id(line, "id", "txq-");
  damaged.realm_id = member_id(line, "realm_id", "realm-");
  return damaged;
}

// The damaged complete lines of the log's text; a last line without its line feed is an append a
// crash cut short, not a damaged record, and is left to the log's own check.
std::vector<DamagedRecord> damaged_lines(std::string_view text) {
  struct Span {
    std::uint64_t number, offset, size;
  };
  std::vector<Span> spans;
  std::uint64_t number = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) break;
    ++number;
    if (!repo::segment_io::is_blank_line(text.substr(pos, end - pos))) {
      spans.push_back(Span{number, pos, end - pos});
    }
    pos = end + 1;
  }
  std::vector<std::optional<DamagedRecord>> found(spans.size());
  repo::for_each_shared(spans.size(), [&](std::size_t i) {
    found[i] = check_line(text.substr(spans[i].offset, spans[i].size));
    if (found[i]) {
      found[i]->line = spans[i].number;
      found[i]->offset = spans[i].offset;
      found[i]->size = spans[i].size;
    }
  });
  std::vector<DamagedRecord> out;
  for (std::optional<DamagedRecord>& d : found) {
    if (d) out.push_back(std::move(*d));
  }
  return out;
}

Result<std::string> read_log(const repo::Repository& repo) {
  const fs::path log = repo.log().segment_path();
  struct stat st;
  if (::stat(log.c_str(), &st) != 0 && errno == ENOENT) return std::string();
  return platform::read_file(log);
}

std::string where(const repo::Repository& repo, const DamagedRecord& d) {
  return repo::display_path(repo.log().segment_path()) + ":" + std::to_string(d.line);
}

// The way out when a damaged record cannot come back from the remote.
constexpr std::string_view kNoCopyWayOut =
    ". Nothing was changed. If another clone or remote holds it, run txq verify --repair "
    "--remote NAME with that remote; if it was never pushed, no copy of it exists: clone the "
    "repository again into a new directory and record the files of your unpushed changes there "
    "again (txq verify lists what this log still holds)";

// The remote's copies of the damaged records, by id: each frame checked on arrival, and only the
// ids asked for taken.
Result<std::map<std::string, std::string>> remote_copies(
    const repo::Repository& repo, std::string_view remote,
    const std::map<std::string, std::set<std::string>>& ids_by_realm) {
  RemoteSession rs = TRY(open_remote_session(TRY(remote_target(repo, remote))));
  TRY(require_remote_repo(rs));
  std::optional<tessal_core::crypto::SigningKey> key;
  if (rs.session.has_cap("read-authz-v1")) key.emplace(TRY(identity_signing_key(repo)));
  const sync::SummariesResponse summaries = TRY(remote_summaries(rs, key ? &*key : nullptr));
  std::map<std::string, std::string> copies;
  for (const auto& [realm_id, ids] : ids_by_realm) {
    const bool listed =
        std::any_of(summaries.summaries.begin(), summaries.summaries.end(),
                    [&](const sync::RealmSummary& s) { return s.realm_id == realm_id; });
    if (!listed) continue;
    if (!remote_caps(rs.session).id_ranges) {
      return Error(ErrorCode::Unsupported,
                   "remote " + std::string(remote) +
                       " cannot send single records (it announces no \"idranges-v1\"); nothing "
                       "was changed. Repair from a newer server, or clone the repository again");
    }
    TRY(rs.session.send_request(sync::Request(
        sync::Request::FetchIds{realm_id, std::vector<std::string>(ids.begin(), ids.end())})));
    std::vector<repo::CheckedLine> lines;
    std::vector<std::string> changes;
    TRY(collect_pack(rs.session, realm_id, lines, changes));
    for (repo::CheckedLine& line : lines) {
      if (ids.contains(line.id)) copies.emplace(std::move(line.id), std::move(line.line));
    }
  }
  // Every copy is whole and checked: a session that ends badly after them takes nothing away.
  (void)std::move(rs.session).bye();
  return copies;
}

// Each working tree's base whose recorded log length lies past a replaced line of another length,
// with that length moved by what the lines before it grew or shrank.
Result<std::vector<repo::RewrittenFile>> moved_bases(
    const repo::Repository& repo,
    const std::vector<std::pair<std::uint64_t, std::int64_t>>& steps) {
  std::vector<repo::RewrittenFile> edits;
  if (std::all_of(steps.begin(), steps.end(), [](const auto& step) { return step.second == 0; })) {
    return edits;
  }
  const fs::path bases = repo::worktree_base_path(repo).parent_path();
  std::error_code ec;
  for (fs::directory_iterator it(bases, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".json") || name.find(".tmp-") != std::string::npos) continue;
    const std::string text = TRY(platform::read_file(it->path()));
    Result<repo::WorktreeBase> base = tessal_core::json::from_str<repo::WorktreeBase>(text);
    if (!base.ok()) continue;
    std::int64_t growth = 0;
    for (const auto& [line_end, grown] : steps) {
      if (line_end > base->log_len) break;
      growth = grown;
    }
    if (growth == 0) continue;
    base->log_len = static_cast<std::uint64_t>(static_cast<std::int64_t>(base->log_len) + growth);
    edits.push_back(repo::RewrittenFile{fs::relative(it->path(), repo.store()).string(),
                                        TRY(tessal_core::json::to_pretty(*base))});
  }
  return edits;
}

}  // namespace

Result<std::vector<DamagedRecord>> find_damaged_records(const repo::Repository& repo) {
  const std::string text = TRY(read_log(repo));
  return damaged_lines(text);
}

Result<RepairSummary> repair_from_remote(const repo::Repository& repo, std::string_view remote) {
  RepairSummary summary;
  summary.remote = std::string(remote);
  repo::StoreLock lock = TRY(repo.lock_store());
  const std::string text = TRY(read_log(repo));
  const std::vector<DamagedRecord> damaged = damaged_lines(text);
  if (damaged.empty()) return summary;
  std::map<std::string, std::set<std::string>> ids_by_realm;
  for (const DamagedRecord& d : damaged) {
    if (d.id.empty() || d.realm_id.empty()) {
      return Error(ErrorCode::Corrupt, "the record at " + where(repo, d) +
                                           " is damaged beyond naming the record it was (" +
                                           d.problem + "), so no remote can be asked for it" +
                                           std::string(kNoCopyWayOut));
    }
    ids_by_realm[d.realm_id].insert(d.id);
  }
  Result<std::map<std::string, std::string>> asked = remote_copies(repo, remote, ids_by_realm);
  if (!asked.ok()) {
    const DamagedRecord& first = damaged.front();
    return std::move(asked).error().context(
        ErrorCode::Corrupt, "record " + first.id + " at " + where(repo, first) + " is damaged (" +
                                first.problem + ") and its copy could not be had from remote " +
                                std::string(remote) + std::string(kNoCopyWayOut));
  }
  const std::map<std::string, std::string> copies = std::move(asked).value();
  for (const DamagedRecord& d : damaged) {
    if (copies.contains(d.id)) continue;
    return Error(ErrorCode::Corrupt, "record " + d.id + " at " + where(repo, d) + " is damaged (" +
                                         d.problem + ") and remote " + std::string(remote) +
                                         " does not hold it" + std::string(kNoCopyWayOut));
  }

  repo::LogRewritePlan plan;
  plan.reason = "repair";
  std::vector<std::pair<std::uint64_t, std::int64_t>> steps;  // old line end, growth so far
  std::int64_t growth = 0;
  std::size_t copied = 0;
  for (const DamagedRecord& d : damaged) {
    const std::string& good = copies.at(d.id);
    plan.new_log.append(text, copied, d.offset - copied);
    plan.new_log += good;
    plan.withheld_lines.append(text, d.offset, d.size);
    plan.withheld_lines += '\n';
    copied = d.offset + d.size;  // the line feed is copied with what follows
    growth += static_cast<std::int64_t>(good.size()) - static_cast<std::int64_t>(d.size);
    steps.emplace_back(copied + 1, growth);
    summary.replaced.push_back(RepairedRecord{d.id, d.realm_id, d.line});
  }
  plan.new_log.append(text, copied);
  plan.files = TRY(moved_bases(repo, steps));
  const fs::path withheld = TRY(repo::rewrite_log(repo, lock, text, plan));
  summary.withheld = fs::relative(withheld, repo.store()).string();
  return summary;
}

}  // namespace txq::repo
