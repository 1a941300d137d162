/*
 * Tests how stored content is cached, decrypted, rebuilt from delta chains and chosen as the base
 * of a new delta. The memo tests need no store; the rest share a fixture that seals records under
 * ids picked by the test, appends them to the log and reads them back through a repository handle.
 * A read starts from the record it is given and finds the bases in the log, so a chain has to be
 * appended before it is read. Decrypted bytes stay in the memo of the handle that read them, which
 * is why the tests choose with care between the shared handle and `fresh()`.
 */
#include "repo/history/content.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto/random.h"
#include "core/delta.h"
#include "core/json/schema.h"
#include "core/model/keychain.h"
#include "core/model/records.h"
#include "core/sealing/envelopes.h"
#include "core/sealing/record_ids.h"
#include "core/testing/open_test_util.h"
#include "core_aliases.h"
#include "repo/history/content_memo.h"
#include "repo/realms/realms.h"
#include "repo/store/record_log.h"
#include "testing/history_test_util.h"

namespace txq::repo {
namespace {
using sealing::ContentKind;
using sealing::ContentRecord;
using testing::bytes_of;
using testing::error_text;
using testing::HistoryStore;
using testing::put;
using testing::put_bytes;
using testing::puts_of;
using testing::remove;

// Builds an immutable shared buffer of exactly n bytes. The memo tests care about its length
// alone, so the fill is arbitrary.
ContentBlob blob(std::size_t n, std::uint8_t fill = 'x') {
  return std::make_shared<const std::vector<std::uint8_t>>(n, fill);
}

// ---- The memo ----------------------------------------------------------------------------------

TEST(ContentMemo, EvictsTheLeastRecentlyUsed) {
  // Three 50-byte blobs in a 128-byte memo: the third store evicts the least recently used.
  for (bool touch_first : {false, true}) {
    SCOPED_TRACE(touch_first);
    ContentMemo memo(128);
    memo.put("a", blob(50));
    memo.put("b", blob(50));
    // Three blobs make 150 bytes against a bound of 128, so one has to go and 100 remain. The
    // lookup makes "a" newer than "b", so "b" is evicted; without it "a" is the oldest and goes
    // instead.
    if (touch_first) {
      EXPECT_TRUE(memo.lookup("a"));
    }
    memo.put("c", blob(50));
    EXPECT_EQ(memo.contains("a"), touch_first);
    EXPECT_EQ(memo.contains("b"), !touch_first);
    EXPECT_TRUE(memo.contains("c"));
    EXPECT_EQ(memo.total_bytes(), 100u);
  }

  ContentMemo memo(128);
  // Storing under a key already present must subtract the old length: 100 and then 20 gives 20,
  // not 120, and one entry.
  memo.put("a", blob(100));
  memo.put("a", blob(20));  // replaces, total stays exact
  EXPECT_EQ(memo.total_bytes(), 20u);
  EXPECT_EQ(memo.size(), 1u);
  // One byte over the bound. The blob is refused without evicting "a", which could not have made
  // enough room anyway.
  memo.put("big", blob(129));
  EXPECT_FALSE(memo.contains("big")) << "longer than the bound: dropped";
  EXPECT_TRUE(memo.contains("a"));
  // With "a" still held the total would be 20 + 128 = 148, so "a" has to leave before this one
  // fits.
  memo.put("whole", blob(128));
  EXPECT_TRUE(memo.contains("whole")) << "exactly the bound: kept, everything else evicted";
  EXPECT_EQ(memo.size(), 1u);
  EXPECT_EQ(memo.total_bytes(), 128u);
  EXPECT_FALSE(memo.lookup("a"));
}

// Uses the default capacity and probes both sides of it: one byte more is refused and leaves the
// total at 0, while the exact length is kept. Both blobs are really allocated, so the test needs
// that much memory.
TEST(ContentMemo, BoundIs128MiB) {
  ContentMemo memo;
  memo.put("over", blob(kContentMemoCapacity + 1, 0));
  EXPECT_FALSE(memo.contains("over"));
  EXPECT_EQ(memo.total_bytes(), 0u);
  memo.put("exact", blob(kContentMemoCapacity, 0));
  EXPECT_TRUE(memo.contains("exact"));
  EXPECT_EQ(memo.total_bytes(), kContentMemoCapacity);
}

// ---- Decryption --------------------------------------------------------------------------------

class ContentChains : public HistoryStore {
 protected:
  void SetUp() override {
    HistoryStore::SetUp();
    // The base SetUp has to run first, because the realm id used here comes from the fixture it
    // prepares.
    keys_.emplace(keys(public_.id));
  }

