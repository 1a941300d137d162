#include "wasm/realm_view.h"

#include <set>
#include <utility>

#include "core/authority.h"
#include "core/crypto/base64.h"
#include "core/crypto/blake3.h"
#include "core/crypto/keys.h"
#include "core/crypto/record_ids.h"
#include "core/delta.h"
#include "core/encoding.h"
#include "core/json/schema.h"
#include "core/json/text.h"
#include "core/manifest.h"
#include "core/model/documents.h"
#include "core/model/records.h"
#include "core/model/review_reports.h"
#include "core/read/open.h"

namespace tessal_wasm {

namespace crypto = tessal_core::crypto;
namespace json = tessal_core::json;
namespace model = tessal_core::model;
namespace read = tessal_core::read;
using tessal_core::Error;
using tessal_core::Result;
using tessal_core::Status;

namespace {

// The longest delta chain a file is rebuilt through.
constexpr std::size_t kMaxDeltaChain = 4096;

Result<model::RealmKeys> keys_of(const model::RealmKeyEntry& entry) {
  std::map<std::uint32_t, crypto::SymmetricKey> keys;
  keys.emplace(entry.generation, TRY(crypto::realm_key_from_b64(entry.key)));
  for (const model::RealmKeyGeneration& previous : entry.previous) {
    if (previous.generation >= entry.generation) {
      return Error("the realm key entry lists generation " + std::to_string(previous.generation) +
                   " as previous to " + std::to_string(entry.generation));
    }
    keys.insert_or_assign(previous.generation, TRY(crypto::realm_key_from_b64(previous.key)));
  }
  return model::RealmKeys::create(entry.generation, std::move(keys));
}

// The sealed manifest names no key generation: the newest key that opens it wins.
Result<tessal_core::manifest::SealedRealmManifest> open_manifest(const model::RealmKeys& keys,
                                                                 std::string_view realm_id,
                                                                 std::string_view sealed) {
  std::optional<Error> first_failure;
  for (auto it = keys.keys().rbegin(); it != keys.keys().rend(); ++it) {
    auto opened = tessal_core::manifest::open_realm_manifest(it->second, realm_id, sealed);
    if (opened.ok()) return opened;
    if (!first_failure) first_failure = std::move(opened).error();
  }
  return std::move(*first_failure).context("the realm's sealed manifest does not open");
}

// A record's id is a hash of its sealed fields: a record whose id is not its own is forged or
// relabelled.
Status check_derived_id(std::string_view kind, const std::string& id, const std::string& derived) {
  if (id == derived) return {};
  return Error(std::string(kind) + " " + id + " has an invalid derived id");
}

// The kinds whose records are decisions that need review authority.
bool needs_authority(const model::ReviewRecordKind& kind) {
  return std::holds_alternative<model::ReviewRecordKind::Promotion>(kind) ||
         std::holds_alternative<model::ReviewRecordKind::Approval>(kind) ||
         std::holds_alternative<model::ReviewRecordKind::Rejection>(kind) ||
         std::holds_alternative<model::ReviewRecordKind::Abandonment>(kind) ||
         std::holds_alternative<model::ReviewRecordKind::Supersession>(kind);
}

}  // namespace

Result<RealmView> RealmView::open(std::string records, std::string_view entry_json,
                                  std::string_view sealed_manifest) {
  auto entry = json::from_str<model::RealmKeyEntry>(entry_json);
  if (!entry.ok()) return std::move(entry).error().context("invalid realm key entry");
  auto keys = keys_of(*entry);
  if (!keys.ok()) return std::move(keys).error().context("invalid realm key entry");
  RealmView view(std::move(*keys));
  view.records_ = std::move(records);
  view.realm_id_ = entry->realm_id;
  view.realm_name_ = entry->realm_name;
  if (!sealed_manifest.empty()) {
    auto manifest = TRY(open_manifest(view.keys_, view.realm_id_, sealed_manifest));
    view.realm_name_ = std::move(manifest.name);
    view.creator_ = std::move(manifest.created_by);
  }

  std::vector<read::RealmGraph::Change> opened;
  std::set<std::string, std::less<>> seen;
  const std::string_view text = view.records_;
  std::size_t line_no = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    const std::size_t offset = start;
    start = end + 1;
    ++line_no;
    if (line.empty()) continue;
    auto parsed = model::parse_segment_line(line);
    if (!parsed.ok()) {
      return std::move(parsed).error().context("record line " + std::to_string(line_no) +
                                               " of the realm does not parse");
    }
    if (parsed->realm_id() != view.realm_id_) {
      return Error("record " + std::string(parsed->id()) + " belongs to realm " +
                   std::string(parsed->realm_id()) + ", not realm " + view.realm_id_);
    }
    switch (parsed->index()) {
      case model::StoreRecord::kContent:
      case model::StoreRecord::kContentDeflate:
      case model::StoreRecord::kContentDelta:
        // Located only; its derived id is checked when it is opened.
        view.contents_.insert_or_assign(std::string(parsed->id()), Located{offset, line.size()});
        break;
      case model::StoreRecord::kChange: {
        auto& change = std::get<model::StoreRecord::kChange>(*parsed);
        TRY(check_derived_id("change", change.id,
                             crypto::change_record_id(change.realm_id, change.nonce,
                                                      change.ciphertext, change.author.verify_key,
                                                      change.signature, change.key_generation)));
        auto plaintext = read::open_change(change, view.keys_);
        if (!plaintext.ok()) {
          return std::move(plaintext).error().context("change " + change.id + " does not open");
        }
        if (seen.insert(change.id).second) {
          view.changes_.push_back(Change{change.id, std::move(change.author), plaintext->message,
                                         plaintext->recorded_at});
        }
        opened.emplace_back(std::move(change.id), std::move(*plaintext));
        break;
      }
      case model::StoreRecord::kReview: {
        auto& review = std::get<model::StoreRecord::kReview>(*parsed);
        TRY(check_derived_id("review", review.id,
                             crypto::review_record_id(review.realm_id, review.nonce,
                                                      review.ciphertext, review.author.verify_key,
                                                      review.signature, review.key_generation)));
        // A review that does not open is listed as unreadable, as the host's own pages do.
        auto plaintext = read::open_review(review, view.keys_);
        view.reviews_.push_back(
            Review{review.id, std::move(review.author), review.created_at,
                   plaintext.ok() ? std::optional(std::move(*plaintext)) : std::nullopt});
        break;
      }
      default:
        break;  // attestations and kinds this build does not know
    }
  }
  view.graph_ = read::RealmGraph::from_changes(std::move(opened));
  view.heads_ = view.graph_.heads();
  view.tree_ = view.graph_.snapshot_at(view.heads_);
  return view;
}

