// One private realm opened in the page: its record lines as the host serves them, opened with the
// realm key entry that a grant carried. Every change is checked (derived id, signature) and opened
// at once; content records are only located, and opened when a file is asked for.
//
// The signature checks, most of the cost of opening a large realm, may be made ahead of the open
// and elsewhere (the page's workers, each over a part of the records) by verified_change_ids; the
// open takes their answer and checks itself every change it does not name.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/authority.h"
#include "core/crypto/bytes.h"
#include "core/crypto/record_ids.h"
#include "core/errors.h"
#include "core/model/change.h"
#include "core/model/keychain.h"
#include "core/model/review.h"
#include "core/read/graph.h"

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
  // message. `verified_ids` is what verified_change_ids answered over the records or parts of
  // them: the changes it names are not checked again; any other change is.
  static tessal_core::Result<RealmView> open(std::string records, std::string_view entry_json,
                                             std::string_view sealed_manifest,
                                             std::string_view verified_ids = {});

  // The overview document: realm_id, realm_name, key_generation, unheld_changes and
  // newest_unheld_generation (the changes sealed under a generation the entry does not carry, left
  // out of the rest), heads, changes (newest first), tree (the files at the heads) and reviews.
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
  // against, which the problem says.
  tessal_core::Result<std::string> check_push_log(std::string_view log_json) const;

 private:
  // What the overview lists of a change beyond what the graph keeps (its parents and operations).
  struct Change {
    std::string id;
    tessal_core::model::Author author;
    std::string message;
    std::int64_t recorded_at = 0;
  };
  struct Located {
    std::size_t offset = 0;
    std::size_t length = 0;
  };

  explicit RealmView(tessal_core::model::RealmKeys keys) : keys_(std::move(keys)) {}

  // The overview's lists, each written as the value of its key; false when some text in it is not
  // UTF-8.
  bool write_changes(tessal_core::json::TextWriter<false>& w) const;
  bool write_tree(tessal_core::json::TextWriter<false>& w) const;
  bool write_reviews(tessal_core::json::TextWriter<false>& w) const;

  // A content record of the realm, its id checked against its sealed fields; none when the realm
  // has no record of that id.
  tessal_core::Result<std::optional<tessal_core::crypto::ContentRecord>> content_record(
      const std::string& id) const;
  // The bytes of a content record, its delta chain resolved, at most `cap` bytes.
  tessal_core::Result<tessal_core::crypto::Bytes> resolve(const std::string& content_id,
                                                          std::uint64_t cap) const;

  std::string records_;
  std::vector<std::string> ids_;  // every record's id, once, in byte order
  tessal_core::model::RealmKeys keys_;
  std::string realm_id_;
  std::string realm_name_;
  std::optional<std::string> creator_;  // from the sealed manifest
  std::uint64_t unheld_changes_ = 0;
  std::uint32_t newest_unheld_generation_ = 0;
  std::vector<Change> changes_;                                // in record order
  std::vector<tessal_core::authority::OpenedReview> reviews_;  // in record order
  std::map<std::string, Located, std::less<>> contents_;
  tessal_core::read::RealmGraph graph_;
  std::vector<std::string> heads_;
  std::map<std::string, tessal_core::read::FoldedFile> tree_;
};

// The changes among `records` (record lines, as RealmView::open takes them) whose signatures
// verify, one id a line. Each is the id derived from the change's signed fields and its signature,
// which are all that the check reads, so an id names exactly what was checked: a record that
// carries it and passes the open's derived-id check needs no second check. Lines that do not parse
// and records of other kinds are passed over: the open judges them.
std::string verified_change_ids(std::string_view records);

}  // namespace tessal_wasm
