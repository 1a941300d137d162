#include "core/read/graph.h"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <variant>

namespace tessal_core::read {

// Built through the dense numbering (one hash lookup per id) and only then copied into the maps
// ordered by id, in sorted order, so that the maps cost no searches.
RealmGraph RealmGraph::from_changes(std::vector<Change> changes) {
  RealmGraph g;
  const std::size_t count = changes.size();
  std::size_t named_parents = 0;
  for (const auto& [id, plaintext] : changes) {
    named_parents += plaintext.parents ? plaintext.parents->size() : 1;
  }
  // Reserved in full, so that the index's views of the names never move.
  g.node_names_.reserve(count + named_parents);
  g.node_index_.reserve(count + named_parents);
  auto add_node = [&g](const std::string& name) -> Node {
    auto it = g.node_index_.find(name);
    if (it != g.node_index_.end()) return it->second;
    const auto n = static_cast<Node>(g.node_names_.size());
    g.node_names_.push_back(name);
    g.node_index_.emplace(g.node_names_.back(), n);
    return n;
  };

  // Changes take the first node numbers, in order of first appearance; `latest` is the index of
  // each one's last entry, which replaces any earlier one.
  std::vector<std::size_t> latest;
  g.id_nodes_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Node n = add_node(changes[i].first);
    if (n == latest.size()) {
      latest.push_back(i);
    } else {
      latest[n] = i;
    }
    g.id_nodes_.push_back(n);
  }
  const std::size_t change_count = latest.size();

  // The effective parents: the list given (an empty one makes a root), else the change given just
  // before, else none.
  std::vector<std::vector<std::string>> parents(change_count);
  g.parent_begin_.reserve(change_count + 1);
  for (std::size_t n = 0; n < change_count; ++n) {
    const std::size_t i = latest[n];
    auto& given = changes[i].second.parents;
    if (given) {
      parents[n] = std::move(*given);
    } else if (i > 0) {
      parents[n].push_back(changes[i - 1].first);
    }
    g.parent_begin_.push_back(g.parent_nodes_.size());
    for (const std::string& p : parents[n]) g.parent_nodes_.push_back(add_node(p));
  }
  // Parent ids that are not changes have no parents of their own.
  g.parent_begin_.resize(g.node_names_.size() + 1, g.parent_nodes_.size());

  std::vector<Node> by_id(change_count);
  for (std::size_t n = 0; n < change_count; ++n) by_id[n] = static_cast<Node>(n);
  std::sort(by_id.begin(), by_id.end(),
            [&g](Node a, Node b) { return g.node_names_[a] < g.node_names_[b]; });
  g.node_ops_.resize(change_count);
  g.node_recorded_at_.resize(change_count);
  for (std::size_t n = 0; n < change_count; ++n) {
    g.node_recorded_at_[n] = changes[latest[n]].second.recorded_at;
  }
  for (Node n : by_id) {
    const std::string& name = g.node_names_[n];
    g.positions_.emplace_hint(g.positions_.end(), name, latest[n]);
    g.parents_.emplace_hint(g.parents_.end(), name, std::move(parents[n]));
    auto ops = g.ops_.emplace_hint(g.ops_.end(), name, std::move(changes[latest[n]].second.ops));
    g.node_ops_[n] = &ops->second;
  }

  g.ids_.reserve(count);
  for (auto& change : changes) g.ids_.push_back(std::move(change.first));
  return g;
}

RealmGraph::Node RealmGraph::node_of(const std::string& id) const {
  auto it = node_index_.find(id);
  return it == node_index_.end() ? kNoNode : it->second;
}

template <class Visit>
void RealmGraph::walk(std::vector<Node>& stack, std::vector<std::uint32_t>& mark,
                      std::uint32_t value, Visit visit) const {
  while (!stack.empty()) {
    const Node n = stack.back();
    stack.pop_back();
    visit(n);
    for (Node p : parent_nodes(n)) {
      if (mark[p] != value) {
        mark[p] = value;
        stack.push_back(p);
      }
    }
  }
}

std::vector<std::string> RealmGraph::heads() const {
  // Flags: bit 0 when some change names the node as a parent, bit 1 once listed.
  std::vector<std::uint8_t> flags(node_names_.size(), 0);
  for (Node p : parent_nodes_) flags[p] |= 1;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    const Node n = id_nodes_[i];
    if (flags[n] == 0) {
      flags[n] = 2;
      out.push_back(ids_[i]);
    }
  }
  return out;
}

std::set<std::string> RealmGraph::ancestry(const std::string& id) const {
  const Node start = node_of(id);
  if (start == kNoNode) return {id};
  std::vector<std::uint32_t> mark(node_names_.size(), 0);
  std::vector<Node> stack{start};
  mark[start] = 1;
  std::set<std::string> out;
  walk(stack, mark, 1, [&](Node n) { out.insert(node_names_[n]); });
  return out;
}

