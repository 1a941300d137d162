#include "repo/verify/compact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/model/change.h"
#include "core/model/documents.h"
#include "core/model/history_reports.h"
#include "core/model/keychain.h"
#include "core/model/records.h"
#include "core/read/open.h"
#include "core/sealing/envelopes.h"
#include "core/sealing/record_ids.h"
#include "core_aliases.h"
#include "platform/files.h"
#include "repo/history/content.h"
#include "repo/history/record_change.h"
#include "repo/realms/keychain.h"
#include "repo/realms/realms.h"
#include "repo/store/log_length.h"
#include "repo/store/record_log.h"
#include "repo/verify/verify.h"
#include "repo/workspace/base.h"
#include "testing/review_test_util.h"

namespace txq::repo {
namespace {

namespace tc = tessal_core::crypto;

namespace sealing = tessal_core::sealing;
using testing::error_text;
using testing::put;
using testing::put_bytes;
using testing::value_of;

std::vector<std::uint8_t> text_bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// A few kilobytes that differ from `seed` to `seed`, so that a small edit is stored as a delta.
std::string long_text(char seed) {
  std::string out;
  for (int i = 0; i < 200; ++i)
    out += std::string("line ") + seed + std::to_string(i * 7919) + "\n";
  return out;
}

class Compaction : public testing::ReviewStore {
 protected:
  // A content record of realm sealed from bytes (as a delta when `base` makes it shorter) and
  // appended without any change referring to it.
  model::StoreRecord orphan(std::string_view text, const DeltaBase* base = nullptr,
                            const model::RealmManifest* realm = nullptr) {
    const model::RealmManifest& r = realm != nullptr ? *realm : public_;
    const std::vector<std::uint8_t> bytes = text_bytes(text);
    const EncodedContent encoded = encode_content(bytes, base);
    const RealmKeys realm_keys = keys(r.id);
    const auto sealing = realm_keys.sealing();
    sealing::ContentRecord sealed = value_of(
        sealing::seal_content(encoded.kind, encoded.stored,
                              sealing::SealingKey{r.id, sealing.generation, sealing.key}, 5));
    model::StoreRecord record = sealing::to_store_record(std::move(sealed));
    append({record});
    return record;
  }

  static std::string id_of(const model::StoreRecord& record) {
    return std::visit([](const auto& envelope) { return envelope.id; },
                      static_cast<const model::StoreRecord::variant&>(record));
  }
  static std::size_t ciphertext_size(const model::StoreRecord& record) {
    return std::visit(
        [](const auto& envelope) -> std::size_t {
          if constexpr (requires { envelope.ciphertext; }) return envelope.ciphertext.size();
          return 0;
        },
        static_cast<const model::StoreRecord::variant&>(record));
  }
};

TEST_F(Compaction, KeepsEverythingReferencedAndLeavesAnUntouchedLogAlone) {
  record({put("a.txt", long_text('a'))});
  record({put("a.txt", long_text('a') + "more\n")});  // a delta against the first version
  const std::string before = log_text();
  const platform::FileStamp stamp = value_of(repo_.log().segment_stamp());

  const model::CompactionSummary summary = value_of(compact(repo_, std::nullopt));
  EXPECT_EQ(summary.records_removed, 0u);
  EXPECT_EQ(summary.bytes_reclaimed, 0u);
  EXPECT_TRUE(summary.removed_ids.empty());
  EXPECT_EQ(summary.realms_compacted, 3u);  // public, secret and local are all in the reach
  EXPECT_EQ(summary.realms_skipped, 0u);
  EXPECT_EQ(log_text(), before);
  EXPECT_EQ(value_of(repo_.log().segment_stamp()), stamp);
}

TEST_F(Compaction, RemovesUnreferencedContentAndDeltaChainsButKeepsBases) {
  // A base that only a referenced delta refers to.
  const std::string base_text = long_text('b');
  const model::StoreRecord base = orphan(base_text);
  const ChangeEnvelope b_change =
      record({put_bytes("b.txt", text_bytes(base_text + "tail\n"),
                        DeltaBase{id_of(base), text_bytes(base_text), 0})});
  // An unreferenced delta and its otherwise unreferenced base go together.
  const std::string chain_text = long_text('c');
  const model::StoreRecord chain_base = orphan(chain_text);
  const DeltaBase chain{id_of(chain_base), text_bytes(chain_text), 0};
  const model::StoreRecord chain_delta = orphan(chain_text + "edit\n", &chain);
  ASSERT_EQ(chain_delta.index(), model::StoreRecord::kContentDelta);
  const model::StoreRecord plain = orphan("stray");
  // Content of a realm outside the targets stays, referenced or not.
  const model::StoreRecord secret_stray = orphan("hidden", nullptr, &private_);

  // A kept line carries a field this build does not know: it must survive byte for byte.
  const ChangeEnvelope kept = record({put("a.txt", "a\n")});
  std::string log = log_text();
  const std::string needle = "\"id\":\"" + kept.id + "\"";
  const std::size_t at = log.find(needle);
  ASSERT_NE(at, std::string::npos);
  const std::size_t line_end = log.find('\n', at);
  log.insert(line_end - 1, ",\"added_by_a_newer_writer\":[1,2]");
  ASSERT_TRUE(platform::write_atomic(repo_.log().segment_path(), log).ok());

  // The tree's base names the log's length: it moves with the lines taken out before it, so that
  // the compacted log is not taken for one cut short.
  {
    WorktreeBase base;
    base.log_len = repo_.log().segment_len();
    Result<StoreLock> lock = repo_.lock_store();
    ASSERT_TRUE(lock.ok());
    ASSERT_TRUE(write_worktree_base(repo_, *lock, base).ok());
  }

  const model::CompactionSummary summary =
      value_of(compact(repo_, std::vector<std::string>{"public", public_.id}));
  const std::optional<WorktreeBase> moved = value_of(read_worktree_base(repo_));
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->log_len, repo_.log().segment_len());
  EXPECT_TRUE(check_log_length(repo_.store()).ok());
  EXPECT_FALSE(fs::exists(repo_.store() / "withheld"));
  EXPECT_EQ(summary.removed_ids,
            (std::vector<std::string>{id_of(chain_base), id_of(chain_delta), id_of(plain)}));
  EXPECT_EQ(summary.records_removed, 3u);
  EXPECT_EQ(summary.bytes_reclaimed,
            ciphertext_size(chain_base) + ciphertext_size(chain_delta) + ciphertext_size(plain));
  EXPECT_EQ(summary.realms_compacted, 1u);
  EXPECT_EQ(summary.realms_skipped, 1u);  // secret; local is never counted

