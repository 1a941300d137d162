/*
 * Checks hunks() in three ways: against results written out by hand, against a plain full-table
 * implementation kept here, and against the line totals of the installed GNU diff. Most tests go
 * through diff_of, which turns an error into a test failure, while the size-limit test calls
 * hunks() directly because it expects one. The random tests use fixed seeds, so a failing round
 * number can be reproduced. The GNU comparison needs a shell that finds a diff command and a
 * temporary directory it can write to.
 */
#include "core/diff.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace tessal_core::diff {
namespace {

using Lines = std::vector<std::string>;

// The views point into the strings of `lines`, so that list must outlive them and stay unmodified
// while they are in use.
std::vector<std::string_view> views(const Lines& lines) {
  return std::vector<std::string_view>(lines.begin(), lines.end());
}

std::vector<Hunk> diff_of(const Lines& old_lines, const Lines& new_lines, std::size_t context) {
  // The two temporary view lists live until the end of this statement. That is long enough,
  // because each DiffLine owns a copy of its text and the result keeps no views.
  auto got = hunks(views(old_lines), views(new_lines), context);
  EXPECT_TRUE(got.ok()) << got.error().message();
  // A failed comparison has been recorded as a test failure by now, so the empty list only lets
  // the caller carry on without reading a missing value.
  return got.ok() ? *got : std::vector<Hunk>{};
}

// The comparison exactly as first designed: the whole table of 64-bit suffix lengths, its walk,
// and the grouping into hunks. Quadratic in memory; only for small inputs.
std::vector<Hunk> reference_hunks(const Lines& a, const Lines& b, std::size_t context) {
  const std::size_t n = a.size(), m = b.size();
  // L[i][j] is the length of the longest common subsequence of a from i on and b from j on. The
  // extra row and column stay 0, for a side that is used up, so the fill below can read i + 1 and
  // j + 1 without bounds checks.
  std::vector<std::vector<std::uint64_t>> L(n + 1, std::vector<std::uint64_t>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      L[i][j] = a[i] == b[j] ? L[i + 1][j + 1] + 1 : std::max(L[i + 1][j], L[i][j + 1]);
    }
  }
  std::vector<DiffLine> all;
  std::size_t i = 0, j = 0;
  // The strict comparison sends ties to the deletion. For {a, b} against {b, a}, L[1][0] and
  // L[0][1] are both 1, so the walk deletes a, keeps b and then inserts a. Choosing the insertion
  // on a tie would give an equally short but different result.
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      all.push_back({DiffLineKind::Equal, a[i]});
      ++i, ++j;
    } else if (L[i + 1][j] < L[i][j + 1]) {
      all.push_back({DiffLineKind::Insert, b[j++]});
    } else {
      all.push_back({DiffLineKind::Delete, a[i++]});
    }
  }
  for (; i < n; ++i) all.push_back({DiffLineKind::Delete, a[i]});
  for (; j < m; ++j) all.push_back({DiffLineKind::Insert, b[j]});
  std::vector<std::size_t> pos;
  for (std::size_t p = 0; p < all.size(); ++p) {
    if (all[p].kind != DiffLineKind::Equal) pos.push_back(p);
  }
  std::vector<Hunk> out;
  if (pos.empty()) return out;
  // Each group holds the first and last changed position of one hunk. The distance is measured
  // from the previous change, not from the group's first, so a chain of close changes can grow
  // into one long hunk.
  std::vector<std::pair<std::size_t, std::size_t>> groups{{pos[0], pos[0]}};
  for (std::size_t k = 1; k < pos.size(); ++k) {
    if (pos[k] - pos[k - 1] > 2 * context + 1) {
      groups.push_back({pos[k], pos[k]});
    } else {
      groups.back().second = pos[k];
    }
  }
  for (auto [f, l] : groups) {
    const std::size_t s = f < context ? 0 : f - context;
    const std::size_t e = std::min(l + context + 1, all.size());
    Hunk h;
    // Counted afresh from the top for each hunk, where hunks() carries running totals, so a slip
    // in that carrying shows up as a difference.
    std::uint64_t old_before = 0, new_before = 0;
    for (std::size_t p = 0; p < s; ++p) {
      old_before += all[p].kind != DiffLineKind::Insert;
      new_before += all[p].kind != DiffLineKind::Delete;
    }
    for (std::size_t p = s; p < e; ++p) {
      h.lines.push_back(all[p]);
      h.old_count += all[p].kind != DiffLineKind::Insert;
      h.new_count += all[p].kind != DiffLineKind::Delete;
    }
    // With two old lines before the hunk and none in it, old_start stays 2, the line before; with
    // at least one in it, it becomes 3, the hunk's own first line.
    h.old_start = old_before + (h.old_count ? 1 : 0);
    h.new_start = new_before + (h.new_count ? 1 : 0);
    out.push_back(h);
  }
  return out;
}

