// Sealing and appending changes: the content encoding, the content map, and the three entry points
// that turn pending file operations into records.
#include "repo/history/record_change.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <variant>

#include "core/crypto/base64.h"
#include "core/crypto/blake3.h"
#include "core/crypto/clock.h"
#include "core/crypto/hex.h"
#include "core/crypto/primitives.h"
#include "core/delta.h"
#include "core/json/json.h"
#include "core/json/schema.h"
#include "core/json/text.h"
#include "core/model/keychain.h"
#include "core/model/records.h"
#include "core/sealing/envelopes.h"
#include "core_aliases.h"
#include "repo/history/content.h"
#include "repo/history/history_query.h"
#include "repo/history/merge_analysis.h"
#include "repo/history/realm_ops.h"
#include "repo/history/realm_summary.h"
#include "repo/realms/realm_rotations.h"
#include "repo/realms/realms.h"
#include "repo/store/helper_thread.h"
#include "repo/store/record_log.h"
#include "repo/store/repository.h"
#include "repo/store/signing_identity.h"

namespace txq::repo {

namespace {
using sealing::ContentKind;

// Whether deflating the whole of bytes may gain: always for short inputs; for long ones, whether
// a sample of the start, the middle or the end deflates to less than itself.
bool worth_deflating(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= kWholeDeflateLength) return true;
  const std::size_t offsets[] = {0, (bytes.size() - kCompressSampleLength) / 2,
                                 bytes.size() - kCompressSampleLength};
  for (std::size_t offset : offsets) {
    const std::span<const std::uint8_t> sample = bytes.subspan(offset, kCompressSampleLength);
    if (tessal_core::encoding::compress_content(sample).size() < sample.size()) return true;
  }
  return false;
}

}  // namespace

EncodedContent encode_content(std::span<const std::uint8_t> bytes, const DeltaBase* base,
                              std::uint64_t read_cap) {
  EncodedContent out;
  out.stored = bytes;
  // Readers inflate and rebuild at most read_cap bytes; a plain record opens without a cap.
  if (bytes.size() > read_cap) return out;

  std::vector<std::uint8_t> deflated;
  if (worth_deflating(bytes)) deflated = tessal_core::encoding::compress_content(bytes);
  const bool deflate = !deflated.empty() && deflated.size() < bytes.size();
  const std::size_t best = deflate ? deflated.size() : bytes.size();

  if (base != nullptr && base->depth < kMaxDeltaBaseDepth) {
    std::vector<std::uint8_t> ops = tessal_core::delta::encode(base->bytes, bytes);
    const tessal_core::read::DeltaHeader header{base->content_id, base->depth + 1, bytes.size()};
    Result<std::string> header_json = tessal_core::json::to_compact(header);
    if (ops.size() <= read_cap && header_json.ok() && header_json->size() + 1 < best) {
      std::vector<std::uint8_t> compressed = tessal_core::encoding::compress_content(ops);
      if (header_json->size() + 1 + compressed.size() < best) {
        out.kind = ContentKind::ContentDelta;
        out.depth = header.depth;
        out.encoded.assign(header_json->begin(), header_json->end());
        out.encoded.push_back('\n');
        out.encoded.insert(out.encoded.end(), compressed.begin(), compressed.end());
        out.stored = out.encoded;
        return out;
      }
    }
  }
  if (deflate) {
    out.kind = ContentKind::ContentDeflate;
    out.encoded = std::move(deflated);
    out.stored = out.encoded;
  }
  return out;
}

std::string pending_file_blake3(const PendingFile& file) {
  return file.source ? file.source->plaintext_blake3 : crypto::blake3_hex(file.bytes);
}

std::uint64_t pending_file_length(const PendingFile& file) {
  return file.source ? file.source->length : file.bytes.size();
}

ContentMap content_map_from_ops(std::span<const CachedChangeOps> changes) {
  ContentMap map;
  for (const CachedChangeOps& change : changes) {
    for (const ChangeOp& op : change.ops) {
      if (const auto* put = std::get_if<PutFile>(&op)) {
        map.insert_or_assign(put->plaintext_blake3,
                             ContentMapEntry{put->content_id, kUnknownDepth, {}});
      }
    }
  }
  return map;
}

