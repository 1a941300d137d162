/*
 * Digests a list of ids in one of two forms: a flat hash over all ids, or a root over one leaf
 * hash per bucket. Buckets follow byte order, so a sorted list fills them one after another and
 * BucketLeavesBuilder needs a single open hasher. The finished leaves are joined as raw digests
 * and hashed behind a tag to give the root.
 */
#include "sync/manifest_buckets.h"

#include <cstring>

#include "core/crypto/blake3.h"

namespace tessal_sync {

namespace crypto = tessal_core::crypto;

namespace {

constexpr std::string_view kIdPrefix = "txq-";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

const crypto::Blake3Digest& empty_leaf() {
  static const crypto::Blake3Digest leaf = crypto::blake3(std::string_view());
  return leaf;
}

void append_leaf(std::string& leaves, const crypto::Blake3Digest& leaf) {
  leaves.append(reinterpret_cast<const char*>(leaf.data()), leaf.size());
}

template <typename Id>
std::string manifest_of(std::span<const Id> ids) {
  // Fed in large pieces rather than id by id, so that the hash can work on many chunks at once.
  constexpr std::size_t kBatch = 64 * 1024;
  crypto::Blake3AlignedHasher hasher;
  std::string batch;
  batch.reserve(kBatch + 128);
  for (std::string_view id : ids) {
    batch.append(id);
    // The zero byte marks where an id ends; without it "ab", "c" and "a", "bc" would hash alike.
    batch.push_back('\0');
    if (batch.size() >= kBatch) {
      hasher.update(batch);
      batch.clear();
    }
  }
  hasher.update(batch);
  return hasher.finalize_hex();
}

template <typename Id>
std::string buckets_of(std::span<const Id> ids) {
  BucketLeavesBuilder builder;
  for (std::string_view id : ids) builder.add(id);
  return manifest_buckets_root(builder.finish());
}

}  // namespace

std::size_t manifest_bucket(std::string_view id) {
  if (id.size() >= kIdPrefix.size() + 3 && id.starts_with(kIdPrefix)) {
    int b = 0;
    // Three lowercase hex digits give the bucket directly: "txq-0a3" is (0 * 16 + 10) * 16 + 3 =
    // 163. Any other character sets b to -1, which leaves the id to the search below.
    for (std::size_t i = kIdPrefix.size(); i < kIdPrefix.size() + 3 && b >= 0; ++i) {
      const int v = hex_value(id[i]);
      b = v < 0 ? -1 : b * 16 + v;
    }
    if (b >= 0) return static_cast<std::size_t>(b);
  }
  // Any other id: the number of bucket floors at or below it, in byte order.
  std::size_t lo = 1, hi = kManifestBuckets;
  // Floors below lo are at or below the id, those from hi on are above it. "txq-0aG" lands in
  // bucket 169, as "G" sorts between "9" and "a"; an id before every floor lands in bucket 0.
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (manifest_bucket_floor(mid) <= id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo - 1;
}

std::string manifest_bucket_floor(std::size_t b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kIdPrefix);
  out.push_back(kHex[(b >> 8) & 0xf]);
  out.push_back(kHex[(b >> 4) & 0xf]);
  out.push_back(kHex[b & 0xf]);
  return out;
}

void BucketLeavesBuilder::add(std::string_view id) {
  // Ids must come in ascending byte order: a closed bucket is not reopened, so a late id would be
  // hashed into the open one.
  const std::size_t b = manifest_bucket(id);
  if (b > open_) close_through(b);
  hasher_.update(id);
  hasher_.update(std::string_view("\0", 1));
  fed_ = true;
}

void BucketLeavesBuilder::close_through(std::size_t b) {
  if (leaves_.empty()) leaves_.reserve(kBucketLeavesSize);
  while (open_ < b) {
    // A bucket without ids still gets a leaf, so a leaf's position tells its bucket.
    append_leaf(leaves_, fed_ ? hasher_.finalize() : empty_leaf());
    fed_ = false;
    ++open_;
  }
}

std::string BucketLeavesBuilder::finish() {
  close_through(kManifestBuckets);
  std::string out = std::move(leaves_);
  // A moved-from string has an unspecified value, and close_through relies on an empty one at the
  // start.
  leaves_.clear();
  open_ = 0;
  return out;
}

// Matches the builder's leaf only if the text has a zero byte after each id, the last included.
crypto::Blake3Digest bucket_leaf(std::string_view id_text) {
  if (id_text.empty()) return empty_leaf();
  crypto::Blake3AlignedHasher hasher;
  hasher.update(id_text);
  return hasher.finalize();
}

std::string manifest_buckets_root(std::string_view leaves) {
  crypto::Blake3Hasher hasher;
  hasher.update(kManifestBucketsTag);
  hasher.update_byte(0);
  hasher.update(leaves);
  return hasher.finalize_hex();
}

std::string manifest_blake3(std::span<const std::string> ids) { return manifest_of(ids); }
std::string manifest_blake3(std::span<const std::string_view> ids) { return manifest_of(ids); }

std::string manifest_buckets_blake3(std::span<const std::string> ids) { return buckets_of(ids); }
std::string manifest_buckets_blake3(std::span<const std::string_view> ids) {
  return buckets_of(ids);
}

std::string manifest_digest(ManifestForm form, std::span<const std::string> ids) {
  return form == ManifestForm::kBuckets ? manifest_buckets_blake3(ids) : manifest_blake3(ids);
}
std::string manifest_digest(ManifestForm form, std::span<const std::string_view> ids) {
  return form == ManifestForm::kBuckets ? manifest_buckets_blake3(ids) : manifest_blake3(ids);
}

const std::string& empty_manifest_digest(ManifestForm form) {
  static const std::string flat = manifest_blake3(std::span<const std::string>());
  static const std::string buckets = manifest_buckets_blake3(std::span<const std::string>());
  return form == ManifestForm::kBuckets ? buckets : flat;
}

}  // namespace tessal_sync
