/*
 * Turns a fully read realm into one compact string and later brings that string up to date from
 * just the records and push log entries added since. The static keep copies what it needs out of a
 * RealmView and calls the const keep, which seals most fields and writes the id lists, bucket
 * leaves and review lines beside them. extend reverses this: it unseals the state, then runs
 * read_reviews, read_lines, check_log and fold in that order on one KeptView, each relying on
 * members set before it. The result answers summary, changes, reviews and files, and can be kept
 * again.
 */
#include "wasm/kept_view.h"

#include <algorithm>
#include <span>
#include <unordered_set>
#include <utility>

#include "core/crypto/blake3.h"
#include "core/crypto/hex.h"
#include "core/crypto/seal.h"
#include "core/json/schema.h"
#include "core/json/text.h"
#include "core/manifest.h"
#include "core/model/records.h"
#include "core/read/open.h"
#include "core/sealing/envelopes.h"
#include "core/sealing/record_ids.h"
#include "sync/log_chain.h"
#include "sync/manifest_buckets.h"
#include "sync/payloads.h"

namespace tessal_wasm {

namespace crypto = tessal_core::crypto;
namespace json = tessal_core::json;
namespace model = tessal_core::model;
namespace read = tessal_core::read;
namespace sealing = tessal_core::sealing;
using tessal_core::Error;
using tessal_core::Result;
using tessal_core::Status;

namespace {

// The first text of a state. extend compares it before it unseals anything, so a state of another
// layout is refused early.
constexpr std::string_view kKeptMagic = "txqkept2";
// The associated data of the sealed part: a kept state is opened by no reader of records.
constexpr std::string_view kKeptTag = "tessal-viewer-kept-v1";
// The size of a raw id. The bucket leaves are also 32 bytes each, so refresh_leaves uses it as
// their stride too.
constexpr std::size_t kRawId = 32;
constexpr std::string_view kIdPrefix = "txq-";

// The state's fields, written and read: integers little-endian, texts a u32 length and their bytes.
class KeptWriter {
 public:
  // One byte, with no length before it; fields carry no tags, so the reader must ask for the same
  // widths in the same order.
  void u8(std::uint8_t value) { out_ += static_cast<char>(value); }
  void u32(std::uint64_t value) { fixed(value, 4); }
  void u64(std::uint64_t value) { fixed(value, 8); }
  // Negative values go out as their two's complement bits, so -1 is eight ff bytes, and
  // KeptReader::i64 casts them back to the same number.
  void i64(std::int64_t value) { fixed(static_cast<std::uint64_t>(value), 8); }
  // The length comes first so that a text may hold any byte, zero and line feed included: "ab" is
  // written as 02 00 00 00 61 62.
  void text(std::string_view value) {
    u32(value.size());
    out_ += value;
  }
  std::string take() { return std::move(out_); }