namespace {

// The BLAKE3 of every file operation's bytes as its 32 bytes, in the order of ops, hashed on every
// core: a first recording of a large tree puts many files, and their hashes as texts weighed three
// times as much. Zeros for a deletion and for a file read from its descriptor, whose source holds
// its hash as text already.
std::vector<crypto::Blake3Digest> pending_file_digests(std::span<const PendingOp> ops) {
  std::vector<crypto::Blake3Digest> digests(ops.size());
  for_each_shared(ops.size(), [&](std::size_t i) {
    if (const auto* file = std::get_if<PendingFile>(&ops[i]); file != nullptr && !file->source) {
      digests[i] = crypto::blake3(file->bytes);
    }
  });
  return digests;
}

// A pending file's hash as text: its source's, or else its digest spelled into `spelled`, which has
// room for 64 characters.
std::string_view pending_hash_text(const PendingFile& file, const crypto::Blake3Digest& digest,
                                   char* spelled) {
  if (file.source) return file.source->plaintext_blake3;
  crypto::hex_encode_to(digest, spelled);
  return std::string_view(spelled, 2 * digest.size());
}

// Below this many bytes in all, the files to record are hashed here so that only their entries
// are taken from the summary; above it, hashing them twice would cost more than the whole map.
constexpr std::size_t kPrehashLimit = 64u << 20;

// The content map of a realm for recording `ops`: from the realm's summary when it knows the
// realm's contents, else from the operations table.
Result<ContentMap> realm_content_map(const Repository& repo, std::string_view realm_id,
                                     const RealmSummary* summary, std::span<const PendingOp> ops) {
  if (summary == nullptr || !summary->contents_known()) {
    const RealmOpsList changes = TRY(realm_ops(repo, realm_id));
    return content_map_from_ops(*changes);
  }
  ContentMap map;
  // A realm with no change yet (its first recording) holds no content to reuse: its files are not
  // hashed for lookups that cannot find anything.
  if (summary->size() == 0) return map;
  std::uint64_t total = 0;
  for (const PendingOp& op : ops) {
    if (const auto* file = std::get_if<PendingFile>(&op)) total += pending_file_length(*file);
  }
  if (total <= kPrehashLimit) {
    const std::vector<crypto::Blake3Digest> digests = pending_file_digests(ops);
    char spelled[2 * crypto::kBlake3Length];
    for (std::size_t i = 0; i < ops.size(); ++i) {
      const auto* file = std::get_if<PendingFile>(&ops[i]);
      if (file == nullptr) continue;
      const std::string_view hash = pending_hash_text(*file, digests[i], spelled);
      if (std::optional<std::string_view> id = summary->content_for(hash)) {
        map.insert_or_assign(std::string(hash),
                             ContentMapEntry{std::string(*id), kUnknownDepth, {}});
      }
    }
    return map;
  }
  const std::vector<std::pair<std::string_view, std::string_view>> contents = summary->contents();
  map.reserve(contents.size());
  for (const auto& [hash, id] : contents) {
    map.emplace(std::string(hash), ContentMapEntry{std::string(id), kUnknownDepth, {}});
  }
  return map;
}

// When a change is dated. A view merges its realms' changes by recorded time, then id, so a change
// must come after every change of the clone's other realms: where one of them was recorded this
// second or later (two realms recorded into within one second, or another clone's clock running
// ahead), the change is dated one second after the latest of them, so that a path it takes over
// from another realm shows its file. A realm whose summary cannot be read is passed over (the
// view is folded again then).
namespace {
std::int64_t recorded_time(const Repository& repo, std::string_view realm_id) {
  std::int64_t at = crypto::now_unix();
  Result<std::vector<RealmManifest>> realms = list_realms(repo);
  if (!realms.ok()) return at;
  const HistoryQuery history(repo);
  for (const RealmManifest& other : *realms) {
    if (other.id == realm_id) continue;
    Result<std::optional<std::int64_t>> latest = history.latest_recorded_since(other.id, at);
    if (latest.ok() && *latest && **latest >= at) at = **latest + 1;
  }
  return at;
}
}  // namespace

Result<ChangeEnvelope> record_with(const Repository& repo, const StoreLock& lock,
                                   std::span<const PendingOp> ops, const RealmManifest& realm,
                                   std::string_view message, std::vector<std::string> parents,
                                   RealmSummaryPtr summary, SealedChange* sealed,
                                   const std::function<void()>& on_sealed) {
  ContentMap content_map = TRY(realm_content_map(repo, realm.id, summary.get(), ops));
  ChangeRequest request;
  request.parents = std::move(parents);
  request.realm = realm;
  request.message = std::string(message);
  request.recorded_at = recorded_time(repo, realm.id);
  request.stream_if_large = sealed != nullptr;
  request.extend_content_map = false;
  SealedChange change;
  ChangeEnvelope envelope = TRY(record_change_raw(repo, lock, ops, request, content_map, &change));
  // Every content the realm holds, by hash: a large tree's need not be held while its summary is
  // built.
  content_map = ContentMap();
  if (on_sealed) on_sealed();
  // The summary follows the log at once, so that the next record finds it current, from the
  // operations just sealed rather than the change read back. A summary that cannot follow is
  // only rebuilt later.
  if (summary != nullptr) {
    CachedChangeOps recorded{
        envelope.id, 0, std::move(change.fields.parents), change.fields.recorded_at, {}};
    recorded.packed = &change.ops;
    (void)realm_summary_after_record(repo, realm.id, std::move(summary), recorded);
    change.fields.parents = std::move(recorded.parents);
  }
  if (sealed != nullptr) *sealed = std::move(change);
  return envelope;
}

// Recording on top of what this keychain can read of a realm whose newer changes it cannot:
// the change would seal under an older key generation, which members revoked since hold.
Error withheld_generation(const RealmManifest& realm) {
  return Error(
      ErrorCode::Locked,
      "realm " + realm.name +
          " has changes sealed under a key generation this keychain does not hold; "
          "recording now would seal under an older generation that revoked members may "
          "hold. Get the new key first (a fresh grant or bundle of this realm from a member)");
}

// Whether changes left out of the realm include one sealed under a generation this keychain
// lacks; those that do not open under a generation it holds do not count.
Result<bool> lacks_a_generation(const Repository& repo, const RealmManifest& realm,
                                const WithheldChanges& withheld) {
  if (withheld.empty()) return false;
  return lacks_generation(withheld, TRY(realm_keys(repo, realm.id)));
}

// Several heads that disagree on a path cannot take a new change on top: the merge comes first.
Status refuse_conflicting_heads(const RealmManifest& realm, const MergeAnalysis& analysis) {
  if (analysis.heads.size() < 2 || !analysis.has_conflicts()) return {};
  std::vector<std::string> paths;
  for (const auto& conflict : analysis.conflicts) paths.push_back(conflict.path);
  return Error(ErrorCode::Conflict, "realm " + realm.name + " has " +
                                        std::to_string(analysis.heads.size()) +
                                        " divergent heads with conflicting path(s) " +
                                        tessal_core::json::join(paths, ", ") + "; run txq merge " +
                                        realm.name + " first");
}

// The merge of heads a working tree's base holds, refused when they conflict.
Result<MergeAnalysis> base_heads_analysis(const Repository& repo, const RealmManifest& realm,
                                          std::vector<std::string> heads) {
  RealmOpsStats ops_stats;
  const RealmOpsList changes = TRY(realm_ops(repo, realm.id, &ops_stats));
  if (TRY(lacks_a_generation(repo, realm, ops_stats.withheld))) return withheld_generation(realm);
  MergeAnalysis analysis = analyze_merge_of(*changes, std::move(heads));
  TRY(refuse_conflicting_heads(realm, analysis));
  return analysis;
}

// The operations of a change that joins the analysed heads: `ops`, then every path the three-way
// merge found changed on some side and `ops` leaves alone, in the state the merge decided.
Result<std::vector<PendingOp>> join_ops(const Repository& repo, const RealmManifest& realm,
                                        std::span<const PendingOp> ops,
                                        const MergeAnalysis& analysis) {
  std::vector<PendingOp> joined(ops.begin(), ops.end());
  std::set<std::string> recorded;
  for (const PendingOp& op : ops) {
    recorded.insert(std::visit([](const auto& o) { return o.path; }, op));
  }
  for (const auto& [path, merged] : analysis.merged_files) {
    if (recorded.contains(path)) continue;
    if (!merged) {
      joined.push_back(PendingDelete{path});
      continue;
    }
    PendingFile put;
    put.path = path;
    put.bytes = TRY(file_content(repo, realm.id, merged->content_id, merged->plaintext_blake3,
                                 merged->byte_len, path));
    put.executable = merged->executable;
    joined.push_back(std::move(put));
  }
  return joined;
}

}  // namespace

