#include "core/diff.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

namespace tessal_core::diff {

// How the hunks come about: the longest-common-subsequence table of the two line lists, walked
// from the top, taking a common line whenever the current lines are equal, else an insertion when
// that keeps a strictly longer common subsequence ahead than a deletion would, else a deletion.
//
// The table itself is never kept. The walk only needs, per cell, which of the two neighbours it
// steps to, so the lengths are computed row by row in two rows of counts and one bit per cell is
// stored. Lines are compared as small integers (each distinct text interned once), and the table
// covers only the middle parts of the versions:
// - A common first line is always taken as equal by the walk, and the table below it depends only
//   on the lines after it, so a common prefix is set aside with no effect on the result.
// - Setting aside a common suffix S of length k adds exactly k to every length of the middle's
//   table (the suffix can always be matched last), so the walk's choices inside the middle are
//   the same. Where the walk leaves the middle differs: once one side's middle is used up, the
//   full walk would keep comparing the other side's remaining lines with S's first line and take
//   the first equal one as common. So the middle's result is kept only when none of those
//   remaining lines equals S's first line; otherwise the comparison is redone with a shorter
//   suffix whose first line occurs nowhere in the middle, which can never meet that case.
namespace {

using LineId = std::uint32_t;
constexpr std::size_t kMaxLineIds = UINT32_MAX;

// n × m in decimal, even where the product passes 64 bits.
std::string cells_text(std::size_t n, std::size_t m) {
  const unsigned __int128 cells = static_cast<unsigned __int128>(n) * m;
  if (cells > UINT64_MAX) return "more than " + std::to_string(UINT64_MAX);
  return std::to_string(static_cast<std::uint64_t>(cells));
}

// One line of the full comparison: its kind and its index in the old version (Equal, Delete) or
// in the new version (Insert). The texts are copied only into the hunks.
struct Step {
  DiffLineKind kind;
  std::size_t line;
};

class Comparison {
 public:
  Comparison(std::span<const std::string_view> old_lines,
             std::span<const std::string_view> new_lines)
      : a_(old_lines), b_(new_lines) {}

  Result<std::vector<Step>> steps() {
    const std::size_t n = a_.size();
    const std::size_t m = b_.size();
    std::size_t prefix = 0;
    while (prefix < n && prefix < m && a_[prefix] == b_[prefix]) ++prefix;
    std::size_t suffix = 0;
    while (suffix < n - prefix && suffix < m - prefix && a_[n - 1 - suffix] == b_[m - 1 - suffix]) {
      ++suffix;
    }
    std::vector<Step> out;
    for (std::size_t i = 0; i < prefix; ++i) out.push_back({DiffLineKind::Equal, i});
    if (!TRY(walk_middle(prefix, suffix, out))) {
      out.resize(prefix);
      suffix = safe_suffix(prefix, suffix);
      TRY(walk_middle(prefix, suffix, out));
    }
    for (std::size_t i = n - suffix; i < n; ++i) out.push_back({DiffLineKind::Equal, i});
    return out;
  }

 private:
  // The walk over old[prefix, n - suffix) and new[prefix, m - suffix), with line indices of the
  // whole versions, appended to `out`; false when setting the suffix aside would change the
  // result (`out` then holds a partial walk).
  Result<bool> walk_middle(std::size_t prefix, std::size_t suffix, std::vector<Step>& out) {
    const std::size_t n = a_.size() - prefix - suffix;
    const std::size_t m = b_.size() - prefix - suffix;
    if (n != 0 && m != 0 && (n > kMaxDiffCells / m || n + m > kMaxLineIds)) {
      return Error("too many differing lines to compare: " + std::to_string(n) + " old and " +
                   std::to_string(m) +
                   " new lines lie between the common first and last lines, which needs " +
                   cells_text(n, m) + " line comparisons, more than the limit of " +
                   std::to_string(kMaxDiffCells) +
                   "; compare the files with an external diff command instead");
    }
    out.reserve(out.size() + n + m + suffix);
    std::size_t i = 0;
    std::size_t j = 0;
    if (n != 0 && m != 0) {
      std::unordered_map<std::string_view, LineId> ids;
      ids.reserve(n + m);
      auto intern = [&ids](std::string_view line) {
        return ids.emplace(line, static_cast<LineId>(ids.size())).first->second;
      };
      std::vector<LineId> x(n);
      std::vector<LineId> y(m);
      for (std::size_t k = 0; k < n; ++k) x[k] = intern(a_[prefix + k]);
      for (std::size_t k = 0; k < m; ++k) y[k] = intern(b_[prefix + k]);
      const DirectionTable table(x, y);
      while (i < n && j < m) {
        if (x[i] == y[j]) {
          out.push_back({DiffLineKind::Equal, prefix + i++});
          ++j;
        } else if (table.inserts(i, j)) {
          out.push_back({DiffLineKind::Insert, prefix + j++});
        } else {
          out.push_back({DiffLineKind::Delete, prefix + i++});
        }
      }
    }
    if (suffix != 0) {
      const std::string_view s = a_[a_.size() - suffix];
      const auto rest_old = a_.subspan(prefix + i, n - i);
      const auto rest_new = b_.subspan(prefix + j, m - j);
      if (std::find(rest_old.begin(), rest_old.end(), s) != rest_old.end() ||
          std::find(rest_new.begin(), rest_new.end(), s) != rest_new.end()) {
        return false;
      }
    }
    for (; i < n; ++i) out.push_back({DiffLineKind::Delete, prefix + i});
    for (; j < m; ++j) out.push_back({DiffLineKind::Insert, prefix + j});
    return true;
  }

