#include "repo/history/merge_analysis.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/model/change.h"
#include "core/model/review.h"
#include "core_aliases.h"
#include "repo/history/history_query.h"
#include "repo/store/repository.h"

namespace txq::repo {

namespace {
using FileMap = std::map<std::string, FoldedFile>;

const FoldedFile* state_at(const FileMap& files, const std::string& path) {
  auto it = files.find(path);
  return it == files.end() ? nullptr : &it->second;
}

// Two file states agree when both are absent, or both hold the same bytes with the same mode.
bool same_state(const FoldedFile* a, const FoldedFile* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->plaintext_blake3 == b->plaintext_blake3 && a->executable == b->executable;
}

FileMap fold_at(const RealmGraph& graph, const std::optional<std::string>& change) {
  if (!change) return {};
  return graph.snapshot_at(std::span<const std::string>(&*change, 1));
}

// One head's side: its files, the changes that decided each path there, and the changes it holds.
// The deciders of a path are the latest changes of the head's history that wrote it: a writer
// another writer descends from is no longer one, so two people's changes that reached the same
// state apart (each deleted the file) both stand, whichever the fold happens to apply last. An
// operation that restates a state a writer it descends from left (a join restating what one side
// brought, an amend restating what it replaces) decides nothing: the decision stays with the
// change that made the state, so that a head which saw that change and decided the path again
// after it still moves past it. A join that kept one side over another that had changed the path
// too (a merge's resolution) decided it, though (see PathDeciders::resolves).
struct HeadFold {
  FileMap files;
  std::map<std::string, std::vector<std::string>> decided_by;  // each ascending
  std::set<std::string> split;  // the paths whose deciders left different states
  // The paths whose every decider carries on a state that a decision it never saw replaced (a
  // join keeping one side's file that its author had since deleted on the other side).
  std::set<std::string> stale;
  // Per path, each decider with a write of the path it replaced: (decider, replaced writer).
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> replaced;
  std::vector<std::string> reach;
  std::unordered_set<std::string_view> holds;  // views of `reach`
};

// Whether one change of a head's reach descends from another, by their places in its fold order.
class Descent {
 public:
  Descent(const RealmGraph& graph, const std::vector<std::string>& reach)
      : parents_(reach.size()), all_before_(reach.size(), 0), mark_(reach.size(), 0) {
    std::unordered_map<std::string_view, std::uint32_t> place;
    place.reserve(reach.size());
    for (std::size_t i = 0; i < reach.size(); ++i) {
      place.emplace(reach[i], static_cast<std::uint32_t>(i));
    }
    for (std::size_t i = 0; i < reach.size(); ++i) {
      auto it = graph.parents().find(reach[i]);
      if (it == graph.parents().end()) continue;
      for (const std::string& p : it->second) {
        auto at = place.find(p);
        if (at != place.end()) parents_[i].push_back(at->second);
      }
      // Parents come first in the fold order, so a parent that descends from every change before
      // it carries this one past itself too.
      for (std::uint32_t p : parents_[i]) {
        all_before_[i] = std::max(all_before_[i], all_before_[p] == p ? p + 1 : all_before_[p]);
      }
    }
  }

  // The place below which the change at `at` descends from every change of the reach.
  std::uint32_t descends_from_all_below(std::uint32_t at) const { return all_before_[at]; }

  // Whether `later` descends from `earlier`. Only changes placed after `earlier` can, so the walk
  // up from `later` goes no further back than it.
  bool descends(std::uint32_t later, std::uint32_t earlier) {
    if (later <= earlier) return false;
    if (earlier < all_before_[later]) return true;
    ++stamp_;
    std::vector<std::uint32_t> stack{later};
    mark_[later] = stamp_;
    while (!stack.empty()) {
      const std::uint32_t n = stack.back();
      stack.pop_back();
      for (std::uint32_t p : parents_[n]) {
        if (p == earlier) return true;
        if (p < earlier || mark_[p] == stamp_) continue;
        mark_[p] = stamp_;
        stack.push_back(p);
      }
    }
    return false;
  }