Result<ChangeEnvelope> record_pending_ops(const Repository& repo, const StoreLock& lock,
                                          std::span<const PendingOp> ops,
                                          const RealmManifest& realm, std::string_view message,
                                          SealedChange* sealed,
                                          const std::function<void()>& on_sealed) {
  // The summary keeps the realm's heads: with one head there is nothing to merge and no graph to
  // build. Without a summary the operations table answers (and reports its own errors).
  RealmSummaryStats summary_stats;
  Result<RealmSummaryPtr> summary = realm_summary(repo, realm.id, nullptr, &summary_stats);
  if (summary_stats.withheld) return withheld_generation(realm);
  if (summary.ok()) {
    std::optional<std::vector<std::string>> heads = (*summary)->heads();
    if (heads && heads->size() == 1) {
      return record_with(repo, lock, ops, realm, message, std::move(*heads),
                         std::move(summary).value(), sealed, on_sealed);
    }
  }
  RealmOpsStats ops_stats;
  const RealmOpsList changes = TRY(realm_ops(repo, realm.id, &ops_stats));
  if (TRY(lacks_a_generation(repo, realm, ops_stats.withheld))) return withheld_generation(realm);
  MergeAnalysis analysis = analyze_merge(*changes, /*fold_lone_head=*/false);
  TRY(refuse_conflicting_heads(realm, analysis));
  // A change on several heads joins them: besides the paths recorded, it restates every path the
  // three-way merge found changed on some side, so that the files at the join are what the merge
  // decided, not whichever side the fold happens to apply last. The operations are copied only
  // then: a first recording of a large tree (no head yet) would hold each twice.
  if (analysis.heads.size() < 2) {
    return record_with(repo, lock, ops, realm, message, std::move(analysis.heads),
                       summary.ok() ? std::move(summary).value() : nullptr, sealed, on_sealed);
  }
  const std::vector<PendingOp> joined = TRY(join_ops(repo, realm, ops, analysis));
  return record_with(repo, lock, joined, realm, message, std::move(analysis.heads),
                     summary.ok() ? std::move(summary).value() : nullptr, sealed, on_sealed);
}

