// The engine's questions to the history, answered in one place. The history is the record log;
// the caches kept beside it (the record log's index and its sidecar, the realm operations table,
// the realm summaries, the content memo) answer most questions without opening every change, and
// each of them can be missing, stale or damaged. A command opens one HistoryQuery from its
// repository handle and asks it: which cache answers what, when one is not to be trusted and how
// the log is walked instead is decided behind this seam, never by the command.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/encoding.h"
#include "core/model/change.h"
#include "core/model/keychain.h"
#include "core/model/records.h"
#include "core/sealing/record_ids.h"
#include "repo/history/history_types.h"
#include "repo/store/repository.h"

namespace txq::repo {

// A file version asked for by its content id: the content record `content_id` of realm
// `realm_id`, held to what the signed operation that named it says of its bytes (their hash and,
// where known, their length). `path` names it in messages.
struct ContentRequest {
  std::string_view realm_id;
  std::string_view content_id;
  std::string_view plaintext_blake3;
  std::optional<std::uint64_t> byte_len;
  std::string_view path;
};

class HistoryQuery {
 public:
  // The query of one command; it holds the handle, which outlives it.
  explicit HistoryQuery(const Repository& repo) : repo_(repo) {}
  explicit HistoryQuery(Repository&&) = delete;

  const Repository& repo() const { return repo_; }

  // --- changes
  // The changes that pass the query (realms, authors, a path and what it was called before,
  // recorded since/until), in log order; a realm without a key here is skipped and named unless
  // the query names it (code `locked`).
  Result<FilteredChanges> changes(const tessal_core::model::ChangeLogQuery& query) const;
  // The one change whose id begins with `reference` (code `not_found` for none, `conflict` for
  // several).
  Result<tessal_core::model::RevealedChange> change(std::string_view reference) const;
  // A change's plaintext, its signature checked.
  Result<tessal_core::model::ChangePlaintext> open(
      const tessal_core::model::ChangeEnvelope& change) const;
  // The change a reference names, or without one the local identity's latest change.
  Result<tessal_core::model::ChangeEnvelope> change_to_amend(
      const std::optional<std::string>& reference) const;
  // The number of change records the log holds, of every realm, superseded or not.
  Result<std::uint64_t> change_count() const;
  // Superseded change id -> the id of the change that replaced it.
  Result<SupersessionMap> supersessions() const;
  // Code `conflict` when an amendment already superseded the change.
  Status ensure_not_superseded(const tessal_core::model::ChangeEnvelope& change) const;
  // A realm's changes with their operations, in log order (empty for a realm without changes).
  // Changes sealed under a key generation this keychain lacks are left out with a warning and
  // reported in `withheld`.
  Result<RealmOpsList> realm_changes(std::string_view realm_id,
                                     WithheldChanges* withheld = nullptr) const;
  // The realm's heads (changes no other change names as a parent), in log order; empty for a
  // realm without changes.
  Result<std::vector<std::string>> heads(std::string_view realm_id) const;
  // The latest `recorded_at` among the realm's changes recorded at or after `since`; none when
  // there is none (its summary finds them in time order: the cost is what they are, not the
  // history).
  Result<std::optional<std::int64_t>> latest_recorded_since(std::string_view realm_id,
                                                            std::int64_t since) const;

  // --- paths
  // The file at `path` (as typed) as of a change: its last writer among the change and its
  // ancestors in the realm.
  Result<FileAtChange> file_at(std::string_view reference, const fs::path& path) const;
  // Each path's last writer in a realm (by log order), with the realm's keys: what recording
  // needs to encode new versions as deltas. Never fails; what cannot be had is left empty.
  DeltaBaseSource last_writers(std::string_view realm_id) const;
  // The delta base of a new version of `path`: its last writer's content, unless that is too deep
  // a delta. None when anything on the way fails.
  std::optional<DeltaBase> delta_base(const DeltaBaseSource& source, std::string_view path) const;

  // --- contents
  // A file version's bytes, checked against the operation that named it ("missing content record
  // {}", "content hash mismatch for {}").
  Result<std::vector<std::uint8_t>> content(const ContentRequest& request) const;
  // The same bytes handed to `sink` in pieces, a large version read in bounded buffers and
  // checked before any of it is handed on (write_file_content in content.h).
  Status write_content(const ContentRequest& request,
                       const std::function<Status(tessal_core::crypto::ByteView)>& sink) const;
  // The plaintext of a content record already read from the log, delta chains followed through the
  // content memo; rebuilt to at most `limit` bytes. Not checked against any hash.
  Result<std::vector<std::uint8_t>> content_of(
      const tessal_core::sealing::ContentRecord& record, const tessal_core::model::RealmKeys& keys,
      std::uint64_t limit = tessal_core::encoding::kContentSizeCap) const;

  // --- upkeep
  // Brings a realm's caches up to the log now, so that the next command finds them current (a
  // clone does it for the realms it just received). Failing costs nothing but that.
  void prepare(std::string_view realm_id) const;
  // Change records whose ids and signatures were checked on arrival (a fetched pack): opening
  // them later through this handle family leaves their signatures alone.
  void note_checked_changes(std::span<const std::string> ids) const;

 private:
  const Repository& repo_;
};

// For a program that closes every repository handle before it ends: the history's cache files
// may then be written beside the command's own work instead of before it goes on.
void write_history_caches_beside(bool on);

}  // namespace txq::repo
