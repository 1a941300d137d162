#include "wasm/realm_view.h"

#include <algorithm>
#include <map>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/authority.h"
#include "core/crypto/base64.h"
#include "core/crypto/blake3.h"
#include "core/crypto/keys.h"
#include "core/encoding.h"
#include "core/json/schema.h"
#include "core/json/text.h"
#include "core/manifest.h"
#include "core/model/documents.h"
#include "core/model/records.h"
#include "core/model/review_reports.h"
#include "core/read/content_chain.h"
#include "core/read/open.h"
#include "core/sealing/envelopes.h"
#include "core/sealing/record_ids.h"
#include "sync/log_chain.h"
#include "sync/payloads.h"
#include "wasm/byte_order.h"

namespace tessal_wasm {

namespace authority = tessal_core::authority;
namespace crypto = tessal_core::crypto;
namespace sealing = tessal_core::sealing;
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
  return sealing::change_record_id(change.realm_id, change.nonce, change.ciphertext,
                                   change.author.verify_key, change.signature,
                                   change.key_generation);
}

// The non-empty lines of a text one after another, numbered with the empty ones counted, from
// `number` + 1 on.
class Lines {
 public:
  explicit Lines(std::string_view text, std::size_t number = 0) : number(number), text_(text) {}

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

// A record line parsed and checked to belong to the realm: the checks every reader of a line
// makes, here or in a worker.
Result<model::SegmentRecord> realm_record(std::string_view line, std::size_t line_no,
                                          std::string_view realm_id) {
  auto parsed = model::parse_segment_line(line);
  if (!parsed.ok()) {
    return std::move(parsed).error().context("record line " + std::to_string(line_no) +
                                             " of the realm does not parse");
  }
  if (parsed->realm_id() != realm_id) {
    return Error("record " + std::string(parsed->id()) + " belongs to realm " +
                 std::string(parsed->realm_id()) + ", not realm " + std::string(realm_id));
  }
  return parsed;
}

// The digest of a part, written and read.
class DigestWriter {
 public:
  void tag(char kind) { out_ += kind; }
  void u32(std::size_t value) {
    for (int shift = 0; shift < 32; shift += 8) out_ += static_cast<char>((value >> shift) & 0xff);
  }
  void i64(std::int64_t value) {
    const auto bits = static_cast<std::uint64_t>(value);
    for (int shift = 0; shift < 64; shift += 8) out_ += static_cast<char>((bits >> shift) & 0xff);
  }
  void text(std::string_view value) {
    u32(value.size());
    out_ += value;
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

class DigestReader {
 public:
  explicit DigestReader(std::string_view data) : data_(data) {}

  bool done() const { return pos_ >= data_.size(); }
  // False once a read ran past the end.
  bool ok() const { return ok_; }
  char tag() { return take(1).empty() ? '\0' : data_[pos_ - 1]; }
  std::uint32_t u32() {
    const std::string_view bytes = take(4);
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    }
    return value;
  }
  std::int64_t i64() {
    const std::string_view bytes = take(8);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    }
    return static_cast<std::int64_t>(value);
  }
  std::string_view text() { return take(u32()); }

 private:
  std::string_view take(std::size_t size) {
    if (!ok_ || size > data_.size() - pos_) {
      ok_ = false;
      return {};
    }
    pos_ += size;
    return data_.substr(pos_ - size, size);
  }