Result<ChangeEnvelope> record_pending_ops_on_base(
    const Repository& repo, const StoreLock& lock, std::span<const PendingOp> ops,
    const RealmManifest& realm, std::string_view message, std::vector<std::string> parents,
    SealedChange* sealed, const std::function<void()>& on_sealed) {
  if (parents.size() < 2) {
    return record_pending_ops_with_parents(repo, lock, ops, realm, message, std::move(parents),
                                           sealed, on_sealed);
  }
  // Several heads in the base: the change joins them, so it restates what their merge decided,
  // as a join on the realm's current heads does. Carrying only the user's paths, its files would
  // be whichever side the fold applies last, and a later merge would take that for a decision
  // made after the other side, dropping it without a conflict.
  MergeAnalysis analysis = TRY(base_heads_analysis(repo, realm, std::move(parents)));
  const std::vector<PendingOp> joined = TRY(join_ops(repo, realm, ops, analysis));
  return record_pending_ops_with_parents(repo, lock, joined, realm, message,
                                         std::move(analysis.heads), sealed, on_sealed);
}

Status check_recordable_on_base(const Repository& repo, const RealmManifest& realm,
                                const std::vector<std::string>& parents) {
  if (parents.size() < 2) return {};
  TRY(base_heads_analysis(repo, realm, parents));
  return {};
}

Result<ChangeEnvelope> recorded_envelope(const Repository& repo, ChangeEnvelope envelope) {
  if (!envelope.ciphertext.empty()) return envelope;
  const std::shared_ptr<const SegmentIndex> index = TRY(repo.log().segment_index());
  const SegmentIndexEntry* entry = index->first_with_id(envelope.id);
  if (entry == nullptr) {
    return Error(ErrorCode::Corrupt, "change " + envelope.id +
                                         " was recorded but is not in the record log; run txq "
                                         "verify");
  }
  const std::vector<std::string> lines =
      TRY(repo.log().read_segment_lines_at(std::span<const SegmentIndexEntry* const>(&entry, 1)));
  StoreRecord record = TRY(RecordLog::parse_known_record(*entry, lines.at(0)));
  auto* change = std::get_if<StoreRecord::kChange>(&record);
  if (change == nullptr || change->id != envelope.id) {
    return Error(ErrorCode::Corrupt,
                 "record " + envelope.id + " in the record log is not the change recorded");
  }
  return std::move(*change);
}

Status check_recordable(const Repository& repo, const RealmManifest& realm) {
  RealmSummaryStats summary_stats;
  Result<RealmSummaryPtr> summary = realm_summary(repo, realm.id, nullptr, &summary_stats);
  if (summary_stats.withheld) return withheld_generation(realm);
  if (summary.ok()) {
    std::optional<std::vector<std::string>> heads = (*summary)->heads();
    if (heads && heads->size() == 1) return {};
  }
  RealmOpsStats ops_stats;
  const RealmOpsList changes = TRY(realm_ops(repo, realm.id, &ops_stats));
  if (TRY(lacks_a_generation(repo, realm, ops_stats.withheld))) return withheld_generation(realm);
  const MergeAnalysis analysis = analyze_merge(*changes, /*fold_lone_head=*/false);
  TRY(refuse_conflicting_heads(realm, analysis));
  return {};
}

Result<ChangeEnvelope> record_pending_ops_with_parents(
    const Repository& repo, const StoreLock& lock, std::span<const PendingOp> ops,
    const RealmManifest& realm, std::string_view message, std::vector<std::string> parents,
    SealedChange* sealed, const std::function<void()>& on_sealed) {
  RealmSummaryStats summary_stats;
  Result<RealmSummaryPtr> summary = realm_summary(repo, realm.id, nullptr, &summary_stats);
  if (summary_stats.withheld) return withheld_generation(realm);
  return record_with(repo, lock, ops, realm, message, std::move(parents),
                     summary.ok() ? std::move(summary).value() : nullptr, sealed, on_sealed);
}