 private:
  // Takes the lowest byte first by shifting, so the result does not depend on the byte order of
  // the machine: 258 in four bytes is 02 01 00 00.
  void fixed(std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out_ += static_cast<char>((value >> (8 * i)) & 0xff);
  }
  std::string out_;
};

// Reads what KeptWriter wrote, in the same order. The first read that runs short clears ok_ for
// good, and later reads then give zero or an empty text, so callers read a row of fields and check
// ok() once at the end. The texts returned are views into the data given, which must stay alive
// and in place while they are used.
class KeptReader {
 public:
  explicit KeptReader(std::string_view data) : data_(data) {}
  bool ok() const { return ok_; }
  // Checked along with ok(), so that bytes left over after the last field also make a state
  // unreadable.
  bool done() const { return pos_ == data_.size(); }
  std::uint8_t u8() { return static_cast<std::uint8_t>(fixed(1)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(fixed(4)); }
  std::uint64_t u64() { return fixed(8); }
  std::int64_t i64() { return static_cast<std::int64_t>(fixed(8)); }
  std::string_view text() { return take(u32()); }
  std::string_view take(std::size_t size) {
    // Compares with the bytes that remain rather than adding size to pos_, a sum that could
    // overflow. pos_ never passes data_.size(), so the subtraction cannot wrap.
    if (!ok_ || size > data_.size() - pos_) {
      ok_ = false;
      return {};
    }
    pos_ += size;
    return data_.substr(pos_ - size, size);
  }

 private:
  std::uint64_t fixed(std::size_t bytes) {
    const std::string_view raw = take(bytes);
    std::uint64_t value = 0;
    // After a failed take, raw is empty, the loop does not run and the value is 0.
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // The cast through unsigned char matters where char is signed: a byte ff would otherwise
      // widen to -1 and set all the higher bits.
      value |= static_cast<std::uint64_t>(static_cast<unsigned char>(raw[i])) << (8 * i);
    }
    return value;
  }
  std::string_view data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Failures to make or use a kept state share this prefix, while records or log entries that are
// refused for their own content get a message of their own.
Error unusable(std::string_view why) {
  return Error("the kept state is not usable: " + std::string(why));
}

// A record id as its 32 raw bytes; false for an id of another form.
bool raw_id(std::string_view id, std::string& out) {
  // The length must be 4 + 64 = 68 characters. Capital hex digits are refused below, so an id has
  // one text form and id_text gives back exactly the text that was read.
  if (id.size() != kIdPrefix.size() + 2 * kRawId || id.substr(0, kIdPrefix.size()) != kIdPrefix) {
    return false;
  }
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = kIdPrefix.size(); i < id.size(); i += 2) {
    const int high = digit(id[i]);
    const int low = digit(id[i + 1]);
    if (high < 0 || low < 0) return false;
    // Appends, so a caller can pack many ids into one string. Bytes added before a bad digit stay
    // in out, and callers therefore must not use out after false. "a7" becomes 10 * 16 + 7 = 167.
    out += static_cast<char>(high * 16 + low);
  }
  return true;
}

// The inverse of raw_id. Manifests are computed over these texts, not over the raw bytes.
std::string id_text(std::string_view raw) {
  return std::string(kIdPrefix) + crypto::hex_encode(crypto::ByteView(raw));
}

// Ids as 32 raw bytes each, ascending.
struct RawIds {
  std::string_view data;
  std::size_t size() const { return data.size() / kRawId; }
  std::string_view at(std::size_t i) const { return data.substr(i * kRawId, kRawId); }
  // The index of the first id not below raw, or size() if there is none, found by bisection. It
  // gives wrong answers if the ids are not ascending. With ids 10, 20, 30, lower of 20 is 1, of 25
  // is 2 and of 40 is 3.
  std::size_t lower(std::string_view raw) const {
    std::size_t lo = 0;
    std::size_t hi = size();
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      // string_view compares chars as unsigned bytes, which is also the order of the lowercase hex
      // texts, so a list sorted in one form is sorted in the other.
      if (at(mid) < raw) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
  bool has(std::string_view raw) const {
    const std::size_t i = lower(raw);
    return i < size() && at(i) == raw;
  }
};

// The ascending raw ids of `texts` (any order, repeats allowed) that `kept` does not hold.
Result<std::vector<std::string>> fresh_raw(const std::vector<std::string>& texts, RawIds kept) {
  std::vector<std::string> out;
  for (const std::string& id : texts) {
    std::string raw;
    if (!raw_id(id, raw)) return unusable("record id " + id + " is not of the kept form");
    if (!kept.has(raw)) out.push_back(std::move(raw));
  }
  // Ascending and unique is what merged, each_merged and refresh_leaves need of their fresh list.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Joins two ascending lists that share no id, copying the kept ids in whole runs between the fresh
// ones. With kept 10, 30 and fresh 20, 40: the run 10, then 20, the run 30, then 40, and an empty
// tail.
std::string merged(RawIds kept, const std::vector<std::string>& fresh) {
  std::string out;
  out.reserve(kept.data.size() + fresh.size() * kRawId);
  std::size_t i = 0;
  for (const std::string& raw : fresh) {
    const std::size_t upto = kept.lower(raw);
    out.append(kept.data.substr(i * kRawId, (upto - i) * kRawId));
    out += raw;
    i = upto;
  }
  // When i equals kept.size() this substr starts exactly at the end, which is allowed and gives an
  // empty view.
  out.append(kept.data.substr(i * kRawId));
  return out;
}

// The bucket is the first 12 bits of the id, 0 to 4095: bytes ab cd give ab0 | c = abc hex, or
// 2748. As these are the leading bits, the ids of one bucket stand side by side in an ascending
// list.
std::size_t raw_bucket(std::string_view raw) {
  return (static_cast<std::size_t>(static_cast<unsigned char>(raw[0])) << 4) |
         (static_cast<std::size_t>(static_cast<unsigned char>(raw[1])) >> 4);
}

// The ids of kept and fresh (two ascending lists of raw ids, none in both) in ascending order, each
// given to `take`.
template <typename Take>
void each_merged(RawIds kept, std::span<const std::string> fresh, Take take) {
  std::size_t i = 0;
  for (const std::string& raw : fresh) {
    // i carries on from one fresh id to the next, so the kept ids are walked once in all.
    for (const std::size_t upto = kept.lower(raw); i < upto; ++i) take(kept.at(i));
    take(std::string_view(raw));
  }
  for (; i < kept.size(); ++i) take(kept.at(i));
}

// The lowest raw id a bucket can hold, the inverse of raw_bucket with the other bits zero: bucket
// abc hex gives bytes ab c0 and then zeros. lower of it is where the bucket begins in a kept list.
std::string bucket_floor(std::size_t b) {
  std::string floor(kRawId, '\0');
  floor[0] = static_cast<char>(b >> 4);
  floor[1] = static_cast<char>((b & 0xf) << 4);
  return floor;
}

// The bucket leaves again for every bucket `fresh` touches, over the kept ids and the fresh.
void refresh_leaves(std::string& leaves, RawIds kept, const std::vector<std::string>& fresh) {
  for (std::size_t f = 0; f < fresh.size();) {
    // fresh is ascending, so the ids of a bucket follow each other and f to f_end covers the whole
    // bucket. Unsorted, a bucket could come up twice and its second leaf would lack the ids of the
    // first.
    const std::size_t b = raw_bucket(fresh[f]);
    std::size_t f_end = f;
    while (f_end < fresh.size() && raw_bucket(fresh[f_end]) == b) ++f_end;
    // A leaf covers all ids of its bucket, so the kept ones have to be hashed again along with the
    // fresh. Buckets without a fresh id keep their leaf.
    const std::size_t from = kept.lower(bucket_floor(b));
    const std::size_t to =
        b + 1 < tessal_sync::kManifestBuckets ? kept.lower(bucket_floor(b + 1)) : kept.size();
    // The leaf's input is each id's text followed by a zero byte, in ascending order. The bytes
    // must come out the same as for a leaf built from the full list, or the root will not match
    // the signed one.
    std::string text;
    each_merged(RawIds{kept.data.substr(from * kRawId, (to - from) * kRawId)},
                std::span(fresh).subspan(f, f_end - f), [&](std::string_view raw) {
                  text += id_text(raw);
                  text += '\0';
                });
    const crypto::Blake3Digest leaf = tessal_sync::bucket_leaf(text);
    // Leaf b lies at byte b * 32 and is overwritten in place, so leaves must already have its full
    // size.
    std::copy(leaf.begin(), leaf.end(), leaves.begin() + static_cast<std::ptrdiff_t>(b * kRawId));
    f = f_end;
  }
}

// The manifest of kept and fresh ids together, in the form the push was signed with. The bucket
// form needs just the leaves, which must already cover fresh; other forms go through every id text
// again.
std::string manifest_of(tessal_sync::ManifestForm form, RawIds kept,
                        const std::vector<std::string>& fresh, const std::string& leaves) {
  if (form == tessal_sync::ManifestForm::kBuckets)
    return tessal_sync::manifest_buckets_root(leaves);
  std::vector<std::string> texts;
  texts.reserve(kept.size() + fresh.size());
  each_merged(kept, fresh, [&](std::string_view raw) { texts.push_back(id_text(raw)); });
  return tessal_sync::manifest_digest(form, texts);
}

// Binds the sealed part to its realm: keep and extend must build the same bytes, or decryption
// fails. The zero byte marks where the tag ends and the realm id begins.
std::string aad_of(std::string_view realm_id) {
  std::string aad(kKeptTag);
  aad += '\0';
  aad += realm_id;
  return aad;
}

// A change's row as the changes list writes it.
Result<std::string> row_of(const model::ChangeEnvelope& change,
                           const model::ChangePlaintext& plaintext,
                           const std::vector<std::string>& parents) {
  std::string out;
  json::CompactWriter w(out);
  bool utf8 = true;
  auto text = [&](std::string_view key, std::string_view value) {
    w.key_trusted(key);
    // The write stands left of && so that it still happens after an earlier value was found not to
    // be UTF-8. The other way round, the value would be skipped and its key left alone.
    utf8 = w.string(value) && utf8;
  };
  w.begin_object();
  text("id", change.id);
  text("message", plaintext.message);
  text("author_name", change.author.name);
  text("author_email", change.author.email);
  text("author_verify_key", change.author.verify_key);
  w.key_trusted("recorded_at");
  w.sint(plaintext.recorded_at);
  w.key_trusted("parents");
  w.begin_array();
  for (const std::string& parent : parents) utf8 = w.string(parent) && utf8;
  w.end_array();
  w.key_trusted("ops");
  w.begin_array();
  for (const model::ChangeOp& op : plaintext.ops) {
    utf8 = json::Traits<model::ChangeOp>::write(w, op) && utf8;
  }
  w.end_array();
  w.end_object();
  if (!utf8) return json::invalid_utf8_error();
  return out;
}

// The order of changes by recorded time, with ties broken by id: (4, "z") is before (5, "a"), and
// (5, "a") is before (5, "b"). Equal pairs are not before each other.
bool fold_before(std::int64_t at_a, std::string_view id_a, std::int64_t at_b,
                 std::string_view id_b) {
  return at_a != at_b ? at_a < at_b : id_a < id_b;
}

}  // namespace

// What read_lines gathers from the new lines for the later steps: check_log uses record_ids, fold
// uses changes, and extend turns change_ids into fresh_change_ids_.
struct KeptView::Pushed {
  struct Change {
    model::ChangeEnvelope envelope;
    model::ChangePlaintext plaintext;
    std::vector<std::string> parents;  // as the graph takes them
  };
  // Ids of records of every kind, since the manifest covers them all. Repeats and already kept ids
  // may be among them; fresh_raw drops both.
  std::vector<std::string> record_ids;
  std::vector<std::string> change_ids;  // of every key generation
  std::vector<Change> changes;          // those the entry opens, in record order
};

// The key generations of an entry as one text, ascending and without repeats: generation 3 with
// previous 2, 1 and 2 gives "1 2 3". extend compares it as a string with the generations_ of the
// state.
Result<std::string> entry_generations(std::string_view entry_json) {
  auto entry = json::from_str<model::RealmKeyEntry>(entry_json);
  if (!entry.ok()) return std::move(entry).error().context("invalid realm key entry");
  std::vector<std::uint32_t> generations{entry->generation};
  for (const model::RealmKeyGeneration& previous : entry->previous) {
    generations.push_back(previous.generation);
  }
  std::sort(generations.begin(), generations.end());
  generations.erase(std::unique(generations.begin(), generations.end()), generations.end());
  std::string out;
  for (std::uint32_t g : generations) out += (out.empty() ? "" : " ") + std::to_string(g);
  return out;
}

// Copies a whole, checked view into a KeptView and returns that as a state. The log entry given
// becomes log_index_ and log_hash_, the place from which a later check_log follows the push log.
Result<std::string> KeptView::keep(const RealmView& view, std::string_view newest_entry_json) {
  if (view.front_ || !view.complete_) return unusable("the view is not whole");
  if (view.changes_.empty() || view.graph_.ids().size() != view.changes_.size()) {
    return unusable("the realm has no changes, or one given twice");
  }
  // The state has no place for the changes left out as their signers sealed them: a later visit
  // from it would not say they were. Such a realm is opened the long way at every visit.
  if (!view.unopened_.empty()) return unusable("changes that do not open were left out");
  const std::string& records = view.records_;
  // The last line is kept by length and hash with its line feed included, and new records must
  // begin right after it.
  if (records.empty() || records.back() != '\n') return unusable("the records do not end a line");
  auto newest = json::from_str<tessal_sync::LogEntry>(newest_entry_json);
  if (!newest.ok()) return std::move(newest).error().context("the push log entry does not parse");

  KeptView kept(view.keys_);
  kept.realm_id_ = view.realm_id_;
  kept.realm_name_ = view.realm_name_;
  kept.generations_.clear();
  // This text must have the form entry_generations makes, ascending numbers with one space
  // between, because extend compares the two as strings.
  for (const auto& [g, key] : view.keys_.keys()) {
    kept.generations_ += (kept.generations_.empty() ? "" : " ") + std::to_string(g);
  }
  kept.length_ = records.size();
  // The search starts at size - 2 to step over the final line feed. For "aa\nbbb\n", 7 bytes, it
  // finds index 2, so the last line starts at 3 and is 4 bytes long. With a single line nothing is
  // found and it starts at 0.
  const std::size_t last_start =
      records.size() < 2 ? 0 : records.find_last_of('\n', records.size() - 2);
  const std::size_t from =
      last_start == std::string::npos || records.size() < 2 ? 0 : last_start + 1;
  kept.last_len_ = static_cast<std::uint32_t>(records.size() - from);
  kept.last_line_blake3_ =
      crypto::blake3_hex(crypto::ByteView(std::string_view(records).substr(from)));
  kept.log_index_ = newest->index;
  kept.log_hash_ = newest->entry_blake3;
  kept.changes_ = view.changes_.size();
  kept.unheld_changes_ = view.unheld_changes_;
  kept.newest_unheld_generation_ = view.newest_unheld_generation_;
  // The last change in record order, which fold takes as the parent of a first new change that
  // names none. It need not be the one with max_at_ and max_id_.
  kept.last_change_ = view.graph_.ids().back();
  // Finds the highest change by fold_before. fold accepts just the changes above it, so that their
  // operations can go on top of the kept tree.
  for (const RealmView::Change& change : view.changes_) {
    if (kept.max_id_.empty() ||
        fold_before(kept.max_at_, kept.max_id_, change.recorded_at, change.id)) {
      kept.max_at_ = change.recorded_at;
      kept.max_id_ = change.id;
    }
  }
  kept.heads_ = view.heads_;
  kept.tree_ = view.tree_;
  for (std::size_t i = 0; i < std::min(kRows, view.changes_.size()); ++i) {
    const std::string page = TRY(view.changes(i, 1));
    // A page of one change is "[{...}]"; cutting the first and last character leaves the bare
    // object, which KeptView::changes joins into pages again.
    kept.rows_.push_back(page.substr(1, page.size() - 2));
  }
  // state_ holds just the two raw id lists here, one after the other, while after extend it holds
  // a whole state and the offsets point into it. RawIds bisects the lists, so view.ids_ and
  // view.change_ids_ have to be ascending already.
  for (const std::string& id : view.ids_) {
    if (!raw_id(id, kept.state_)) return unusable("record id " + id + " is not of the kept form");
  }
  kept.ids_len_ = kept.change_ids_at_ = kept.state_.size();
  for (const std::string& id : view.change_ids_) {
    if (!raw_id(id, kept.state_)) return unusable("change id " + id + " is not of the kept form");
  }
  kept.change_ids_len_ = kept.state_.size() - kept.change_ids_at_;
  // Reviews are kept as record lines and not as opened values, so read_reviews parses and opens
  // them again with the keys of the later visit.
  for (const tessal_core::authority::OpenedReview& review : view.reviews_) {
    kept.review_lines_ += TRY(model::segment_line(model::SegmentRecord(review.envelope))) + "\n";
  }
  tessal_sync::BucketLeavesBuilder leaves;
  for (const std::string& id : view.ids_) leaves.add(id);
  kept.leaves_ = leaves.finish();
  return kept.keep();
}

// The fields have no names or tags: their order and widths are the format. A change here needs the
// same change in read_sealed, and another kKeptMagic so that older states are refused and not
// misread. creator_ is left out, as extend takes it from the manifest.
Result<std::string> KeptView::sealed_part() const {
  KeptWriter w;
  w.text(realm_id_);
  w.text(generations_);
  w.text(realm_name_);
  w.u64(length_);
  w.text(last_line_blake3_);
  w.u32(last_len_);
  w.u64(log_index_);
  w.text(log_hash_);
  w.u64(changes_);
  w.u64(unheld_changes_);
  w.u32(newest_unheld_generation_);
  w.text(last_change_);
  w.i64(max_at_);
  w.text(max_id_);
  w.u32(heads_.size());
  for (const std::string& head : heads_) w.text(head);
  w.u32(tree_.size());
  for (const auto& [path, file] : tree_) {
    w.text(path);
    w.text(file.content_id);
    w.text(file.plaintext_blake3);
    w.u64(file.byte_len);
    w.u8(file.executable ? 1 : 0);
    w.text(file.change_id);
  }
  w.u32(rows_.size());
  for (const std::string& row : rows_) w.text(row);
  return w.take();
}

// Reads the fields in the order sealed_part wrote them and judges them once at the end; until then
// members may hold empty or zero values from a failed read.
Status KeptView::read_sealed(std::string_view plain) {
  KeptReader r(plain);
  realm_id_ = r.text();
  generations_ = r.text();
  realm_name_ = r.text();
  length_ = r.u64();
  last_line_blake3_ = r.text();
  last_len_ = r.u32();
  log_index_ = r.u64();
  log_hash_ = r.text();
  changes_ = r.u64();
  unheld_changes_ = r.u64();
  newest_unheld_generation_ = r.u32();
  last_change_ = r.text();
  max_at_ = r.i64();
  max_id_ = r.text();
  // The loops also stop on r.ok(), because a count from damaged bytes could be as high as
  // 4294967295 and each further read would just add an empty entry.
  for (std::uint32_t n = r.u32(); r.ok() && n > 0; --n) heads_.emplace_back(r.text());
  for (std::uint32_t n = r.u32(); r.ok() && n > 0; --n) {
    const std::string path(r.text());
    read::FoldedFile file;
    file.content_id = r.text();
    file.plaintext_blake3 = r.text();
    file.byte_len = r.u64();
    file.executable = r.u8() != 0;
    file.change_id = r.text();
    tree_.insert_or_assign(path, std::move(file));
  }
  for (std::uint32_t n = r.u32(); r.ok() && n > 0; --n) rows_.emplace_back(r.text());
  // last_len_ must be between 1 and length_, as a kept state has at least one line and that line
  // is part of the whole.
  if (!r.ok() || !r.done() || last_len_ == 0 || last_len_ > length_) {
    return unusable("its sealed part does not read");
  }
  return {};
}

// Writes the state from the members as they are now, so it serves a view just copied as well as
// one that extend has brought up to date. The part is sealed under the current generation's key,
// so after a change of key extend cannot open it and refuses it.
Result<std::string> KeptView::keep() const {
  const crypto::SymmetricKey* key = keys_.for_generation(keys_.current_generation());
  if (key == nullptr) return unusable("the entry has no key for its own generation");
  const std::string plain = TRY(sealed_part());
  const crypto::SealedText sealed =
      TRY(crypto::encrypt(*key, crypto::ByteView(aad_of(realm_id_)), crypto::ByteView(plain)));
  KeptWriter w;
  w.text(kKeptMagic);
  w.text(sealed.nonce);
  w.text(sealed.ciphertext);
  // The fresh ids stay apart from the kept ones until here. check_log and extend leave them
  // ascending and free of kept ids, as merged requires.
  w.text(merged(RawIds{kept_ids()}, fresh_ids_));
  w.text(merged(RawIds{kept_change_ids()}, fresh_change_ids_));
  w.text(leaves_);
  w.text(review_lines_);
  return w.take();
}

// Any failure returns an error and drops the half-built view, so the steps may change its members
// as they go. records starts with the last kept line, not with the realm's first: with length_
// 1000 and last_len_ 200 it begins at byte 800 of the realm's records, and new lines begin 200
// bytes in.
Result<KeptView> KeptView::extend(std::string state, std::string_view entry_json,
                                  std::string_view sealed_manifest, std::string_view records,
                                  std::string_view log_json) {
  auto entry = json::from_str<model::RealmKeyEntry>(entry_json);
  if (!entry.ok()) return std::move(entry).error().context("invalid realm key entry");
  std::map<std::uint32_t, crypto::SymmetricKey> keys;
  keys.emplace(entry->generation, TRY(crypto::realm_key_from_b64(entry->key)));
  for (const model::RealmKeyGeneration& previous : entry->previous) {
    // A previous generation equal to the entry's own would replace the current key in the
    // insert_or_assign below.
    if (previous.generation >= entry->generation) return unusable("the entry's generations");
    keys.insert_or_assign(previous.generation, TRY(crypto::realm_key_from_b64(previous.key)));
  }
  KeptView view(model::RealmKeys::create(entry->generation, std::move(keys)));

  // The move comes before the reader is made, since the reader's views point into view.state_.
  // Moving a string afterwards could leave them pointing at its old place.
  view.state_ = std::move(state);
  KeptReader r(view.state_);
  const std::string_view magic = r.text();
  const std::string nonce(r.text());
  const std::string ciphertext(r.text());
  const std::string_view ids = r.text();
  const std::string_view change_ids = r.text();
  view.leaves_ = r.text();
  view.review_lines_ = r.text();
  // The lists are remembered as offsets and not as views, so they still hold after the KeptView,
  // and state_ with it, is moved to the caller.
  view.ids_at_ = static_cast<std::size_t>(ids.data() - view.state_.data());
  view.ids_len_ = ids.size();
  view.change_ids_at_ = static_cast<std::size_t>(change_ids.data() - view.state_.data());
  view.change_ids_len_ = change_ids.size();
  if (!r.ok() || !r.done() || magic != kKeptMagic || ids.size() % kRawId != 0 ||
      change_ids.size() % kRawId != 0 || view.leaves_.size() != tessal_sync::kBucketLeavesSize) {
    return unusable("it does not read");
  }
  // The entry's own generation was put into keys above, so this lookup has a key to find.
  const crypto::SymmetricKey* key = view.keys_.for_generation(view.keys_.current_generation());
  auto plain = crypto::decrypt(*key, crypto::ByteView(aad_of(entry->realm_id)), nonce, ciphertext);
  if (!plain.ok()) return unusable("it was kept under another key");
  TRY(view.read_sealed(
      std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size())));
  // The generations must match exactly. With an older key gained, changes counted as unheld might
  // now open, but the state holds just their number and could not show them.
  if (view.realm_id_ != entry->realm_id ||
      view.generations_ != TRY(entry_generations(entry_json))) {
    return unusable("it was kept for another realm or other key generations");
  }
  // The name the realm has now, as a view of the records would read it.
  view.realm_name_ = entry->realm_name;
  // Without a manifest the name from the entry stands and creator_ is not set here.
  if (!sealed_manifest.empty()) {
    auto opened = tessal_core::manifest::open_realm_manifest(*key, view.realm_id_, sealed_manifest);
    if (!opened.ok()) return unusable("the realm's manifest does not open under the entry's key");
    view.realm_name_ = std::move(opened->name);
    view.creator_ = std::move(opened->created_by);
  }
  // Must run after read_sealed, which sets realm_id_, and before read_lines, which appends new
  // lines to review_lines_: run later, it would open the new reviews a second time.
  TRY(view.read_reviews());

