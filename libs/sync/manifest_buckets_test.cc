// The bucketed manifest digest: where each id falls, the digest against one computed outside this
// code (a Python script over Debian's b3sum), what one added id changes, and the certificates that
// sign it, against the independent peer.
#include "sync/manifest_buckets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sync/payloads.h"
#include "sync/testing/sync_test_util.h"

namespace tessal_sync {
namespace {

using testing::fixed_key;
using testing::key_text;
using testing::seed_text;
namespace json = tessal_core::json;

// Ids of every shape an index may hold: record ids, and ids of kinds this build does not know.
std::vector<std::string> mixed_ids(std::uint32_t seed, std::size_t n) {
  std::mt19937 rng(seed);
  static constexpr char kHex[] = "0123456789abcdef";
  std::set<std::string> out;
  while (out.size() < n) {
    std::string id;
    switch (rng() % 6) {
      case 0:
        id = "txq-";
        for (int i = 0; i < 64; ++i) id.push_back(kHex[rng() % 16]);
        break;
      case 1:  // a short or odd tail after the prefix
        id = "txq-" + std::string(1 + rng() % 3, "0fgA-\xc3"[rng() % 6]);
        break;
      case 2:
        id = std::string(1, "!aTtuz\x7f\xe2"[rng() % 8]) + std::to_string(rng() % 100);
        break;
      default:
        id = "txq-" + std::string(1, kHex[rng() % 16]) + std::string(1, kHex[rng() % 16]) +
             std::string(1, kHex[rng() % 16]) + std::to_string(rng() % 10);
        break;
    }
    out.insert(id);
  }
  return {out.begin(), out.end()};
}

TEST(ManifestBuckets, EveryIdFallsInTheRangeItsByteOrderPutsItIn) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},           {"txq-", 0},
      {"txq-00", 0},     {"txq-000", 0},
      {"txq-001", 1},    {"txq-00g", 0x00f},  // above "txq-00f", below "txq-010"
      {"txq-0g", 0x0ff}, {"txq-0fz", 0x0ff},
      {"txq-100", 256},  {"txq-ABC", 0x9ff},  // upper case sorts between the digits and the letters
      {"txq-fff", 4095}, {"txq-fffff", 4095},
      {"txq-g", 4095},   {"z", 4095},
      {"TXQ-abc", 0},    {"txq-abc" + std::string(61, '0'), 0xabc},
  };
  for (const auto& [id, bucket] : cases) EXPECT_EQ(manifest_bucket(id), bucket) << id;
  // Every id lies between its bucket's floor and the next one's, so that each bucket is one run
  // of the ascending ids.
  std::size_t last = 0;
  for (const std::string& id : mixed_ids(7, 3000)) {
    const std::size_t b = manifest_bucket(id);
    ASSERT_LT(b, kManifestBuckets);
    if (b > 0) {
      EXPECT_LE(manifest_bucket_floor(b), id) << id;
    }
    if (b + 1 < kManifestBuckets) {
      EXPECT_LT(id, manifest_bucket_floor(b + 1)) << id;
    }
    EXPECT_GE(b, last) << id;
    last = b;
  }
}

// The digest as a script computes it from the description alone: Python assigns the buckets by
// byte order against the floors, Debian's b3sum hashes each bucket's text and then the leaves.
std::string digest_outside(const std::vector<std::string>& ids) {
  std::string text;
  for (const std::string& id : ids) text += id + '\n';
  testing::TempFile listed(text);
  const std::string script = R"PY(
import subprocess, sys
floors = [("txq-%03x" % b).encode() for b in range(1, 4096)]
buckets = [[] for _ in range(4096)]
for line in open(sys.argv[1], "rb").read().split(b"\n")[:-1]:
    buckets[sum(1 for f in floors if f <= line)].append(line)
def b3(data):
    return subprocess.run(["/usr/bin/b3sum", "--raw"], input=data, capture_output=True,
                          check=True).stdout
empty = b3(b"")
leaves = b"".join(b3(b"".join(i + b"\0" for i in sorted(ids))) if ids else empty
                  for ids in buckets)
sys.stdout.write(b3(b"tessal-manifest-buckets-v1\0" + leaves).hex())
)PY";
  testing::TempFile program(script);
  auto out = testing::run_command(std::string(testing::kPython) + " " + program.path() + " " +
                                  listed.path());
  EXPECT_EQ(out.status, 0);
  return out.out;
}

