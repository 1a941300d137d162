// The values the history hands out: change lists and their filters, a realm's changes with their
// operations, files at a change and the bases of new deltas. They are declared apart from the
// caches that produce them, so that asking the history (history_query.h) does not bring the
// caches' own declarations along.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json/declare.h"
#include "core/model/change.h"
#include "core/model/keychain.h"
#include "core/model/records.h"
#include "repo/history/packed_ops.h"

namespace txq::repo {

// Change id -> the path a queried file had in that change, for the changes made before it moved
// to the name asked for.
using PathThenMap = std::map<std::string, std::string>;
// Superseded change id -> id of the change that replaced it.
using SupersessionMap = std::map<std::string, std::string>;

// A filtered change log.
struct FilteredChanges {
  std::vector<tessal_core::model::RevealedChange> changes;  // in log order
  PathThenMap path_then;                                    // only for kept changes
  // The names of the realms left out because this clone holds no key for them, in byte order.
  std::vector<std::string> skipped_realms;
};

// A file as it stood at a change.
struct FileAtChange {
  tessal_core::model::ChangeEnvelope change;
  std::string path;                                // the stored path
  std::optional<std::vector<std::uint8_t>> bytes;  // none when the path did not exist there
};

// One change of a realm.
struct CachedChangeOps {
  std::string id;
  std::uint64_t position = 0;  // the byte offset of the change's line in the log
  // The plaintext's `parents`: absent (the previous change is the parent) and empty (a root) are
  // different and both survive the cache.
  std::optional<std::vector<std::string>> parents;
  std::int64_t recorded_at = 0;
  std::vector<tessal_core::model::ChangeOp> ops;
  // The operations when they are held packed (a change this process just sealed), `ops` then
  // empty; never written.
  const PackedOps* packed = nullptr;

  friend bool operator==(const CachedChangeOps&, const CachedChangeOps&) = default;
};
TXQ_JSON_STRUCT(CachedChangeOps, "CachedChangeOps", TXQ_REQ(id), TXQ_REQ(position),
                TXQ_OMIT(parents), TXQ_REQ(recorded_at), TXQ_REQ(ops));

// A change's operations, as held.
inline OpsView ops_of(const CachedChangeOps& change) {
  return change.packed != nullptr ? OpsView(*change.packed) : OpsView(change.ops);
}

// The order a realm's changes fold in, as indexes into `changes` (given in log order): every change
// after its parents, concurrent ones earliest recorded first, then by id (fold_order in
// core/read/graph.h). An id stored twice appears once, at its last entry, which carries its
// operations. The files of a realm are its changes' operations applied in this order, so they are
// the same in every clone whatever order it received the changes in.
std::vector<std::size_t> realm_fold_order(std::span<const CachedChangeOps> changes);

// Change records left out of a realm's list because they are sealed under key generations the
// keychain does not hold (a rotation whose new key has not reached this clone): the number of
// them by generation.
using WithheldChanges = std::map<std::uint32_t, std::size_t>;

// One realm's changes in log order, shared read-only with the table they came from (the memo keeps
// the table; a copy of a long history per call would cost more than the call itself).
using RealmOpsList = std::shared_ptr<const std::vector<CachedChangeOps>>;

class RealmSummary;
using RealmSummaryPtr = std::shared_ptr<const RealmSummary>;

// A delta is never encoded against a base this deep, which bounds every chain recorded here to
// this many deltas.
inline constexpr std::uint32_t kMaxDeltaBaseDepth = 32;

// The content a new version of a path is encoded against: the path's current content record, its
// bytes and its delta depth (0 for a full record).
struct DeltaBase {
  std::string content_id;
  std::vector<std::uint8_t> bytes;
  std::uint32_t depth = 0;

  friend bool operator==(const DeltaBase&, const DeltaBase&) = default;
};

// Each path's current content id in one realm, by log order (not by the change graph): the last
// `put_file` of the path unless a `delete_file` of it came later. Answered by the realm's summary,
// or built once from the realm's operations where there is none, so that a recording asks for
// many paths' delta bases without walking all operations per path.
class PathContents {
 public:
  PathContents() = default;
  explicit PathContents(std::span<const CachedChangeOps> changes);
  explicit PathContents(RealmSummaryPtr summary) : summary_(std::move(summary)) {}

  // The current content id of exactly this path (byte-wise), or none.
  std::optional<std::string_view> current(std::string_view path) const;
  std::size_t size() const;

 private:
  RealmSummaryPtr summary_;
  std::unordered_map<std::string, std::string> current_;
};

// What Repository::delta_base_for needs of one realm, gathered once per recording: the realm, its
// paths' current contents and its keys (none when they could not be had: then no path has a base).
struct DeltaBaseSource {
  std::string realm_id;
  PathContents paths;
  std::optional<tessal_core::model::RealmKeys> keys;
};

}  // namespace txq::repo
