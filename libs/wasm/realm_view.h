// One private realm opened in the page: its record lines as the host serves them, opened with the
// realm key entry that a grant carried. Every change is checked (derived id, signature) at once;
// content records are only located, and opened when a file is asked for.
//
// The changes are decrypted at once too, or, for a page that shows the newest changes before it
// has opened the rest, left sealed by the open and decrypted a batch at a time by open_more: the
// list of changes answers meanwhile (the changes of a page decrypted as it is asked for), and the
// heads and the files at them are known once the last change is opened.
//
// Reading the lines and checking the signatures, most of the cost of opening a large realm, may be
// done ahead of the open and elsewhere (the page's workers, each over a part of the records) by
// digest_part: the open takes each part's digest in place of its lines, so no line is read twice,
// and reads itself every part that comes without one. A worker is given no key: the changes are
// decrypted here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/authority.h"
#include "core/crypto/bytes.h"
#include "core/errors.h"
#include "core/model/change.h"
#include "core/model/keychain.h"
#include "core/model/review.h"
#include "core/read/graph.h"
#include "core/sealing/record_ids.h"

namespace tessal_core::json {
template <bool kPretty>
class TextWriter;
}  // namespace tessal_core::json

namespace tessal_wasm {

class RealmView {
 public:
  // `records` is the realm's record lines, one per line (an empty line is skipped); `entry_json`
  // the realm key entry; `sealed_manifest` the realm's sealed manifest, or empty. A line that does
  // not parse, a record of another realm, a change or review whose id is not the one its fields
  // derive, and a change that does not open fail the whole view with the record library's own
  // message; but a change whose signature verifies and which the key of its generation does not
  // decrypt is its signer's doing (a key of his own making), and is left out and counted. `parts`
  // is what the workers found, part after part from the first byte: frames of (end of the part in
  // `records`: u32, digest size: u32, digest_part's answer over that part), integers little-endian;
  // a part without a digest, and what no frame covers, is read here. With `changes` kSealed, the
  // changes are checked but not decrypted: open_more opens them, and a change that does not decrypt
  // fails that call instead.
  //
  // Every parent a change names must be a change of the records (whether the entry opens it or
  // not): a host that leaves changes out, whatever its push log says, fails the view as a change
  // is opened (by open_more, or by the list that decrypts it to show it). kFront is kSealed for
  // the newest lines alone of a realm that was checked whole before, whose parents lie in the
  // lines left out.
  enum class Changes { kOpened, kSealed, kFront };
  static tessal_core::Result<RealmView> open(std::string records, std::string_view entry_json,
                                             std::string_view sealed_manifest,
                                             std::string_view parts = {},
                                             Changes changes = Changes::kOpened);

  // Decrypts up to `count` more of the changes still sealed, in record order, and once the last is
  // opened finds the heads and the files at them. Answers whether every change is now opened; a
  // change that does not open fails with the message the open would have given, and the view stays
  // where it was (one its signer sealed under a key of his own making is left out instead).
  tessal_core::Result<bool> open_more(std::size_t count);
  // How many changes are still sealed.
  std::size_t sealed() const { return sealed_.size() - opened_.size(); }

  // What the page shows above its lists: realm_id, realm_name, key_generation, unheld_changes and
  // newest_unheld_generation (the changes sealed under a generation the entry does not carry, left
  // out of the rest), unopened_changes and unopened_generations (see write_unopened; known once
  // the last change is opened), heads, the lengths of the three lists (changes, files, reviews)
  // and sealed (the changes still to open). While some are sealed, heads is empty and files null.
  tessal_core::Result<std::string> summary() const;
  // Pages of the lists, as JSON arrays of at most `count` items from item `first` on: the changes
  // newest first, the files at the heads by path, the review records in record order. Each item is
  // the one the overview lists. The files, the overview and file() need every change opened.
  tessal_core::Result<std::string> changes(std::size_t first, std::size_t count) const;
  tessal_core::Result<std::string> files(std::size_t first, std::size_t count) const;
  tessal_core::Result<std::string> reviews(std::size_t first, std::size_t count) const;
  // How many changes came checked from the parts' digests.
  std::size_t checked_ahead() const { return checked_ahead_; }

