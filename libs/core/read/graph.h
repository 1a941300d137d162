// The history of one realm as a graph of changes: heads, ancestry, merge bases and the files at
// given heads. Built in memory from opened changes; holds no keys and is never stored.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/model/change.h"

namespace tessal_core::read {

// The state of one path after folding, from the `put_file` that last wrote it.
struct FoldedFile {
  std::string content_id;
  std::string plaintext_blake3;
  std::uint64_t byte_len = 0;
  bool executable = false;
  // The change whose operation wrote this state.
  std::string change_id;

  friend bool operator==(const FoldedFile&, const FoldedFile&) = default;
};

// Ids that are not changes of the graph are accepted by every query: such an id has no parents and
// is its own whole ancestry. No query fails, and a cycle in the parent links never hangs one.
//
// The queries work on a dense numbering of every id the graph knows (its changes and every parent
// id they name), so each costs time linear in the part of the graph it looks at. The graph is
// immutable once built; queries keep no state and may run on several threads at once.
class RealmGraph {
 public:
  using Change = std::pair<std::string, model::ChangePlaintext>;

  RealmGraph() = default;
  // Move-only: the per-node tables point into the maps and the names, which stay put when moved.
  RealmGraph(RealmGraph&&) = default;
  RealmGraph& operator=(RealmGraph&&) = default;
  RealmGraph(const RealmGraph&) = delete;
  RealmGraph& operator=(const RealmGraph&) = delete;

  // The graph of `changes` given in record order. A change without a `parents` field takes the
  // change before it as its only parent (none for the first); an empty `parents` makes a root.
  // When an id is given twice, its later entry replaces the earlier one.
  static RealmGraph from_changes(std::vector<Change> changes);

  // The change ids in the order given, repeats included.
  const std::vector<std::string>& ids() const { return ids_; }
  // Each change id's index in ids(): the later one for a repeated id.
  const std::map<std::string, std::size_t>& positions() const { return positions_; }
  const std::map<std::string, std::vector<model::ChangeOp>>& ops() const { return ops_; }
  // Each change's effective parents, in the order given; they need not be changes of the graph.
  const std::map<std::string, std::vector<std::string>>& parents() const { return parents_; }

  // The changes that no change names as a parent, in record order. A repeated id is listed once,
  // at its first place.
  std::vector<std::string> heads() const;

  // `id` and every id reachable from it through parent links.
  std::set<std::string> ancestry(const std::string& id) const;

  // Where `heads` last agreed: among the ancestors common to all of them, those that are not an
  // ancestor of another common ancestor; of these, the one with the latest `recorded_at` (an id
  // that is not a change comes before every change; on a tie the greatest id wins). A function of
  // the graph alone, like the fold. Nothing when there are no heads or no common ancestor.
  std::optional<std::string> merge_base(std::span<const std::string> heads) const;

  // The files at `heads`: the operations of every change in their ancestries, applied in fold
  // order (fold_order below), each change's operations in list order. A function of the graph
  // alone: the order the changes were given in plays no part beyond the parents of changes that
  // name none.
  std::map<std::string, FoldedFile> snapshot_at(std::span<const std::string> heads) const;

  // The changes of `heads`' ancestries in fold order.
  std::vector<std::string> fold_sequence(std::span<const std::string> heads) const;

 private:
  using Node = std::uint32_t;
  static constexpr Node kNoNode = UINT32_MAX;

  Node node_of(const std::string& id) const;
  std::span<const Node> parent_nodes(Node n) const {
    return {parent_nodes_.data() + parent_begin_[n], parent_nodes_.data() + parent_begin_[n + 1]};
  }
  // Gives `value` in `mark` to every node reachable from the nodes on `stack` (which already carry
  // it), walking through the nodes that do not carry it yet, and calls `visit` once for each node
  // taken off the stack; empties the stack.
  template <class Visit>
  void walk(std::vector<Node>& stack, std::vector<std::uint32_t>& mark, std::uint32_t value,
            Visit visit) const;

  std::vector<std::string> ids_;
  std::map<std::string, std::size_t> positions_;
  std::map<std::string, std::vector<model::ChangeOp>> ops_;
  std::map<std::string, std::vector<std::string>> parents_;

