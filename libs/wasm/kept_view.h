// What the viewer keeps of a private realm between visits, so that a later visit shows the newest
// changes and the files from it and from the lines pushed since, not from the whole history: the
// record ids (to check the push log's newest manifest and new changes' parents), the newest entry
// of the push log they matched, the files at the heads, the heads, the newest page of changes and
// what folding a later change needs, and the review records' lines (few beside the changes: they
// are opened again at every visit, so that their authority is judged over all of them). What is
// read from a change's plaintext is sealed under the realm's key; the ids and the review lines are
// not secret (the host serves them to anyone who asks for the records).
//
// A later visit extends it by the lines past it: they are parsed and checked as an open checks
// them (derived ids, signatures, every parent a change names among the records), decrypted, and
// matched with the push log's entries from the kept one on (the chain from it, every new
// certificate's signature, the newest certificate's manifest against the ids kept and new). The
// line the kept state ends with is served again first and must be the one it ended with: a host
// whose records no longer end there (an older line dropped or rewritten) is not extended. A state
// that cannot be extended exactly (a change given again, a change that folds
// before one already kept, another set of key generations) is not used: the caller opens the
// realm whole, which names any fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/authority.h"
#include "core/errors.h"
#include "core/model/keychain.h"
#include "core/read/graph.h"
#include "wasm/realm_view.h"

namespace tessal_wasm {

class KeptView {
 public:
  // The state of a view with every change opened and its push log matched, `newest_entry_json`
  // that log's newest entry. Fails for a view that cannot be kept this way (a front, changes still
  // sealed, a change given twice, ids of another form, no changes).
  static tessal_core::Result<std::string> keep(const RealmView& view,
                                               std::string_view newest_entry_json);

  // The kept `state` extended by `records`: the realm's record lines from the start of the kept
  // state's last line on. `log_json` is a push log document whose entries start at the kept entry.
  static tessal_core::Result<KeptView> extend(std::string state, std::string_view entry_json,
                                              std::string_view sealed_manifest,
                                              std::string_view records, std::string_view log_json);

  // The state of this view, for the next visit.
  tessal_core::Result<std::string> keep() const;

  // As RealmView's: the summary, and pages of the changes (only the newest page is held), the files
  // and the review records.
  tessal_core::Result<std::string> summary() const;
  tessal_core::Result<std::string> changes(std::size_t first, std::size_t count) const;
  tessal_core::Result<std::string> files(std::size_t first, std::size_t count) const;
  tessal_core::Result<std::string> reviews(std::size_t first, std::size_t count) const;

  // The record lines' length this view covers, and that of the last of them.
  std::uint64_t records_length() const { return length_; }
  std::uint32_t last_line_length() const { return last_len_; }

  // Newest changes held: the viewer's page of rows.
  static constexpr std::size_t kRows = 100;

 private:
  explicit KeptView(tessal_core::model::RealmKeys keys) : keys_(std::move(keys)) {}

  tessal_core::Result<std::string> sealed_part() const;
  tessal_core::Status read_sealed(std::string_view plain);
  struct Pushed;
  // Opens the kept review records again.
  tessal_core::Status read_reviews();
  // Reads the new lines and checks each; false when one cannot be taken in exactly.
  tessal_core::Result<bool> read_lines(std::string_view lines, Pushed& pushed);
  // Checks the push log's entries from the kept one on against the ids kept and new.
  tessal_core::Status check_log(std::string_view log_json, const Pushed& pushed);
  // Folds the new changes in; false when they would fold before one already kept.
  tessal_core::Result<bool> fold(Pushed& pushed);

  tessal_core::model::RealmKeys keys_;
  std::string realm_id_;
  std::string realm_name_;
  std::string generations_;
  std::uint64_t length_ = 0;
  std::string last_line_blake3_;
  std::uint32_t last_len_ = 0;
  std::uint64_t log_index_ = 0;
  std::string log_hash_;
  std::uint64_t changes_ = 0;
  std::uint64_t unheld_changes_ = 0;
  std::uint32_t newest_unheld_generation_ = 0;
  std::string last_change_;  // the newest change the entry opens, in record order
  std::int64_t max_at_ = 0;  // the greatest fold key of those changes: recorded_at, then id
  std::string max_id_;
  std::vector<std::string> heads_;
  std::map<std::string, tessal_core::read::FoldedFile> tree_;
  std::vector<std::string> rows_;  // newest first, each the changes list's JSON object
  // The kept ids are read in place from the bytes the view was made from: a later visit adds a few
  // ids to ten thousands, and copies them only when it keeps the view again, after it is shown.
  std::string state_;
  std::size_t ids_at_ = 0;  // every record id kept, 32 raw bytes each, ascending
  std::size_t ids_len_ = 0;
  std::size_t change_ids_at_ = 0;  // every change id kept, the same way
  std::size_t change_ids_len_ = 0;
  std::string_view kept_ids() const { return std::string_view(state_).substr(ids_at_, ids_len_); }
  std::string_view kept_change_ids() const {
    return std::string_view(state_).substr(change_ids_at_, change_ids_len_);
  }
  std::vector<std::string> fresh_ids_;         // the new lines' ids not kept, raw, ascending
  std::vector<std::string> fresh_change_ids_;  // the same of their changes
  std::string leaves_;                         // the manifest's bucket leaves of every id
  std::string review_lines_;                   // the review records' lines, in record order
  std::vector<tessal_core::authority::OpenedReview> reviews_;
  std::optional<std::string> creator_;  // from the sealed manifest
};

// The key generations a realm key entry carries, ascending, as text: a kept state is used only with
// an entry that carries the same.
tessal_core::Result<std::string> entry_generations(std::string_view entry_json);

}  // namespace tessal_wasm