  // Pairs the realm id with the generation and key that the keychain currently seals under. The id
  // and the keys must belong to the same realm; nothing here checks that they do.
  sealing::SealingKey sealing(const std::string& realm_id, const RealmKeys& k) const {
    auto s = k.sealing();
    return {realm_id, s.generation, s.key};
  }

  // A sealed content record of the public realm. The id is given, so that a test can make
  // references that a real id (a hash over the ciphertext) could never make.
  ContentRecord sealed(ContentKind kind, const std::vector<std::uint8_t>& stored, std::string id,
                       const std::string* realm_id = nullptr, const RealmKeys* k = nullptr) {
    // Null arguments stand for the public realm and its keys, each on its own. A record of another
    // realm therefore needs both pointers, or it would mix one realm's id with the other's keys.
    auto record = sealing::seal_content(
        kind, stored, sealing(realm_id ? *realm_id : public_.id, k ? *k : *keys_), 1);
    EXPECT_TRUE(record.ok());
    // Replaced after sealing, so the id no longer follows from the ciphertext. This is what lets
    // two records name each other as base.
    record->envelope.id = std::move(id);
    return *record;
  }

  // Stored plain, neither deflated nor a delta, so a chain can end here.
  ContentRecord full(const std::string& id, std::string_view text) {
    return sealed(ContentKind::Content, bytes_of(text), id);
  }

  // A delta record that rebuilds `target` from `base_bytes` of the record `base_id`.
  ContentRecord delta(const std::string& id, const std::string& base_id,
                      std::string_view base_bytes, std::string_view target, std::uint32_t depth = 1,
                      const std::string* realm_id = nullptr, const RealmKeys* k = nullptr) {
    // The depth is written into the header as given and is not compared with the real length of
    // the chain.
    return sealed(ContentKind::ContentDelta, delta_payload(base_id, base_bytes, target, depth), id,
                  realm_id, k);
  }

  // Lays out a delta's stored bytes: a JSON header with base id, depth and target length, a
  // newline, then the compressed delta operations. For a target of "version b" the header gives
  // length 9.
  static std::vector<std::uint8_t> delta_payload(const std::string& base_id,
                                                 std::string_view base_bytes,
                                                 std::string_view target, std::uint32_t depth) {
    // Compact JSON holds no raw newline, so the first one in the payload marks the end of the
    // header.
    const std::string header =
        tessal_core::json::to_compact(tessal_core::read::DeltaHeader{base_id, depth, target.size()})
            .value();
    std::vector<std::uint8_t> out(header.begin(), header.end());
    out.push_back('\n');
    const auto ops = tessal_core::delta::encode(bytes_of(base_bytes), bytes_of(target));
    const auto compressed = tessal_core::encoding::compress_content(ops);
    out.insert(out.end(), compressed.begin(), compressed.end());
    return out;
  }

  void append_records(const std::vector<ContentRecord>& records) {
    std::vector<tessal_core::model::StoreRecord> out;
    for (const ContentRecord& r : records) out.push_back(sealing::to_store_record(r));
    append(out);
  }

  // Takes the record itself, so the log is needed for its bases and not for the record.
  Result<std::vector<std::uint8_t>> read(const Repository& handle, const ContentRecord& record) {
    return decrypt_content(handle, record, *keys_);
  }

  // Looks at the memo of this one handle; a read made through another handle need not show up
  // here.
  bool memo_has(const Repository& handle, const std::string& id) {
    return handle.memos().content->value.contains(id);
  }

