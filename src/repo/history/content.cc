// Reading content records back into file bytes through the content memo, and choosing the delta
// base of a new file version.
#include "repo/history/content.h"

#include <unordered_set>
#include <utility>

#include "core/delta.h"
#include "core/model/change.h"
#include "core/model/records.h"
#include "core/read/open.h"
#include "core_aliases.h"
#include "repo/history/content_memo.h"
#include "repo/history/history_query.h"
#include "repo/history/realm_ops.h"
#include "repo/history/realm_summary.h"
#include "repo/realms/realms.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"

namespace txq::repo {

namespace {
using sealing::ContentKind;
using sealing::ContentRecord;

// The lock covers just the map work. The shared pointer keeps the bytes alive for the caller even
// if another thread evicts the entry right after.
ContentBlob memo_lookup(ContentMemoCell& cell, std::string_view id) {
  std::lock_guard guard(cell.mutex);
  return cell.value.lookup(id);
}

void memo_put(ContentMemoCell& cell, std::string id, ContentBlob blob) {
  std::lock_guard guard(cell.mutex);
  cell.value.put(std::move(id), std::move(blob));
}

// A delta record of a chain being walked, opened but not yet applied.
struct ChainLink {
  // Id of this delta record itself, under which its rebuilt bytes go into the memo; its base's id
  // is in `header`.
  std::string id;
  tessal_core::read::DeltaHeader header;
  std::vector<std::uint8_t> compressed_ops;
};

}  // namespace

// Replays the operations in the order given, so `changes` must run from oldest to newest: a later
// put replaces the content id and a delete drops the path. Put a as c1, put a as c2, delete b
// leaves a at c2 and no b.
PathContents::PathContents(std::span<const CachedChangeOps> changes) {
  for (const CachedChangeOps& change : changes) {
    for (const tessal_core::model::ChangeOp& op : change.ops) {
      if (const auto* put = std::get_if<tessal_core::model::PutFile>(&op)) {
        current_.insert_or_assign(put->path, put->content_id);
      } else {
        current_.erase(std::get<tessal_core::model::DeleteFile>(op).path);
      }
    }
  }
}

// Answers from the realm summary when there is one, else from the replayed map. In the second case
// the view points into `current_`, so it lasts only while this object keeps that entry.
std::optional<std::string_view> PathContents::current(std::string_view path) const {
  if (summary_ != nullptr) return summary_->path_content(path);
  auto it = current_.find(std::string(path));
  if (it == current_.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::size_t PathContents::size() const {
  return summary_ != nullptr ? summary_->path_contents().size() : current_.size();
}

// Three ways to the bytes: a memo hit, a full record opened directly, or a delta chain walked down
// to a base and rebuilt upwards. The result is a copy in each case where the memo's blob is
// involved, so the caller may change it freely.
Result<std::vector<std::uint8_t>> decrypt_content(const Repository& repo,
                                                  const ContentRecord& record,
                                                  const RealmKeys& keys, std::uint64_t limit) {
  ContentMemoCell& memo = *repo.memos().content;
  // A hit returns before `limit` is looked at, so a caller that expects a certain length still has
  // to compare it, as file_content does.
  if (ContentBlob hit = memo_lookup(memo, record.envelope.id)) return *hit;

  if (record.kind != ContentKind::ContentDelta) {
    std::vector<std::uint8_t> bytes =
        TRY(tessal_core::read::open_content_limited(record, keys, limit)
                .context("failed to open content record " + record.envelope.id));
    // The memo never keeps a blob this long: hand the bytes over instead of copying them.
    if (bytes.size() > kContentMemoCapacity) return bytes;
    auto blob = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    memo_put(memo, record.envelope.id, blob);
    return *blob;
  }

  // Walk down the chain to a version the memo holds or a full record.
  const std::string& realm_id = record.envelope.realm_id;
  // Ids met so far on this walk. A repeated id means the chain loops and would never reach a full
  // record.
  std::unordered_set<std::string> visited;
  std::vector<ChainLink> chain;
  ContentRecord current = record;
  ContentBlob base;
  for (;;) {
    const std::string& id = current.envelope.id;
    if (!visited.insert(id).second) {
      return Error(ErrorCode::Corrupt, "content record " + id + " is part of a delta cycle");
    }
    // Tested before the push, so a chain of exactly kDeltaChainLimit deltas still resolves and one
    // more is refused.
    if (chain.size() >= kDeltaChainLimit) {
      return Error(ErrorCode::Corrupt,
                   "delta chain through " + id + " exceeds the resolution limit");
    }
    // `keys` belong to one realm, so each delta opened on the way must be of the same realm as the
    // record asked for.
    if (current.envelope.realm_id != realm_id) {
      return Error(ErrorCode::Corrupt,
                   "content record " + id + " crosses a realm boundary in a delta chain");
    }
    tessal_core::read::DeltaParts parts =
        TRY(tessal_core::read::open_delta_parts(current.envelope, keys)
                .context("failed to open content record " + id));
    // The id is copied into the link because `current` is overwritten when the walk goes on to the
    // next delta.
    chain.push_back(ChainLink{id, std::move(parts.header), std::move(parts.compressed_delta)});
    const std::string& base_id = chain.back().header.base;
    // The assignment is intended: a base already in the memo ends the walk here, so reading
    // successive versions applies few deltas. Holding `base` also protects it from eviction by the
    // puts below.
    if ((base = memo_lookup(memo, base_id))) break;
    std::optional<tessal_core::model::StoreRecord> found = TRY(content_record_by_id(repo, base_id));
    if (!found) return Error("delta base " + base_id + " is missing from the realm");
    ContentRecord next = *sealing::as_content_record(std::move(*found));
    if (next.kind == ContentKind::ContentDelta) {
      current = std::move(next);
      continue;
    }
    // Opened without the caller's `limit`, which describes the version asked for and not its base.
    base = std::make_shared<const std::vector<std::uint8_t>>(
        TRY(tessal_core::read::open_content(next, keys)
                .context("failed to open content record " + base_id)));
    memo_put(memo, base_id, base);
    break;
  }

  // Rebuild upwards, keeping every version on the way.
  for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
    std::vector<std::uint8_t> ops =
        TRY(tessal_core::encoding::decompress_content(link->compressed_ops)
                .context("delta stream does not inflate"));
    // Only the version asked for has a known bound; the bases on the way keep the general cap.
    const std::uint64_t cap =
        link + 1 == chain.rend() ? limit : tessal_core::encoding::kContentSizeCap;
    auto rebuilt = std::make_shared<const std::vector<std::uint8_t>>(
        TRY(tessal_core::delta::apply_with_limit(*base, ops, link->header.target_len, cap)));
    // The memo may refuse or evict this blob, so the next step takes its base from `base` and not
    // from the memo.
    memo_put(memo, link->id, rebuilt);
    base = std::move(rebuilt);
  }
  return *base;
}

Result<std::vector<std::uint8_t>> file_content(const Repository& repo, std::string_view realm_id,
                                               std::string_view content_id,
                                               std::string_view plaintext_blake3,
                                               std::optional<std::uint64_t> byte_len,
                                               std::string_view path) {
  std::optional<tessal_core::model::StoreRecord> found =
      TRY(content_record_by_id(repo, content_id));
  if (!found) return Error("missing content record " + std::string(content_id));
  const RealmKeys keys = TRY(realm_keys(repo, realm_id));
  // Passing the recorded length as the limit stops an oversized delta or deflated stream while it
  // is rebuilt, before the comparison below.
  std::vector<std::uint8_t> bytes =
      TRY(decrypt_content(repo, *sealing::as_content_record(std::move(*found)), keys,
                          byte_len.value_or(tessal_core::encoding::kContentSizeCap))
              .context("failed to read content " + std::string(content_id) + " of " +
                       std::string(path)));
  // Runs on memo hits too, since decrypt_content checks no hash. Without `byte_len` the hash alone
  // decides.
  if ((byte_len && bytes.size() != *byte_len) ||
      tessal_core::crypto::blake3_hex(bytes) != plaintext_blake3) {
    return Error(ErrorCode::Corrupt, "content hash mismatch for " + std::string(path));
  }
  return bytes;
}

DeltaBaseSource delta_base_source(const Repository& repo, std::string_view realm_id) {
  return HistoryQuery(repo).last_writers(realm_id);
}

std::optional<DeltaBase> delta_base_for(const Repository& repo, const DeltaBaseSource& source,
                                        std::string_view path) {
  if (!source.keys) return std::nullopt;
  const std::optional<std::string_view> current = source.paths.current(path);
  if (!current) return std::nullopt;
  // Copied because the view may point into `source`, while the returned DeltaBase must own its id.
  const std::string content_id(*current);
  Result<std::optional<tessal_core::model::StoreRecord>> found =
      content_record_by_id(repo, content_id);
  if (!found.ok() || !*found) return std::nullopt;
  ContentRecord record = *sealing::as_content_record(std::move(**found));
  // A base of another realm would make a delta no reader of this realm can rebuild.
  if (record.envelope.realm_id != source.realm_id) return std::nullopt;
  // A full record counts as depth 0; a delta brings the depth from its own header. The value
  // returned is the base's depth, not that of the delta to be made on it.
  std::uint32_t depth = 0;
  if (record.kind == ContentKind::ContentDelta) {
    Result<tessal_core::read::DeltaParts> parts =
        tessal_core::read::open_delta_parts(record.envelope, *source.keys);
    // Refusing on the header alone comes before decrypt_content, so a chain that is too deep costs
    // one opening and no rebuild.
    if (!parts.ok() || parts->header.depth >= kMaxDeltaBaseDepth) return std::nullopt;
    depth = parts->header.depth;
  }
  Result<std::vector<std::uint8_t>> bytes = decrypt_content(repo, record, *source.keys);
  if (!bytes.ok()) return std::nullopt;
  return DeltaBase{content_id, std::move(bytes).value(), depth};
}

std::optional<DeltaBase> delta_base_for(const Repository& repo, std::string_view realm_id,
                                        std::string_view path) {
  return delta_base_for(repo, delta_base_source(repo, realm_id), path);
}

}  // namespace txq::repo