namespace {

// A file read from its descriptor: stored deflated when that is shorter, from the deflated bytes
// the first reading kept or else as the file is read again.
EncodedContent encode_file_source(std::shared_ptr<const FileSource> source) {
  EncodedContent out;
  out.kind = source->kind();
  if (source->deflate) out.stored = source->deflated;
  out.source = std::move(source);
  return out;
}

// Whether a content goes to the log as it is sealed: one read from its file as it is sealed, or
// one whose line is too long to hold.
bool streamed_content(const EncodedContent& encoded) {
  return encoded.stored.size() > kStreamedContentLength ||
         (encoded.source != nullptr && encoded.stored.empty());
}

// What recording a list of operations appends: the change, whose puts name a reused content by
// its id and a new one by a placeholder of the same length, and the contents the realm lacks, each
// once however many puts share its bytes. A new content is known by the index of the first put
// that names it, in the change's operations and in the pending ones alike (they run in step), and
// is encoded from that pending file only as its turn to be sealed comes: a first recording of a
// large tree makes a content of every file, and their encodings held all at once would weigh more
// than the operations.
struct ChangeDraft {
  SealedChange change;
  std::span<const PendingOp> ops;
  std::vector<std::size_t> contents;  // the first put of each new content, ascending
  // The further puts of a new content's bytes: (content, put), ascending. Few trees have many.
  std::vector<std::pair<std::size_t, std::size_t>> shared_puts;
};

// The new contents of one plan by the hash of their bytes: slots of open addressing that hold a
// content's number plus one (zero is empty), each compared by the hash its first put holds. Room
// for every put of the change at half load is made once, so nothing grows and no hash is copied:
// a map of hash texts to numbers would hold a node and a copy of each hash beside the operations.
class NewContentTable {
 public:
  NewContentTable(const ChangeDraft& draft, std::size_t puts) : draft_(draft) {
    std::size_t room = 16;
    while (room < 2 * puts) room *= 2;
    slots_.assign(room, 0);
  }

  // The number of the new content with these bytes, made the next one where there is none yet;
  // true with it when it was made here (its first put is then to be added to the draft).
  std::pair<std::size_t, bool> find_or_add(std::string_view hash) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = std::hash<std::string_view>{}(hash)&mask;; at = (at + 1) & mask) {
      if (slots_[at] == 0) {
        slots_[at] = draft_.contents.size() + 1;
        return {draft_.contents.size(), true};
      }
      const std::size_t content = slots_[at] - 1;
      if (draft_.change.ops[draft_.contents[content]].plaintext_blake3() == hash) {
        return {content, false};
      }
    }
  }

 private:
  const ChangeDraft& draft_;
  std::vector<std::size_t> slots_;
};

// The key, signer and content timestamp a change and its new contents are sealed with.
struct ChangeSealing {
  const sealing::SealingKey& key;
  const SigningIdentity& identity;
  std::int64_t contents_created_at;
};

// Packs the pending operations, each put with a placeholder id of the length every record id has
// (the change line's length is bounded before its ids are known) and its hash, which is made in
// place on every core once all are packed: a list of the hashes beside the operations would hold
// 32 bytes more a file while the change is planned. A file read from its descriptor brings its
// hash as text.
Status pack_pending_ops(std::span<const PendingOp> ops, PackedOps& packed) {
  static const std::string id_placeholder =
      std::string(OpView::kIdPrefix) + std::string(2 * crypto::kBlake3Length, '0');
  static constexpr crypto::Blake3Digest kNoHashYet{};
  std::size_t text_size = 0;
  for (const PendingOp& op : ops) {
    text_size += std::visit([](const auto& o) { return o.path.size(); }, op);
    if (const auto* file = std::get_if<PendingFile>(&op)) {
      text_size += PackedOps::kPutTextSize + (file->renamed_from ? file->renamed_from->size() : 0);
    }
  }
  packed.reserve(ops.size(), text_size);
  for (const PendingOp& op : ops) {
    bool added = false;
    if (const auto* removal = std::get_if<PendingDelete>(&op)) {
      added = packed.add(OpView(false, removal->path, {}, {}, 0, false, std::nullopt));
    } else {
      const PendingFile& file = std::get<PendingFile>(op);
      const std::optional<std::string_view> from =
          file.renamed_from ? std::optional<std::string_view>(*file.renamed_from) : std::nullopt;
      added = packed.add(
          file.source
              ? OpView(true, file.path, id_placeholder, file.source->plaintext_blake3,
                       file.source->length, file.executable, from)
              : OpView::with_blake3_bytes(true, file.path, id_placeholder, kNoHashYet.data(),
                                          file.bytes.size(), file.executable, from));
    }
    if (!added) {
      return Error(std::visit([](const auto& o) { return o.path; }, op) +
                   " is too long a path to record; give it a shorter name");
    }
  }
  for_each_shared(ops.size(), [&](std::size_t i) {
    const auto* file = std::get_if<PendingFile>(&ops[i]);
    if (file == nullptr || file->source) return;
    const crypto::Blake3Digest digest = crypto::blake3(file->bytes);
    std::memcpy(packed.blake3_bytes_at(i), digest.data(), digest.size());
  });
  return {};
}