Result<std::string> RealmView::overview() const {
  json::Value doc = json::Value::object();
  doc.push("realm_id", realm_id_);
  doc.push("realm_name", realm_name_);
  doc.push("key_generation", keys_.current_generation());
  json::Value heads = json::Value::array();
  for (const std::string& head : heads_) heads.push(head);
  doc.push("heads", std::move(heads));

  json::Value changes = json::Value::array();
  for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
    json::Value change = json::Value::object();
    change.push("id", it->id);
    change.push("message", it->message);
    change.push("author_name", it->author.name);
    change.push("author_email", it->author.email);
    change.push("author_verify_key", it->author.verify_key);
    change.push("recorded_at", it->recorded_at);
    json::Value parents = json::Value::array();
    if (auto p = graph_.parents().find(it->id); p != graph_.parents().end()) {
      for (const std::string& parent : p->second) parents.push(parent);
    }
    change.push("parents", std::move(parents));
    json::Value ops = json::Value::array();
    if (auto o = graph_.ops().find(it->id); o != graph_.ops().end()) {
      for (const model::ChangeOp& op : o->second) ops.push(TRY(json::to_value(op)));
    }
    change.push("ops", std::move(ops));
    changes.push(std::move(change));
  }
  doc.push("changes", std::move(changes));

  json::Value tree = json::Value::array();
  for (const auto& [path, file] : tree_) {
    json::Value entry = json::Value::object();
    entry.push("path", path);
    entry.push("byte_len", file.byte_len);
    entry.push("executable", file.executable);
    tree.push(std::move(entry));
  }
  doc.push("tree", std::move(tree));

  // Review authority as the creator's signed grants and revocations establish it, in record order.
  model::ReviewAuthorityRealm signed_state;
  if (creator_) {
    for (const Review& review : reviews_) {
      if (!review.plaintext || review.author.verify_key != *creator_) continue;
      const std::int64_t at = review.plaintext->recorded_at;
      if (const auto* grant =
              std::get_if<model::ReviewRecordKind::AuthorityGrant>(&review.plaintext->kind)) {
        signed_state.revoked.erase(grant->verify_key);
        signed_state.reviewers.insert_or_assign(
            grant->verify_key,
            model::ReviewAuthorityGrant{grant->verify_key, grant->name, grant->email, at});
      } else if (const auto* revocation = std::get_if<model::ReviewRecordKind::AuthorityRevocation>(
                     &review.plaintext->kind)) {
        std::optional<std::int64_t> granted_at;
        if (auto g = signed_state.reviewers.find(revocation->verify_key);
            g != signed_state.reviewers.end()) {
          granted_at = g->second.granted_at;
          signed_state.reviewers.erase(g);
        } else if (auto r = signed_state.revoked.find(revocation->verify_key);
                   r != signed_state.revoked.end()) {
          granted_at = r->second.granted_at;
        }
        signed_state.revoked.insert_or_assign(
            revocation->verify_key,
            model::ReviewAuthorityRevocation{revocation->verify_key, at, revocation->reason,
                                             granted_at});
      }
    }
  }

  json::Value reviews = json::Value::array();
  for (const Review& review : reviews_) {
    json::Value out = json::Value::object();
    out.push("id", review.id);
    json::Value detail = nullptr;
    std::string kind = "unknown";
    if (review.plaintext) {
      detail = TRY(json::to_value(review.plaintext->kind));
      if (const json::Value* tag = detail.find("kind"); tag != nullptr && tag->is_string()) {
        kind = tag->as_string();
      }
    }
    out.push("kind", kind);
    out.push("author_name", review.author.name);
    out.push("created_at", review.created_at);
    out.push("detail", std::move(detail));
    json::Value authority = nullptr;
    if (review.plaintext && creator_) {
      model::ReviewAuthorityAudit audit;
      if (!needs_authority(review.plaintext->kind)) {
        audit = {true, model::ReviewAuthoritySource::NotRequired,
                 "review kind does not require authority"};
      } else if (review.author.verify_key == *creator_) {
        audit = {true, model::ReviewAuthoritySource::RealmCreator,
                 "record author created the realm"};
      } else if (auto signed_audit = tessal_core::authority::signed_authority_audit(
                     review.author.verify_key, review.created_at, signed_state)) {
        audit = std::move(*signed_audit);
      } else {
        audit = {false, model::ReviewAuthoritySource::Unproven,
                 "creator-signed policy cannot prove this review decision"};
      }
      authority = TRY(json::to_value(audit));
    }
    out.push("authority", std::move(authority));
    reviews.push(std::move(out));
  }
  doc.push("reviews", std::move(reviews));
  return json::to_compact(doc);
}

