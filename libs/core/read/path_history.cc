/*
 * Answers which recorded change last wrote a path, as seen from a given change, and which changes
 * belong in the path's simplified log. The constructor numbers the entries in the order given and
 * turns parent ids into those numbers. Later steps rely on a parent having a lower number than its
 * child. writers_of builds one table per path and caches it, state_at reads that table, and the
 * merge logic in same_parent, last_change and simplified_log compares the resulting states.
 */
#include "core/read/path_history.h"

#include <variant>

namespace tessal_core::read {

namespace {

// The next character must be a slash, so "src" covers "src" and "src/a.c" but not "src2".
bool at_or_below(std::string_view change_path, std::string_view path) {
  return change_path.starts_with(path) &&
         (change_path.size() == path.size() || change_path[path.size()] == '/');
}

std::string_view op_path(const model::ChangeOp& op) {
  return std::visit([](const auto& o) -> std::string_view { return o.path; }, op);
}

}  // namespace

// Keeps pointers to the entries' operation lists, not copies, so those lists must outlive this
// object. The parent lists are read only here.
PathHistory::PathHistory(std::span<const PathHistoryEntry> entries) {
  std::vector<const std::vector<std::string>*> recorded;
  std::vector<bool> implicit;
  for (const PathHistoryEntry& entry : entries) {
    // A repeated id keeps its first number but takes the later operations and parents: for A, B,
    // A, the third entry replaces A's data at number 0.
    auto [it, fresh] = index_.emplace(entry.id, static_cast<Index>(ids_.size()));
    if (fresh) {
      ids_.push_back(entry.id);
      ops_.push_back(entry.ops);
      recorded.push_back(entry.parents);
    } else {
      ops_[it->second] = entry.ops;
      recorded[it->second] = entry.parents;
    }
  }
  for (Index i = 0; i < ids_.size(); ++i) {
    if (ops_[i] == nullptr) continue;
    for (const model::ChangeOp& op : *ops_[i]) {
      std::vector<Index>& touched = touched_by_[op_path(op)];
      // Numbers arrive in rising order, so a look at the last one is enough to avoid duplicates
      // when a change touches a path twice.
      if (touched.empty() || touched.back() != i) touched.push_back(i);
    }
  }
  parents_.resize(ids_.size());
  for (Index i = 0; i < ids_.size(); ++i) {
    // A null list means the entry directly before is the parent; an empty list means there is
    // none.
    if (recorded[i] == nullptr) {
      if (i > 0) parents_[i].push_back(i - 1);
      continue;
    }
    for (const std::string& parent : *recorded[i]) {
      auto found = index_.find(parent);
      // Unknown parents and links to itself are dropped, so a change may have fewer parents here
      // than it recorded.
      if (found != index_.end() && found->second != i) parents_[i].push_back(found->second);
    }
  }
}

std::optional<PathHistory::State> PathHistory::own_state(Index n, std::string_view path) const {
  if (ops_[n] == nullptr) return std::nullopt;
  // Searches backwards because the last operation on a path decides. An operation other than
  // PutFile gives an absent state with a writer, while nullopt means the path was not touched.
  for (auto op = ops_[n]->rbegin(); op != ops_[n]->rend(); ++op) {
    if (op_path(*op) != path) continue;
    State state;
    state.writer = n;
    if (const auto* put = std::get_if<model::PutFile>(&*op)) {
      state.present = true;
      state.blake3 = put->plaintext_blake3;
      state.executable = put->executable;
    }
    return state;
  }
  return std::nullopt;
}

const std::vector<std::int32_t>& PathHistory::writers_of(std::string_view path) const {
  auto cached = writers_.find(path);
  if (cached != writers_.end()) return cached->second;
  // A merge compares a few paths at a time; tables of paths asked about before go.
  constexpr std::size_t kTables = 64;
  // Clearing ends the life of references returned earlier; state_at copies its number out at once.
  if (writers_.size() >= kTables) writers_.clear();
  std::vector<std::int32_t> writer(ids_.size(), -1);
  if (auto touched = touched_by_.find(path); touched != touched_by_.end()) {
    for (const Index i : touched->second) writer[i] = static_cast<std::int32_t>(i);
  }
  // The ancestry of a change is itself and its parents' ancestries, so the latest operation in
  // it is its own or the latest of its parents'. A parent recorded after its child (only a forged
  // link makes one) is no ancestor here.
  for (Index i = 0; i < ids_.size(); ++i) {
    if (writer[i] >= 0) continue;
    for (const Index parent : parents_[i]) {
      // Take 0 writing the path, 1 and 2 as children of 0, 2 writing it too, and 3 merging 1 and
      // 2. The table becomes 0, 0, 2, 2.
      if (parent < i && writer[parent] > writer[i]) writer[i] = writer[parent];
    }
  }
  return writers_.emplace(std::string(path), std::move(writer)).first->second;
}

PathHistory::State PathHistory::state_at(Index n, std::string_view path) const {
  const std::int32_t writer = writers_of(path)[n];
  if (writer < 0) return State{};
  return own_state(static_cast<Index>(writer), path).value_or(State{});
}

std::optional<PathHistory::Index> PathHistory::same_parent(Index n, std::string_view path) const {
  std::vector<std::string_view> compared{path};
  if (ops_[n] != nullptr) {
    for (const model::ChangeOp& op : *ops_[n]) {
      const std::string_view p = op_path(op);
      // The path may be a directory, which has no state of its own, so files below it that this
      // change touches are compared too.
      if (p != path && at_or_below(p, path)) compared.push_back(p);
    }
  }
  std::vector<State> mine;
  mine.reserve(compared.size());
  for (const std::string_view p : compared) mine.push_back(state_at(n, p));
  for (const Index parent : parents_[n]) {
    bool same = true;
    for (std::size_t k = 0; k < compared.size() && same; ++k) {
      same = state_at(parent, compared[k]).same_content(mine[k]);
    }
    if (same) return parent;
  }
  return std::nullopt;
}

std::string_view PathHistory::last_change(std::string_view path, std::string_view writer) const {
  auto found = index_.find(writer);
  if (found == index_.end()) return writer;
  Index at = found->second;
  // Each step moves to an earlier writer; the bound only guards against forged parent links.
  for (std::size_t steps = 0; steps <= ids_.size(); ++steps) {
    if (parents_[at].size() < 2) break;
    const std::optional<State> own = own_state(at, path);
    if (!own) break;
    std::optional<Index> next;
    for (const Index parent : parents_[at]) {
      const State theirs = state_at(parent, path);
      // Needs a writer to move to: a path the parent never had may equal a deletion, but has no
      // change behind it.
      if (theirs.writer && theirs.same_content(*own)) {
        next = theirs.writer;
        break;
      }
    }
    if (!next || *next == at) break;
    at = *next;
  }
  return ids_[at];
}

void PathHistory::simplified_log(std::string_view path, std::set<std::string>& ids,
                                 std::map<std::string, std::string>& path_then) const {
  std::vector<std::optional<std::string>> followed(ids_.size());
  std::vector<bool> is_parent(ids_.size(), false);
  for (const std::vector<Index>& parents : parents_) {
    for (const Index parent : parents) is_parent[parent] = true;
  }
  for (Index i = 0; i < ids_.size(); ++i) {
    // Changes that are nobody's parent start the walk under the requested name.
    if (!is_parent[i]) followed[i] = std::string(path);
  }
  auto follow = [&](Index parent, const std::string& name) {
    // The first name to arrive stays, which is the one from the highest-numbered child.
    if (!followed[parent]) followed[parent] = name;
  };
  for (Index i = static_cast<Index>(ids_.size()); i-- > 0;) {
    if (!followed[i]) continue;
    const std::string tracked = *followed[i];
    if (parents_[i].size() >= 2) {
      // A merge that matches a parent is left out of the log, and only that parent is followed
      // from it.
      if (std::optional<Index> same = same_parent(i, tracked)) {
        follow(*same, tracked);
        continue;
      }
    }
    bool touches = false;
    std::string older = tracked;
    if (ops_[i] != nullptr) {
      for (const model::ChangeOp& op : *ops_[i]) {
        if (at_or_below(op_path(op), tracked)) touches = true;
      }
      for (const model::ChangeOp& op : *ops_[i]) {
        const auto* put = std::get_if<model::PutFile>(&op);
        if (put != nullptr && put->path == tracked && put->renamed_from) {
          // If this change renamed a.txt to b.txt, it is logged under b.txt and its parents are
          // followed under a.txt.
          older = *put->renamed_from;
          break;
        }
      }
    }
    if (touches) {
      ids.emplace(ids_[i]);
      if (tracked != path) path_then.emplace(std::string(ids_[i]), tracked);
    }
    for (const Index parent : parents_[i]) follow(parent, older);
  }
}

}  // namespace tessal_core::read
