/*
 * Compares files by their sets of trimmed, distinct lines and applies the result in two places: a
 * refusal before recording and a pairing of moved files. LineProfile holds the set and its weight,
 * and carried_by is the yes-or-no test both callers rely on. ensure_new_files_stay_narrow gathers
 * tracked files of narrower realms, drops those whose bytes are already readable, then tests each
 * remaining new file against them and returns at the first match. pair_similar_files asks the same
 * question for deleted and added paths, then ranks the matches by share_in. Both build profiles
 * only when a comparison needs them and keep them for the rest of the call.
 */
#include "repo/workspace/similar_content.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "core/crypto/blake3.h"
#include "core/json/text.h"
#include "repo/history/content_presence.h"
#include "repo/history/history_query.h"
#include "repo/realms/realms.h"
#include "repo/workspace/record.h"

namespace txq::repo {

namespace {

using tessal_core::model::RealmKind;
using tessal_core::model::RealmManifest;

Result<std::vector<std::uint8_t>> similar_source_bytes(const Repository& repo,
                                                       const std::string& path,
                                                       const SnapshotFile& file) {
  return HistoryQuery(repo).content(
      {file.realm_id, file.content_id, file.plaintext_blake3, std::nullopt, path});
}

// The profile of a file too large to hold, with only the lines `wanted` takes: carried_by looks
// at no others, so the answer is that of the whole file's profile while the rest of its lines are
// never held. A line longer than kLongestProfiledLine is not looked at.
constexpr std::size_t kLongestProfiledLine = 1u << 20;

// Lines can straddle pieces, so an unfinished one waits in partial. Pieces "ab" and "cd\nef" give
// the line "abcd" when the second arrives, and "ef" after the last piece.
Result<LineProfile> streamed_profile(const FileSource& file,
                                     const std::function<bool(std::string_view)>& wanted) {
  LineProfile profile;
  std::string partial;  // the start of a line the last piece did not end
  bool overlong = false;
  const auto take = [&](std::string_view line) {
    if (!overlong && wanted(line)) profile.add(line);
  };
  TRY(read_file_source_pieces(file, [&](tessal_core::crypto::ByteView piece) -> Status {
    std::string_view text(reinterpret_cast<const char*>(piece.data()), piece.size());
    for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
      if (partial.empty()) {
        take(text.substr(0, end));
      } else {
        partial.append(text.substr(0, end));
        take(partial);
        partial.clear();
      }
      // The line feed ends the skipped line too, so the next line starts with a clean state.
      overlong = false;
      text.remove_prefix(end + 1);
    }
    // Checked before appending, so what is carried from one piece to the next never exceeds
    // kLongestProfiledLine bytes. Once the limit is passed, the rest of that line is dropped up to
    // its line feed.
    if (!overlong && partial.size() + text.size() > kLongestProfiledLine) {
      overlong = true;
      // Assigning a new string lets the large buffer go, where clear() would normally keep its
      // capacity.
      partial = std::string();
    }
    if (!overlong) partial.append(text);
    return {};
  }));
  // The last line may have no line feed. If the file ended with one, partial is empty here and add
  // ignores it.
  take(partial);
  return profile;
}

}  // namespace

LineProfile::LineProfile(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::size_t at = 0;
  // The bound is inclusive, so text ending in a line feed yields one last empty line, which add
  // drops. Setting at to one past the size then ends the loop, and empty input passes through once
  // in the same way.
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    add(text.substr(at, end - at));
    at = end + 1;
  }
}

void LineProfile::add(std::string_view line) {
  line = tessal_core::json::trim_white_space(line);
  // The length test comes first, so short lines are never stored. Weight grows only when the
  // insertion is new, which keeps weight_ equal to the summed length of lines_.
  if (line.size() >= kSignificantLineBytes && lines_.emplace(line).second) {
    weight_ += line.size();
  }
}

bool LineProfile::holds(std::string_view line) const {
  return lines_.contains(std::string(tessal_core::json::trim_white_space(line)));
}

