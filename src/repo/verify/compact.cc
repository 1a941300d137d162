// Compaction of the record log. The log is read once, whole; the kept lines are written back as
// they were read, so fields a newer writer added to a record survive, and the one write (an
// atomic replacement of the log) comes after every check.
#include "repo/verify/compact.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "core/read/open.h"
#include "platform/files.h"
#include "repo/realms/realms.h"
#include "repo/store/log_length.h"
#include "repo/store/log_rewrite.h"
#include "repo/store/paths.h"
#include "repo/store/record_log.h"
#include "repo/store/segment_io.h"
#include "repo/store/state_files.h"
#include "repo/workspace/base.h"

namespace txq::repo {

namespace {

using model::SegmentRecord;

struct LogLine {
  std::string_view text;  // without its line feed
  SegmentRecord record;
};

// The complete lines of the log text (a last fragment without its line feed was never
// acknowledged and is left out), blank ones skipped, each parsed.
Result<std::vector<LogLine>> parse_log(const fs::path& log, std::string_view text) {
  std::vector<LogLine> lines;
  std::uint64_t line_number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) break;
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_number;
    if (segment_io::is_blank_line(line)) continue;
    const std::string where = display_path(log) + ":" + std::to_string(line_number) + ": ";
    if (!is_valid_utf8(line)) {
      return Error(ErrorCode::Corrupt, "failed to parse segment record at " + where +
                                           std::string(segment_io::kNotUtf8));
    }
    Result<SegmentRecord> record = model::parse_segment_line(line);
    if (!record.ok()) {
      return Error(ErrorCode::Corrupt,
                   "failed to parse segment record at " + where + record.error().message());
    }
    lines.push_back(LogLine{line, std::move(record).value()});
  }
  return lines;
}

// The realms to compact: those named, each of which must be in the reach, else the whole reach.
Result<std::set<std::string>> compaction_targets(
    const Repository& repo, const std::optional<std::vector<std::string>>& realms) {
  std::set<std::string> reach = TRY(reach_realms(repo));
  if (!realms) return reach;
  std::set<std::string> targets;
  for (const std::string& reference : *realms) {
    const RealmManifest realm = TRY(resolve_realm(repo, reference));
    if (!reach.contains(realm.id)) {
      return Error(ErrorCode::Locked, "realm " + reference +
                                          " is not in the reach; its key must be held to "
                                          "compact it");
    }
    targets.insert(realm.id);
  }
  return targets;
}

// Content that a change of a target realm puts, whether or not the change was later amended,
// unrecorded or superseded. Opening a change (a signature check and a decryption) is the
// expensive part, so the changes are opened on several threads; the first failure in log order
// is the one reported.
Result<std::set<std::string, std::less<>>> contents_put(const Repository& repo,
                                                        const std::vector<LogLine>& lines,
                                                        const std::set<std::string>& targets) {
  std::vector<const ChangeEnvelope*> changes;
  for (const LogLine& line : lines) {
    if (line.record.index() != SegmentRecord::Kind::kChange) continue;
    const ChangeEnvelope& change = std::get<SegmentRecord::Kind::kChange>(line.record);
    if (targets.contains(change.realm_id)) changes.push_back(&change);
  }
  std::map<std::string, Result<RealmKeys>, std::less<>> change_keys;
  for (const ChangeEnvelope* change : changes) {
    if (!change_keys.contains(change->realm_id)) {
      change_keys.emplace(change->realm_id, realm_keys(repo, change->realm_id));
    }
  }
  std::vector<std::optional<Result<ChangePlaintext>>> opened(changes.size());
  {
    const std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      constexpr std::size_t kBatch = 64;
      for (std::size_t begin = next.fetch_add(kBatch); begin < changes.size();
           begin = next.fetch_add(kBatch)) {
        for (std::size_t i = begin; i < std::min(begin + kBatch, changes.size()); ++i) {
          const Result<RealmKeys>& held = change_keys.find(changes[i]->realm_id)->second;
          opened[i] = held.ok() ? tessal_core::read::open_change(*changes[i], *held)
                                : Result<ChangePlaintext>(held.error());
        }
      }
    };
    std::vector<std::thread> threads;
    for (std::size_t t = 1; t < workers && t * 64 < changes.size(); ++t) threads.emplace_back(work);
    work();
    for (std::thread& thread : threads) thread.join();
  }
  std::set<std::string, std::less<>> referenced;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    Result<ChangePlaintext>& result = *opened[i];
    if (!result.ok()) {
      return std::move(result).error().context(
          ErrorCode::Corrupt, "change " + changes[i]->id + " in a target realm did not decrypt");
    }
    for (const ChangeOp& op : result->ops) {
      if (const auto* put = std::get_if<PutFile>(&op)) referenced.insert(put->content_id);
    }
  }
  return referenced;
}

