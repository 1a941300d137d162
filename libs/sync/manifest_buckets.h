// The two forms of a realm's manifest digest, the hash of the realm's record ids that summaries
// compare and push certificates sign.
//
// The flat form hashes every id (each followed by one NUL byte, ascending) in one run: one id
// added anywhere changes the hash of everything after it, so a server that computes the digest
// after a push reads every id the realm holds.
//
// The bucketed form splits the ascending ids into kManifestBuckets runs by the three hex digits
// after "txq-" (record ids are "txq-" and 64 hex digits; an id of another shape falls in the run
// its byte order puts it in, so every run is one contiguous range of the ascending ids). Each run
// is hashed as the flat form hashes a realm (its leaf: the raw BLAKE3 of its id text), and the
// digest is the BLAKE3 of "tessal-manifest-buckets-v1", one NUL and the leaves in bucket order.
// Adding ids to a realm changes only the leaves of the runs they fall in: a server that keeps the
// leaves hashes what a push touches, not the realm.
//
// A session uses the bucketed form when both ends announce kManifestBucketsCap; its pushes end
// with certificates of the second format, which sign digests of that form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/crypto/blake3.h"

namespace tessal_sync {

inline constexpr std::string_view kManifestBucketsCap = "manifest-buckets-v1";
inline constexpr std::string_view kManifestBucketsTag = "tessal-manifest-buckets-v1";
inline constexpr std::size_t kManifestBuckets = 4096;
inline constexpr std::size_t kBucketLeafSize = tessal_core::crypto::kBlake3Length;
inline constexpr std::size_t kBucketLeavesSize = kManifestBuckets * kBucketLeafSize;

enum class ManifestForm { kFlat, kBuckets };

// The flat digest, 64 lower-case hex digits of BLAKE3-256 over each id followed by one NUL byte, in
// the given order (callers give them ascending). The NUL after the last id keeps a list of one id
// apart from that id's own hash.
std::string manifest_blake3(std::span<const std::string> ids);
std::string manifest_blake3(std::span<const std::string_view> ids);

// The bucket an id falls in.
std::size_t manifest_bucket(std::string_view id);
// The least text of bucket b, for 0 < b < kManifestBuckets: "txq-" and b's three hex digits. Every
// id of bucket b is at or above it and below the next bucket's.
std::string manifest_bucket_floor(std::size_t b);

// The leaves of every bucket, kBucketLeavesSize raw bytes, hashed a bucket at a time from the
// ascending id text: feed each id once, in ascending order, then take the leaves.
class BucketLeavesBuilder {
 public:
  void add(std::string_view id);
  // The leaves of every bucket of the ids added (an empty bucket's is the hash of no bytes).
  std::string finish();

 private:
  void close_through(std::size_t b);
  std::string leaves_;
  std::size_t open_ = 0;  // the bucket being hashed
  bool fed_ = false;      // whether an id of it was
  tessal_core::crypto::Blake3AlignedHasher hasher_;
};

// One bucket's leaf from its id text (each id followed by one NUL, ascending).
tessal_core::crypto::Blake3Digest bucket_leaf(std::string_view id_text);
// The bucketed digest, 64 hex digits, from the leaves of every bucket.
std::string manifest_buckets_root(std::string_view leaves);
// The bucketed digest of ascending, distinct ids.
std::string manifest_buckets_blake3(std::span<const std::string> ids);
std::string manifest_buckets_blake3(std::span<const std::string_view> ids);
// The digest of ascending, distinct ids in the given form.
std::string manifest_digest(ManifestForm form, std::span<const std::string> ids);
std::string manifest_digest(ManifestForm form, std::span<const std::string_view> ids);
// The digest of a realm without ids in the given form.
const std::string& empty_manifest_digest(ManifestForm form);

}  // namespace tessal_sync