// Integer arithmetic decides carried_by, so that no rounding moves the threshold.
std::uint64_t LineProfile::shared_weight(const LineProfile& other) const {
  // The sum is the same whichever profile is asked. The measure becomes one-sided only in the
  // callers, which compare it with this profile's own weight.
  std::uint64_t shared = 0;
  for (const std::string& line : lines_) {
    if (other.lines_.contains(line)) shared += line.size();
  }
  return shared;
}

bool LineProfile::carried_by(const LineProfile& other) const {
  // With a weight of 11, a shared weight of 5 fails (10 < 11) and 6 passes (12 >= 11). Without the
  // zero test, a file with no significant lines would count as carried by everything, since 0 >=
  // 0.
  return weight_ != 0 && shared_weight(other) * 2 >= weight_;
}

double LineProfile::share_in(const LineProfile& other) const {
  if (weight_ == 0) return 0;
  return static_cast<double>(shared_weight(other)) / static_cast<double>(weight_);
}

bool puts_new_files(std::span<const PendingOp> ops, const Snapshot& files) {
  return std::any_of(ops.begin(), ops.end(), [&](const PendingOp& op) {
    const auto* file = std::get_if<PendingFile>(&op);
    return file != nullptr && pending_file_length(*file) != 0 && !files.contains(file->path);
  });
}

Status ensure_new_files_stay_narrow(const Repository& repo, const RealmManifest& target,
                                    std::span<const PendingOp> ops,
                                    const std::map<std::string, RealmManifest>& realms,
                                    const Snapshot& files) {
  if (target.kind == RealmKind::Local || !puts_new_files(ops, files)) return {};
  const auto [narrower, readable] = TRY(widening_realms(repo, target, realms));
  if (narrower.empty()) return {};
  // Each narrower realm's tracked files, profiled at the first new file that needs them.
  struct Source {
    // These pointers are borrowed, not owned: path and file point into the caller's snapshot,
    // which must stay unchanged during the call.
    const std::string* path;
    const SnapshotFile* file;
    const RealmManifest* realm;
  };
  std::vector<Source> sources;
  for (const RealmManifest* realm : narrower) {
    for (const auto& [path, file] : files) {
      if (file.realm_id == realm->id) sources.push_back(Source{&path, &file, realm});
    }
  }
  if (sources.empty()) return {};
  // Bytes the target's readers can read already (in the target or a public realm) widen nothing:
  // neither a narrower file holding them nor a new file that is them is looked at.
  std::vector<std::string> hashes;
  // Hashes of tracked files and of puts go into one list, so each readable realm is queried once
  // for both.
  for (const Source& source : sources) hashes.push_back(source.file->plaintext_blake3);
  for (const PendingOp& op : ops) {
    if (const auto* put = std::get_if<PendingFile>(&op)) {
      hashes.push_back(pending_file_blake3(*put));
    }
  }
  std::set<std::string> already;
  for (const std::string& id : readable) {
    const std::set<std::string> held = TRY(realm_contents_among(repo, id, hashes));
    already.insert(held.begin(), held.end());
  }
  std::erase_if(sources, [&](const Source& source) {
    return already.contains(source.file->plaintext_blake3);
  });
  // Sized after the erase above, because profiles[i] belongs to sources[i]. Neither vector may
  // change length from here on, which also keeps the pointers profile_of returns valid.
  std::vector<std::optional<LineProfile>> profiles(sources.size());
  // Builds a profile on first use and returns the kept one afterwards. A read failure is passed up
  // and ends the whole check with that error, so an unreadable narrower file is not silently
  // skipped.
  const auto profile_of = [&](std::size_t i) -> Result<const LineProfile*> {
    if (!profiles[i]) {
      const std::vector<std::uint8_t> bytes =
          TRY(similar_source_bytes(repo, *sources[i].path, *sources[i].file));
      profiles[i].emplace(bytes);
    }
    return &*profiles[i];
  };
  for (const PendingOp& op : ops) {
    const auto* put = std::get_if<PendingFile>(&op);
    // A put to a path the snapshot already holds is an edit of a tracked file and is not examined
    // here.
    if (put == nullptr || pending_file_length(*put) == 0 || files.contains(put->path)) continue;
    if (already.contains(pending_file_blake3(*put))) continue;
    // A file read from its descriptor keeps only the lines some narrower file has.
    if (put->source) {
      // The filter below dereferences every entry of profiles, so all of them must be filled
      // before streaming starts.
      for (std::size_t i = 0; i < sources.size(); ++i) TRY(profile_of(i));
    }
    // Dropping lines no narrower file has cannot change the answer: carried_by counts only lines
    // the source holds and divides by nothing of the candidate's. If sources is empty, the filter
    // accepts no line and the weight stays zero.
    const LineProfile candidate =
        put->source ? TRY(streamed_profile(*put->source,
                                           [&](std::string_view line) {
                                             return std::any_of(
                                                 profiles.begin(), profiles.end(),
                                                 [&](const auto& p) { return p->holds(line); });
                                           }))
                    : LineProfile(put->bytes);
    if (candidate.weight() == 0) continue;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      const Source& source = sources[i];
      // The source is asked whether the candidate carries it, not the reverse, so text added to
      // the candidate cannot dilute the match.
      if (!TRY(profile_of(i))->carried_by(candidate)) continue;
      return Error(ErrorCode::Policy,
                   put->path + " carries most of the lines of " + *source.path +
                       ", which is tracked in realm " + source.realm->name +
                       " (moved or copied, then edited); recording it into " + target.name +
                       " would widen who can read it \u2014 record it explicitly with --realm " +
                       target.name +
                       " --force to move it deliberately, or use txq promote for a reviewed move");
    }
  }
  return {};
}