// "-a" for a deletion of a, " a" for an equal line, "+a" for an insertion.
std::vector<std::string> marked(const std::vector<DiffLine>& lines) {
  std::vector<std::string> out;
  for (const DiffLine& l : lines) {
    const char mark = l.kind == DiffLineKind::Equal    ? ' '
                      : l.kind == DiffLineKind::Delete ? '-'
                                                       : '+';
    out.push_back(mark + l.text);
  }
  return out;
}

// The numbers stand in the order of a unified hunk header, and `lines` is in the form that
// marked() produces.
struct Expected {
  std::uint64_t old_start, old_count, new_start, new_count;
  std::vector<std::string> lines;
};

TEST(Hunks, Shapes) {
  struct Case {
    const char* name;
    Lines old_lines;
    Lines new_lines;
    std::size_t context;
    std::vector<Expected> want;
  };
  const Lines ten = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
  const Case cases[] = {
      {"both empty", {}, {}, 3, {}},
      {"equal", {"a", "b"}, {"a", "b"}, 3, {}},
      {"insert into an empty file", {}, {"x"}, 3, {{0, 0, 1, 1, {"+x"}}}},
      {"delete a one-line file", {"a"}, {}, 3, {{1, 1, 0, 0, {"-a"}}}},
      {"replace: the deletion first",
       {"a", "b", "c"},
       {"a", "x", "c"},
       3,
       {{1, 3, 1, 3, {" a", "-b", "+x", " c"}}}},
      {"swap", {"a", "b"}, {"b", "a"}, 3, {{1, 2, 1, 2, {"-a", " b", "+a"}}}},
      {"first line changed: no leading context",
       ten,
       {"X", "1", "2", "3", "4", "5", "6", "7", "8", "9"},
       2,
       {{1, 3, 1, 3, {"-0", "+X", " 1", " 2"}}}},
      {"last line changed: no trailing context",
       ten,
       {"0", "1", "2", "3", "4", "5", "6", "7", "8", "Y"},
       2,
       {{8, 3, 8, 3, {" 7", " 8", "-9", "+Y"}}}},
      // Full-list positions 2 and 5 with context 1: two equal lines between, one hunk.
      {"changes three apart share a hunk",
       ten,
       {"0", "1", "3", "4", "6", "7", "8", "9"},
       1,
       {{2, 6, 2, 4, {" 1", "-2", " 3", " 4", "-5", " 6"}}}},
      // Positions 2 and 6: three equal lines between, two hunks.
      {"changes four apart do not",
       ten,
       {"0", "1", "3", "4", "5", "7", "8", "9"},
       1,
       {{2, 3, 2, 2, {" 1", "-2", " 3"}}, {6, 3, 5, 2, {" 5", "-6", " 7"}}}},
      {"pure insertion names the line before",
       {"a", "b", "c", "d"},
       {"a", "b", "x", "c", "d"},
       0,
       {{2, 0, 3, 1, {"+x"}}}},
      {"pure deletion names the line before",
       {"a", "b", "x", "c", "d"},
       {"a", "b", "c", "d"},
       0,
       {{3, 1, 2, 0, {"-x"}}}},
      {"trailing space and case differ",
       {"a", "b"},
       {"a ", "B"},
       0,
       {{1, 2, 1, 2, {"-a", "-b", "+a ", "+B"}}}},
      // Setting the common last line aside naively would give "+y +s  s" here.
      {"common suffix whose first line recurs",
       {"x", "s"},
       {"y", "s", "s"},
       3,
       {{1, 2, 1, 3, {"-x", "+y", " s", "+s"}}}},
      {"unbounded context",
       ten,
       {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"},
       SIZE_MAX,
       {{1, 10, 1, 11, {" 0", " 1", " 2", " 3", " 4", " 5", " 6", " 7", " 8", " 9", "+10"}}}},
  };
  for (const Case& c : cases) {
    const std::vector<Hunk> got = diff_of(c.old_lines, c.new_lines, c.context);
    // Has to stop the test on a mismatch, since the loop below indexes c.want by the positions of
    // `got`.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t k = 0; k < got.size(); ++k) {
      const Expected& w = c.want[k];
      EXPECT_EQ(got[k].old_start, w.old_start) << c.name << " hunk " << k;
      EXPECT_EQ(got[k].old_count, w.old_count) << c.name << " hunk " << k;
      EXPECT_EQ(got[k].new_start, w.new_start) << c.name << " hunk " << k;
      EXPECT_EQ(got[k].new_count, w.new_count) << c.name << " hunk " << k;
      EXPECT_EQ(marked(got[k].lines), w.lines) << c.name << " hunk " << k;
    }
    // The reference adds up its context without saturating. With SIZE_MAX, l + context + 1 wraps
    // round to l and the last change would be cut off, so the unbounded case is checked only
    // against its written result.
    if (c.context < 100) {
      EXPECT_EQ(got, reference_hunks(c.old_lines, c.new_lines, c.context)) << c.name;
    }
  }
}

