// A realm's graph of changes as the history readers walk it: the order its changes fold in, the
// state a path has at a change, and the changes a path's history lists. Pure functions of the
// realm's change list, so that every reader computes them the same way.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/read/graph.h"
#include "core/read/path_history.h"
#include "repo/history/history_log.h"
#include "repo/history/history_types.h"

namespace txq::repo {

bool path_at_or_below(std::string_view change_path, std::string_view path) {
  return change_path.starts_with(path) &&
         (change_path.size() == path.size() || change_path[path.size()] == '/');
}

void trace_path_back(std::span<const CachedChangeOps> changes, std::string_view path,
                     PathHistory& history) {
  std::string tracked(path);
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    const bool touches =
        std::any_of(it->ops.begin(), it->ops.end(), [&](const model::ChangeOp& op) {
          return std::visit([&](const auto& o) { return path_at_or_below(o.path, tracked); }, op);
        });
    if (!touches) continue;
    history.change_ids.insert(it->id);
    if (tracked != path) history.path_then[it->id] = tracked;
    for (const model::ChangeOp& op : it->ops) {
      const auto* put = std::get_if<model::PutFile>(&op);
      if (put != nullptr && put->path == tracked && put->renamed_from) {
        tracked = *put->renamed_from;
        break;
      }
    }
  }
}

void trace_path_simplified(std::span<const CachedChangeOps> changes, std::string_view path,
                           PathHistory& history) {
  std::vector<tessal_core::read::PathHistoryEntry> entries;
  entries.reserve(changes.size());
  for (const CachedChangeOps& change : changes) {
    entries.push_back({change.id, change.parents ? &*change.parents : nullptr, &change.ops});
  }
  tessal_core::read::PathHistory(entries).simplified_log(path, history.change_ids,
                                                         history.path_then);
}

std::vector<std::size_t> realm_fold_order(std::span<const CachedChangeOps> changes) {
  // One node per id, at its last entry.
  std::unordered_map<std::string_view, std::uint32_t> node_of;
  node_of.reserve(changes.size());
  std::vector<std::size_t> entry;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    auto [it, fresh] = node_of.try_emplace(changes[i].id, static_cast<std::uint32_t>(entry.size()));
    if (fresh) {
      entry.push_back(i);
    } else {
      entry[it->second] = i;
    }
  }
  // The effective parents: those listed, else the entry before; ids that are no change of the
  // realm are no links.
  std::vector<std::vector<std::uint32_t>> parents(entry.size());
  for (std::size_t n = 0; n < entry.size(); ++n) {
    const std::size_t i = entry[n];
    auto link = [&](std::string_view id) {
      auto it = node_of.find(id);
      if (it != node_of.end()) parents[n].push_back(it->second);
    };
    if (changes[i].parents) {
      for (const std::string& p : *changes[i].parents) link(p);
    } else if (i > 0) {
      link(changes[i - 1].id);
    }
  }
  const std::vector<std::uint32_t> order = tessal_core::read::fold_order(
      entry.size(), [&](std::size_t n) -> const std::vector<std::uint32_t>& { return parents[n]; },
      [&](std::uint32_t a, std::uint32_t b) {
        const CachedChangeOps& x = changes[entry[a]];
        const CachedChangeOps& y = changes[entry[b]];
        return std::tie(x.recorded_at, x.id) < std::tie(y.recorded_at, y.id);
      });
  std::vector<std::size_t> out;
  out.reserve(order.size());
  for (std::uint32_t n : order) out.push_back(entry[n]);
  return out;
}

std::optional<tessal_core::read::FoldedFile> file_state_at(std::span<const CachedChangeOps> changes,
                                                           std::string_view change_id,
                                                           std::string_view path) {
  // Each id's last entry, which carries its operations and parents.
  std::unordered_map<std::string_view, std::size_t> latest;
  latest.reserve(changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) latest.insert_or_assign(changes[i].id, i);
  auto start = latest.find(change_id);
  if (start == latest.end()) return std::nullopt;

  // The change's ancestry: its given parents, else the entry before it, else none.
  std::vector<bool> reached(changes.size(), false);
  std::vector<std::size_t> stack{start->second};
  reached[start->second] = true;
  auto reach = [&](std::string_view id) {
    auto it = latest.find(id);
    if (it != latest.end() && !reached[it->second]) {
      reached[it->second] = true;
      stack.push_back(it->second);
    }
  };
  while (!stack.empty()) {
    const std::size_t i = stack.back();
    stack.pop_back();
    if (changes[i].parents) {
      for (const std::string& parent : *changes[i].parents) reach(parent);
    } else if (i > 0) {
      reach(changes[i - 1].id);
    }
  }

  // The last operation on the path in fold order decides.
  const std::vector<std::size_t> order = realm_fold_order(changes);
  for (auto at = order.rbegin(); at != order.rend(); ++at) {
    const std::size_t i = *at;
    if (!reached[i]) continue;
    const std::vector<model::ChangeOp>& ops = changes[i].ops;
    for (auto op = ops.rbegin(); op != ops.rend(); ++op) {
      if (const auto* put = std::get_if<model::PutFile>(&*op)) {
        if (put->path == path) {
          return tessal_core::read::FoldedFile{put->content_id, put->plaintext_blake3,
                                               put->byte_len, put->executable, changes[i].id};
        }
      } else if (std::get<model::DeleteFile>(*op).path == path) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

}  // namespace txq::repo