  // The overview document: realm_id, realm_name, key_generation, unheld_changes and
  // newest_unheld_generation (the changes sealed under a generation the entry does not carry, left
  // out of the rest), unopened_changes and unopened_generations, heads, changes (newest first),
  // tree (the files at the heads) and reviews.
  tessal_core::Result<std::string> overview() const;
  // The bytes of the file at `path` at the heads, in base64; none when no such file is there.
  tessal_core::Result<std::optional<std::string>> file(std::string_view path) const;
  // The text of a content record of the realm; none when the realm has no such record. Content
  // that is not UTF-8 fails.
  tessal_core::Result<std::optional<std::string>> content(std::string_view content_id) const;
  // The realm's push log as the host serves it (its log.json document) against the records this
  // view holds: the chain links, every pusher's certificate verifies and names this realm, and the
  // newest certificate's after-manifest is the manifest of the ids held. A host that leaves out
  // the newest records (or adds some) fails the last test. Answers {"entries": N, "problem":
  // text}, "problem" null when everything holds; with no entry at all there is nothing to check
  // against, which the problem says. With `any_push`, the log is that of another repository
  // holding the same realm (the one a fork was made from): the records held need only be those
  // one of its pushes left, whichever.
  tessal_core::Result<std::string> check_push_log(std::string_view log_json,
                                                  bool any_push = false) const;

 private:
  // Reads what a complete view holds to keep it for a later visit.
  friend class KeptView;

  // What the overview lists of a change beyond what the graph keeps (its parents and operations).
  struct Change {
    std::string id;
    tessal_core::model::Author author;
    std::string message;
    std::int64_t recorded_at = 0;
    // Its last place in sealed_: a change given twice is listed once, from its first entry, with
    // the parents and operations of its last, as in the graph.
    std::size_t last = 0;
  };
  struct Located {
    std::size_t offset = 0;
    std::size_t length = 0;
  };

  // What an open has gathered so far, beyond the view's own fields.
  struct Opening;

  explicit RealmView(tessal_core::model::RealmKeys keys) : keys_(std::move(keys)) {}

  // The records from `begin` to `end`, read line by line from line `line_no` on (advanced past
  // them), every record checked here.
  tessal_core::Status read_lines(std::size_t begin, std::size_t end, std::size_t& line_no,
                                 Opening& opening);
  // The part from `begin` as its digest describes it; false when the digest is not one.
  bool read_digest(std::string_view digest, std::size_t begin, std::size_t end,
                   std::size_t& line_no, Opening& opening, tessal_core::Status& status);
  // A change whose derived id holds, with the outcome of its signature check.
  tessal_core::Status take_change(tessal_core::model::ChangeEnvelope change,
                                  tessal_core::Status signature, Opening& opening);
  // Refuses a change that names a parent the records do not hold (unless this is a front).
  tessal_core::Status check_parents(std::string_view id,
                                    const tessal_core::model::ChangePlaintext& plaintext) const;
  // The plaintext of sealed_[at]; none for a change its signer sealed so that the key of its
  // generation does not decrypt it; or the error that names the change.
  tessal_core::Result<std::optional<tessal_core::model::ChangePlaintext>> open_sealed(
      std::size_t at) const;
  // Once every change is opened: the changes open_sealed left out taken out of opened_ and the
  // list.
  void drop_left_out();
  // An error for a question that needs every change opened.
  tessal_core::Status need_opened() const;
  // A review record of this realm, its derived id not yet checked.
  tessal_core::Status take_review(tessal_core::model::ReviewEnvelope review);

  // The lists, each written as a JSON array of the items [first, first + count); false when some
  // text in it is not UTF-8.
  // The changes' rows: with every change opened, from the graph; else each row's change is
  // decrypted here, which fails as open_more would.
  tessal_core::Result<bool> write_changes(tessal_core::json::TextWriter<false>& w,
                                          std::size_t first, std::size_t count) const;
  bool write_tree(tessal_core::json::TextWriter<false>& w, std::size_t first,
                  std::size_t count) const;
  bool write_reviews(tessal_core::json::TextWriter<false>& w, std::size_t first,
                     std::size_t count) const;
  // The fields summary() and overview() share, written into an open object.
  bool write_head(tessal_core::json::TextWriter<false>& w) const;

