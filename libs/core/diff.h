// Line diff: two versions of a text, as lists of lines, compared into unified-diff hunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace tessal_core::diff {

enum class DiffLineKind : std::uint8_t {
  Equal = 0,   // in both versions
  Delete = 1,  // only in the old version
  Insert = 2,  // only in the new version
};

struct DiffLine {
  DiffLineKind kind = DiffLineKind::Equal;
  // An owned copy; for an Equal line, the old version's text.
  std::string text;

  bool operator==(const DiffLine&) const = default;
};

// One group of changed lines with their context. A start is 1-based when its side has lines in
// the hunk; when that side's count is 0 it is the number of the line before the hunk (0 at the
// top of the file).
struct Hunk {
  std::uint64_t old_start = 0;
  std::uint64_t old_count = 0;  // Equal and Delete lines
  std::uint64_t new_start = 0;
  std::uint64_t new_count = 0;  // Equal and Insert lines
  std::vector<DiffLine> lines;

  bool operator==(const Hunk&) const = default;
};

// The most cells (old lines times new lines, after the common first and last lines are set
// aside) that one comparison may take: one bit each, so 1 GiB of table.
inline constexpr std::uint64_t kMaxDiffCells = std::uint64_t{1} << 33;

// The hunks that turn `old_lines` into `new_lines`, in file order, each with up to `context`
// unchanged lines around its changes; empty when the versions are equal. Lines compare as exact
// bytes. Fails only when the differing middle parts of the two versions are too large to compare
// (more than kMaxDiffCells cells).
Result<std::vector<Hunk>> hunks(std::span<const std::string_view> old_lines,
                                std::span<const std::string_view> new_lines, std::size_t context);

}  // namespace tessal_core::diff