// The common ancestors are the nodes every head reaches. One of them, c, is an ancestor of another
// common ancestor x exactly when c is reachable from a parent p != x of some common x: a shortest
// path from x to c starts with such a parent; conversely, a path x -> p -> ... -> c with p != x
// either ends at some c != x, or returns to x, and then x too is an ancestor of the common
// ancestor p != x. So one walk from those parents finds every common ancestor to drop, and the
// whole query is linear in the nodes and links it looks at (times the number of distinct heads).
std::optional<std::string> RealmGraph::merge_base(std::span<const std::string> heads) const {
  if (heads.empty()) return std::nullopt;

  std::vector<Node> head_nodes;
  head_nodes.reserve(heads.size());
  for (const std::string& h : heads) {
    const Node n = node_of(h);
    if (n == kNoNode) {
      // An unknown id is its own whole ancestry and lies in no other's.
      for (const std::string& other : heads) {
        if (other != h) return std::nullopt;
      }
      return h;
    }
    head_nodes.push_back(n);
  }
  std::sort(head_nodes.begin(), head_nodes.end());
  head_nodes.erase(std::unique(head_nodes.begin(), head_nodes.end()), head_nodes.end());

  // reached[n]: how many heads reach n; mark[n]: the last head (counted from 1) whose walk met n.
  const std::size_t size = node_names_.size();
  std::vector<std::uint32_t> reached(size, 0);
  std::vector<std::uint32_t> mark(size, 0);
  std::vector<Node> stack;
  std::vector<Node> first_reach;  // what the first head reaches: every common ancestor is in it
  for (std::size_t i = 0; i < head_nodes.size(); ++i) {
    const auto value = static_cast<std::uint32_t>(i + 1);
    mark[head_nodes[i]] = value;
    stack.push_back(head_nodes[i]);
    walk(stack, mark, value, [&](Node n) {
      ++reached[n];
      if (i == 0) first_reach.push_back(n);
    });
  }
  const std::size_t k = head_nodes.size();

  // Reuse `mark` as the "ancestor of another common ancestor" flag.
  constexpr std::uint32_t kDropped = UINT32_MAX;
  for (Node x : first_reach) {
    if (reached[x] != k) continue;
    for (Node p : parent_nodes(x)) {
      if (p != x && mark[p] != kDropped) {
        mark[p] = kDropped;
        stack.push_back(p);
      }
    }
  }
  walk(stack, mark, kDropped, [](Node) {});

  // Of several best common ancestors, the one recorded last by its own signed time (then the
  // greatest id), never by where a clone's log holds it: clones that received the same changes in
  // another order pick the same base, and so merge alike. An id that is not a change comes first.
  const auto key = [this](Node n) {
    const bool is_change = n < node_recorded_at_.size();
    return std::make_tuple(is_change, is_change ? node_recorded_at_[n] : 0,
                           std::string_view(node_names_[n]));
  };
  Node best = kNoNode;
  for (Node c : first_reach) {
    if (reached[c] != k || mark[c] == kDropped) continue;
    if (best == kNoNode || key(c) > key(best)) best = c;
  }
  if (best == kNoNode) return std::nullopt;
  return node_names_[best];
}

std::vector<RealmGraph::Node> RealmGraph::ordered_reach(std::span<const std::string> heads) const {
  const std::size_t changes = node_ops_.size();
  std::vector<std::uint32_t> mark(node_names_.size(), 0);
  std::vector<Node> stack;
  for (const std::string& h : heads) {
    const Node n = node_of(h);
    if (n != kNoNode && mark[n] == 0) {
      mark[n] = 1;
      stack.push_back(n);
    }
  }
  // The reached change nodes, numbered densely for the ordering.
  std::vector<Node> reach;
  walk(stack, mark, 1, [&](Node n) {
    if (n < changes) reach.push_back(n);
  });
  std::unordered_map<Node, std::uint32_t> local;
  local.reserve(reach.size());
  for (std::size_t i = 0; i < reach.size(); ++i) {
    local.emplace(reach[i], static_cast<std::uint32_t>(i));
  }
  std::vector<std::vector<std::uint32_t>> parents(reach.size());
  for (std::size_t i = 0; i < reach.size(); ++i) {
    for (Node p : parent_nodes(reach[i])) {
      auto it = local.find(p);
      if (it != local.end()) parents[i].push_back(it->second);
    }
  }
  const std::vector<std::uint32_t> order = fold_order(
      reach.size(), [&](std::size_t i) -> const std::vector<std::uint32_t>& { return parents[i]; },
      [&](std::uint32_t a, std::uint32_t b) {
        const Node x = reach[a], y = reach[b];
        return std::tie(node_recorded_at_[x], node_names_[x]) <
               std::tie(node_recorded_at_[y], node_names_[y]);
      });
  std::vector<Node> out;
  out.reserve(order.size());
  for (std::uint32_t i : order) out.push_back(reach[i]);
  return out;
}

std::vector<std::string> RealmGraph::fold_sequence(std::span<const std::string> heads) const {
  std::vector<std::string> out;
  for (Node n : ordered_reach(heads)) out.push_back(node_names_[n]);
  return out;
}

std::map<std::string, FoldedFile> RealmGraph::snapshot_at(
    std::span<const std::string> heads) const {
  std::map<std::string, FoldedFile> out;
  for (Node n : ordered_reach(heads)) {
    for (const model::ChangeOp& op : *node_ops_[n]) {
      if (const auto* put = std::get_if<model::PutFile>(&op)) {
        out.insert_or_assign(put->path, FoldedFile{put->content_id, put->plaintext_blake3,
                                                   put->byte_len, put->executable, node_names_[n]});
      } else {
        out.erase(std::get<model::DeleteFile>(op).path);
      }
    }
  }
  return out;
}

}  // namespace tessal_core::read