  // Where the content record `id` is; none when the realm has no record of that id.
  const Located* locate(std::string_view id) const;
  // A content record of the realm, its id checked against its sealed fields; none when the realm
  // has no record of that id.
  tessal_core::Result<std::optional<tessal_core::sealing::ContentRecord>> content_record(
      const std::string& id) const;
  // The bytes of a content record, its delta chain resolved, at most `cap` bytes.
  tessal_core::Result<tessal_core::crypto::Bytes> resolve(const std::string& content_id,
                                                          std::uint64_t cap) const;

  std::string records_;
  std::vector<std::string> ids_;  // every record's id, once, in byte order
  // Every change record's id, held by the entry or not, once, in byte order once the open ends.
  std::vector<std::string> change_ids_;
  bool front_ = false;  // opened as Changes::kFront: parents are not looked for
  tessal_core::model::RealmKeys keys_;
  std::string realm_id_;
  std::string realm_name_;
  std::optional<std::string> creator_;  // from the sealed manifest
  std::uint64_t unheld_changes_ = 0;
  std::uint32_t newest_unheld_generation_ = 0;
  std::vector<Change> changes_;  // in record order
  // Every change of a generation the entry carries, in record order, repeats included; the first
  // opened_.size() of them are opened. Both are let go once the last is opened.
  std::vector<tessal_core::model::ChangeEnvelope> sealed_;
  std::vector<tessal_core::read::RealmGraph::Change> opened_;
  // For each of opened_, whether it was left out (see open_sealed) and holds no plaintext.
  std::vector<bool> left_out_;
  // The changes left out so, by the generation they claim: counted, not shown.
  std::map<std::uint32_t, std::uint64_t> unopened_;
  // For each of sealed_, its row in changes_ when it is that row's first entry, else kNoRow.
  static constexpr std::size_t kNoRow = SIZE_MAX;
  std::vector<std::size_t> row_of_;
  bool complete_ = false;
  std::vector<tessal_core::authority::OpenedReview> reviews_;  // in record order
  // By id once the open ends (a later line of the same id in place of an earlier one); in record
  // order while it runs. A sorted list: a realm of 10^5 contents is built into it in a fraction of
  // the time a map takes.
  std::vector<std::pair<std::string, Located>> contents_;
  tessal_core::read::RealmGraph graph_;
  std::vector<std::string> heads_;
  std::map<std::string, tessal_core::read::FoldedFile> tree_;
  std::size_t checked_ahead_ = 0;
};

// A review record of a realm, its derived id checked, opened with `keys` (one that does not open
// is kept as unreadable).
tessal_core::Result<tessal_core::authority::OpenedReview> open_review_record(
    tessal_core::model::ReviewEnvelope review, const tessal_core::model::RealmKeys& keys);

// The review records [first, first + count) as the reviews list writes them, in an array: each with
// its detail and, where the realm's creator is known, how the creator's signed grants and
// revocations (of every record) judge its author's authority. False when some text is not UTF-8.
bool write_review_rows(tessal_core::json::TextWriter<false>& w,
                       const std::vector<tessal_core::authority::OpenedReview>& reviews,
                       const std::optional<std::string>& creator, std::size_t first,
                       std::size_t count);

// The fields "unopened_changes" and "unopened_generations" of a summary or overview: the changes
// left out because the key of the generation they claim does not decrypt them (their signatures
// verify: their signers sealed them so), counted by generation.
void write_unopened(tessal_core::json::TextWriter<false>& w,
                    const std::map<std::uint32_t, std::uint64_t>& unopened);

// What a worker finds in `records` (a part of a realm's record lines, cut at a line end) for
// RealmView::open, so that the open need not read the part again: every line parsed, each record
// checked to belong to realm `realm_id`, each change's derived id and signature checked. The digest
// (binary, little-endian) is the part's line count (u32) and then per record in order: 'k', id,
// offset, length for a content record (its line, located in the part); 'c', id, nonce, ciphertext,
// author name, email and verify key, created_at (i64), key generation (u32) for a change; 'r',
// offset, length for a review record (read again by the open, which checks it); 'o', id for any
// other record. Texts are a u32 length and their bytes; offsets and lengths u32. Empty when some
// line fails a check: the open then reads the part itself and refuses it with its own message.
std::string digest_part(std::string_view records, std::string_view realm_id);

}  // namespace tessal_wasm