 private:
  std::vector<std::vector<std::uint32_t>> parents_;
  // Per change, a place below which it descends from every change: a straight history answers
  // without a walk.
  std::vector<std::uint32_t> all_before_;
  std::vector<std::uint32_t> mark_;
  std::uint32_t stamp_ = 0;
};

// One path's deciders as a fold goes: the writes that stand, and those a later write replaced.
// A write that carries on a state another change replaced, which the writer never saw (a join
// taking a file from one side while the other side had deleted it), is stale to every change
// that holds that replacement: writing the state back there is a new decision, not a
// restatement of the stale copy, so that an unrecord or an edit putting the file back after
// the deletion is not taken for the join's old copy and undone by a merge.
class PathDeciders {
 public:
  struct Writer {
    std::uint32_t at;
    std::optional<FoldedFile> state;
    std::vector<std::uint32_t> stale_after;  // the replacements of the state it carried on
    std::vector<std::uint32_t> replaced;     // the standing writes it replaced
    // Whether one of those replacements was a decision, not a restatement of another side.
    bool stale_to_decision = false;
  };

  // The change at `at` wrote `state` (nothing for a delete).
  void write(std::uint32_t at, std::optional<FoldedFile> state, Descent& descent) {
    const FoldedFile* written = state ? &*state : nullptr;
    std::vector<Writer> kept, restated, others;
    for (Writer& writer : now_) {
      if (writer.at == at) continue;  // the change's own earlier operation on the path
      if (!descent.descends(at, writer.at)) {
        kept.push_back(std::move(writer));
      } else if (same_state(writer.state ? &*writer.state : nullptr, written) &&
                 !stale_to(writer, at, descent)) {
        restated.push_back(std::move(writer));
      } else {
        others.push_back(std::move(writer));
      }
    }
    if (!history_.empty() && history_.back().at == at) history_.pop_back();
    const bool decides = restated.empty() || resolves(restated, others, descent);
    history_.push_back(Written{at, state});
    now_ = std::move(kept);
    std::vector<std::uint32_t> replaced;
    for (const Writer& writer : others) {
      replaced_.push_back(Replaced{writer.at, writer.state, at, !decides});
      replaced.push_back(writer.at);
    }
    if (!decides) {
      for (Writer& writer : restated) now_.push_back(std::move(writer));
      return;
    }
    // Replacements are kept in fold order; the change holds every one below the place from
    // which it descends from everything, so on a straight history the walk ends at once.
    std::vector<std::uint32_t> stale_after;
    bool stale_to_decision = false;
    for (auto r = replaced_.rbegin(); r != replaced_.rend(); ++r) {
      if (r->by < descent.descends_from_all_below(at)) break;
      if (r->by == at || descent.descends(at, r->by) || !descent.descends(at, r->writer)) continue;
      if (same_state(r->state ? &*r->state : nullptr, written)) {
        stale_after.push_back(r->by);
        stale_to_decision = stale_to_decision || !r->by_restates;
      }
    }
    now_.push_back(Writer{at, std::move(state), std::move(stale_after), std::move(replaced),
                          stale_to_decision});
  }

  const std::vector<Writer>& now() const { return now_; }

 private:
  struct Replaced {
    std::uint32_t writer;
    std::optional<FoldedFile> state;
    std::uint32_t by;
    bool by_restates;  // `by` restated another writer's state there, deciding nothing itself
  };
  struct Written {
    std::uint32_t at;
    std::optional<FoldedFile> state;
  };

  static bool stale_to(const Writer& writer, std::uint32_t at, Descent& descent) {
    return !writer.stale_after.empty() &&
           std::all_of(writer.stale_after.begin(), writer.stale_after.end(),
                       [&](std::uint32_t by) { return descent.descends(at, by); });
  }

  // Whether a write restating the standing writes `restated` over `others`, both of which it
  // descends from, left a side that had changed the path: one of `others` holds a state other
  // than the history it shares with a restated write. Such a join (a merge's resolution taking
  // one side) decided the path itself, after both sides; were the decision left with the side it
  // kept, a later join that saw both sides but not this choice would pass for having moved past
  // it and undo it. A join that keeps the one side that changed the path (the other left it as
  // their shared history has it) only restates.
  bool resolves(const std::vector<Writer>& restated, const std::vector<Writer>& others,
                Descent& descent) const {
    return std::any_of(others.begin(), others.end(), [&](const Writer& other) {
      return std::any_of(restated.begin(), restated.end(), [&](const Writer& kept) {
        const FoldedFile* shared = shared_state(other.at, kept.at, descent);
        return !same_state(other.state ? &*other.state : nullptr, shared);
      });
    });
  }

