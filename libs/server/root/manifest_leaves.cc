/*
 * Computes the leaf hashes behind a realm's bucketed manifest digest and caches them in a file
 * tied to one state of the segment. A digest request in the bucketed form goes through
 * manifest_leaves, which takes the cached leaves if they match the index state and otherwise
 * hashes the index's id text and stores the result. leaves_with takes leaves already known and
 * recomputes just the buckets that gain ids. Damage in the index surfaces as an empty result,
 * while a failed store is ignored.
 */
#include "server/root/manifest_leaves.h"

#include <cstring>

#include "core/binary_fields.h"
#include "core/crypto/blake3.h"
#include "core/table/format.h"
#include "platform/files.h"
#include "sync/manifest_buckets.h"

namespace tessal_server {

namespace bin = tessal_core::binary;
namespace crypto = tessal_core::crypto;
using tessal_sync::kBucketLeafSize;
using tessal_sync::kBucketLeavesSize;
using tessal_sync::kManifestBuckets;

namespace {

// The frame's magic: the file of an older build (another magic) describes no state and is
// computed again.
constexpr std::string_view kLeavesMagic("txqmlv2\0", 8);
constexpr std::size_t kTailHexLen = 64;
// The leaves start at byte 72 of the payload: 8 bytes of covered length, then 64 hex digits.
constexpr std::size_t kLeavesAt = 8 + kTailHexLen;
constexpr std::size_t kLeavesPayloadSize = kLeavesAt + kBucketLeavesSize;

// The bounds of bucket b as id text: at or above `from`, below `below` (none: no bound).
std::string bucket_from(std::size_t b) {
  return b == 0 ? std::string() : tessal_sync::manifest_bucket_floor(b);
}
std::string bucket_below(std::size_t b) {
  return b + 1 >= kManifestBuckets ? std::string() : tessal_sync::manifest_bucket_floor(b + 1);
}

}  // namespace

std::optional<std::string> leaves_of(const RealmIndex& index) {
  tessal_sync::BucketLeavesBuilder builder;
  const bool whole = index.for_each_id_text({}, [&](std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t nul = text.find('\0', at);
      if (nul == std::string_view::npos) break;
      builder.add(text.substr(at, nul - at));
      at = nul + 1;
    }
    return true;
  });
  // Damage can come to light during the walk itself, so it is checked afterwards and the partly
  // fed builder is dropped.
  if (!whole || index.damaged()) return std::nullopt;
  return builder.finish();
}

std::optional<std::string> leaves_with(const RealmIndex& index, std::string_view leaves,
                                       std::span<const std::string_view> adding) {
  if (leaves.size() != kBucketLeavesSize) return std::nullopt;
  std::string out(leaves);
  std::string held, merged;
  // Each pass handles one bucket and moves `a` past its ids. This relies on `adding` being
  // ascending: if a bucket came up twice, the second pass would overwrite its leaf with one
  // lacking the first pass's ids.
  for (std::size_t a = 0; a < adding.size();) {
    const std::size_t b = tessal_sync::manifest_bucket(adding[a]);
    if (!index.id_text_between(bucket_from(b), bucket_below(b), held)) return std::nullopt;
    // The bucket's added ids go in between the held ones where they sort.
    merged.clear();
    std::string_view rest = held;
    for (; a < adding.size() && tessal_sync::manifest_bucket(adding[a]) == b; ++a) {
      // `cut` ends at the first held id that sorts at or after the added one. With "a\0c\0" held
      // and "b" added, it stops at 2: "a\0" moves to `merged`, "b\0" follows, and "c\0" stays in
      // `rest` for the next id.
      std::size_t cut = 0;
      while (cut < rest.size()) {
        const std::size_t nul = rest.find('\0', cut);
        if (rest.substr(cut, nul - cut) >= adding[a]) break;
        cut = nul + 1;
      }
      merged.append(rest.substr(0, cut));
      rest.remove_prefix(cut);
      merged.append(adding[a]);
      merged.push_back('\0');
    }
    merged.append(rest);
    const crypto::Blake3Digest leaf = tessal_sync::bucket_leaf(merged);
    std::memcpy(out.data() + b * kBucketLeafSize, leaf.data(), kBucketLeafSize);
  }
  return out;
}

std::optional<std::string> manifest_leaves(const RootFiles& files, const fs::path& realm_dir,
                                           const RealmIndex& index) {
  const IndexState& state = index.state();
  if (auto bytes = files.read(realm_dir / kManifestLeavesFileName); bytes.ok()) {
    const std::optional<std::string_view> whole =
        tessal_core::table::next_frame(kLeavesMagic, *bytes);
    // Bytes after the frame also disqualify the file; the empty payload then fails the size check
    // below.
    const std::string_view payload = whole && whole->size() == bytes->size()
                                         ? tessal_core::table::frame_payload(*whole)
                                         : std::string_view();
    // The size is tested first so that the reads at fixed offsets stay in range. Length and tail
    // hash must both match, since another segment can have the same length.
    if (payload.size() == kLeavesPayloadSize &&
        bin::load_le64(payload.data()) == state.covered_len &&
        payload.substr(8, kTailHexLen) == state.tail_blake3) {
      return std::string(payload.substr(kLeavesAt, kBucketLeavesSize));
    }
  }
  std::optional<std::string> leaves = leaves_of(index);
  if (leaves) store_manifest_leaves(files, realm_dir, state, *leaves);
  return leaves;
}

std::string manifest_digest_of(const RootFiles& files, const fs::path& realm_dir,
                               const RealmIndex& index, tessal_sync::ManifestForm form) {
  if (form == tessal_sync::ManifestForm::kFlat) return index.manifest();
  std::optional<std::string> leaves = manifest_leaves(files, realm_dir, index);
  return leaves ? tessal_sync::manifest_buckets_root(*leaves) : std::string();
}

void store_manifest_leaves(const RootFiles& files, const fs::path& realm_dir,
                           const IndexState& state, std::string_view leaves) {
  // The reader slices the payload at fixed offsets, so parts of another size are not written.
  if (leaves.size() != kBucketLeavesSize || state.tail_blake3.size() != kTailHexLen) return;
  std::string payload(8, '\0');
  bin::store_le64(payload.data(), state.covered_len);
  payload.append(state.tail_blake3);
  payload.append(leaves);
  const std::string bytes = tessal_core::table::frame(kLeavesMagic, payload);
  const fs::path path = realm_dir / kManifestLeavesFileName;
  auto tmp = txq::platform::temp_sibling(path);
  if (!tmp.ok()) return;
  // The rename runs only after a successful write, and the temporary file is removed if either
  // step fails.
  if (!files.write(*tmp, bytes, WriteOptions{}).ok() || !files.rename(*tmp, path).ok()) {
    (void)files.remove(*tmp);
  }
}

}  // namespace tessal_server
