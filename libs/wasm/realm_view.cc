#include "wasm/realm_view.h"

#include <algorithm>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "core/authority.h"
#include "core/crypto/base64.h"
#include "core/crypto/blake3.h"
#include "core/crypto/envelopes.h"
#include "core/crypto/keys.h"
#include "core/crypto/record_ids.h"
#include "core/encoding.h"
#include "core/json/schema.h"
#include "core/json/text.h"
#include "core/manifest.h"
#include "core/model/documents.h"
#include "core/model/records.h"
#include "core/model/review_reports.h"
#include "core/read/content_chain.h"
#include "core/read/open.h"
#include "sync/log_chain.h"
#include "sync/payloads.h"

namespace tessal_wasm {

namespace authority = tessal_core::authority;
namespace crypto = tessal_core::crypto;
namespace json = tessal_core::json;
namespace model = tessal_core::model;
namespace read = tessal_core::read;
using tessal_core::Error;
using tessal_core::Result;
using tessal_core::Status;

namespace {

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

std::string derived_change_id(const model::ChangeEnvelope& change) {
  return crypto::change_record_id(change.realm_id, change.nonce, change.ciphertext,
                                  change.author.verify_key, change.signature,
                                  change.key_generation);
}

// The non-empty lines of a text one after another, numbered from 1 with the empty ones counted.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}

  // Moves to the next non-empty line; false after the last.
  bool next() {
    while (start_ < text_.size()) {
      std::size_t end = text_.find('\n', start_);
      if (end == std::string_view::npos) end = text_.size();
      line = text_.substr(start_, end - start_);
      offset = start_;
      start_ = end + 1;
      ++number;
      if (!line.empty()) return true;
    }
    return false;
  }

  std::string_view line;
  std::size_t offset = 0;
  std::size_t number = 0;

 private:
  std::string_view text_;
  std::size_t start_ = 0;
};

}  // namespace

std::string verified_change_ids(std::string_view records) {
  std::string out;
  for (Lines lines(records); lines.next();) {
    auto parsed = model::parse_segment_line(lines.line);
    if (!parsed.ok() || parsed->index() != model::StoreRecord::kChange) continue;
    const auto& change = std::get<model::StoreRecord::kChange>(*parsed);
    if (crypto::verify_change_envelope(change).ok()) {
      out += derived_change_id(change);
      out += '\n';
    }
  }
  return out;
}