  // The path's state in the history the changes at `a` and `b` share: the last write of it, in
  // fold order, that both hold.
  const FoldedFile* shared_state(std::uint32_t a, std::uint32_t b, Descent& descent) const {
    const auto holds = [&](std::uint32_t by, std::uint32_t at) {
      return by == at || descent.descends(by, at);
    };
    for (auto w = history_.rbegin(); w != history_.rend(); ++w) {
      if (holds(a, w->at) && holds(b, w->at)) return w->state ? &*w->state : nullptr;
    }
    return nullptr;
  }

  std::vector<Writer> now_;
  std::vector<Replaced> replaced_;
  std::vector<Written> history_;  // every write of the path, in fold order
};

// The fold of one head, or of several together as a join of them would see their history.
HeadFold fold_heads(const RealmGraph& graph, std::span<const std::string> heads) {
  HeadFold fold;
  fold.reach = graph.fold_sequence(heads);
  fold.holds.reserve(fold.reach.size());
  Descent descent(graph, fold.reach);
  std::map<std::string, PathDeciders> writers;
  for (std::uint32_t at = 0; at < fold.reach.size(); ++at) {
    const std::string& id = fold.reach[at];
    fold.holds.insert(id);
    auto ops = graph.ops().find(id);
    if (ops == graph.ops().end()) continue;
    for (const ChangeOp& op : ops->second) {
      std::optional<FoldedFile> state;
      std::string path;
      if (const auto* put = std::get_if<PutFile>(&op)) {
        path = put->path;
        state =
            FoldedFile{put->content_id, put->plaintext_blake3, put->byte_len, put->executable, id};
        fold.files.insert_or_assign(path, *state);
      } else {
        path = std::get<DeleteFile>(op).path;
        fold.files.erase(path);
      }
      writers[path].write(at, std::move(state), descent);
    }
  }
  for (const auto& [path, deciders] : writers) {
    std::vector<std::string>& ids = fold.decided_by[path];
    const std::vector<PathDeciders::Writer>& now = deciders.now();
    if (now.empty()) continue;
    const auto& first = now.front().state;
    if (std::all_of(now.begin(), now.end(), [](const auto& w) { return w.stale_to_decision; })) {
      fold.stale.insert(path);
    }
    for (const auto& writer : now) {
      ids.push_back(fold.reach[writer.at]);
      for (std::uint32_t r : writer.replaced) {
        fold.replaced[path].emplace_back(fold.reach[writer.at], fold.reach[r]);
      }
      if (!same_state(first ? &*first : nullptr, writer.state ? &*writer.state : nullptr)) {
        fold.split.insert(path);
      }
    }
    std::sort(ids.begin(), ids.end());
  }
  return fold;
}

const std::vector<std::string>* decider(const HeadFold& fold, const std::string& path) {
  auto it = fold.decided_by.find(path);
  return it == fold.decided_by.end() ? nullptr : &it->second;
}

// The heads whose state of `path` no other head has already moved past. A head's state is
// superseded when another head holds every change that decided it (or the path was never touched
// there) and decided the path otherwise: that head's history has seen this state and replaced it,
// so offering it again would undo that later decision. Of three heads, a file one person renamed
// away and two others kept is decided by the rename even though the merge base of all three
// predates the file. A head whose deciders include a change the other lacks (its own deletion of
// a file someone else deleted too) is not superseded. None is left where each head saw what
// another decided and decided otherwise.
std::vector<std::size_t> live_heads(std::span<const HeadFold> folds, const std::string& path) {
  std::vector<std::size_t> live;
  for (std::size_t i = 0; i < folds.size(); ++i) {
    const std::vector<std::string>* mine = decider(folds[i], path);
    bool superseded = false;
    for (std::size_t j = 0; j < folds.size() && !superseded; ++j) {
      const std::vector<std::string>* theirs = decider(folds[j], path);
      if (j == i || theirs == nullptr || (mine != nullptr && *mine == *theirs)) continue;
      superseded = mine == nullptr || std::all_of(mine->begin(), mine->end(), [&](const auto& id) {
                     return folds[j].holds.contains(id);
                   });
    }
    if (!superseded) live.push_back(i);
  }
  return live;
}

// The files of the history a set of heads shares: every change all of them hold, folded in the
// fold order (which a subset closed under parents keeps). With one best common ancestor that is
// the fold at the merge base. After a criss-cross there are several, and any one of them alone
// can miss a state the others all saw: a file one of them added is absent at the other, so a
// head that deleted it would look unchanged against that one and a modify/delete on it would
// merge as a clean put. Each set of heads is folded once.
struct CommonFolds {
  const RealmGraph& graph;
  std::span<const std::string> heads;
  std::span<const HeadFold> folds;
  // The heads' best common ancestors (those no other common one descends from) when there are
  // several, each folded alone, with the shared history of those folds in turn; found once.
  struct Bases {
    std::vector<std::string> ids;
    std::vector<HeadFold> folds;
    std::unique_ptr<CommonFolds> common;
  };
  std::unique_ptr<Bases> best = nullptr;
  // Per set of heads, the files of their shared history and, per path, the change that wrote it
  // last there (put or delete).
  struct Shared {
    FileMap files;
    std::map<std::string, std::string> last_writer;
  };
  std::map<std::vector<std::size_t>, Shared> done;
  std::optional<HeadFold> all;