  // The new log is the old one without the removed lines, every other byte as it was.
  std::string expected;
  for (std::size_t pos = 0; pos < log.size();) {
    const std::size_t end = log.find('\n', pos);
    const std::string line = log.substr(pos, end - pos);
    pos = end + 1;
    bool removed = false;
    for (const std::string& id : summary.removed_ids) {
      removed = removed || line.find("\"id\":\"" + id + "\"") != std::string::npos;
    }
    if (!removed) expected += line + "\n";
  }
  EXPECT_EQ(log_text(), expected);
  EXPECT_NE(log_text().find(id_of(base)), std::string::npos);
  EXPECT_NE(log_text().find(id_of(secret_stray)), std::string::npos);

  const model::VerifyReport report = value_of(verify(repo_, std::nullopt));
  EXPECT_TRUE(report.problems.empty()) << report.problems.front();
  // The delta reads back through its kept base.
  const ChangePlaintext opened =
      value_of(tessal_core::read::open_change(b_change, keys(public_.id)));
  ASSERT_EQ(opened.ops.size(), 1u);
  const std::string content_id = std::get<PutFile>(opened.ops[0]).content_id;
  const std::optional<model::StoreRecord> stored =
      value_of(content_record_by_id(repo_, content_id));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->index(), model::StoreRecord::kContentDelta);
  const std::optional<sealing::ContentRecord> content = sealing::as_content_record(*stored);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(value_of(decrypt_content(repo_, *content, keys(public_.id))),
            text_bytes(base_text + "tail\n"));

  // Compacting the same realms again finds nothing.
  EXPECT_EQ(value_of(compact(repo_, std::nullopt)).records_removed, 1u);  // the secret stray
  EXPECT_EQ(value_of(compact(repo_, std::nullopt)).records_removed, 0u);
}

TEST_F(Compaction, AStoreWithoutALogHasNothingToCompact) {
  const Repository empty = testing::init_store(dir_ / "empty");
  fs::remove(empty.log().segment_path());
  const model::CompactionSummary summary = value_of(compact(empty, std::nullopt));
  EXPECT_EQ(summary.records_removed, 0u);
  EXPECT_EQ(summary.realms_compacted, 2u);  // public and local
  EXPECT_FALSE(fs::exists(empty.log().segment_path()));
}

TEST_F(Compaction, RefusesRealmsItCannotJudge) {
  orphan("stray");
  const std::string before = log_text();
  forget_key(private_.id);
  testing::expect_error(compact(repo_, std::vector<std::string>{"secret"}),
                        "realm secret is not in the reach; its key must be held to compact it",
                        ErrorCode::Locked);
  testing::expect_error(compact(repo_, std::vector<std::string>{"nowhere"}),
                        "unknown realm nowhere", ErrorCode::NotFound);
  EXPECT_EQ(log_text(), before);
  // Without a list only the reach is compacted; the realm without a key counts as skipped.
  const model::CompactionSummary summary = value_of(compact(repo_, std::nullopt));
  EXPECT_EQ(summary.realms_compacted, 2u);
  EXPECT_EQ(summary.realms_skipped, 1u);
  EXPECT_EQ(summary.records_removed, 1u);
}

TEST_F(Compaction, AChangeThatDoesNotOpenStopsIt) {
  const ChangeEnvelope change = record({put("a.txt", "a\n")});
  orphan("stray");
  std::string log = log_text();
  const std::size_t at = log.find("\"signature\":\"", log.find(change.id)) + 13;
  log[at] = log[at] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(platform::write_atomic(repo_.log().segment_path(), log).ok());
  Result<model::CompactionSummary> r = compact(repo_, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "change " + change.id + " in a target realm did not decrypt");
  EXPECT_EQ(tessal_core::errors::error_code(r.error()), ErrorCode::Corrupt);
  EXPECT_EQ(log_text(), log);
}

}  // namespace
}  // namespace txq::repo