// Decides, put by put, whether a content the log already holds for the realm is reused or a new
// one is encoded. Writes nothing.
Result<ChangeDraft> plan_change(const Repository& repo, std::span<const PendingOp> ops,
                                const ChangeRequest& request, const ContentMap& content_map) {
  const std::string& realm_id = request.realm.id;
  // Reuse needs a content record of this realm that the log really holds: a content map can name
  // records of other realms or records never written. The index is taken only when needed.
  std::shared_ptr<const SegmentIndex> index;
  ChangeDraft draft;
  draft.ops = ops;
  ChangePlaintext& plaintext = draft.change.fields;
  plaintext.message = request.message;
  plaintext.recorded_at = request.recorded_at;
  plaintext.parents = request.parents;
  plaintext.origin = request.origin;
  PackedOps& packed = draft.change.ops;
  TRY(pack_pending_ops(ops, packed));
  NewContentTable fresh(draft, packed.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (!std::holds_alternative<PendingFile>(ops[i])) continue;
    const OpView put = packed[i];
    const std::string_view hash = put.plaintext_blake3();
    // A first recording has no content to reuse: no key is made for a lookup that cannot find.
    if (auto known = content_map.empty() ? content_map.end() : content_map.find(std::string(hash));
        known != content_map.end()) {
      const ContentMapEntry& candidate = known->second;
      bool usable = candidate.recorded_in == realm_id;
      if (!usable) {
        if (!index) index = TRY(repo.log().segment_index());
        const SegmentIndexEntry* entry = index->first_content(candidate.content_id);
        usable = entry != nullptr && entry->realm_id == realm_id;
      }
      // An id not of the form of the placeholder is no record's: the bytes are stored again.
      if (usable && packed.set_content_id(i, candidate.content_id)) continue;
    }
    const auto [content, made] = fresh.find_or_add(hash);
    if (made) {
      draft.contents.push_back(i);
    } else {
      draft.shared_puts.emplace_back(content, i);
    }
  }
  std::sort(draft.shared_puts.begin(), draft.shared_puts.end());
  return draft;
}

// Contents encoded at a time ahead of their sealing, and the fewest sealed as one part of them:
// a window bounds the encoded and sealed bytes held before they are written (a few thousand
// small files, or some megabytes of file bytes, whichever comes first), a part the work a thread
// takes at once.
constexpr std::size_t kSealedRunContents = 1 << 12;
constexpr std::size_t kSealedRunBytes = 16 << 20;
constexpr std::size_t kSealedPartContents = 256;

// The encodings of the draft's new contents [begin, begin + encoded.size()).
struct EncodedWindow {
  std::size_t begin = 0;
  std::vector<EncodedContent> encoded;

  std::size_t end() const { return begin + encoded.size(); }
  EncodedContent& at(std::size_t content) { return encoded[content - begin]; }
};

// Encodes the new contents from `next` on, on every core: as many as a window holds.
void encode_window(const ChangeDraft& draft, std::size_t next, EncodedWindow& window) {
  std::size_t end = next;
  std::uint64_t bytes = 0;
  while (end < draft.contents.size() && end - next < kSealedRunContents &&
         (end == next || bytes < kSealedRunBytes)) {
    const PendingFile& file = std::get<PendingFile>(draft.ops[draft.contents[end]]);
    if (!file.source) bytes += file.bytes.size();
    ++end;
  }
  window.begin = next;
  window.encoded = std::vector<EncodedContent>(end - next);
  for_each_shared(end - next, [&](std::size_t k) {
    const PendingFile& file = std::get<PendingFile>(draft.ops[draft.contents[next + k]]);
    window.encoded[k] =
        file.source ? encode_file_source(file.source)
                    : encode_content(file.bytes, file.delta_base ? &*file.delta_base : nullptr);
  });
}

// Where the run of contents held whole that starts at `next` (one not streamed) ends, within the
// window encoded.
std::size_t held_run_end(const EncodedWindow& window, std::size_t next) {
  std::size_t end = next;
  std::size_t run_bytes = 0;
  while (end < window.end() && !streamed_content(window.encoded[end - window.begin]) &&
         end - next < kSealedRunContents && (end == next || run_bytes < kSealedRunBytes)) {
    run_bytes += window.encoded[end - window.begin].stored.size();
    ++end;
  }
  return end;
}

// An upper bound on the bytes of the content lines held in one text while the draft is appended:
// every content line not streamed, when they are too few to be sealed in parts (and so all lie in
// the first window, unless their bytes filled it first).
Result<std::size_t> held_contents_length(const ChangeDraft& draft, const EncodedWindow& first,
                                         const ChangeSealing& sealing) {
  std::size_t reserve = 0;
  if (draft.contents.size() >= 2 * kSealedPartContents) return reserve;
  for (const EncodedContent& content : first.encoded) {
    if (!streamed_content(content)) {
      reserve +=
          TRY(sealing::sealed_content_line_length(content.kind, content.stored.size(), sealing.key,
                                                  sealing.contents_created_at)) +
          1;
    }
  }
  return reserve;
}

// An upper bound on the length of a sealed change's line: its ciphertext and ids, its author
// escaped at worst, and the field names.
std::size_t change_line_length(const ChangeEnvelope& envelope) {
  const tessal_core::model::Author& author = envelope.author;
  return envelope.ciphertext.size() + envelope.nonce.size() + envelope.signature.size() +
         envelope.id.size() + author.verify_key.size() + 4096 +
         6 * (envelope.realm_id.size() + author.name.size() + author.email.size());
}