  // The history of every head together, folded once.
  const HeadFold& union_of_heads() {
    if (!all) all = fold_heads(graph, heads);
    return *all;
  }

  const Shared& at(std::span<const std::size_t> among) {
    std::vector<std::size_t> key(among.begin(), among.end());
    auto it = done.find(key);
    if (it != done.end()) return it->second;
    Shared shared;
    for (const std::string& id : folds[among[0]].reach) {
      const bool common = std::all_of(among.begin() + 1, among.end(),
                                      [&](std::size_t i) { return folds[i].holds.contains(id); });
      auto ops = graph.ops().find(id);
      if (!common || ops == graph.ops().end()) continue;
      for (const ChangeOp& op : ops->second) {
        if (const auto* put = std::get_if<PutFile>(&op)) {
          shared.files.insert_or_assign(
              put->path, FoldedFile{put->content_id, put->plaintext_blake3, put->byte_len,
                                    put->executable, id});
          shared.last_writer.insert_or_assign(put->path, id);
        } else {
          shared.files.erase(std::get<DeleteFile>(op).path);
          shared.last_writer.insert_or_assign(std::get<DeleteFile>(op).path, id);
        }
      }
    }
    return done.emplace(std::move(key), std::move(shared)).first->second;
  }

  const Bases& best_bases();
};

std::vector<std::size_t> decide_path(std::span<const HeadFold> folds, const std::string& path,
                                     CommonFolds& bases);

// The changes every head holds that no other such change descends from, in fold order. A parent
// of a change all heads hold is held by all of them too, so a walk back through the common
// changes alone marks each one that another descends from.
std::vector<std::string> best_common_ancestors(const RealmGraph& graph,
                                               std::span<const HeadFold> folds) {
  const std::vector<std::string>& reach = folds[0].reach;
  std::unordered_set<std::string_view> below;
  std::vector<std::string> best;
  for (auto it = reach.rbegin(); it != reach.rend(); ++it) {
    const bool common = std::all_of(folds.begin() + 1, folds.end(),
                                    [&](const HeadFold& fold) { return fold.holds.contains(*it); });
    if (!common) continue;
    if (!below.contains(*it)) best.push_back(*it);
    auto parents = graph.parents().find(*it);
    if (parents == graph.parents().end()) continue;
    for (const std::string& p : parents->second) below.insert(p);
  }
  std::reverse(best.begin(), best.end());
  return best;
}

const CommonFolds::Bases& CommonFolds::best_bases() {
  if (best) return *best;
  best = std::make_unique<Bases>();
  best->ids = best_common_ancestors(graph, folds);
  if (best->ids.size() < 2) return *best;
  for (const std::string& id : best->ids) {
    best->folds.push_back(fold_heads(graph, std::span<const std::string>(&id, 1)));
  }
  best->common =
      std::make_unique<CommonFolds>(CommonFolds{graph, best->ids, best->folds, nullptr, {}, {}});
  return *best;
}

// After a criss-cross, the state a merge of the best common ancestors themselves gives the path:
// the state both joins started from, where those ancestors merge cleanly there. Nothing with
// fewer than two of them, or where they conflict.
std::optional<const FoldedFile*> merged_bases_state(CommonFolds& bases, const std::string& path) {
  const CommonFolds::Bases& best = bases.best_bases();
  if (best.ids.size() < 2) return std::nullopt;
  const std::vector<std::size_t> from = decide_path(best.folds, path, *best.common);
  if (from.empty()) return std::nullopt;
  return state_at(best.folds[from[0]].files, path);
}

// Where every head has seen what another's state rests on and moved past it, the history they
// share holds the states they moved past side by side (two additions of the path, each deleted
// later by its author on one head and taken back by the other's join), so comparing against it
// would take one of them back as a clean change. What decides is then what a join of all of
// them would find: the latest changes of their whole history that wrote the path, in every clone
// alike. Two joins of the same changes that each kept another of two changed sides both decided;
// where the latest changes left different states, the heads' choices conflict.
// Two joins of the same best common ancestors that merge cleanly at the path are different: each
// join started from that merged state, so one that kept it (Alice's join restating Bob's file)
// changed nothing, and one that left it (Bob's own join, which renamed the file away) decided.
std::vector<std::size_t> decide_past_each_other(std::span<const HeadFold> folds,
                                                const std::string& path, CommonFolds& bases) {
  if (const auto started = merged_bases_state(bases, path)) {
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < folds.size(); ++i) {
      if (!same_state(state_at(folds[i].files, path), *started)) changed.push_back(i);
    }
    const FoldedFile* taken = changed.empty() ? nullptr : state_at(folds[changed[0]].files, path);
    for (std::size_t i : changed) {
      if (!same_state(state_at(folds[i].files, path), taken)) return {};
    }
    if (!changed.empty()) return changed;
  }
  const HeadFold& all = bases.union_of_heads();
  // A latest write that carries on a state a decision it never saw replaced is no decision of
  // their whole history either: Alice's join kept Bob's file, which Bob had deleted in a change
  // her join never held, and only because Bob's own join (keeping her file) folds before her
  // deletion does hers look like the last word. Taking it would bring back the file Bob deleted.
  if (all.split.contains(path) || all.stale.contains(path)) return {};
  const FoldedFile* taken = state_at(all.files, path);
  std::vector<std::size_t> from;
  for (std::size_t i = 0; i < folds.size(); ++i) {
    if (same_state(state_at(folds[i].files, path), taken)) from.push_back(i);
  }
  return from;
}

// Whether head `i` decided `path` by a change another of the `live` heads does not hold, made
// apart from the shared history's last write of the path (`shared_writer`). Such a head changed
// the path since that history even where its state is the shared one: Alice's deletion of a file
// Bob deleted too, beside Carol's edit made after Bob's deletion alone, is a deletion Carol never
// saw, and her edit must not pass over it as a clean put. A change made on top of the shared write
// (an edit undone again) is compared by its state as usual. So does a head whose decider replaced
// a write that another of them holds without that decider, even where the history all of them
// share never wrote the path: Alice's move of a file away from where Bob edited it, beside a
// third head that never held it, is a change Bob's edit must meet.
bool decided_apart(std::span<const HeadFold> folds, std::span<const std::size_t> live,
                   std::size_t i, const std::string& path, const std::string* shared_writer,
                   const RealmGraph& graph) {
  if (auto replaced = folds[i].replaced.find(path); replaced != folds[i].replaced.end()) {
    for (const auto& [by, writer] : replaced->second) {
      const bool met = std::any_of(live.begin(), live.end(), [&](std::size_t j) {
        return j != i && folds[j].holds.contains(writer) && !folds[j].holds.contains(by);
      });
      if (met) return true;
    }
  }
  const std::vector<std::string>* mine = decider(folds[i], path);
  if (mine == nullptr || shared_writer == nullptr) return false;
  return std::any_of(mine->begin(), mine->end(), [&](const std::string& id) {
    const bool unseen = std::any_of(live.begin(), live.end(), [&](std::size_t j) {
      return j != i && !folds[j].holds.contains(id);
    });
    return unseen && !graph.ancestry(id).contains(*shared_writer);
  });
}

// The heads whose state of `path` the merge takes, or none on a conflict. The heads that still
// stand for the path take the one state they agree on; else, three-way against the history they
// share, the state every one of them that changed it agrees on.
std::vector<std::size_t> decide_path(std::span<const HeadFold> folds, const std::string& path,
                                     CommonFolds& bases) {
  const std::vector<std::size_t> live = live_heads(folds, path);
  if (live.empty()) return decide_past_each_other(folds, path, bases);
  const FoldedFile* first = state_at(folds[live[0]].files, path);
  const bool agree = std::all_of(live.begin(), live.end(), [&](std::size_t i) {
    return same_state(state_at(folds[i].files, path), first);
  });
  if (agree) return live;
  const CommonFolds::Shared& shared = bases.at(live);
  const FoldedFile* base = state_at(shared.files, path);
  auto writer = shared.last_writer.find(path);
  const std::string* shared_writer = writer == shared.last_writer.end() ? nullptr : &writer->second;
  std::vector<std::size_t> changed;
  for (std::size_t i : live) {
    if (!same_state(state_at(folds[i].files, path), base) ||
        decided_apart(folds, live, i, path, shared_writer, bases.graph)) {
      changed.push_back(i);
    }
  }
  const FoldedFile* taken = state_at(folds[changed[0]].files, path);
  for (std::size_t i : changed) {
    if (!same_state(state_at(folds[i].files, path), taken)) return {};
  }
  return changed;
}

}  // namespace