  // Empty until SetUp has run; the helpers dereference it without checking.
  std::optional<RealmKeys> keys_;
};

// Reading a needs b, and b needs c, so the bytes are rebuilt from c upwards: "version c", "version
// b", "version a!". A single read of a must leave all three in the memo, not just the result asked
// for.
TEST_F(ContentChains, ChainsFillTheMemoOnTheWayUp) {
  const ContentRecord c =
      sealed(ContentKind::ContentDeflate,
             tessal_core::encoding::compress_content(bytes_of("version c")), "txq-c");
  const ContentRecord b = delta("txq-b", "txq-c", "version c", "version b");
  const ContentRecord a = delta("txq-a", "txq-b", "version b", "version a!", 2);
  append_records({c, b, a});

  auto bytes = read(repo_, a);
  ASSERT_TRUE(bytes.ok()) << error_text(bytes.error());
  EXPECT_EQ(*bytes, bytes_of("version a!"));
  for (const char* id : {"txq-a", "txq-b", "txq-c"}) EXPECT_TRUE(memo_has(repo_, id)) << id;

  // Later reads are memo hits: they touch neither the log nor the keys.
  ASSERT_EQ(::unlink(repo_.log().segment_path().c_str()), 0);
  // Keys made apart from the realm's. With the log file unlinked as well, b and c can be answered
  // from the memo alone.
  const RealmKeys other = tessal_core::read::testing::fresh_keys({0});
  auto again = decrypt_content(repo_, b, other);
  ASSERT_TRUE(again.ok()) << error_text(again.error());
  EXPECT_EQ(*again, bytes_of("version b"));
  auto deflated = decrypt_content(repo_, c, other);
  ASSERT_TRUE(deflated.ok());
  EXPECT_EQ(*deflated, bytes_of("version c"));
}

// A file's bytes are rebuilt no further than the length its signed change gives: a forged record
// under the file's content id that inflates (or rebuilds through a delta) to far more fails at
// that length instead of filling memory first.
TEST_F(ContentChains, AKnownLengthBoundsTheRebuild) {
  // 1,048,576 equal bytes, which compress to very little, so a small record expands far past the 5
  // bytes allowed below.
  const std::string big(1 << 20, 'z');
  const ContentRecord bomb =
      sealed(ContentKind::ContentDeflate, tessal_core::encoding::compress_content(bytes_of(big)),
             "txq-bomb");
  const ContentRecord base = full("txq-base", "base");
  const ContentRecord grown = delta("txq-grown", "txq-base", "base", big);
  append_records({bomb, base, grown});
  // The hash and the length 5 both describe "hello", so neither record matches either one.
  // Expecting "exceed" in the message pins the failure to the length bound rather than to a hash
  // comparison after a full rebuild.
  const std::string plaintext_blake3 = tessal_core::crypto::blake3_hex(std::string_view("hello"));
  for (const char* id : {"txq-bomb", "txq-grown"}) {
    auto bytes = file_content(fresh(), public_.id, id, plaintext_blake3, 5, "a.txt");
    ASSERT_FALSE(bytes.ok()) << id;
    EXPECT_THAT(error_text(bytes.error()), ::testing::HasSubstr("a.txt")) << id;
    EXPECT_THAT(error_text(bytes.error()), ::testing::HasSubstr("exceed")) << id;
  }
  // Without a known length the general cap applies and the version reads.
  auto whole = decrypt_content(fresh(), grown, *keys_);
  ASSERT_TRUE(whole.ok()) << error_text(whole.error());
  EXPECT_EQ(whole->size(), big.size());
}

TEST_F(ContentChains, BrokenChainsFail) {
  // A second realm with keys of its own, needed for a chain that leaves the public realm.
  auto local = resolve_realm(repo_, "local");
  ASSERT_TRUE(local.ok());
  const RealmKeys local_keys = keys(local->id);

  // The shortest cycle is a record that is its own base; x and y below form one of two records.
  const ContentRecord self = delta("txq-self", "txq-self", "", "x");
  const ContentRecord x = delta("txq-x", "txq-y", "", "x");
  const ContentRecord y = delta("txq-y", "txq-x", "", "y");
  const ContentRecord foreign_full =
      sealed(ContentKind::Content, bytes_of("base"), "txq-lf", &local->id, &local_keys);
  const ContentRecord foreign =
      delta("txq-ld", "txq-lf", "base", "local", 1, &local->id, &local_keys);
  // The local chain it builds on is sound in itself, so the realm change is the sole defect. The
  // error names txq-ld, the base on the far side, not the record being read.
  const ContentRecord crossing = delta("txq-cross", "txq-ld", "local", "public", 2);
  const ContentRecord orphan = delta("txq-orphan", "txq-nowhere", "", "o");
  const ContentRecord plain = full("txq-plain", "plain");
  std::vector<std::uint8_t> bad_stream = bytes_of(
      tessal_core::json::to_compact(tessal_core::read::DeltaHeader{"txq-plain", 1, 3}).value() +
      "\n");
  // The header before these bytes is well formed and names a base that exists, so the failure
  // comes from inflating the stream and not from resolving the chain.
  bad_stream.insert(bad_stream.end(), {0xff, 0xfe, 0xfd});
  const ContentRecord garbled = sealed(ContentKind::ContentDelta, bad_stream, "txq-garbled");
  append_records({self, x, y, foreign_full, foreign, crossing, orphan, plain, garbled});

  // Holds pointers to the records above, which must outlive the table. `causes` lists the
  // underlying errors beneath the message and is empty where the message stands alone.
  struct Case {
    const ContentRecord* record;
    std::string message;
    ErrorCode code;
    std::vector<std::string> causes;
  };
  const std::vector<Case> cases = {
      {&self, "content record txq-self is part of a delta cycle", ErrorCode::Corrupt, {}},
      {&x, "content record txq-x is part of a delta cycle", ErrorCode::Corrupt, {}},
      {&crossing,
       "content record txq-ld crosses a realm boundary in a delta chain",
       ErrorCode::Corrupt,
       {}},
      {&orphan, "delta base txq-nowhere is missing from the realm", ErrorCode::Error, {}},
      {&garbled,
       "delta stream does not inflate",
       ErrorCode::Error,
       {"content record does not inflate: Invalid input data"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record->envelope.id);
    auto bytes = read(fresh(), *c.record);
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error().message(), c.message);
    EXPECT_EQ(error_code(bytes.error()), c.code);
    EXPECT_EQ(bytes.error().causes(), c.causes);
  }
}

// The index in `records` equals the number of deltas to resolve: entry 0 is whole, and entry i
// turns "v(i-1)" into "v(i)". The loop goes one past the limit, so both sides of it are tested
// from one log.
TEST_F(ContentChains, ChainsResolveUpTo4096Deltas) {
  std::vector<ContentRecord> records{full("txq-d0", "v0")};
  for (std::size_t i = 1; i <= kDeltaChainLimit + 1; ++i) {
    records.push_back(delta("txq-d" + std::to_string(i), "txq-d" + std::to_string(i - 1),
                            "v" + std::to_string(i - 1), "v" + std::to_string(i),
                            static_cast<std::uint32_t>(i)));
  }
  append_records(records);

  auto longest = read(fresh(), records[kDeltaChainLimit]);
  ASSERT_TRUE(longest.ok()) << error_text(longest.error());
  EXPECT_EQ(*longest, bytes_of("v" + std::to_string(kDeltaChainLimit)));

  // The last record is d4097. Following d4097 down to d2 uses up the 4096 deltas allowed, so d1 is
  // the one too many and the one the message names.
  auto too_long = read(fresh(), records.back());
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message(), "delta chain through txq-d1 exceeds the resolution limit");
  EXPECT_EQ(error_code(too_long.error()), ErrorCode::Corrupt);
}

// ---- Delta bases -------------------------------------------------------------------------------

TEST_F(ContentChains, DeltaBaseIsThePathsCurrentContentByLogOrder) {
  // Noise, so that a delta is shorter than deflating.
  std::vector<std::uint8_t> text(2000);
  crypto::random_bytes(text);
  record({put_bytes("full", text), put("gone", "g"), put("moved", "m")});
  record({remove("gone")});
  EXPECT_FALSE(delta_base_for(repo_, public_.id, "never"));
  EXPECT_FALSE(delta_base_for(repo_, public_.id, "gone")) << "deleted last";
  EXPECT_FALSE(delta_base_for(repo_, public_.id, "FULL")) << "paths compare byte-wise";

  // The content was recorded whole, so it counts as depth 0.
  std::optional<DeltaBase> base = delta_base_for(repo_, public_.id, "full");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->depth, 0u);
  EXPECT_EQ(base->bytes, text);