// Whether a change's text would be longer than kStreamedChangeLength, judged from its operations
// without writing it: each takes its paths and about a hundred and fifty bytes of ids, hash,
// length and field names.
bool streamed_change(const SealedChange& change) {
  std::size_t length = change.fields.message.size();
  for (std::size_t i = 0; i < change.ops.size(); ++i) {
    const OpView op = change.ops[i];
    length += 160 + op.path.size() + (op.renamed_from ? op.renamed_from->size() : 0);
    if (length > kStreamedChangeLength) return true;
  }
  return false;
}

// Writes a packed change's operations into its text, each through one ChangeOp whose strings keep
// their room from one operation to the next, by the writer of ChangeOp itself: the text is byte
// for byte that of the plaintext holding them.
class PackedOpsWriter {
 public:
  explicit PackedOpsWriter(const PackedOps& ops) : ops_(ops) {}

  sealing::ChangeOpsWriter writer() {
    return sealing::ChangeOpsWriter{ops_.size(), [this](std::string& text, std::size_t i) {
                                      ops_[i].assign_to(scratch_);
                                      return tessal_core::json::append_compact(text, scratch_);
                                    }};
  }

 private:
  const PackedOps& ops_;
  ChangeOp scratch_;
};

// Appends a sealed change's line to `block`. The line is reserved only now, so that it is not
// held beside the text being signed; the envelope lends its ciphertext to the record written and
// takes it back.
Status append_change_line(std::string& block, ChangeEnvelope& envelope) {
  block.reserve(block.size() + change_line_length(envelope) + 1);
  StoreRecord line(std::in_place_index<StoreRecord::kChange>, std::move(envelope));
  Status appended = tessal_core::json::append_compact(block, line);
  envelope = std::get<StoreRecord::kChange>(std::move(line));
  TRY(std::move(appended));
  block += '\n';
  return {};
}

// Seals the change into `block`, or with `streamed` writes its line to the append as it is sealed
// (what the block holds first, by write_block; the line's pieces by write), its line feed left in
// the block.
Result<ChangeEnvelope> seal_change_line(const SealedChange& change, const ChangeSealing& sealing,
                                        bool streamed, std::string& block,
                                        const std::function<Status()>& write_block,
                                        const std::function<Status(std::string_view)>& write) {
  PackedOpsWriter ops(change.ops);
  if (!streamed) {
    ChangeEnvelope envelope = TRY(sealing::seal_change(
        change.fields, ops.writer(), sealing.key, sealing.identity.signer(), crypto::now_unix()));
    TRY(append_change_line(block, envelope));
    return envelope;
  }
  TRY(write_block());
  ChangeEnvelope envelope = TRY(
      sealing::write_streamed_change_line(change.fields, ops.writer(), sealing.key,
                                          sealing.identity.signer(), crypto::now_unix(), write));
  block += '\n';
  return envelope;
}

// Takes in a sealed content (they come in order; `shared_at` walks the draft's shared puts with
// them): its id goes into the puts that name it in place of their placeholder and, where the
// caller keeps a content map, into the map.
Status take_sealed_content(ChangeDraft& draft, std::size_t content, std::size_t& shared_at,
                           EncodedContent& encoded, std::string content_id, ContentMap* content_map,
                           std::string_view realm_id) {
  const auto set = [&](std::size_t put) -> Status {
    if (!draft.change.ops.set_content_id(put, content_id)) {
      return Error("content " + content_id + " has an id of an unexpected length");
    }
    return {};
  };
  const std::size_t first = draft.contents[content];
  TRY(set(first));
  for (; shared_at < draft.shared_puts.size() && draft.shared_puts[shared_at].first == content;
       ++shared_at) {
    TRY(set(draft.shared_puts[shared_at].second));
  }
  if (content_map != nullptr) {
    content_map->insert_or_assign(
        std::string(draft.change.ops[first].plaintext_blake3()),
        ContentMapEntry{std::move(content_id), encoded.depth, std::string(realm_id)});
  }
  encoded = EncodedContent();
  return {};
}

// Seals a content whose line goes to the log as it is sealed, through `sink`; its id.
Result<std::string> write_streamed_content(const EncodedContent& encoded,
                                           const ChangeSealing& sealing,
                                           const std::function<Status(std::string_view)>& sink) {
  if (encoded.stored.empty() && encoded.source) {
    return sealing::write_streamed_content_line(encoded.kind, file_source_pass(*encoded.source),
                                                sealing.key, sealing.contents_created_at, sink);
  }
  return sealing::write_sealed_content_line(encoded.kind, encoded.stored, sealing.key,
                                            sealing.contents_created_at, sink);
}