  // Dense numbering: the changes first (in order of first appearance), then parent ids that are
  // not changes.
  std::vector<std::string> node_names_;
  std::unordered_map<std::string_view, Node> node_index_;  // views of node_names_
  // Parent links in compressed rows: the parents of node n are
  // parent_nodes_[parent_begin_[n] .. parent_begin_[n + 1]).
  std::vector<std::size_t> parent_begin_;
  std::vector<Node> parent_nodes_;
  // Per entry of ids_: its node.
  std::vector<Node> id_nodes_;
  // Per change node: its operations (pointing into ops_, whose entries never move).
  std::vector<const std::vector<model::ChangeOp>*> node_ops_;
  // Per change node: the recorded time of its (last) entry.
  std::vector<std::int64_t> node_recorded_at_;

  // The change nodes marked 1 in `mark`, in fold order.
  std::vector<Node> ordered_reach(std::span<const std::string> heads) const;
};

// The order in which a realm's changes are folded into its files: every change after all of its
// parents, and among the changes whose parents are all placed, the one recorded earliest
// (`recorded_at`), then the one with the smallest id (byte-wise). Two clones holding the same
// changes therefore fold them alike whatever order they received them in. Only a cycle in the
// parent links (which no honest history has: an id covers its parents) leaves no change ready;
// then the earliest remaining change by the same key is placed next.
//
// `parents_of(i)` gives node i's parent nodes among the `count` nodes (links to anything else are
// left out by the caller); `before(i, j)` whether node i's key is less than node j's. Returns every
// node once. Cost: linear in the nodes and links, times the logarithm of the graph's width.
template <class ParentsOf, class Before>
std::vector<std::uint32_t> fold_order(std::size_t count, ParentsOf parents_of, Before before) {
  std::vector<std::uint32_t> indegree(count, 0);
  std::vector<std::uint32_t> child_begin(count + 1, 0);
  for (std::size_t i = 0; i < count; ++i) {
    for (std::uint32_t p : parents_of(i)) {
      ++indegree[i];
      ++child_begin[p + 1];
    }
  }
  for (std::size_t i = 0; i < count; ++i) child_begin[i + 1] += child_begin[i];
  std::vector<std::uint32_t> children(child_begin[count]);
  {
    std::vector<std::uint32_t> fill(child_begin.begin(), child_begin.end() - 1);
    for (std::size_t i = 0; i < count; ++i) {
      for (std::uint32_t p : parents_of(i)) children[fill[p]++] = static_cast<std::uint32_t>(i);
    }
  }
  // A min-heap by key: the comparison is reversed for the standard heap functions.
  auto later = [&](std::uint32_t a, std::uint32_t b) { return before(b, a); };
  std::vector<std::uint32_t> ready;
  for (std::size_t i = 0; i < count; ++i) {
    if (indegree[i] == 0) ready.push_back(static_cast<std::uint32_t>(i));
  }
  std::make_heap(ready.begin(), ready.end(), later);
  std::vector<bool> placed(count, false);
  std::vector<std::uint32_t> by_key;  // only for a cycle
  std::size_t next_by_key = 0;
  std::vector<std::uint32_t> out;
  out.reserve(count);
  while (out.size() < count) {
    std::uint32_t n;
    if (!ready.empty()) {
      std::pop_heap(ready.begin(), ready.end(), later);
      n = ready.back();
      ready.pop_back();
      if (placed[n]) continue;
    } else {
      if (by_key.empty()) {
        by_key.resize(count);
        for (std::size_t i = 0; i < count; ++i) by_key[i] = static_cast<std::uint32_t>(i);
        std::sort(by_key.begin(), by_key.end(), before);
      }
      while (placed[by_key[next_by_key]]) ++next_by_key;
      n = by_key[next_by_key];
    }
    placed[n] = true;
    out.push_back(n);
    for (std::uint32_t k = child_begin[n]; k < child_begin[n + 1]; ++k) {
      const std::uint32_t c = children[k];
      if (!placed[c] && --indegree[c] == 0) {
        ready.push_back(c);
        std::push_heap(ready.begin(), ready.end(), later);
      }
    }
  }
  return out;
}

}  // namespace tessal_core::read