// Each line is a single letter from 'a' on; `alphabet` must be at least 1, because it is the
// divisor.
Lines random_lines(std::mt19937_64& rng, std::size_t n, int alphabet) {
  Lines out;
  for (std::size_t k = 0; k < n; ++k)
    out.push_back(std::string(1, static_cast<char>('a' + rng() % alphabet)));
  return out;
}

// Small alphabets make ties and repeated lines, where the walk's choices and the trimming of
// common first and last lines are most likely to go wrong.
TEST(Hunks, AgreeWithTheFullTableOnRandomInputs) {
  std::mt19937_64 rng(1357);
  for (int round = 0; round < 6000; ++round) {
    // From 1 to 5 letters. With one letter all lines are equal and the versions can differ only in
    // length.
    const int alphabet = 1 + static_cast<int>(rng() % 5);
    const Lines shared_head = random_lines(rng, rng() % 4, alphabet);
    // The tail draws on the same letters as the middles, so its first line often recurs there,
    // which is the case that makes the comparison start again with a shorter suffix.
    const Lines shared_tail = random_lines(rng, rng() % 5, alphabet);
    Lines a = shared_head, b = shared_head;
    for (const std::string& l : random_lines(rng, rng() % 12, alphabet)) a.push_back(l);
    for (const std::string& l : random_lines(rng, rng() % 12, alphabet)) b.push_back(l);
    a.insert(a.end(), shared_tail.begin(), shared_tail.end());
    b.insert(b.end(), shared_tail.begin(), shared_tail.end());
    const std::size_t context = rng() % 4;
    ASSERT_EQ(diff_of(a, b, context), reference_hunks(a, b, context))
        << "round " << round << " context " << context;
  }
}

// Only two leading and three trailing lines are common, which leaves a middle of 1995 by 1986
// lines. Each row of direction bits then spans 32 words, whereas the random inputs above, at most
// 18 lines long, fit in one.
TEST(Hunks, LongFilesWithChangesNearBothEnds) {
  std::mt19937_64 rng(99);
  Lines a;
  for (int k = 0; k < 2000; ++k) a.push_back("line " + std::to_string(rng() % 400));
  Lines b = a;
  b[2] = "changed";
  b.erase(b.begin() + 1000, b.begin() + 1010);
  b.insert(b.end() - 3, "added");
  EXPECT_EQ(diff_of(a, b, 3), reference_hunks(a, b, 3));
}

TEST(Hunks, RefusesComparisonsTooLargeToHold) {
  // 100 000 × 100 000 differing lines is 10^10 cells: refused before any table is built.
  Lines a, b;
  for (int k = 0; k < 100000; ++k) {
    a.push_back("old " + std::to_string(k));
    b.push_back("new " + std::to_string(k));
  }
  // The shared last line shows that the message counts only the middle: it must report 100000
  // lines, not 100001.
  a.push_back("same end");
  b.push_back("same end");
  auto got = hunks(views(a), views(b), 3);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "too many differing lines to compare: 100000 old and 100000 new lines lie between the "
            "common first and last lines, which needs 10000000000 line comparisons, more than the "
            "limit of 8589934592; compare the files with an external diff command instead");
  // Long files with a small change are no trouble: only the differing middle counts.
  b = a;
  b[50000] = "edited";
  got = hunks(views(a), views(b), 3);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].old_start, 49998u);
}