// Seals the draft's new contents and then its change into one append, acknowledged once the
// change is in, and records the new contents in the content map. With `may_stream`, a large
// change goes to the log as it is sealed: the line ends with its line feed only once whole, so a
// process that dies within it leaves an unterminated last line, which no reader takes for a
// record and the next append cuts off.
Result<ChangeEnvelope> append_change(const Repository& repo, const StoreLock& lock,
                                     ChangeDraft& draft, const ChangeSealing& sealing,
                                     ContentMap& content_map, bool extend_content_map,
                                     SealedChange* sealed_change, bool may_stream) {
  // The lines are built where they are written from, reserved once: a content is held as its
  // stored bytes and its line and nothing more; one longer than kStreamedContentLength goes to the
  // log as it is sealed, so that its text is never held at all.
  EncodedWindow window;
  encode_window(draft, 0, window);
  std::string block;
  block.reserve(TRY(held_contents_length(draft, window, sealing)));
  // Opened at the first write, so that a failure before it leaves the log untouched; dropped
  // without its commit, it cuts the log back.
  std::optional<SegmentAppend> append;
  auto write_block = [&]() -> Status {
    if (!append) append.emplace(TRY(repo.log().begin_append(lock)));
    TRY(append->write(block));
    block.clear();
    return {};
  };

  std::size_t shared_at = 0;
  auto sealed = [&](std::size_t content, std::string content_id) {
    return take_sealed_content(draft, content, shared_at, window.at(content), std::move(content_id),
                               extend_content_map ? &content_map : nullptr, sealing.key.realm_id);
  };
  const std::size_t count = draft.contents.size();
  for (std::size_t next = 0; next < count;) {
    if (next == window.end()) encode_window(draft, next, window);
    if (streamed_content(window.at(next))) {
      const std::size_t content = next++;
      TRY(write_block());
      std::string content_id =
          TRY(write_streamed_content(window.at(content), sealing,
                                     [&](std::string_view piece) { return append->write(piece); }));
      block += '\n';
      TRY(sealed(content, std::move(content_id)));
      continue;
    }
    // A run of contents held whole: each line is sealed on its own, so a long run is sealed in
    // parts on every core and each part goes to the log as one large write, in order.
    const std::size_t end = held_run_end(window, next);
    const std::vector<std::pair<std::size_t, std::size_t>> parts =
        shared_parts(end - next, kSealedPartContents);
    std::vector<std::string> texts(parts.size());
    std::vector<std::string> ids(end - next);
    std::vector<std::optional<Error>> failures(parts.size());
    for_each_part(parts.size(), [&](std::size_t k) {
      // A single part is sealed straight into the block, as a short recording always was.
      std::string& text = parts.size() == 1 ? block : texts[k];
      for (std::size_t i = parts[k].first; i < parts[k].second; ++i) {
        const EncodedContent& encoded = window.at(next + i);
        Result<std::string> id = sealing::append_sealed_content_line(
            text, encoded.kind, encoded.stored, sealing.key, sealing.contents_created_at);
        if (!id.ok()) {
          failures[k] = std::move(id).error();
          return;
        }
        ids[i] = std::move(id).value();
        text += '\n';
      }
    });
    for (std::optional<Error>& failure : failures) {
      if (failure) return std::move(*failure);
    }
    if (parts.size() > 1) {
      TRY(write_block());
      for (std::string& text : texts) {
        TRY(append->write(text));
        text = std::string();
      }
    }
    for (std::size_t i = 0; i < ids.size(); ++i) TRY(sealed(next + i, std::move(ids[i])));
    next = end;
  }
  window = EncodedWindow();

  ChangeEnvelope envelope = TRY(
      seal_change_line(draft.change, sealing, may_stream && streamed_change(draft.change), block,
                       write_block, [&](std::string_view piece) { return append->write(piece); }));
  TRY(write_block());
  TRY(append->commit());
  if (sealed_change != nullptr) *sealed_change = std::move(draft.change);
  return envelope;
}

}  // namespace

Result<ChangeEnvelope> record_change_raw(const Repository& repo, const StoreLock& lock,
                                         std::span<const PendingOp> ops,
                                         const ChangeRequest& request, ContentMap& content_map,
                                         SealedChange* sealed) {
  const std::string& realm_id = request.realm.id;
  const tessal_core::model::RealmKeys keys = TRY(realm_keys(repo, realm_id));
  TRY(check_sealing_generation(repo, request.realm, keys));
  const tessal_core::model::RealmKeys::Sealing sealing_key = keys.sealing();
  const sealing::SealingKey sealing{realm_id, sealing_key.generation, sealing_key.key};
  const SigningIdentity identity = TRY(load_signing_identity(repo));
  const std::int64_t contents_created_at = crypto::now_unix();
  ChangeDraft draft = TRY(plan_change(repo, ops, request, content_map));
  return append_change(repo, lock, draft, ChangeSealing{sealing, identity, contents_created_at},
                       content_map, request.extend_content_map, sealed,
                       request.stream_if_large && sealed != nullptr);
}

}  // namespace txq::repo