Result<RealmView> RealmView::open(std::string records, std::string_view entry_json,
                                  std::string_view sealed_manifest, std::string_view verified_ids) {
  auto entry = json::from_str<model::RealmKeyEntry>(entry_json);
  if (!entry.ok()) return std::move(entry).error().context("invalid realm key entry");
  auto keys = keys_of(*entry);
  if (!keys.ok()) return std::move(keys).error().context("invalid realm key entry");
  RealmView view(std::move(*keys));
  view.records_ = std::move(records);
  view.realm_id_ = entry->realm_id;
  view.realm_name_ = entry->realm_name;
  // Judged after the records: a manifest the held keys do not open is a forgery, unless the realm
  // holds changes sealed under a generation the entry lacks, when it was sealed anew at that
  // rotation.
  std::optional<Error> manifest_failure;
  if (!sealed_manifest.empty()) {
    auto manifest = open_manifest(view.keys_, view.realm_id_, sealed_manifest);
    if (manifest.ok()) {
      view.realm_name_ = std::move(manifest->name);
      view.creator_ = std::move(manifest->created_by);
    } else {
      manifest_failure = std::move(manifest).error();
    }
  }

  std::vector<read::RealmGraph::Change> opened;
  std::set<std::string, std::less<>> seen;
  // The changes whose signatures were checked ahead, sorted for lookup.
  std::vector<std::string_view> verified;
  for (Lines ids(verified_ids); ids.next();) verified.push_back(ids.line);
  std::sort(verified.begin(), verified.end());
  // The one rule for a change's signature, wherever it was checked.
  auto check_signature = [&](const model::ChangeEnvelope& change, const std::string& derived) {
    if (std::binary_search(verified.begin(), verified.end(), std::string_view(derived))) {
      return Status();
    }
    return crypto::verify_change_envelope(change);
  };
  for (Lines lines(view.records_); lines.next();) {
    const std::string_view line = lines.line;
    const std::size_t offset = lines.offset;
    const std::size_t line_no = lines.number;
    auto parsed = model::parse_segment_line(line);
    if (!parsed.ok()) {
      return std::move(parsed).error().context("record line " + std::to_string(line_no) +
                                               " of the realm does not parse");
    }
    if (parsed->realm_id() != view.realm_id_) {
      return Error("record " + std::string(parsed->id()) + " belongs to realm " +
                   std::string(parsed->realm_id()) + ", not realm " + view.realm_id_);
    }
    view.ids_.emplace_back(parsed->id());
    switch (parsed->index()) {
      case model::StoreRecord::kContent:
      case model::StoreRecord::kContentDeflate:
      case model::StoreRecord::kContentDelta:
        // Located only; its derived id is checked when it is opened.
        view.contents_.insert_or_assign(std::string(parsed->id()), Located{offset, line.size()});
        break;
      case model::StoreRecord::kChange: {
        auto& change = std::get<model::StoreRecord::kChange>(*parsed);
        const std::string derived = derived_change_id(change);
        TRY(check_derived_id("change", change.id, derived));
        if (view.keys_.for_generation(change.key_generation) == nullptr) {
          // Sealed under a key generation the grant does not carry (the realm was rotated after
          // the grant was made): counted, not shown, and what the grant opens still opens. Its
          // signature is still checked, so that no one but a writer of the realm adds to the count.
          if (Status signed_ok = check_signature(change, derived); !signed_ok.ok()) {
            return std::move(signed_ok).error().context("change " + change.id + " does not verify");
          }
          ++view.unheld_changes_;
          view.newest_unheld_generation_ =
              std::max(view.newest_unheld_generation_, change.key_generation);
          break;
        }
        // As read::open_change, with the signature checked by the rule above.
        auto plaintext = [&]() -> Result<model::ChangePlaintext> {
          TRY(check_signature(change, derived));
          return read::open_change_unverified(change, view.keys_);
        }();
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
        view.reviews_.push_back(authority::OpenedReview{
            std::move(review),
            plaintext.ok() ? std::optional(std::move(*plaintext)) : std::nullopt});
        break;
      }
      default:
        break;  // attestations and kinds this build does not know
    }
  }
  // Without the manifest the realm keeps the entry's name and has no known creator, so no review
  // authority is proved here.
  if (manifest_failure && view.unheld_changes_ == 0) return std::move(*manifest_failure);
  std::sort(view.ids_.begin(), view.ids_.end());
  view.ids_.erase(std::unique(view.ids_.begin(), view.ids_.end()), view.ids_.end());
  view.graph_ = read::RealmGraph::from_changes(std::move(opened));
  view.heads_ = view.graph_.heads();
  view.tree_ = view.graph_.snapshot_at(view.heads_);
  return view;
}

namespace {

// Writes the fields of an object, remembering whether every text was UTF-8.
struct FieldWriter {
  json::CompactWriter& w;
  bool utf8 = true;

  void text(std::string_view key, std::string_view value) {
    w.key_trusted(key);
    utf8 = w.string(value) && utf8;
  }
  template <typename T>
  void nested(std::string_view key, const T& value) {
    w.key_trusted(key);
    utf8 = json::Traits<T>::write(w, value) && utf8;
  }
};

}  // namespace