Result<std::vector<std::uint8_t>> RealmView::resolve(const std::string& content_id,
                                                     std::uint64_t cap) const {
  std::vector<read::DeltaParts> deltas;
  std::set<std::string, std::less<>> visited;
  std::string current = content_id;
  std::vector<std::uint8_t> bytes;
  for (;;) {
    auto located = contents_.find(current);
    if (located == contents_.end()) {
      return Error((deltas.empty() ? "content record " : "delta base ") + current +
                   " is missing from the realm");
    }
    const std::string_view line =
        std::string_view(records_).substr(located->second.offset, located->second.length);
    model::SegmentRecord parsed = TRY(model::parse_segment_line(line));
    crypto::ContentRecord record;
    switch (parsed.index()) {
      case model::StoreRecord::kContent:
        record = {crypto::ContentKind::Content, std::get<model::StoreRecord::kContent>(parsed)};
        break;
      case model::StoreRecord::kContentDeflate:
        record = {crypto::ContentKind::ContentDeflate,
                  std::get<model::StoreRecord::kContentDeflate>(parsed)};
        break;
      default:
        record = {crypto::ContentKind::ContentDelta,
                  std::get<model::StoreRecord::kContentDelta>(parsed)};
        break;
    }
    // The id binds the record's sealed bytes: a host that relabels one content record as another
    // is caught here, before its bytes are used.
    TRY(check_derived_id("content", record.envelope.id,
                         crypto::expected_content_record_id(record)));
    if (record.kind != crypto::ContentKind::ContentDelta) {
      bytes = TRY(read::open_content_limited(record, keys_, cap));
      break;
    }
    if (!visited.insert(current).second) {
      return Error("content record " + current + " is part of a delta cycle");
    }
    if (deltas.size() == kMaxDeltaChain) {
      return Error("delta chain through " + current + " exceeds the resolution limit");
    }
    deltas.push_back(TRY(read::open_delta_parts(record.envelope, keys_)));
    current = deltas.back().header.base;
  }
  for (auto it = deltas.rbegin(); it != deltas.rend(); ++it) {
    const std::vector<std::uint8_t> ops =
        TRY_CTX("delta stream does not inflate",
                tessal_core::encoding::decompress_content_with_limit(it->compressed_delta, cap));
    bytes = TRY(tessal_core::delta::apply_with_limit(bytes, ops, it->header.target_len, cap));
  }
  return bytes;
}

Result<std::optional<std::string>> RealmView::file(std::string_view path) const {
  auto found = tree_.find(std::string(path));
  if (found == tree_.end()) return std::optional<std::string>();
  const read::FoldedFile& folded = found->second;
  std::vector<std::uint8_t> bytes =
      TRY(resolve(folded.content_id, tessal_core::encoding::kContentSizeCap));
  if (bytes.size() != folded.byte_len || crypto::blake3_hex(bytes) != folded.plaintext_blake3) {
    return Error("content record " + folded.content_id + " does not hold the version of " +
                 std::string(path) + " that change " + folded.change_id + " recorded");
  }
  return std::optional(crypto::encode(bytes));
}

Result<std::optional<std::string>> RealmView::content(std::string_view content_id) const {
  if (!contents_.contains(content_id)) return std::optional<std::string>();
  std::vector<std::uint8_t> bytes =
      TRY(resolve(std::string(content_id), tessal_core::encoding::kContentSizeCap));
  std::string text(bytes.begin(), bytes.end());
  if (!json::is_valid_utf8(text)) {
    return Error("content record " + std::string(content_id) + " is not UTF-8 text");
  }
  return std::optional(std::move(text));
}

}  // namespace tessal_wasm