  if (records.size() < view.last_len_ || crypto::blake3_hex(crypto::ByteView(records.substr(
                                             0, view.last_len_))) != view.last_line_blake3_) {
    return unusable("the host's records no longer end with the line it ended with");
  }
  // No new lines is a normal case: read_lines and fold then have nothing to add, but check_log
  // still holds the kept ids against the newest push.
  const std::string_view lines = records.substr(view.last_len_);
  if (!lines.empty() && lines.back() != '\n') return unusable("the new records do not end a line");
  Pushed pushed;
  if (!TRY(view.read_lines(lines, pushed))) return unusable("a new record is not one to extend by");
  TRY(view.check_log(log_json, pushed));
  if (!TRY(view.fold(pushed))) return unusable("the new changes fold before kept ones");
  // Compared with an empty list, because read_lines has already refused change ids that are kept;
  // this just turns them into sorted raw bytes.
  view.fresh_change_ids_ = TRY(fresh_raw(pushed.change_ids, RawIds{}));
  view.length_ += lines.size();
  // With no new lines, the old last line remains the one to look for at the next visit. Otherwise
  // the last of the new lines is measured as in keep.
  if (!lines.empty()) {
    const std::size_t start =
        lines.size() < 2 ? std::string_view::npos : lines.find_last_of('\n', lines.size() - 2);
    const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
    view.last_len_ = static_cast<std::uint32_t>(lines.size() - from);
    view.last_line_blake3_ = crypto::blake3_hex(crypto::ByteView(lines.substr(from)));
  }
  return view;
}

// Rebuilds reviews_ from review_lines_, one review per line. A line that is cut short, of another
// kind or of another realm makes the state unusable.
Status KeptView::read_reviews() {
  for (std::size_t at = 0; at < review_lines_.size();) {
    const std::size_t end = review_lines_.find('\n', at);
    if (end == std::string::npos) return unusable("its review lines do not end a line");
    auto parsed = model::parse_segment_line(std::string_view(review_lines_).substr(at, end - at));
    at = end + 1;
    if (!parsed.ok() || parsed->index() != model::StoreRecord::kReview ||
        parsed->realm_id() != realm_id_) {
      return unusable("a kept review line is not a review record of the realm");
    }
    reviews_.push_back(
        TRY(open_review_record(std::move(std::get<model::StoreRecord::kReview>(*parsed)), keys_)));
  }
  return {};
}

// Sorts the new lines into pushed and checks each change by itself. An error refuses the records;
// false means they may be in order but this state cannot take them up, and extend reports it as
// unusable.
Result<bool> KeptView::read_lines(std::string_view lines, Pushed& pushed) {
  std::size_t number = 0;
  for (std::size_t at = 0; at < lines.size();) {
    // extend has made sure that lines is empty or ends in a line feed, so find succeeds. On npos,
    // end + 1 would wrap to 0 and the loop would start over.
    const std::size_t end = lines.find('\n', at);
    const std::string_view line = lines.substr(at, end - at);
    at = end + 1;
    // Counts from 1 at the first new line, blank lines included, so it is not the line's number in
    // the whole realm.
    ++number;
    if (line.empty()) continue;
    auto parsed = model::parse_segment_line(line);
    if (!parsed.ok()) {
      return std::move(parsed).error().context("new record line " + std::to_string(number) +
                                               " of the realm does not parse");
    }
    if (parsed->realm_id() != realm_id_) {
      return Error("record " + std::string(parsed->id()) + " belongs to realm " +
                   std::string(parsed->realm_id()) + ", not realm " + realm_id_);
    }
    pushed.record_ids.emplace_back(parsed->id());
    if (parsed->index() == model::StoreRecord::kReview) {
      // The opened review and its line are added together: reviews_ answers this visit and
      // review_lines_ goes into the next state.
      reviews_.push_back(TRY(
          open_review_record(std::move(std::get<model::StoreRecord::kReview>(*parsed)), keys_)));
      review_lines_ += line;
      review_lines_ += '\n';
      continue;
    }
    // Records of other kinds count through their id alone, which is already in record_ids for the
    // manifest.
    if (parsed->index() != model::StoreRecord::kChange) continue;
    auto& change = std::get<model::StoreRecord::kChange>(*parsed);
    // The id is computed again from the realm, nonce, ciphertext, author key, signature and
    // generation, so a change in one of these no longer fits the id it is listed under.
    const std::string derived = sealing::change_record_id(
        change.realm_id, change.nonce, change.ciphertext, change.author.verify_key,
        change.signature, change.key_generation);
    if (derived != change.id) return Error("change " + change.id + " has an invalid derived id");
    if (Status signature = sealing::verify_change_envelope(change); !signature.ok()) {
      return std::move(signature).error().context("change " + change.id + " does not verify");
    }
    // Noted before the key is looked up, so that a change of an unheld generation still counts as
    // a known parent and is still caught when given twice.
    pushed.change_ids.push_back(change.id);
    if (keys_.for_generation(change.key_generation) == nullptr) {
      ++unheld_changes_;
      newest_unheld_generation_ = std::max(newest_unheld_generation_, change.key_generation);
      continue;
    }
    auto plaintext = read::open_change_unverified(change, keys_);
    // Signed as it stands, it was sealed under a key of its signer's making: the whole open
    // leaves it out and says so, which the kept state cannot (see keep).
    if (!plaintext.ok() && plaintext.error().message() == "decryption failed") return false;
    if (!plaintext.ok()) {
      return std::move(plaintext).error().context("change " + change.id + " does not open");
    }
    pushed.changes.push_back({std::move(change), std::move(*plaintext), {}});
  }
  // A change given again is listed from its first entry and folded from its last: not a state
  // to extend.
  std::vector<std::string> fresh = pushed.change_ids;
  // Sorted for the search for neighbours here and for the binary_search over parents below.
  std::sort(fresh.begin(), fresh.end());
  if (std::adjacent_find(fresh.begin(), fresh.end()) != fresh.end()) return false;
  const RawIds kept{kept_change_ids()};
  for (const std::string& id : fresh) {
    std::string raw;
    if (!raw_id(id, raw) || kept.has(raw)) return false;
  }
  // Every parent a change names is a change of the records.
  for (const Pushed::Change& change : pushed.changes) {
    for (const std::string& parent :
         change.plaintext.parents.value_or(std::vector<std::string>{})) {
      std::string raw;
      if ((raw_id(parent, raw) && kept.has(raw)) ||
          std::binary_search(fresh.begin(), fresh.end(), parent)) {
        continue;
      }
      return Error("change " + change.envelope.id + " names the parent " + parent +
                   ", which is not among the records the host served: changes of this realm are "
                   "missing, so it is not shown");
    }
  }
  return true;
}

// Ties the records to the signed push log. The log given must begin with the kept entry and go on
// from there; the ids kept and new must then give the manifest of the newest entry. Members change
// only after all of this holds.
Status KeptView::check_log(std::string_view log_json, const Pushed& pushed) {
  auto document = json::parse(log_json);
  if (!document.ok()) return std::move(document).error().context("the push log does not parse");
  json::Value* list = document->find("entries");
  if (list == nullptr) return Error("the push log has no entries");
  auto entries = json::from_value<std::vector<tessal_sync::LogEntry>>(std::move(*list));
  if (!entries.ok()) return std::move(entries).error().context("the push log does not parse");
  // The hash is also computed again from the entry's index, prev_blake3 and cert, because
  // entry_blake3 is just a field of the served text and could be right while the rest differs.
  if (entries->empty() || entries->front().index != log_index_ ||
      entries->front().entry_blake3 != log_hash_ ||
      TRY(tessal_sync::log_entry_blake3(entries->front().index, entries->front().prev_blake3,
                                        entries->front().cert)) != log_hash_) {
    return unusable("the host's push log does not hold the entry it matched");
  }
  // The kept entry is the anchor of the chain and not one of its new links. The list is known not
  // to be empty, so subspan(1) is valid.
  const std::span<const tessal_sync::LogEntry> added = std::span(*entries).subspan(1);
  if (Status chain = tessal_sync::verify_log_chain_after(entries->front(), added); !chain.ok()) {
    return std::move(chain).error().context("the host's push log does not verify");
  }
  for (const tessal_sync::LogEntry& entry : added) {
    if (entry.cert.realm_id != realm_id_) {
      return Error("push log entry " + std::to_string(entry.index) + " is a push to realm " +
                   entry.cert.realm_id + ", not to this realm");
    }
  }
  const RawIds kept{kept_ids()};
  std::vector<std::string> fresh = TRY(fresh_raw(pushed.record_ids, kept));
  // A copy, so that leaves_ stays as it was until the manifest matches.
  std::string leaves = leaves_;
  refresh_leaves(leaves, kept, fresh);
  // If no entry was added, this is the kept entry itself, and its manifest must still fit the ids.
  const tessal_sync::PushCert& newest = entries->back().cert;
  if (manifest_of(tessal_sync::cert_manifest_form(newest), kept, fresh, leaves) !=
      newest.after_manifest_blake3) {
    return Error("the host served " + std::to_string(kept.size() + fresh.size()) +
                 " record(s), which are not the records of its newest signed push (push " +
                 std::to_string(entries->back().index + 1) +
                 " of the log): records are missing or were added, so this realm is not shown");
  }
  log_index_ = entries->back().index;
  log_hash_ = entries->back().entry_blake3;
  leaves_ = std::move(leaves);
  fresh_ids_ = std::move(fresh);
  return {};
}

// Lays the new changes over the kept tree, heads and rows without reading older changes again.
// That works only if all of them fold after the kept ones; false says that one does not.
Result<bool> KeptView::fold(Pushed& pushed) {
  std::vector<Pushed::Change>& changes = pushed.changes;
  // The keys are views of the ids inside changes, so that vector must not grow or be reordered
  // while this map is in use.
  std::unordered_map<std::string_view, std::uint32_t> local;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    Pushed::Change& change = changes[i];
    // Folded after every kept change only when its key is above theirs: else it would fold
    // between them, and the files at the heads are not the kept ones with its operations on top.
    if (!fold_before(max_at_, max_id_, change.plaintext.recorded_at, change.envelope.id)) {
      return false;
    }
    // A parents list that is present counts even when empty. Without one, the parent is the change
    // before it in record order: after a kept last change K, new changes A and B that name none
    // get K and A.
    if (change.plaintext.parents) {
      change.parents = *change.plaintext.parents;
    } else if (i > 0) {
      change.parents = {changes[i - 1].envelope.id};
    } else if (!last_change_.empty()) {
      change.parents = {last_change_};
    }
    local.emplace(change.envelope.id, static_cast<std::uint32_t>(i));
  }
  std::vector<std::vector<std::uint32_t>> parents(changes.size());
  std::unordered_set<std::string> named;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    for (const std::string& parent : changes[i].parents) {
      named.insert(parent);
      // Only parents among the new changes bear on the order, since the kept ones are already
      // folded. named takes both kinds, because a kept head can lose its place to a new child.
      if (auto it = local.find(parent); it != local.end()) parents[i].push_back(it->second);
    }
  }
  const std::vector<std::uint32_t> order = read::fold_order(
      changes.size(),
      [&](std::size_t i) -> const std::vector<std::uint32_t>& { return parents[i]; },
      [&](std::uint32_t a, std::uint32_t b) {
        return fold_before(changes[a].plaintext.recorded_at, changes[a].envelope.id,
                           changes[b].plaintext.recorded_at, changes[b].envelope.id);
      });
  for (std::uint32_t n : order) {
    // Operations are applied in fold order and not in record order, so for a path touched twice
    // the later change in that order decides.
    for (const model::ChangeOp& op : changes[n].plaintext.ops) {
      if (const auto* put = std::get_if<model::PutFile>(&op)) {
        tree_.insert_or_assign(
            put->path, read::FoldedFile{put->content_id, put->plaintext_blake3, put->byte_len,
                                        put->executable, changes[n].envelope.id});
      } else {
        // Erasing a path that is not in the tree does nothing, so a delete of an absent file is no
        // error.
        tree_.erase(std::get<model::DeleteFile>(op).path);
      }
    }
  }
  // A head is a change that no other names as a parent. With kept head K and new changes A and B
  // that both name K, K drops out and the heads are A and B.
  std::vector<std::string> heads;
  for (const std::string& head : heads_) {
    if (!named.contains(head)) heads.push_back(head);
  }
  for (const Pushed::Change& change : changes) {
    if (!named.contains(change.envelope.id)) heads.push_back(change.envelope.id);
  }
  std::vector<std::string> rows;
  // Goes from the last new change to the first, so rows start with the newest: three changes are
  // visited as 2, 1, 0. Kept rows then fill what is left up to kRows, and older ones fall away.
  for (std::size_t i = changes.size(); i-- > 0 && rows.size() < kRows;) {
    rows.push_back(TRY(row_of(changes[i].envelope, changes[i].plaintext, changes[i].parents)));
  }
  for (const std::string& row : rows_) {
    if (rows.size() >= kRows) break;
    rows.push_back(row);
  }
  rows_ = std::move(rows);
  heads_ = std::move(heads);
  changes_ += changes.size();
  // last_change_ follows record order and the max pair follows fold order, so the two can name
  // different changes. The new changes are all above the old maximum, so the search can start from
  // one of them.
  if (!changes.empty()) {
    last_change_ = changes.back().envelope.id;
    max_at_ = changes.back().plaintext.recorded_at;
    max_id_ = changes.back().envelope.id;
    for (const Pushed::Change& change : changes) {
      if (fold_before(max_at_, max_id_, change.plaintext.recorded_at, change.envelope.id)) {
        max_at_ = change.plaintext.recorded_at;
        max_id_ = change.envelope.id;
      }
    }
  }
  return true;
}

