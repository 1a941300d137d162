#include "server/root/manifest_leaves.h"

#include <cstring>

#include "core/binary_fields.h"
#include "core/crypto/blake3.h"
#include "platform/files.h"
#include "sync/manifest_buckets.h"

namespace tessal_server {

namespace bin = tessal_core::binary;
namespace crypto = tessal_core::crypto;
using tessal_sync::kBucketLeafSize;
using tessal_sync::kBucketLeavesSize;
using tessal_sync::kManifestBuckets;

namespace {

constexpr std::string_view kLeavesMagic("txqmlvs\0", 8);
constexpr std::size_t kTailHexLen = 64;
constexpr std::size_t kLeavesAt = kLeavesMagic.size() + 8 + kTailHexLen;
constexpr std::size_t kLeavesFileSize = kLeavesAt + kBucketLeavesSize + crypto::kBlake3Length;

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
  if (!whole || index.damaged()) return std::nullopt;
  return builder.finish();
}

std::optional<std::string> leaves_with(const RealmIndex& index, std::string_view leaves,
                                       std::span<const std::string_view> adding) {
  if (leaves.size() != kBucketLeavesSize) return std::nullopt;
  std::string out(leaves);
  std::string held, merged;
  for (std::size_t a = 0; a < adding.size();) {
    const std::size_t b = tessal_sync::manifest_bucket(adding[a]);
    if (!index.id_text_between(bucket_from(b), bucket_below(b), held)) return std::nullopt;
    // The bucket's added ids go in between the held ones where they sort.
    merged.clear();
    std::string_view rest = held;
    for (; a < adding.size() && tessal_sync::manifest_bucket(adding[a]) == b; ++a) {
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
  if (auto bytes = files.read(realm_dir / kManifestLeavesFile);
      bytes.ok() && bytes->size() == kLeavesFileSize && bytes->starts_with(kLeavesMagic)) {
    const std::string_view file(*bytes);
    const crypto::Blake3Digest sum =
        crypto::blake3(file.substr(0, kLeavesFileSize - crypto::kBlake3Length));
    if (std::memcmp(sum.data(), file.data() + kLeavesFileSize - sum.size(), sum.size()) == 0 &&
        bin::load_le64(file.data() + kLeavesMagic.size()) == state.covered_len &&
        file.substr(kLeavesMagic.size() + 8, kTailHexLen) == state.tail_blake3) {
      return std::string(file.substr(kLeavesAt, kBucketLeavesSize));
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
  if (leaves.size() != kBucketLeavesSize || state.tail_blake3.size() != kTailHexLen) return;
  std::string bytes(kLeavesMagic);
  bytes.resize(kLeavesMagic.size() + 8);
  bin::store_le64(bytes.data() + kLeavesMagic.size(), state.covered_len);
  bytes.append(state.tail_blake3);
  bytes.append(leaves);
  const crypto::Blake3Digest sum = crypto::blake3(bytes);
  bytes.append(reinterpret_cast<const char*>(sum.data()), sum.size());
  const fs::path path = realm_dir / kManifestLeavesFile;
  auto tmp = txq::platform::temp_sibling(path);
  if (!tmp.ok()) return;
  if (!files.write(*tmp, bytes, WriteOptions{}).ok() || !files.rename(*tmp, path).ok()) {
    (void)files.remove(*tmp);
  }
}

}  // namespace tessal_server