Result<std::string> RealmView::overview() const {
  // Written straight to text: the overview of a large realm has tens of thousands of changes, and
  // a tree of values built first would cost as much again in allocations as the writing.
  std::string out;
  out.reserve(256 + changes_.size() * 512 + tree_.size() * 96);
  json::CompactWriter w(out);
  FieldWriter f{w};
  w.begin_object();
  f.text("realm_id", realm_id_);
  f.text("realm_name", realm_name_);
  w.key_trusted("key_generation");
  w.uint(keys_.current_generation());
  w.key_trusted("unheld_changes");
  w.uint(unheld_changes_);
  w.key_trusted("newest_unheld_generation");
  w.uint(newest_unheld_generation_);
  w.key_trusted("heads");
  w.begin_array();
  for (const std::string& head : heads_) f.utf8 = w.string(head) && f.utf8;
  w.end_array();
  w.key_trusted("changes");
  f.utf8 = write_changes(w) && f.utf8;
  w.key_trusted("tree");
  f.utf8 = write_tree(w) && f.utf8;
  w.key_trusted("reviews");
  f.utf8 = write_reviews(w) && f.utf8;
  w.end_object();
  if (!f.utf8) return json::invalid_utf8_error();
  return out;
}

// Newest first, each with its parents and operations from the graph.
bool RealmView::write_changes(json::CompactWriter& w) const {
  FieldWriter f{w};
  w.begin_array();
  for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
    w.begin_object();
    f.text("id", it->id);
    f.text("message", it->message);
    f.text("author_name", it->author.name);
    f.text("author_email", it->author.email);
    f.text("author_verify_key", it->author.verify_key);
    w.key_trusted("recorded_at");
    w.sint(it->recorded_at);
    w.key_trusted("parents");
    w.begin_array();
    if (auto p = graph_.parents().find(it->id); p != graph_.parents().end()) {
      for (const std::string& parent : p->second) f.utf8 = w.string(parent) && f.utf8;
    }
    w.end_array();
    w.key_trusted("ops");
    w.begin_array();
    if (auto o = graph_.ops().find(it->id); o != graph_.ops().end()) {
      for (const model::ChangeOp& op : o->second) {
        f.utf8 = json::Traits<model::ChangeOp>::write(w, op) && f.utf8;
      }
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  return f.utf8;
}

bool RealmView::write_tree(json::CompactWriter& w) const {
  FieldWriter f{w};
  w.begin_array();
  for (const auto& [path, file] : tree_) {
    w.begin_object();
    f.text("path", path);
    w.key_trusted("byte_len");
    w.uint(file.byte_len);
    w.key_trusted("executable");
    w.boolean(file.executable);
    w.end_object();
  }
  w.end_array();
  return f.utf8;
}

// Each review with its detail, and where the creator is known, how the creator's signed grants
// and revocations judge its author's authority.
bool RealmView::write_reviews(json::CompactWriter& w) const {
  const model::ReviewAuthorityRealm signed_state =
      creator_ ? authority::fold_signed_authority(reviews_, *creator_)
               : model::ReviewAuthorityRealm{};
  FieldWriter f{w};
  w.begin_array();
  for (const authority::OpenedReview& review : reviews_) {
    w.begin_object();
    f.text("id", review.envelope.id);
    f.text("kind", review.plaintext ? review.plaintext->kind.tag() : "unknown");
    f.text("author_name", review.envelope.author.name);
    w.key_trusted("created_at");
    w.sint(review.envelope.created_at);
    if (review.plaintext) {
      f.nested("detail", review.plaintext->kind);
    } else {
      w.key_trusted("detail");
      w.null();
    }
    if (review.plaintext && creator_) {
      f.nested("authority", authority::shared_surface_audit(
                                *review.plaintext, review.envelope.author.verify_key,
                                review.envelope.created_at, *creator_, signed_state));
    } else {
      w.key_trusted("authority");
      w.null();
    }
    w.end_object();
  }
  w.end_array();
  return f.utf8;
}

Result<std::optional<crypto::ContentRecord>> RealmView::content_record(
    const std::string& id) const {
  auto located = contents_.find(id);
  if (located == contents_.end()) return std::optional<crypto::ContentRecord>();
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
  TRY(check_derived_id("content", record.envelope.id, crypto::expected_content_record_id(record)));
  return std::optional(std::move(record));
}

Result<crypto::Bytes> RealmView::resolve(const std::string& content_id, std::uint64_t cap) const {
  std::optional<crypto::ContentRecord> record = TRY(content_record(content_id));
  if (!record) return Error("content record " + content_id + " is missing from the realm");
  return read::open_content_with_limit(
      *record, keys_, [this](const std::string& id) { return content_record(id); }, cap);
}

Result<std::optional<std::string>> RealmView::file(std::string_view path) const {
  auto found = tree_.find(std::string(path));
  if (found == tree_.end()) return std::optional<std::string>();
  const read::FoldedFile& folded = found->second;
  const crypto::Bytes bytes =
      TRY(resolve(folded.content_id, tessal_core::encoding::kContentSizeCap));
  if (bytes.size() != folded.byte_len || crypto::blake3_hex(bytes) != folded.plaintext_blake3) {
    return Error("content record " + folded.content_id + " does not hold the version of " +
                 std::string(path) + " that change " + folded.change_id + " recorded");
  }
  return std::optional(crypto::encode(bytes));
}

Result<std::optional<std::string>> RealmView::content(std::string_view content_id) const {
  if (!contents_.contains(content_id)) return std::optional<std::string>();
  const crypto::Bytes bytes =
      TRY(resolve(std::string(content_id), tessal_core::encoding::kContentSizeCap));
  std::string text(bytes.begin(), bytes.end());
  if (!json::is_valid_utf8(text)) {
    return Error("content record " + std::string(content_id) + " is not UTF-8 text");
  }
  return std::optional(std::move(text));
}

namespace {

// What is wrong with the push log against the ids held; none when nothing is.
std::optional<std::string> push_log_problem(const std::vector<tessal_sync::LogEntry>& entries,
                                            std::string_view realm_id,
                                            std::span<const std::string> ids) {
  if (entries.empty()) {
    if (ids.empty()) return std::nullopt;
    return "the host keeps no push log for this realm (as for a fork nobody has pushed to "
           "since), so the " +
           std::to_string(ids.size()) + " record(s) it serves cannot be checked against one";
  }
  if (Status chain = tessal_sync::verify_log_chain(entries); !chain.ok()) {
    return "the host's push log does not verify: " + chain.error().message();
  }
  for (const tessal_sync::LogEntry& entry : entries) {
    if (entry.cert.realm_id != realm_id) {
      return "push log entry " + std::to_string(entry.index) + " is a push to realm " +
             entry.cert.realm_id + ", not to this realm";
    }
  }
  const tessal_sync::PushCert& newest = entries.back().cert;
  if (tessal_sync::manifest_blake3(ids) == newest.after_manifest_blake3) return std::nullopt;
  // From an empty realm on, the pushes' counts add up to what the realm should hold.
  std::string expected;
  if (entries.front().cert.before_manifest_blake3 ==
      tessal_sync::manifest_blake3(std::span<const std::string>())) {
    std::uint64_t total = 0;
    for (const tessal_sync::LogEntry& entry : entries) total += entry.cert.records_added;
    expected = " (" + std::to_string(total) + " record(s) in all)";
  }
  return "the host served " + std::to_string(ids.size()) +
         " record(s), which are not the records of its newest signed push (push " +
         std::to_string(entries.back().index + 1) + " of the log" + expected +
         "): records are missing or were added, so this realm is not shown";
}

}  // namespace

Result<std::string> RealmView::check_push_log(std::string_view log_json) const {
  auto document = json::parse(log_json);
  if (!document.ok()) return std::move(document).error().context("the push log does not parse");
  json::Value* list = document->find("entries");
  if (list == nullptr) return Error("the push log has no entries");
  auto entries = json::from_value<std::vector<tessal_sync::LogEntry>>(std::move(*list));
  if (!entries.ok()) return std::move(entries).error().context("the push log does not parse");
  const std::optional<std::string> problem = push_log_problem(*entries, realm_id_, ids_);
  std::string out;
  json::CompactWriter w(out);
  w.begin_object();
  w.key_trusted("entries");
  w.uint(entries->size());
  w.key_trusted("problem");
  if (problem) {
    if (!w.string(*problem)) return json::invalid_utf8_error();
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

}  // namespace tessal_wasm