  // A delta whose base claims depth 4 is of depth 5, and is a base of depth 5.
  DeltaBase claimed = *base;
  claimed.depth = 4;
  // Each step changes a byte for sure: random bytes equal to a fixed one would make the same
  // content again, which is reused rather than stored as a delta.
  std::vector<std::uint8_t> next = text;
  next[1000] = static_cast<std::uint8_t>(text[1000] ^ 0x01);
  record({put_bytes("full", next, claimed)});
  base = delta_base_for(repo_, public_.id, "full");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->depth, 5u);
  EXPECT_EQ(base->bytes, next);

  // Depth 32 is no base.
  claimed = *base;
  // A delta on a base of depth 31 is itself of depth 32, which reaches the limit.
  claimed.depth = 31;
  // Changes `next` further instead of starting from `text`, so the content differs from both
  // earlier versions.
  next[1001] = static_cast<std::uint8_t>(next[1001] ^ 0x01);
  record({put_bytes("full", next, claimed)});
  EXPECT_FALSE(delta_base_for(repo_, public_.id, "full"));

  // One source serves many paths; a realm without a key gives no base.
  DeltaBaseSource source = delta_base_source(repo_, public_.id);
  // "full" and "moved" remain, while the deleted "gone" is not counted. "full" is still listed
  // although its depth rules it out as a base, so being listed does not promise one.
  EXPECT_EQ(source.paths.size(), 2u);
  EXPECT_TRUE(delta_base_for(repo_, source, "moved"));
  // The same source gave a base for "moved" a line earlier, so the missing keys alone make the
  // difference, and they yield an empty answer.
  source.keys.reset();
  EXPECT_FALSE(delta_base_for(repo_, source, "moved"));
}

}  // namespace
}  // namespace txq::repo
