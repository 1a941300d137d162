/*
 * Rebuilds a record's bytes in two passes. The first walks from the requested record towards its
 * base, opening each delta and stacking its parts until it meets a record that is not a delta. The
 * second starts from that record's bytes and applies the stack in reverse, each result being the
 * base of the next delta.
 */
#include "core/read/content_chain.h"

#include <set>
#include <utility>
#include <vector>

#include "core/delta.h"
#include "core/encoding.h"
#include "core/read/open.h"

namespace tessal_core::read {

Result<crypto::Bytes> open_content_with_limit(const sealing::ContentRecord& record,
                                              const model::RealmKeys& keys,
                                              const ContentLookup& lookup, std::uint64_t cap) {
  std::set<std::string> visited;
  std::vector<DeltaParts> deltas;
  sealing::ContentRecord current = record;
  while (current.kind == sealing::ContentKind::ContentDelta) {
    const model::ContentEnvelope& e = current.envelope;
    if (!visited.insert(e.id).second) {
      return Error("content record " + e.id + " is part of a delta cycle");
    }
    // Tested before the push, so a chain of exactly 4096 deltas passes and a 4097th is refused.
    if (deltas.size() == kDeltaResolutionLimit) {
      return Error("delta chain through " + e.id + " exceeds the resolution limit");
    }
    if (e.realm_id != record.envelope.realm_id) {
      return Error("content record " + e.id + " crosses a realm boundary in a delta chain");
    }
    deltas.push_back(TRY(open_delta_parts(e, keys)));
    const std::string& base_id = deltas.back().header.base;
    std::optional<sealing::ContentRecord> base = TRY(lookup(base_id));
    if (!base) return Error("delta base " + base_id + " is missing from the realm");
    // `e` refers into `current`, so whatever needs this delta's envelope must come before this
    // assignment.
    current = std::move(*base);
  }
  crypto::Bytes bytes = TRY(open_content_limited(current, keys, cap));
  for (auto it = deltas.rbegin(); it != deltas.rend(); ++it) {
    crypto::Bytes ops = TRY_CTX("delta stream does not inflate",
                                encoding::decompress_content_with_limit(it->compressed_delta, cap));
    bytes = TRY(delta::apply_with_limit(bytes, ops, it->header.target_len, cap));
  }
  return bytes;
}

}  // namespace tessal_core::read
