// Content that carries most of another file: how a new file is told to be a narrower realm's file
// moved or copied and then edited, so that recording it into a wider realm is refused as the
// identical case is, and how status pairs such a file with the one it was moved from.
//
// The measure is by lines, and one-sided: the share of the source's text that the other file
// holds as whole lines. A line counts once, with white space trimmed from both ends, weighed by
// its length, and only when it has at least kSignificantLineBytes bytes left ("}", "fi", "*/" say
// nothing about where a file came from). The other file carries the source when it holds at least
// half of that weight. One-sided, because what it adds does not make what it carries less
// readable: a private file with a page appended is still the private file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/model/documents.h"
#include "core_aliases.h"
#include "repo/history/record_change.h"
#include "repo/store/repository.h"
#include "repo/workspace/snapshots.h"

namespace txq::repo {

// A trimmed line shorter than this tells nothing of its file.
inline constexpr std::size_t kSignificantLineBytes = 4;

// The distinct significant lines of a file, and their summed length.
class LineProfile {
 public:
  explicit LineProfile(std::span<const std::uint8_t> bytes);
  // A profile built line by line (see add), empty at first.
  LineProfile() = default;

  // Adds one line of a file (without its line feed), trimmed; a short or repeated one adds nothing.
  void add(std::string_view line);
  // Whether the profile holds this line (trimmed as add trims it).
  bool holds(std::string_view line) const;

  std::uint64_t weight() const { return weight_; }
  // Whether `other` holds at least half of this file's weight; never for a file without any
  // significant line.
  bool carried_by(const LineProfile& other) const;
  // The part of this file's weight that `other` holds, from 0 to 1 (0 without any weight).
  double share_in(const LineProfile& other) const;

 private:
  std::uint64_t shared_weight(const LineProfile& other) const;

  std::unordered_set<std::string> lines_;
  std::uint64_t weight_ = 0;
};

// Refuses to record into `target` a new file (a put of a path `files` does not hold) that carries
// a file the view tracks in a realm with fewer readers than `target` (one this clone holds the key
// of), naming that file and its realm. Code `policy`. A local target, or no narrower realm in
// reach, costs nothing; otherwise each narrower file is decrypted once per call.
Status ensure_new_files_stay_narrow(
    const Repository& repo, const tessal_core::model::RealmManifest& target,
    std::span<const PendingOp> ops,
    const std::map<std::string, tessal_core::model::RealmManifest>& realms, const Snapshot& files);

// Whether any put of `ops` is of a path `files` does not hold: only then can the check above find
// anything, and only then need the caller read the whole view.
bool puts_new_files(std::span<const PendingOp> ops, const Snapshot& files);

// For status: the deleted paths (with their snapshot files) and the added paths (read from the
// working tree through `added_bytes`) that no hash paired: each deleted one, in path order, is
// paired with the added one not paired yet that carries the largest share of it (the first in
// path order of equal shares); `pair` is told each pair. Files that cannot be read are left
// unpaired. At most kMaxSimilarPairs comparisons are made, so a tree with thousands of moves costs
// what the hash pairing costs.
inline constexpr std::size_t kMaxSimilarPairs = 4096;
void pair_similar_files(
    const Repository& repo, std::span<const std::pair<std::string, SnapshotFile>> deleted,
    std::span<const std::string> added,
    const std::function<Result<std::vector<std::uint8_t>>(const std::string&)>& added_bytes,
    const std::function<void(const std::string& from, const std::string& to)>& pair);

}  // namespace txq::repo