// A file under the test's temporary directory holding the given lines, removed with the object.
struct ScratchFile {
  explicit ScratchFile(const Lines& lines) {
    // mkstemp creates the file and writes the chosen name over the X's in `path`, which its member
    // initializer has already filled before this body runs.
    const int fd = mkstemp(path.data());
    EXPECT_GE(fd, 0) << path;
    if (fd >= 0) close(fd);
    std::ofstream f(path, std::ios::binary);
    // Every line gets its newline, so diff sees no incomplete last line. The stream closes at the
    // end of the constructor, so the contents are written before diff runs.
    for (const std::string& l : lines) f << l << '\n';
  }
  ~ScratchFile() { std::remove(path.c_str()); }

  std::string path = ::testing::TempDir() + "diff-peer-XXXXXX";
};

// The numbers of '-' and '+' lines in GNU diff's minimal unified output.
std::pair<std::uint64_t, std::uint64_t> gnu_totals(const Lines& a, const Lines& b) {
  const ScratchFile file_a(a);
  const ScratchFile file_b(b);
  // With -U0 there are no context lines, so after the file headers only hunk headers and changed
  // lines follow.
  const std::string cmd = "diff --minimal -U0 " + file_a.path + " " + file_b.path;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (p == nullptr) return {};
  std::uint64_t removed = 0, added = 0;
  int line_no = 0;
  std::string line;
  for (int ch; (ch = fgetc(p)) != EOF;) {
    if (ch != '\n') {
      line.push_back(static_cast<char>(ch));
      continue;
    }
    // The file headers begin with '-' and '+' themselves and would each add one to the totals.
    // Equal files give no output at all, hence 0 and 0.
    if (++line_no > 2) {  // past the "---" and "+++" file headers
      removed += line[0] == '-';
      added += line[0] == '+';
    }
    line.clear();
  }
  const int status = pclose(p);
  // diff exits with 0 for equal files, 1 for different ones and 2 on trouble; a shell that cannot
  // find the command returns 127, which fails here too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << cmd;
  return {removed, added};
}

// GNU diff, asked for a minimal difference, must agree on how many lines go and come: any
// longest common subsequence has the same length.
TEST(GnuDiffPeer, SameTotalsOfRemovedAndAddedLines) {
  std::mt19937_64 rng(4242);
  for (int round = 0; round < 40; ++round) {
    // Lines drawn from a small vocabulary repeat often, as braces and blank lines do in code.
    const int vocabulary = 3 + static_cast<int>(rng() % 40);
    Lines a;
    const std::size_t n = rng() % 1500;
    for (std::size_t k = 0; k < n; ++k) a.push_back("w" + std::to_string(rng() % vocabulary));
    Lines b = a;
    const int edits = 1 + static_cast<int>(rng() % 30);
    for (int e = 0; e < edits; ++e) {
      // An empty b would make the modulus zero; position 0 is then still valid for an insertion.
      const std::size_t at = b.empty() ? 0 : rng() % b.size();
      const std::size_t len = 1 + rng() % 20;
      if (rng() % 2 && !b.empty()) {
        // The end is clipped to the list, so a removal near the bottom may take fewer than `len`
        // lines.
        b.erase(b.begin() + at, b.begin() + std::min(b.size(), at + len));
      } else {
        for (std::size_t q = 0; q < len; ++q) {
          // The five extra words cannot occur in a, so some insertions have no line to match.
          b.insert(b.begin() + at, "w" + std::to_string(rng() % (vocabulary + 5)));
        }
      }
    }
    std::uint64_t removed = 0, added = 0;
    for (const Hunk& h : diff_of(a, b, 3)) {
      for (const DiffLine& l : h.lines) {
        removed += l.kind == DiffLineKind::Delete;
        added += l.kind == DiffLineKind::Insert;
      }
    }
    // Only totals are compared, since the two programs may pick different common subsequences.
    // Removed is a's length minus the common length and added is b's minus the same, whichever is
    // picked.
    EXPECT_EQ(std::make_pair(removed, added), gnu_totals(a, b)) << "round " << round;
  }
}

}  // namespace
}  // namespace tessal_core::diff