  std::string_view data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Where a change's line holds its ciphertext as the value of its "ciphertext" field, byte for byte;
// npos where it does not (an escaped character in it, say).
std::size_t located_ciphertext(std::string_view line, std::string_view ciphertext) {
  constexpr std::string_view kField = "\"ciphertext\":\"";
  for (std::size_t at = line.find(kField); at != std::string_view::npos;
       at = line.find(kField, at + 1)) {
    const std::size_t value = at + kField.size();
    if (line.substr(value, ciphertext.size()) == ciphertext &&
        line.substr(value + ciphertext.size(), 1) == "\"") {
      return value;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string digest_part(std::string_view records, std::string_view realm_id) {
  DigestWriter out;
  out.u32(0);  // the line count, filled in at the end
  Lines lines(records);
  while (lines.next()) {
    auto record = realm_record(lines.line, lines.number, realm_id);
    if (!record.ok()) return {};
    switch (record->index()) {
      case model::StoreRecord::kContent:
      case model::StoreRecord::kContentDeflate:
      case model::StoreRecord::kContentDelta:
        out.tag('k');
        out.text(record->id());
        out.u32(lines.offset);
        out.u32(lines.line.size());
        break;
      case model::StoreRecord::kChange: {
        const auto& change = std::get<model::StoreRecord::kChange>(*record);
        if (change.id != derived_change_id(change) ||
            !sealing::verify_change_envelope(change).ok()) {
          return {};
        }
        // The ciphertext, most of a change's bytes, is located in its line where the line holds
        // it as it is (no escape in it), so that the digest does not carry it a second time.
        const std::size_t at = located_ciphertext(lines.line, change.ciphertext);
        out.tag(at == std::string_view::npos ? 'c' : 'e');
        out.text(change.id);
        out.text(change.nonce);
        if (at == std::string_view::npos) {
          out.text(change.ciphertext);
        } else {
          out.u32(lines.offset + at);
          out.u32(change.ciphertext.size());
        }
        out.text(change.author.name);
        out.text(change.author.email);
        out.text(change.author.verify_key);
        out.i64(change.created_at);
        out.u32(change.key_generation);
        break;
      }
      case model::StoreRecord::kReview:
        out.tag('r');
        out.u32(lines.offset);
        out.u32(lines.line.size());
        break;
      default:
        out.tag('o');
        out.text(record->id());
        break;
    }
  }
  std::string digest = out.take();
  for (std::size_t i = 0; i < 4; ++i)
    digest[i] = static_cast<char>((lines.number >> (8 * i)) & 0xff);
  return digest;
}

struct RealmView::Opening {
  // The rows of the changes listed so far by id: a change given twice is listed once.
  std::unordered_map<std::string, std::size_t> rows;
};

Result<RealmView> RealmView::open(std::string records, std::string_view entry_json,
                                  std::string_view sealed_manifest, std::string_view parts,
                                  Changes changes) {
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

  // The parts in order; a frame that does not follow on from the one before ends them.
  Opening opening;
  // About one change a record line of a few hundred bytes: grown by rehashing, the table costs
  // more than its lookups.
  opening.rows.reserve(view.records_.size() / 512);
  std::size_t at = 0;
  std::size_t line_no = 0;
  for (DigestReader frames(parts); !frames.done();) {
    const std::size_t end = frames.u32();
    const std::string_view digest = frames.text();
    if (!frames.ok() || end < at || end > view.records_.size()) break;
    Status status;
    if (digest.empty() || !view.read_digest(digest, at, end, line_no, opening, status)) {
      status = view.read_lines(at, end, line_no, opening);
    }
    TRY(std::move(status));
    at = end;
  }
  TRY(view.read_lines(at, view.records_.size(), line_no, opening));

  // Without the manifest the realm keeps the entry's name and has no known creator, so no review
  // authority is proved here.
  if (manifest_failure && view.unheld_changes_ == 0) return std::move(*manifest_failure);
  // By id, the last line of each id kept.
  const ByteOrder by_id = byte_order(view.contents_.size(), [&](std::size_t i) -> std::string_view {
    return view.contents_[i].first;
  });
  std::vector<std::pair<std::string, Located>> kept;
  kept.reserve(by_id.order.size());
  for (std::size_t i = 0; i < by_id.order.size(); ++i) {
    const bool later = i + 1 < by_id.order.size() && by_id.repeat[i + 1];
    if (!later) kept.push_back(std::move(view.contents_[by_id.order[i]]));
  }
  view.contents_ = std::move(kept);
  const ByteOrder ids_order =
      byte_order(view.ids_.size(), [&](std::size_t i) -> std::string_view { return view.ids_[i]; });
  std::vector<std::string> ids;
  ids.reserve(ids_order.order.size());
  for (std::size_t i = 0; i < ids_order.order.size(); ++i) {
    if (!ids_order.repeat[i]) ids.push_back(std::move(view.ids_[ids_order.order[i]]));
  }
  view.ids_ = std::move(ids);
  std::sort(view.change_ids_.begin(), view.change_ids_.end());
  view.change_ids_.erase(std::unique(view.change_ids_.begin(), view.change_ids_.end()),
                         view.change_ids_.end());
  view.front_ = changes == Changes::kFront;
  view.opened_.reserve(view.sealed_.size());
  // Opened at once, the changes still go a batch at a time, so that each batch's sealed fields
  // are let go before the next is decrypted: at the peak the view holds one batch twice, not every
  // change.
  constexpr std::size_t kBatch = 4096;
  if (changes == Changes::kOpened) {
    while (!TRY(view.open_more(kBatch))) {
    }
  }
  return view;
}

Result<std::optional<model::ChangePlaintext>> RealmView::open_sealed(std::size_t at) const {
  const model::ChangeEnvelope& change = sealed_[at];
  auto plaintext = read::open_change_unverified(change, keys_);
  if (!plaintext.ok()) {
    // Its id and signature were checked as it was taken, so a key of its generation that does
    // not decrypt it is its signer's doing: a pusher sealed it under a key of his own making and
    // claimed a generation the realm has, which the host, holding no key, cannot tell. It is left
    // out, or one such push would keep every member from reading the realm here.
    if (plaintext.error().message() == "decryption failed") {
      return std::optional<model::ChangePlaintext>();
    }
    return std::move(plaintext).error().context("change " + change.id + " does not open");
  }
  return std::optional(std::move(*plaintext));
}

Status RealmView::check_parents(std::string_view id,
                                const model::ChangePlaintext& plaintext) const {
  if (front_ || !plaintext.parents) return {};
  for (const std::string& parent : *plaintext.parents) {
    if (!std::binary_search(change_ids_.begin(), change_ids_.end(), parent)) {
      return Error("change " + std::string(id) + " names the parent " + parent +
                   ", which is not among the records the host served: changes of this realm are "
                   "missing, so it is not shown");
    }
  }
  return {};
}

Result<bool> RealmView::open_more(std::size_t count) {
  if (complete_) return true;
  // Taken whole or not at all, so that a change that does not open leaves the view as it was.
  const std::size_t from = opened_.size();
  const std::size_t to = from + std::min(count, sealed_.size() - from);
  std::vector<read::RealmGraph::Change> batch;
  std::vector<bool> left_out(to - from, false);
  batch.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) {
    std::optional<model::ChangePlaintext> plaintext = TRY(open_sealed(i));
    left_out[i - from] = !plaintext;
    batch.emplace_back(sealed_[i].id, plaintext ? std::move(*plaintext) : model::ChangePlaintext{});
    if (plaintext) TRY(check_parents(batch.back().first, batch.back().second));
  }
  for (std::size_t i = from; i < to; ++i) {
    read::RealmGraph::Change& change = batch[i - from];
    left_out_.push_back(left_out[i - from]);
    if (left_out[i - from]) {
      // Counted once however often the host gives it: every entry of an id has its ciphertext.
      if (row_of_[i] != kNoRow) ++unopened_[sealed_[i].key_generation];
    } else if (const std::size_t row = row_of_[i]; row != kNoRow) {
      changes_[row].message = change.second.message;
      changes_[row].recorded_at = change.second.recorded_at;
    }
    opened_.push_back(std::move(change));
    // Opened, a change's sealed fields are not read again; its id is (the parent of the change
    // after it, when that one names none).
    std::string id = std::move(sealed_[i].id);
    sealed_[i] = {};
    sealed_[i].id = std::move(id);
  }
  if (opened_.size() < sealed_.size()) return false;
  if (!unopened_.empty()) drop_left_out();
  graph_ = read::RealmGraph::from_changes(std::move(opened_));
  heads_ = graph_.heads();
  tree_ = graph_.snapshot_at(heads_);
  complete_ = true;
  opened_ = {};
  sealed_ = {};
  row_of_ = {};
  left_out_ = {};
  return true;
}

void RealmView::drop_left_out() {
  std::vector<read::RealmGraph::Change> kept;
  kept.reserve(opened_.size());
  std::vector<std::string> dropped;
  for (std::size_t i = 0; i < opened_.size(); ++i) {
    if (left_out_[i]) {
      dropped.push_back(opened_[i].first);
    } else {
      kept.push_back(std::move(opened_[i]));
    }
  }
  opened_ = std::move(kept);
  std::sort(dropped.begin(), dropped.end());
  std::erase_if(changes_, [&](const Change& change) {
    return std::binary_search(dropped.begin(), dropped.end(), change.id);
  });
}

Status RealmView::need_opened() const {
  if (complete_) return {};
  return Error("the realm view still has " + std::to_string(sealed()) +
               " change(s) to open: open them before asking for its files");
}

Status RealmView::read_lines(std::size_t begin, std::size_t end, std::size_t& line_no,
                             Opening& opening) {
  Lines lines(std::string_view(records_).substr(begin, end - begin), line_no);
  while (lines.next()) {
    const std::string_view line = lines.line;
    model::SegmentRecord parsed = TRY(realm_record(line, lines.number, realm_id_));
    ids_.emplace_back(parsed.id());
    switch (parsed.index()) {
      case model::StoreRecord::kContent:
      case model::StoreRecord::kContentDeflate:
      case model::StoreRecord::kContentDelta:
        // Located only; its derived id is checked when it is opened.
        contents_.emplace_back(std::string(parsed.id()),
                               Located{begin + lines.offset, line.size()});
        break;
      case model::StoreRecord::kChange: {
        auto& change = std::get<model::StoreRecord::kChange>(parsed);
        TRY(check_derived_id("change", change.id, derived_change_id(change)));
        Status signature = sealing::verify_change_envelope(change);
        TRY(take_change(std::move(change), std::move(signature), opening));
        break;
      }
      case model::StoreRecord::kReview:
        TRY(take_review(std::move(std::get<model::StoreRecord::kReview>(parsed))));
        break;
      default:
        break;  // attestations and kinds this build does not know
    }
  }
  line_no = lines.number;
  return {};
}

bool RealmView::read_digest(std::string_view digest, std::size_t begin, std::size_t end,
                            std::size_t& line_no, Opening& opening, Status& status) {
  // Read whole first: a digest that does not read to its end is not used, and nothing of it is
  // taken. Then taken in record order, so that the first record that fails is the one the lines
  // would have named.
  struct Item {
    char tag = 0;
    std::string id;
    Located where;
    model::ChangeEnvelope change;
  };
  DigestReader in(digest);
  const std::size_t lines = in.u32();
  const std::size_t size = end - begin;
  std::vector<Item> items;
  items.reserve(digest.size() / 256);
  while (in.ok() && !in.done()) {
    Item& item = items.emplace_back();
    item.tag = in.tag();
    switch (item.tag) {
      case 'k':
        item.id = in.text();
        [[fallthrough]];
      case 'r':
        item.where.offset = in.u32();
        item.where.length = in.u32();
        if (item.where.offset > size || item.where.length > size - item.where.offset) return false;
        item.where.offset += begin;
        break;
      case 'c':
      case 'e':
        item.change.id = in.text();
        item.change.realm_id = realm_id_;
        item.change.nonce = in.text();
        if (item.tag == 'c') {
          item.change.ciphertext = in.text();
        } else {
          const std::size_t offset = in.u32();
          const std::size_t length = in.u32();
          if (offset > size || length > size - offset) return false;
          item.change.ciphertext = records_.substr(begin + offset, length);
        }
        item.change.author.name = in.text();
        item.change.author.email = in.text();
        item.change.author.verify_key = in.text();
        item.change.created_at = in.i64();
        item.change.key_generation = in.u32();
        break;
      case 'o':
        item.id = in.text();
        break;
      default:
        return false;
    }
  }
  if (!in.ok()) return false;
  for (Item& item : items) {
    switch (item.tag) {
      case 'k':
        ids_.push_back(item.id);
        contents_.emplace_back(std::move(item.id), item.where);
        break;
      case 'c':
      case 'e':
        ids_.push_back(item.change.id);
        status = take_change(std::move(item.change), Status(), opening);
        if (!status.ok()) return true;
        ++checked_ahead_;
        break;
      case 'r': {
        auto parsed = model::parse_segment_line(
            std::string_view(records_).substr(item.where.offset, item.where.length));
        if (!parsed.ok() || parsed->index() != model::StoreRecord::kReview) {
          status = Error("the review record at byte " + std::to_string(item.where.offset) +
                         " of the realm is not the one its part's digest located");
          return true;
        }
        ids_.emplace_back(parsed->id());
        status = take_review(std::move(std::get<model::StoreRecord::kReview>(*parsed)));
        if (!status.ok()) return true;
        break;
      }
      default:
        ids_.push_back(std::move(item.id));
        break;
    }
  }
  line_no += lines;
  return true;
}

Status RealmView::take_change(model::ChangeEnvelope change, Status signature, Opening& opening) {
  change_ids_.push_back(change.id);
  if (keys_.for_generation(change.key_generation) == nullptr) {
    // Sealed under a key generation the grant does not carry (the realm was rotated after the
    // grant was made): counted, not shown, and what the grant opens still opens. Its signature is
    // still checked, so that no one but a writer of the realm adds to the count.
    if (!signature.ok()) {
      return std::move(signature).error().context("change " + change.id + " does not verify");
    }
    ++unheld_changes_;
    newest_unheld_generation_ = std::max(newest_unheld_generation_, change.key_generation);
    return {};
  }
  if (!signature.ok()) {
    return std::move(signature).error().context("change " + change.id + " does not open");
  }
  const std::size_t at = sealed_.size();
  const auto [row, first] = opening.rows.try_emplace(change.id, changes_.size());
  if (first) {
    changes_.push_back(Change{change.id, change.author, {}, 0, at});
  } else {
    changes_[row->second].last = at;
  }
  row_of_.push_back(first ? row->second : kNoRow);
  sealed_.push_back(std::move(change));
  return {};
}

Result<authority::OpenedReview> open_review_record(model::ReviewEnvelope review,
                                                   const model::RealmKeys& keys) {
  TRY(check_derived_id("review", review.id,
                       sealing::review_record_id(review.realm_id, review.nonce, review.ciphertext,
                                                 review.author.verify_key, review.signature,
                                                 review.key_generation)));
  // A review that does not open is listed as unreadable, as the host's own pages do.
  auto plaintext = read::open_review(review, keys);
  return authority::OpenedReview{
      std::move(review), plaintext.ok() ? std::optional(std::move(*plaintext)) : std::nullopt};
}

Status RealmView::take_review(model::ReviewEnvelope review) {
  reviews_.push_back(TRY(open_review_record(std::move(review), keys_)));
  return {};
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

void write_unopened(json::CompactWriter& w,
                    const std::map<std::uint32_t, std::uint64_t>& unopened) {
  std::uint64_t count = 0;
  for (const auto& [generation, n] : unopened) count += n;
  w.key_trusted("unopened_changes");
  w.uint(count);
  w.key_trusted("unopened_generations");
  w.begin_array();
  for (const auto& [generation, n] : unopened) w.uint(generation);
  w.end_array();
}

bool RealmView::write_head(json::CompactWriter& w) const {
  FieldWriter f{w};
  f.text("realm_id", realm_id_);
  f.text("realm_name", realm_name_);
  w.key_trusted("key_generation");
  w.uint(keys_.current_generation());
  w.key_trusted("unheld_changes");
  w.uint(unheld_changes_);
  w.key_trusted("newest_unheld_generation");
  w.uint(newest_unheld_generation_);
  write_unopened(w, unopened_);
  w.key_trusted("heads");
  w.begin_array();
  for (const std::string& head : heads_) f.utf8 = w.string(head) && f.utf8;
  w.end_array();
  return f.utf8;
}

namespace {

// A JSON document written by `write`, or the error for text that is not UTF-8.
template <typename Write>
Result<std::string> written(std::size_t reserve, Write write) {
  std::string out;
  out.reserve(reserve);
  json::CompactWriter w(out);
  if (!write(w)) return json::invalid_utf8_error();
  return out;
}

// The items [first, first + count) of a list of `size`, as the range of their indexes.
std::pair<std::size_t, std::size_t> page_of(std::size_t size, std::size_t first,
                                            std::size_t count) {
  const std::size_t from = std::min(first, size);
  return {from, from + std::min(count, size - from)};
}

}  // namespace

Result<std::string> RealmView::overview() const {
  // Written straight to text: the overview of a large realm has tens of thousands of changes, and
  // a tree of values built first would cost as much again in allocations as the writing.
  constexpr std::size_t kAll = SIZE_MAX;
  TRY(need_opened());
  return written(256 + changes_.size() * 512 + tree_.size() * 96, [&](json::CompactWriter& w) {
    w.begin_object();
    bool utf8 = write_head(w);
    w.key_trusted("changes");
    // Every change is open, so the rows come from the graph and cannot fail.
    utf8 = write_changes(w, 0, kAll).value_or(false) && utf8;
    w.key_trusted("tree");
    utf8 = write_tree(w, 0, kAll) && utf8;
    w.key_trusted("reviews");
    utf8 = write_reviews(w, 0, kAll) && utf8;
    w.end_object();
    return utf8;
  });
}

Result<std::string> RealmView::summary() const {
  return written(512 + heads_.size() * 80, [&](json::CompactWriter& w) {
    w.begin_object();
    const bool utf8 = write_head(w);
    w.key_trusted("changes");
    w.uint(changes_.size());
    w.key_trusted("files");
    if (complete_) {
      w.uint(tree_.size());
    } else {
      w.null();
    }
    w.key_trusted("reviews");
    w.uint(reviews_.size());
    w.key_trusted("sealed");
    w.uint(sealed());
    w.end_object();
    return utf8;
  });
}

Result<std::string> RealmView::changes(std::size_t first, std::size_t count) const {
  std::string out;
  out.reserve(std::min(count, changes_.size()) * 512);
  json::CompactWriter w(out);
  if (!TRY(write_changes(w, first, count))) return json::invalid_utf8_error();
  return out;
}

Result<std::string> RealmView::files(std::size_t first, std::size_t count) const {
  TRY(need_opened());
  return written(std::min(count, tree_.size()) * 96,
                 [&](json::CompactWriter& w) { return write_tree(w, first, count); });
}

Result<std::string> RealmView::reviews(std::size_t first, std::size_t count) const {
  return written(std::min(count, reviews_.size()) * 256,
                 [&](json::CompactWriter& w) { return write_reviews(w, first, count); });
}

// Newest first, each with its parents and operations.
Result<bool> RealmView::write_changes(json::CompactWriter& w, std::size_t first,
                                      std::size_t count) const {
  static const std::vector<std::string> kNone;
  static const std::vector<model::ChangeOp> kNoOps;
  FieldWriter f{w};
  w.begin_array();
  const auto [from, to] = page_of(changes_.size(), first, count);
  for (std::size_t i = from; i < to; ++i) {
    const Change& change = changes_[changes_.size() - 1 - i];
    // Until the graph is built, the change's own plaintext (its last entry's, as the graph takes)
    // gives what the graph would: the parents it names, else the change given just before it.
    std::optional<model::ChangePlaintext> sealed;
    const model::ChangePlaintext* plaintext = nullptr;
    std::vector<std::string> before;
    const std::vector<std::string>* parents = &kNone;
    const std::vector<model::ChangeOp>* ops = &kNoOps;
    if (complete_) {
      if (auto p = graph_.parents().find(change.id); p != graph_.parents().end()) {
        parents = &p->second;
      }
      if (auto o = graph_.ops().find(change.id); o != graph_.ops().end()) ops = &o->second;
    } else {
      if (change.last < opened_.size()) {
        // Left out (see open_sealed): the page lists one row fewer until the open is done.
        if (left_out_[change.last]) continue;
        plaintext = &opened_[change.last].second;
      } else {
        sealed = TRY(open_sealed(change.last));
        if (!sealed) continue;
        TRY(check_parents(change.id, *sealed));
        plaintext = &*sealed;
      }
      if (plaintext->parents) {
        parents = &*plaintext->parents;
      } else if (change.last > 0) {
        before.push_back(sealed_[change.last - 1].id);
        parents = &before;
      }
      ops = &plaintext->ops;
    }
    w.begin_object();
    f.text("id", change.id);
    f.text("message", plaintext != nullptr ? std::string_view(plaintext->message) : change.message);
    f.text("author_name", change.author.name);
    f.text("author_email", change.author.email);
    f.text("author_verify_key", change.author.verify_key);
    w.key_trusted("recorded_at");
    w.sint(plaintext != nullptr ? plaintext->recorded_at : change.recorded_at);
    w.key_trusted("parents");
    w.begin_array();
    for (const std::string& parent : *parents) f.utf8 = w.string(parent) && f.utf8;
    w.end_array();
    w.key_trusted("ops");
    w.begin_array();
    for (const model::ChangeOp& op : *ops) {
      f.utf8 = json::Traits<model::ChangeOp>::write(w, op) && f.utf8;
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  return f.utf8;
}

bool RealmView::write_tree(json::CompactWriter& w, std::size_t first, std::size_t count) const {
  FieldWriter f{w};
  w.begin_array();
  const auto [from, to] = page_of(tree_.size(), first, count);
  auto it = std::next(tree_.begin(), static_cast<std::ptrdiff_t>(from));
  for (std::size_t i = from; i < to; ++i, ++it) {
    const auto& [path, file] = *it;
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

bool RealmView::write_reviews(json::CompactWriter& w, std::size_t first, std::size_t count) const {
  return write_review_rows(w, reviews_, creator_, first, count);
}

bool write_review_rows(json::CompactWriter& w, const std::vector<authority::OpenedReview>& reviews,
                       const std::optional<std::string>& creator, std::size_t first,
                       std::size_t count) {
  const auto [from, to] = page_of(reviews.size(), first, count);
  // The grants and revocations of every record count, not only of those on the page.
  const model::ReviewAuthorityRealm signed_state =
      creator && from < to ? authority::fold_signed_authority(reviews, *creator)
                           : model::ReviewAuthorityRealm{};
  FieldWriter f{w};
  w.begin_array();
  for (std::size_t i = from; i < to; ++i) {
    const authority::OpenedReview& review = reviews[i];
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
    if (review.plaintext && creator) {
      f.nested("authority",
               authority::shared_surface_audit(*review.plaintext, review.envelope.author.verify_key,
                                               review.envelope.created_at, *creator, signed_state));
    } else {
      w.key_trusted("authority");
      w.null();
    }
    w.end_object();
  }
  w.end_array();
  return f.utf8;
}

const RealmView::Located* RealmView::locate(std::string_view id) const {
  auto it =
      std::lower_bound(contents_.begin(), contents_.end(), id,
                       [](const auto& entry, std::string_view key) { return entry.first < key; });
  return it != contents_.end() && it->first == id ? &it->second : nullptr;
}

Result<std::optional<sealing::ContentRecord>> RealmView::content_record(
    const std::string& id) const {
  const Located* located = locate(id);
  if (located == nullptr) return std::optional<sealing::ContentRecord>();
  const std::string_view line = std::string_view(records_).substr(located->offset, located->length);
  model::SegmentRecord parsed = TRY(model::parse_segment_line(line));
  sealing::ContentRecord record;
  switch (parsed.index()) {
    case model::StoreRecord::kContent:
      record = {sealing::ContentKind::Content, std::get<model::StoreRecord::kContent>(parsed)};
      break;
    case model::StoreRecord::kContentDeflate:
      record = {sealing::ContentKind::ContentDeflate,
                std::get<model::StoreRecord::kContentDeflate>(parsed)};
      break;
    default:
      record = {sealing::ContentKind::ContentDelta,
                std::get<model::StoreRecord::kContentDelta>(parsed)};
      break;
  }
  // The id binds the record's sealed bytes: a host that relabels one content record as another
  // is caught here, before its bytes are used.
  TRY(check_derived_id("content", record.envelope.id, sealing::expected_content_record_id(record)));
  return std::optional(std::move(record));
}

Result<crypto::Bytes> RealmView::resolve(const std::string& content_id, std::uint64_t cap) const {
  std::optional<sealing::ContentRecord> record = TRY(content_record(content_id));
  if (!record) return Error("content record " + content_id + " is missing from the realm");
  return read::open_content_with_limit(
      *record, keys_, [this](const std::string& id) { return content_record(id); }, cap);
}

Result<std::optional<std::string>> RealmView::file(std::string_view path) const {
  TRY(need_opened());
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
  if (locate(content_id) == nullptr) return std::optional<std::string>();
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
                                            std::span<const std::string> ids, bool any_push) {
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
  if (any_push) {
    // One digest per form the certificates use, compared with every push's after-manifest.
    std::map<tessal_sync::ManifestForm, std::string> digests;
    for (const tessal_sync::LogEntry& entry : entries) {
      const tessal_sync::ManifestForm form = tessal_sync::cert_manifest_form(entry.cert);
      auto [it, fresh] = digests.try_emplace(form);
      if (fresh) it->second = tessal_sync::manifest_digest(form, ids);
      if (it->second == entry.cert.after_manifest_blake3) return std::nullopt;
    }
    return "the host served " + std::to_string(ids.size()) +
           " record(s), which are the records of no push in the log of the repository this one "
           "shares the realm with: records are missing or were added, so this realm is not shown";
  }
  const tessal_sync::PushCert& newest = entries.back().cert;
  // Each certificate signs digests of the form its format names.
  if (tessal_sync::manifest_digest(tessal_sync::cert_manifest_form(newest), ids) ==
      newest.after_manifest_blake3) {
    return std::nullopt;
  }
  // From an empty realm on, the pushes' counts add up to what the realm should hold.
  std::string expected;
  const tessal_sync::PushCert& first = entries.front().cert;
  if (first.before_manifest_blake3 ==
      tessal_sync::empty_manifest_digest(tessal_sync::cert_manifest_form(first))) {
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

Result<std::string> RealmView::check_push_log(std::string_view log_json, bool any_push) const {
  auto document = json::parse(log_json);
  if (!document.ok()) return std::move(document).error().context("the push log does not parse");
  json::Value* list = document->find("entries");
  if (list == nullptr) return Error("the push log has no entries");
  auto entries = json::from_value<std::vector<tessal_sync::LogEntry>>(std::move(*list));
  if (!entries.ok()) return std::move(entries).error().context("the push log does not parse");
  const std::optional<std::string> problem = push_log_problem(*entries, realm_id_, ids_, any_push);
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