namespace {

// The analysis of the merge of `analysis.heads`, which the caller has set.
void analyze_heads(const RealmGraph& graph, MergeAnalysis& analysis) {
  analysis.heads_files = graph.snapshot_at(analysis.heads);
  if (analysis.heads.size() < 2) return;

  analysis.base_change_id = graph.merge_base(analysis.heads);
  FileMap base_files = fold_at(graph, analysis.base_change_id);
  std::vector<HeadFold> folds;
  folds.reserve(analysis.heads.size());
  for (const std::string& head : analysis.heads) {
    folds.push_back(fold_heads(graph, std::span<const std::string>(&head, 1)));
  }

  std::set<std::string> paths;
  for (const auto& [path, file] : base_files) paths.insert(path);
  for (const HeadFold& fold : folds) {
    for (const auto& [path, file] : fold.files) paths.insert(path);
  }
  CommonFolds bases{graph, analysis.heads, folds, nullptr, {}, {}};
  for (const std::string& path : paths) {
    const FoldedFile* base = state_at(base_files, path);
    const bool changed = std::any_of(folds.begin(), folds.end(), [&](const HeadFold& fold) {
      return !same_state(state_at(fold.files, path), base);
    });
    if (!changed) continue;
    const std::vector<std::size_t> from = decide_path(folds, path, bases);
    if (!from.empty()) {
      const FoldedFile* merged = state_at(folds[from[0]].files, path);
      MergeCleanPath clean;
      clean.path = path;
      clean.action = merged != nullptr ? "put" : "delete";
      for (std::size_t i : from) clean.from_heads.push_back(analysis.heads[i]);
      analysis.clean_paths.push_back(std::move(clean));
      analysis.merged_files.emplace(
          path, merged != nullptr ? std::optional<FoldedFile>(*merged) : std::nullopt);
      continue;
    }
    MergeConflictView conflict;
    conflict.path = path;
    for (std::size_t i = 0; i < folds.size(); ++i) {
      ConflictSideState side;
      side.change_id = analysis.heads[i];
      if (const FoldedFile* file = state_at(folds[i].files, path)) {
        side.content_id = file->content_id;
        side.plaintext_blake3 = file->plaintext_blake3;
        side.executable = file->executable;
      }
      conflict.sides.push_back(std::move(side));
    }
    analysis.conflicts.push_back(std::move(conflict));
  }
  analysis.base_files = std::move(base_files);
  for (HeadFold& fold : folds) analysis.head_files.push_back(std::move(fold.files));
}

}  // namespace