Result<std::string> KeptView::summary() const {
  std::string out;
  json::CompactWriter w(out);
  bool utf8 = true;
  w.begin_object();
  w.key_trusted("realm_id");
  utf8 = w.string(realm_id_) && utf8;
  w.key_trusted("realm_name");
  utf8 = w.string(realm_name_) && utf8;
  w.key_trusted("key_generation");
  w.uint(keys_.current_generation());
  w.key_trusted("unheld_changes");
  w.uint(unheld_changes_);
  w.key_trusted("newest_unheld_generation");
  w.uint(newest_unheld_generation_);
  // A view with changes left out is never kept (see keep).
  write_unopened(w, {});
  w.key_trusted("heads");
  w.begin_array();
  for (const std::string& head : heads_) utf8 = w.string(head) && utf8;
  w.end_array();
  // All opened changes of the realm, which may be more than the rows held for paging.
  w.key_trusted("changes");
  w.uint(changes_);
  w.key_trusted("files");
  w.uint(tree_.size());
  w.key_trusted("reviews");
  w.uint(reviews_.size());
  w.key_trusted("sealed");
  w.uint(0);
  w.end_object();
  if (!utf8) return json::invalid_utf8_error();
  return out;
}

// A page of changes, newest first, cut to the number there are. It is an error, not a short page,
// when the range goes past the held rows: with 120 changes and 50 rows, first 40 and count 20 ask
// for rows up to 60 and fail.
Result<std::string> KeptView::changes(std::size_t first, std::size_t count) const {
  const std::size_t from = std::min<std::uint64_t>(first, changes_);
  // Cutting count to what remains keeps the sum within changes_, where first + count could
  // overflow.
  const std::size_t to = from + std::min<std::uint64_t>(count, changes_ - from);
  if (to > rows_.size()) {
    return Error("only the newest " + std::to_string(rows_.size()) +
                 " changes are held before the rest of the realm is read");
  }
  std::string out = "[";
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += ',';
    out += rows_[i];
  }
  out += ']';
  return out;
}

