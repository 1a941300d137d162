// A path's history as git's default history tells it: a merge whose result for the path is what
// one of its parents already held changed nothing there, so the change that last changed a file
// is found behind such merges, and a path's log follows only that parent. The stored operations
// are untouched: a merge still puts every path that differs from any parent (a subtree merge puts
// nearly the whole tree), and the fold reads them as before; this only names who to credit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/model/change.h"

namespace tessal_core::read {

// One change of a realm, in record order: its id, its parents as recorded (none: the change
// before it is its only parent; empty: a root) and its operations. The views must outlive the
// history built over them.
struct PathHistoryEntry {
  std::string_view id;
  const std::vector<std::string>* parents = nullptr;
  const std::vector<model::ChangeOp>* ops = nullptr;
};

class PathHistory {
 public:
  // A repeated id's later entry stands for it; parents that are not changes of the list are no
  // ancestors here.
  explicit PathHistory(std::span<const PathHistoryEntry> entries);

  // The change to credit with path's state, given the change whose operation wrote that state:
  // while it is a merge whose result for the path equals what one of its parents held, the
  // credit passes to the change that wrote the parent's state. An unknown writer is its own.
  std::string_view last_change(std::string_view path, std::string_view writer) const;

  // The changes git's default `log -- path` lists, followed back from the heads: a change that
  // operates on the path (or below it, for a directory) is listed; a merge whose result there
  // equals one parent's is not, and only that parent (the first such) is followed; any other
  // merge is listed and all its parents followed. A put of the followed name that was renamed
  // from another name makes the older changes be followed under that name (kept in path_then
  // for the changes listed under a name other than `path`).
  void simplified_log(std::string_view path, std::set<std::string>& ids,
                      std::map<std::string, std::string>& path_then) const;

 private:
  using Index = std::uint32_t;
  // What a path holds after a change: written by `writer` (none: never written), present or
  // deleted, with its content hash and executable bit.
  struct State {
    std::optional<Index> writer;
    bool present = false;
    std::string_view blake3;
    bool executable = false;
    bool same_content(const State& other) const {
      return present == other.present &&
             (!present || (blake3 == other.blake3 && executable == other.executable));
    }
  };
  // The state of path at change n as the fold reads it: the last operation on it in record order
  // among n and its ancestors.
  State state_at(Index n, std::string_view path) const;
  // For every change, the index of that last operation's change, or -1: one pass over the
  // changes in record order (a change's writer is itself, else the latest of its parents'),
  // kept for the paths asked about most recently.
  const std::vector<std::int32_t>& writers_of(std::string_view path) const;
  // The last operation of change n on exactly path, as a state; none when n does not touch it.
  std::optional<State> own_state(Index n, std::string_view path) const;
  // The first parent of merge n whose state equals n's for every path at or below `path` that n
  // operates on (and `path` itself); none when every parent differs.
  std::optional<Index> same_parent(Index n, std::string_view path) const;

  std::vector<std::string_view> ids_;
  std::vector<const std::vector<model::ChangeOp>*> ops_;
  std::vector<std::vector<Index>> parents_;
  std::unordered_map<std::string_view, Index> index_;
  // Each path to the changes that operate on it, ascending.
  std::unordered_map<std::string_view, std::vector<Index>> touched_by_;
  // writers_of's tables, a bounded number at a time (a table per path the size of the history):
  // a history is used by one thread at a time.
  mutable std::map<std::string, std::vector<std::int32_t>, std::less<>> writers_;
};

}  // namespace tessal_core::read