void pair_similar_files(
    const Repository& repo, std::span<const std::pair<std::string, SnapshotFile>> deleted,
    std::span<const std::string> added,
    const std::function<Result<std::vector<std::uint8_t>>(const std::string&)>& added_bytes,
    const std::function<void(const std::string& from, const std::string& to)>& pair) {
  if (deleted.empty() || added.empty()) return;
  std::vector<std::optional<LineProfile>> profiles(added.size());
  std::vector<bool> taken(added.size(), false);
  // Remembers failed reads, so an added file that cannot be read is not tried again for each
  // deleted one.
  std::vector<bool> unreadable(added.size(), false);
  std::size_t budget = kMaxSimilarPairs;
  for (const auto& [from, file] : deleted) {
    Result<std::vector<std::uint8_t>> old_bytes = similar_source_bytes(repo, from, file);
    // A failed read only leaves this path unpaired, unlike in ensure_new_files_stay_narrow, where
    // it stops the call.
    if (!old_bytes.ok()) continue;
    const LineProfile source(*old_bytes);
    if (source.weight() == 0) continue;
    std::optional<std::size_t> best;
    double best_share = 0;
    for (std::size_t i = 0; i < added.size(); ++i) {
      if (taken[i] || unreadable[i]) continue;
      if (budget == 0) break;
      // Spent before the added file is read, so a failed read costs one too, while taken or
      // unreadable entries cost nothing. With 100 deleted and 100 added files and no matches, 40
      // deleted files are compared in full and the 41st with 96 added ones.
      --budget;
      if (!profiles[i]) {
        Result<std::vector<std::uint8_t>> bytes = added_bytes(added[i]);
        if (!bytes.ok()) {
          unreadable[i] = true;
          continue;
        }
        profiles[i].emplace(*bytes);
      }
      if (!source.carried_by(*profiles[i])) continue;
      const double share = source.share_in(*profiles[i]);
      // The strict comparison keeps the earlier of two equal shares. The floating-point share only
      // ranks candidates that carried_by has already accepted.
      if (!best || share > best_share) {
        best = i;
        best_share = share;
      }
    }
    if (best) {
      // The choice is greedy: a later deleted file cannot claim this one, even with a larger
      // share.
      taken[*best] = true;
      pair(from, added[*best]);
    }
    // Tested after pairing, so the best match found before the budget ran out is still reported.
    if (budget == 0) return;
  }
}

}  // namespace txq::repo
