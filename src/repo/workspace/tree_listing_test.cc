#include "repo/workspace/tree_listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "platform/testing/test_util.h"
#include "repo/store/ignore.h"
#include "repo/workspace/scan.h"

namespace txq::repo {
namespace {

using platform::testing::ScratchDir;

void write(const std::filesystem::path& path, std::string_view text = "x") {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// What a depth-first walk was handed: each directory with its listing, in walk order, and the
// message of the error that ended it, if one did.
struct Walk {
  std::vector<std::pair<std::string, DirListing>> dirs;
  std::string error;
};

// Walks the tree the way the workspace scan does: each directory entered where it stands among
// its parent's items. Returns the walk's files in the order it met them through `met`.
Walk walk(TreeWalkLister& lister, std::vector<std::string>* met = nullptr) {
  Walk out;
  struct Frame {
    std::string dir;
    std::vector<ListedItem> items;
    std::size_t next = 0;
  };
  std::vector<Frame> frames;
  auto enter = [&](const std::string& dir) {
    auto listing = lister.take(dir);
    if (!listing.ok()) {
      out.error = listing.error().message();
      return false;
    }
    out.dirs.emplace_back(dir, *listing);
    frames.push_back(Frame{dir, std::move(listing->items), 0});
    return true;
  };
  if (!enter("")) return out;
  std::string path;
  while (!frames.empty()) {
    Frame& frame = frames.back();
    if (frame.next == frame.items.size()) {
      frames.pop_back();
      continue;
    }
    const ListedItem item = frame.items[frame.next++];
    join_stored_path(path, frame.dir, item.name);
    if (item.dir) {
      if (!enter(path)) return out;
    } else if (met != nullptr) {
      met->push_back(path);
    }
  }
  return out;
}

struct Helpers {
  unsigned threads;
  std::size_t max_items_ahead;
};

// No helpers, and helpers with room to list far ahead or barely at all.
constexpr Helpers kHelperCases[] = {
    {0, TreeWalkLister::kMaxItemsAhead},
    {1, TreeWalkLister::kMaxItemsAhead},
    {4, TreeWalkLister::kMaxItemsAhead},
    {4, 1},
    {8, 3},
};
// Each case with helpers is repeated, since their interleaving differs from run to run.
constexpr int kRepeats = 20;

class TreeListing : public ::testing::Test {
 protected:
  TreeListing() : rules_(IgnoreRules::parse("build/\n*.log\n")) {}

  TreeScope scope() const { return TreeScope{dir_.path(), rules_, tracked_, false, others_}; }

  ScratchDir dir_;
  IgnoreRules rules_;
  std::set<std::string> tracked_set_{"build/keep/tracked.txt", "logs/t.log"};
  TrackedPaths tracked_ = TrackedPaths::of(tracked_set_);
  std::set<std::string> others_{"linked"};
};

TEST_F(TreeListing, HelpersHandOverWhatTheSequentialListerGivesInWalkOrder) {
  const std::filesystem::path root = dir_.path();
  // Names whose order depends on a directory sorting as its name followed by "/".
  for (const char* rel : {"a.txt", "a-b/x.txt", "a/1.txt", "a/deep/er/f.txt", "ab", "a0/z"}) {
    write(root / rel);
  }
  // Left out: ignored entries (unless tracked), the store, links, other worktrees.
  for (const char* rel : {"build/out.o", "build/keep/tracked.txt", "build/gone/y", "logs/x.log",
                          "logs/t.log", ".txq/store", "linked/theirs.txt"}) {
    write(root / rel);
  }
  ASSERT_EQ(::symlink("a.txt", (root / "link").c_str()), 0);
  // Enough directories that the helpers work ahead of the walk.
  for (int d = 0; d < 40; ++d) {
    for (int f = 0; f < 5; ++f) {
      write(root / "wide" / ("d" + std::to_string(d)) / "sub" / ("f" + std::to_string(f)));
    }
  }
  const TreeScope tree = scope();

  // The reference: each directory listed when the walk reaches it.
  std::vector<std::pair<std::string, DirListing>> want;
  {
    TreeLister lister(tree);
    TreeWalkLister by_hand(tree, 0);
    std::vector<std::string> met;
    Walk reference = walk(by_hand, &met);
    ASSERT_EQ(reference.error, "");
    for (const auto& [dir, listing] : reference.dirs) {
      auto direct = lister.list(dir);
      ASSERT_TRUE(direct.ok()) << dir;
      EXPECT_EQ(*direct, listing) << dir;
    }
    // Files in byte order of their paths, with what the scope leaves out left out.
    EXPECT_TRUE(std::is_sorted(met.begin(), met.end()));
    EXPECT_EQ(met.size(), 6u + 2u + 200u);
    const std::vector<std::string> head(met.begin(), met.begin() + 8);
    EXPECT_EQ(head,
              (std::vector<std::string>{"a-b/x.txt", "a.txt", "a/1.txt", "a/deep/er/f.txt", "a0/z",
                                        "ab", "build/keep/tracked.txt", "logs/t.log"}));
    std::uint64_t ignored = 0;
    for (const auto& [dir, listing] : reference.dirs) ignored += listing.ignored;
    EXPECT_EQ(ignored, 3u);  // build/out.o, build/gone, logs/x.log
    want = std::move(reference.dirs);
  }

  for (const Helpers& h : kHelperCases) {
    for (int run = 0; run < (h.threads == 0 ? 1 : kRepeats); ++run) {
      TreeWalkLister lister(tree, h.threads, h.max_items_ahead);
      EXPECT_EQ(lister.helpers(), h.threads);
      Walk got = walk(lister);
      EXPECT_EQ(got.error, "") << h.threads << " helpers";
      ASSERT_EQ(got.dirs, want) << h.threads << " helpers, " << h.max_items_ahead << " ahead";
    }
  }
}

TEST_F(TreeListing, NamesThatAreNotUtf8AreLeftOutAndReportedInWalkOrder) {
  const std::filesystem::path root = dir_.path();
  // Two such names (a file, and a directory whose files are never listed), the later one listed
  // more quickly, with many directories between them for the helpers to get ahead on; an ignored
  // one is only counted.
  for (int d = 0; d < 30; ++d) write(root / "a" / ("d" + std::to_string(d)) / "f");
  write(root / "a" / "z" / "bad\xff");
  write(root / "b" / "bad\xfe" / "inside");
  write(root / "b" / "ok");
  write(root / "logs" / "x\xff.log");
  const TreeScope tree = scope();

  TreeWalkLister sequential(tree, 0);
  std::vector<std::string> met;
  const Walk want = walk(sequential, &met);
  ASSERT_EQ(want.error, "");
  std::vector<std::string> unreadable;
  std::uint64_t ignored = 0;
  for (const auto& [dir, listing] : want.dirs) {
    unreadable.insert(unreadable.end(), listing.unreadable.begin(), listing.unreadable.end());
    ignored += listing.ignored;
  }
  EXPECT_EQ(unreadable, (std::vector<std::string>{"a/z/bad\xff", "b/bad\xfe"}));
  EXPECT_TRUE(std::find(met.begin(), met.end(), "b/ok") != met.end());
  EXPECT_GE(ignored, 1u);

  for (const Helpers& h : kHelperCases) {
    for (int run = 0; run < (h.threads == 0 ? 1 : kRepeats); ++run) {
      // The lister is dropped with listings unclaimed and helpers possibly still at work.
      TreeWalkLister lister(tree, h.threads, h.max_items_ahead);
      const Walk got = walk(lister);
      EXPECT_EQ(got.error, want.error) << h.threads << " helpers";
      EXPECT_EQ(got.dirs, want.dirs) << h.threads << " helpers";
    }
  }
}

TEST_F(TreeListing, FilesAndDirectoriesRemovedBeforeTheyAreListedAreAbsent) {
  const std::filesystem::path root = dir_.path();
  write(root / "keep");
  const TreeScope tree = scope();
  TreeLister lister(tree);
  // A directory that went away (or became a file) after its parent was listed holds nothing.
  auto gone = lister.list("gone");
  ASSERT_TRUE(gone.ok()) << gone.error().message();
  EXPECT_EQ(*gone, DirListing{});
  auto file = lister.list("keep");
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(*file, DirListing{});
}

TEST_F(TreeListing, AMissingRootFailsWithItsPath) {
  const TreeScope tree{dir_.path() / "gone", rules_, tracked_, false, others_};
  for (const Helpers& h : kHelperCases) {
    TreeWalkLister lister(tree, h.threads, h.max_items_ahead);
    auto listing = lister.take("");
    ASSERT_FALSE(listing.ok());
    EXPECT_NE(listing.error().message().find("gone"), std::string::npos)
        << listing.error().message();
  }
}

}  // namespace
}  // namespace txq::repo