// Covers the kept reviews first and then those from the new lines, the order in which they were
// added to reviews_. creator_ is the one extend read from the realm's manifest.
Result<std::string> KeptView::reviews(std::size_t first, std::size_t count) const {
  std::string out;
  json::CompactWriter w(out);
  if (!write_review_rows(w, reviews_, creator_, first, count)) return json::invalid_utf8_error();
  return out;
}

Result<std::string> KeptView::files(std::size_t first, std::size_t count) const {
  std::string out;
  json::CompactWriter w(out);
  bool utf8 = true;
  w.begin_array();
  auto it = tree_.begin();
  // first is cut to the tree's size because an iterator must not advance past end(). With 3 files
  // and first 10 the result is an empty list.
  std::advance(it, static_cast<std::ptrdiff_t>(std::min(first, tree_.size())));
  for (std::size_t n = 0; n < count && it != tree_.end(); ++n, ++it) {
    w.begin_object();
    w.key_trusted("path");
    utf8 = w.string(it->first) && utf8;
    w.key_trusted("byte_len");
    w.uint(it->second.byte_len);
    w.key_trusted("executable");
    w.boolean(it->second.executable);
    w.end_object();
  }
  w.end_array();
  if (!utf8) return json::invalid_utf8_error();
  return out;
}

}  // namespace tessal_wasm