// Adds to `referenced` the bases of referenced deltas, followed down their chains.
Status add_delta_bases(const Repository& repo, const std::vector<LogLine>& lines,
                       const std::set<std::string>& targets,
                       std::set<std::string, std::less<>>& referenced) {
  std::map<std::string, RealmKeys, std::less<>> keys;
  auto keys_of = [&](const std::string& realm_id) -> Result<const RealmKeys*> {
    auto found = keys.find(realm_id);
    if (found == keys.end()) {
      found = keys.emplace(realm_id, TRY(realm_keys(repo, realm_id))).first;
    }
    return &found->second;
  };
  std::map<std::string_view, const SegmentRecord*, std::less<>> content_by_id;
  for (const LogLine& line : lines) {
    if (is_content_record(line.record))
      content_by_id.insert_or_assign(line.record.id(), &line.record);
  }
  std::vector<std::string> work(referenced.begin(), referenced.end());
  while (!work.empty()) {
    const std::string id = std::move(work.back());
    work.pop_back();
    auto found = content_by_id.find(id);
    if (found == content_by_id.end()) continue;
    const SegmentRecord& record = *found->second;
    if (record.index() != SegmentRecord::Kind::kContentDelta) continue;
    const model::ContentEnvelope& delta = std::get<SegmentRecord::Kind::kContentDelta>(record);
    if (!targets.contains(delta.realm_id)) continue;
    const RealmKeys* held_keys = TRY(keys_of(delta.realm_id));
    Result<tessal_core::read::DeltaParts> parts =
        tessal_core::read::open_delta_parts(delta, *held_keys);
    if (!parts.ok()) {
      return std::move(parts).error().context(
          ErrorCode::Corrupt, "delta record " + delta.id + " in a target realm did not open");
    }
    if (referenced.insert(parts->header.base).second) work.push_back(parts->header.base);
  }
  return {};
}

// The bases of every working tree with their log lengths moved to where the same lines end in
// the compacted log: a length counts the bytes of the kept lines that end at or before it. A base
// that describes no prefix of this log (longer, or of another format) is left as it is.
Result<std::vector<RewrittenFile>> compacted_bases(const Repository& repo, std::string_view text,
                                                   const std::vector<LogLine>& lines,
                                                   const std::set<const char*>& removed) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ends;  // old line end -> new length
  ends.reserve(lines.size());
  std::uint64_t new_len = 0;
  for (const LogLine& line : lines) {
    const auto old_end =
        static_cast<std::uint64_t>(line.text.data() - text.data()) + line.text.size() + 1;
    if (!removed.contains(line.text.data())) new_len += line.text.size() + 1;
    ends.emplace_back(old_end, new_len);
  }
  auto moved = [&](std::uint64_t len) {
    auto it = std::upper_bound(ends.begin(), ends.end(), len,
                               [](std::uint64_t l, const auto& e) { return l < e.first; });
    return it == ends.begin() ? std::uint64_t{0} : std::prev(it)->second;
  };
  std::vector<RewrittenFile> files;
  const fs::path bases = repo.store() / kWorktreeBasesDirName;
  std::error_code ec;
  for (fs::directory_iterator it(bases, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".json") || name.find(".tmp-") != std::string::npos) continue;
    Result<WorktreeBase> base = read_json<WorktreeBase>(it->path());
    if (!base.ok() || base->format != kWorktreeBaseFormat || base->log_len > text.size()) continue;
    const std::uint64_t now = moved(base->log_len);
    if (now == base->log_len) continue;
    base->log_len = now;
    files.push_back(RewrittenFile{std::string(kWorktreeBasesDirName) + "/" + name,
                                  TRY(tessal_core::json::to_pretty(*base))});
  }
  return files;
}

}  // namespace

Result<model::CompactionSummary> compact(const Repository& repo,
                                         const std::optional<std::vector<std::string>>& realms) {
  StoreLock lock = TRY(repo.lock_store());
  TRY(repo.ensure_config());
  const std::set<std::string> targets = TRY(compaction_targets(repo, realms));

  const fs::path log = repo.log().segment_path();
  // A store that never recorded anything has no log yet: nothing to compact, nothing to create.
  std::string text;
  struct stat st;
  if (::stat(log.c_str(), &st) == 0 || errno != ENOENT) text = TRY(platform::read_file(log));
  const std::vector<LogLine> lines = TRY(parse_log(log, text));
  std::set<std::string, std::less<>> referenced = TRY(contents_put(repo, lines, targets));
  TRY(add_delta_bases(repo, lines, targets, referenced));

  // Every content record of a target realm that nothing references goes; the rest is kept as
  // it was read.
  model::CompactionSummary summary;
  std::set<const char*> removed;  // the lines taken out, by where their text starts
  std::string kept;
  kept.reserve(text.size());
  for (const LogLine& line : lines) {
    const SegmentRecord& record = line.record;
    if (is_content_record(record) && targets.contains(std::string(record.realm_id())) &&
        !referenced.contains(record.id())) {
      removed.insert(line.text.data());
      ++summary.records_removed;
      summary.bytes_reclaimed += content_envelope(record).ciphertext.size();
      summary.removed_ids.emplace_back(record.id());
      continue;
    }
    kept += line.text;
    kept += '\n';
  }
  if (summary.records_removed > 0) {
    // Through the journal of log rewrites: the bases name lengths of the log, which move with the
    // lines taken out, and the caches describe the old log. A kill leaves the old log with the old
    // bases or the new log whose bases the next command finishes; never a base longer than its log.
    LogRewritePlan plan;
    plan.reason = "compact";
    plan.new_log = std::move(kept);
    plan.files = TRY(compacted_bases(repo, text, lines, removed));
    TRY(rewrite_log(repo, lock, text, plan));
  }

  summary.realms_compacted = targets.size();
  for (const RealmManifest& realm : TRY(list_realms(repo))) {
    if (realm.kind != RealmKind::Local && !targets.contains(realm.id)) ++summary.realms_skipped;
  }
  return summary;
}

}  // namespace txq::repo