MergeAnalysis analyze_merge(std::span<const CachedChangeOps> changes, bool fold_lone_head) {
  MergeAnalysis analysis;
  if (!fold_lone_head) {
    analysis.heads = graph_of(changes, false).heads();
    if (analysis.heads.size() < 2) return analysis;
  }
  const RealmGraph graph = graph_of(changes, true);
  analysis.heads = graph.heads();
  analyze_heads(graph, analysis);
  return analysis;
}

MergeAnalysis analyze_merge_of(std::span<const CachedChangeOps> changes,
                               std::vector<std::string> heads) {
  MergeAnalysis analysis;
  const RealmGraph graph = graph_of(changes, true);
  analysis.heads = std::move(heads);
  analyze_heads(graph, analysis);
  return analysis;
}

Result<MergeAnalysis> merge_analysis(const Repository& repo, std::string_view realm_id) {
  const RealmOpsList changes = TRY(HistoryQuery(repo).realm_changes(realm_id));
  return analyze_merge(*changes);
}

RealmGraph graph_of(std::span<const CachedChangeOps> changes, bool with_ops) {
  std::vector<RealmGraph::Change> input;
  input.reserve(changes.size());
  for (const CachedChangeOps& change : changes) {
    tessal_core::model::ChangePlaintext plaintext;
    plaintext.recorded_at = change.recorded_at;
    plaintext.parents = change.parents;
    if (with_ops) plaintext.ops = change.ops;
    input.emplace_back(change.id, std::move(plaintext));
  }
  return RealmGraph::from_changes(std::move(input));
}

}  // namespace txq::repo