TEST(ManifestBuckets, DigestAgreesWithOneComputedOutside) {
  // Ids without a NUL or a line feed, so that the script can take them a line each.
  for (std::size_t n : {0, 1, 40}) {
    SCOPED_TRACE(n);
    const std::vector<std::string> ids = mixed_ids(static_cast<std::uint32_t>(n) + 1, n);
    EXPECT_EQ(manifest_buckets_blake3(ids), digest_outside(ids));
    EXPECT_EQ(manifest_digest(ManifestForm::kBuckets, ids), digest_outside(ids));
  }
  EXPECT_EQ(empty_manifest_digest(ManifestForm::kBuckets),
            manifest_buckets_blake3(std::span<const std::string>()));
  EXPECT_EQ(empty_manifest_digest(ManifestForm::kFlat),
            manifest_blake3(std::span<const std::string>()));
}

TEST(ManifestBuckets, AnAddedIdChangesTheLeafOfItsBucketAlone) {
  std::vector<std::string> ids = mixed_ids(11, 500);
  BucketLeavesBuilder builder;
  for (const std::string& id : ids) builder.add(id);
  const std::string before = builder.finish();
  ASSERT_EQ(before.size(), kBucketLeavesSize);
  for (const std::string& added : {std::string("txq-7"), std::string("txq-abc0"),
                                   std::string("\x01"), std::string("txq-fff1")}) {
    SCOPED_TRACE(added);
    std::vector<std::string> more = ids;
    more.insert(std::lower_bound(more.begin(), more.end(), added), added);
    for (const std::string& id : more) builder.add(id);
    const std::string after = builder.finish();
    const std::size_t b = manifest_bucket(added);
    for (std::size_t i = 0; i < kManifestBuckets; ++i) {
      EXPECT_EQ(before.compare(i * kBucketLeafSize, kBucketLeafSize, after, i * kBucketLeafSize,
                               kBucketLeafSize) == 0,
                i != b)
          << i;
    }
    EXPECT_NE(manifest_buckets_root(before), manifest_buckets_root(after));
    EXPECT_EQ(manifest_buckets_root(after), manifest_buckets_blake3(more));
    // The two forms never agree.
    EXPECT_NE(manifest_buckets_blake3(more), manifest_blake3(more));
  }
}

// A certificate of the second format signs its digests under its own tag: the peer checks ours
// and signs its own, and a signature made under one format never passes as the other.
TEST(ManifestBucketsPeer, CertificatesOfTheSecondFormat) {
  if (auto why = testing::peer_missing(); !why.empty()) GTEST_FAIL() << why;
  const PushCert second = sign_push_cert(fixed_key(5), "repo-1", "realm-1", std::string(64, 'b'),
                                         std::string(64, 'a'), 3, 100, ManifestForm::kBuckets);
  EXPECT_EQ(second.cert, kPushCertFormatV2);
  EXPECT_EQ(cert_manifest_form(second), ManifestForm::kBuckets);
  EXPECT_TRUE(verify_push_cert(second).ok());
  PushCert relabelled = second;
  relabelled.cert = std::string(kPushCertFormat);
  EXPECT_EQ(cert_manifest_form(relabelled), ManifestForm::kFlat);
  EXPECT_FALSE(verify_push_cert(relabelled).ok());
  PushCert first = sign_push_cert(fixed_key(5), "repo-1", "realm-1", std::string(64, 'b'),
                                  std::string(64, 'a'), 3, 100);
  first.cert = std::string(kPushCertFormatV2);
  EXPECT_FALSE(verify_push_cert(first).ok());

  auto v = [](const PushCert& c) { return *message_value(c); };
  auto replies = testing::ask_peer({
      json::Object{{"op", "verify_push_cert"}, {"cert", v(second)}},
      json::Object{{"op", "verify_push_cert"}, {"cert", v(relabelled)}},
      json::Object{{"op", "verify_push_cert"}, {"cert", v(first)}},
      json::Object{{"op", "sign_push_cert"},
                   {"seed", seed_text(6)},
                   {"repo_id", "repo-1"},
                   {"realm_id", "realm-2"},
                   {"before_manifest_blake3", "b"},
                   {"after_manifest_blake3", "a"},
                   {"records_added", 1},
                   {"pushed_at", 5},
                   {"cert", "txq-push-cert/2"}},
  });
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(*json::to_compact(replies[0]), R"({"valid":true})");
  EXPECT_EQ(*json::to_compact(replies[1]), R"({"valid":false})");
  EXPECT_EQ(*json::to_compact(replies[2]), R"({"valid":false})");
  auto peer_cert = read_message_value<PushCert>(*replies[3].find("cert"));
  ASSERT_TRUE(peer_cert.ok()) << peer_cert.error().message();
  EXPECT_EQ(peer_cert->cert, kPushCertFormatV2);
  EXPECT_TRUE(verify_push_cert(*peer_cert).ok());
  EXPECT_EQ(peer_cert->pusher_verify_key, key_text(fixed_key(6)));
}

}  // namespace
}  // namespace tessal_sync
