// The leaves of a realm's bucketed manifest digest (sync/manifest_buckets.h), kept in
// manifest-leaves.bin beside the realm's index for the state of the segment they describe. A push
// in that form hashes again only the buckets its records fall in and writes the leaves after it;
// the file is derived, never flushed: one lost, damaged or describing another state of the segment
// is computed again from the index (every id read once) and written.
//
// The file is one frame of the table format (core/table/format.h), magic "txqmlv2\0", whose
// payload is the covered length u64 (little-endian) and tail hash (64 hex digits) of the index
// state, then the leaves (kBucketLeavesSize bytes).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/root/layout.h"
#include "server/root/realm_index.h"
#include "server/root/root_files.h"
#include "sync/manifest_buckets.h"

namespace tessal_server {

// The leaves of the index's ids, from its whole id text; none when the body turned out damaged.
std::optional<std::string> leaves_of(const RealmIndex& index);
// The leaves after adding these ids (ascending, distinct, none of them held) to the realm whose
// leaves are `leaves`: the buckets they fall in hashed again from the index's id text. None when
// the body turned out damaged.
std::optional<std::string> leaves_with(const RealmIndex& index, std::string_view leaves,
                                       std::span<const std::string_view> adding);

// The leaves of the index's state: the file's in `realm_dir` when it describes that state, else
// computed and written. None when the index turned out damaged.
std::optional<std::string> manifest_leaves(const RootFiles& files, const fs::path& realm_dir,
                                           const RealmIndex& index);
// The index's manifest digest in `form`: the flat one from the index, the bucketed one from the
// leaves above. Empty when the index turned out damaged.
std::string manifest_digest_of(const RootFiles& files, const fs::path& realm_dir,
                               const RealmIndex& index, tessal_sync::ManifestForm form);
// Writes the leaves of this state through a temporary file and a rename; a failure leaves the
// file as it was (a later read computes them again).
void store_manifest_leaves(const RootFiles& files, const fs::path& realm_dir,
                           const IndexState& state, std::string_view leaves);

}  // namespace tessal_server