  // The longest common suffix, no longer than `suffix`, whose first line occurs nowhere in the
  // middle parts of either version (0 when there is none).
  std::size_t safe_suffix(std::size_t prefix, std::size_t suffix) const {
    const std::size_t n = a_.size();
    const std::size_t m = b_.size();
    // The first index at or after `prefix` of every line text, in each version.
    std::unordered_map<std::string_view, std::pair<std::size_t, std::size_t>> first;
    first.reserve(n + m - 2 * prefix);
    for (std::size_t i = n; i-- > prefix;) first[a_[i]].first = i + 1;
    for (std::size_t j = m; j-- > prefix;) first[b_[j]].second = j + 1;
    for (std::size_t k = suffix; k > 0; --k) {
      const auto& [in_old, in_new] = first[a_[n - k]];
      if (in_old == n - k + 1 && in_new == m - k + 1) return k;
    }
    return 0;
  }

  // Per cell (i, j) of the middle: whether the walk, at unequal lines, steps to an insertion, i.e.
  // whether the common subsequence after (i + 1, j) is strictly shorter than after (i, j + 1).
  class DirectionTable {
   public:
    DirectionTable(const std::vector<LineId>& x, const std::vector<LineId>& y)
        : stride_((y.size() + 63) / 64), bits_(x.size() * stride_, 0) {
      const std::size_t n = x.size();
      const std::size_t m = y.size();
      // Lengths never exceed the shorter side, which the cell limit keeps far below 2^32.
      std::vector<std::uint32_t> below(m + 1, 0);
      std::vector<std::uint32_t> here(m + 1, 0);
      for (std::size_t i = n; i-- > 0;) {
        const LineId xi = x[i];
        std::uint64_t* row = bits_.data() + i * stride_;
        here[m] = 0;
        std::uint32_t right = 0;
        // One word of direction bits at a time, gathered in a register and stored once.
        for (std::size_t word = stride_; word-- > 0;) {
          std::uint64_t bits = 0;
          const std::size_t first = word * 64;
          for (std::size_t j = std::min(m, first + 64); j-- > first;) {
            const std::uint32_t down = below[j];
            const bool equal = xi == y[j];
            const std::uint32_t len = equal ? below[j + 1] + 1 : std::max(down, right);
            bits |= static_cast<std::uint64_t>(!equal & (down < right)) << (j - first);
            here[j] = len;
            right = len;
          }
          row[word] = bits;
        }
        std::swap(below, here);
      }
    }

    bool inserts(std::size_t i, std::size_t j) const {
      return (bits_[i * stride_ + j / 64] >> (j % 64)) & 1;
    }

   private:
    std::size_t stride_;
    std::vector<std::uint64_t> bits_;
  };

  std::span<const std::string_view> a_;
  std::span<const std::string_view> b_;
};

std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > SIZE_MAX - b ? SIZE_MAX : a + b;
}

}  // namespace

Result<std::vector<Hunk>> hunks(std::span<const std::string_view> old_lines,
                                std::span<const std::string_view> new_lines, std::size_t context) {
  const std::vector<Step> steps = TRY(Comparison(old_lines, new_lines).steps());

  std::vector<std::size_t> changed;
  for (std::size_t p = 0; p < steps.size(); ++p) {
    if (steps[p].kind != DiffLineKind::Equal) changed.push_back(p);
  }
  std::vector<Hunk> out;
  if (changed.empty()) return out;

  // Two changes share a hunk when at most 2 × context equal lines lie between them.
  const std::size_t max_gap = saturating_add(saturating_add(context, context), 1);
  std::uint64_t old_before = 0;
  std::uint64_t new_before = 0;
  std::size_t counted = 0;  // steps before this index are in old_before and new_before
  std::size_t g = 0;
  while (g < changed.size()) {
    std::size_t h = g;
    while (h + 1 < changed.size() && changed[h + 1] - changed[h] <= max_gap) ++h;
    const std::size_t first = changed[g];
    const std::size_t last = changed[h];
    const std::size_t start = first >= context ? first - context : 0;
    const std::size_t end =
        std::min(saturating_add(last, saturating_add(context, 1)), steps.size());
    // Hunks do not overlap, so each step before a hunk is counted once over the whole loop.
    for (; counted < start; ++counted) {
      old_before += steps[counted].kind != DiffLineKind::Insert;
      new_before += steps[counted].kind != DiffLineKind::Delete;
    }
    Hunk hunk;
    hunk.lines.reserve(end - start);
    for (std::size_t p = start; p < end; ++p) {
      const Step& s = steps[p];
      const bool from_old = s.kind != DiffLineKind::Insert;
      hunk.old_count += from_old;
      hunk.new_count += s.kind != DiffLineKind::Delete;
      hunk.lines.push_back({s.kind, std::string(from_old ? old_lines[s.line] : new_lines[s.line])});
    }
    hunk.old_start = old_before + (hunk.old_count != 0 ? 1 : 0);
    hunk.new_start = new_before + (hunk.new_count != 0 ? 1 : 0);
    out.push_back(std::move(hunk));
    g = h + 1;
  }
  return out;
}

}  // namespace tessal_core::diff
