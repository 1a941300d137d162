// The server root: one directory holding every repository a sync server serves, the operator's
// policy files and the server's own identity. ServerRoot is the handle both the sync server and
// the web host reach it through; it caches nothing, so an operator's edit counts at the next read.
//
//   identity.json                       the server's signing key (created once, mode 0600)
//   authz.json, quota.json, wellknown.json   written by the operator, only read here
//   claims.json                         realm id -> the repositories that may hold it
//   repos/REPO/realms/REALM/            realm.json, segment.txqs, log.jsonl, summary-cache.json,
//                                       and the private index segment-index.bin (realm_index.h)
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/crypto/ed25519.h"
#include "core/crypto/secret_json.h"
#include "core/json/schema.h"
#include "core/model/documents.h"
#include "server/root/commit.h"
#include "server/root/realm_index.h"
#include "server/root/root_files.h"
#include "sync/ids.h"
#include "sync/messages.h"

namespace tessal_server {

// identity.json: base64 of the 32-byte Ed25519 seed and of its verify key.
struct ServerIdentity {
  tessal_core::crypto::SecretString signing_key;  // base64 of the Ed25519 seed
  std::string verify_key;
};
TXQ_JSON_STRUCT(ServerIdentity, "ServerIdentity", TXQ_REQ(signing_key), TXQ_REQ(verify_key));

// authz.json: realm id (or "*" for every realm) to the verify keys allowed to push or read.
struct Authz {
  std::map<std::string, std::vector<std::string>> push;
  std::map<std::string, std::vector<std::string>> read;
  bool open = false;  // the operator's acknowledgement of an open remote
};
TXQ_JSON_STRUCT(Authz, "Authz", TXQ_DEF(push), TXQ_DEF(read), TXQ_DEF(open));

// One pair of disk limits in bytes; none (absent or null) is no limit.
struct QuotaLimits {
  std::optional<std::uint64_t> max_repo_bytes;
  std::optional<std::uint64_t> max_realm_bytes;
};
TXQ_JSON_STRUCT(QuotaLimits, "QuotaLimits", TXQ_DEF(max_repo_bytes), TXQ_DEF(max_realm_bytes));

// quota.json: default limits, per-repository overrides, and the acknowledgement of no limit.
struct Quota {
  std::optional<std::uint64_t> max_repo_bytes;
  std::optional<std::uint64_t> max_realm_bytes;
  std::map<std::string, QuotaLimits> repos;
  bool unlimited = false;
};
TXQ_JSON_STRUCT(Quota, "Quota", TXQ_DEF(max_repo_bytes), TXQ_DEF(max_realm_bytes), TXQ_DEF(repos),
                TXQ_DEF(unlimited));

// wellknown.json: whether the server's key is published at the well-known path.
struct WellKnownConfig {
  bool enabled = false;
};
TXQ_JSON_STRUCT(WellKnownConfig, "WellKnownConfig", TXQ_DEF(enabled));

// summary-cache.json of a realm: its count and manifest digest as computed when segment.txqs had
// this length and modification time.
struct SummaryCache {
  std::uint64_t segment_len = 0;
  unsigned __int128 segment_mtime_nanos = 0;
  std::uint64_t count = 0;
  std::string manifest_blake3;
};
TXQ_JSON_STRUCT(SummaryCache, "SummaryCache", TXQ_REQ(segment_len), TXQ_REQ(segment_mtime_nanos),
                TXQ_REQ(count), TXQ_REQ(manifest_blake3));

// One record line of a segment, without its "\n", and the byte offset of its first byte.
struct RecordLine {
  std::uint64_t offset = 0;
  std::string line;

  friend bool operator==(const RecordLine&, const RecordLine&) = default;
};

// The owners of one realm in claims.json: one repository id as a text, or a list of them. Each
// form is written back as it was read.
struct ClaimOwners : std::variant<std::string, std::vector<std::string>> {
  using variant::variant;
  bool contains(std::string_view repo_id) const;
};
using Claims = std::map<std::string, ClaimOwners>;

// The root-wide lock that every read-modify-write of claims.json holds: claims are shared by all
// repositories of the root, and the repository lock covers only one of them.
class ClaimsLock {
 public:
  explicit ClaimsLock(HeldLock lock) : lock_(std::move(lock)) {}

 private:
  HeldLock lock_;
};

// The id rule both ends of a session apply: ids become directory names here.
using tessal_sync::kMaxIdLength;
using tessal_sync::valid_id;

// Writes bytes to path with mode 0600 (created, or truncated and narrowed to 0600).
Status write_private_file(const fs::path& path, std::string_view bytes,
                          const RootFiles& files = posix_root_files());

class ServerRoot {
 public:
  explicit ServerRoot(fs::path root, const RootFiles& files = posix_root_files())
      : root_(std::move(root)), files_(&files) {}

  const fs::path& root() const { return root_; }
  const RootFiles& files() const { return *files_; }

  // ---- Operator files and identity ----

  // The server's signing key; the first call on a root without identity.json creates it.
  Result<tessal_core::crypto::SigningKey> identity() const;
  // authz.json and quota.json; none when the file does not exist.
  Result<std::optional<Authz>> authz() const;
  Result<std::optional<Quota>> quota() const;
  // wellknown.json's `enabled`; a missing or bad file is false.
  bool wellknown_enabled() const;
  // Whether authz.json names any reader (so reads need an authenticated key).
  Result<bool> read_gating_active() const;
  // Refuses to serve a root whose operator has not decided push, read and disk policy.
  Status require_serving_posture() const;
  // identity.json's verify_key as stored, for publishing; none when the file cannot be read or
  // parsed. Never creates the identity.
  std::optional<std::string> published_verify_key() const;

  // ---- Paths (plain joins, no checks) ----

  bool repo_exists(std::string_view repo_id) const;
  // The repository directories under repos/ whose names are repository ids, ascending; empty
  // when there is no repos/ directory.
  Result<std::vector<std::string>> repo_ids() const;
  fs::path repo_dir(std::string_view repo_id) const;
  fs::path realms_dir(std::string_view repo_id) const;
  fs::path realm_dir(std::string_view repo_id, std::string_view realm_id) const;
  fs::path realm_segment_path(std::string_view repo_id, std::string_view realm_id) const;
  fs::path realm_index_path(std::string_view repo_id, std::string_view realm_id) const;
  fs::path pending_commit_path(std::string_view repo_id) const;

  // ---- Realm storage ----

  // The names of the realm directories of the repository, ascending; empty without realms.
  Result<std::vector<std::string>> realm_ids(std::string_view repo_id) const;
  // realm.json. "failed to read realm metadata {}" when it cannot be read.
  Result<tessal_sync::RealmIntro> read_realm_intro(std::string_view repo_id,
                                                   std::string_view realm_id) const;
  // The record lines of segment.txqs in file order with their offsets; blank lines are skipped
  // (their bytes still count). A missing segment has no lines; one that is not UTF-8 fails.
  Result<std::vector<RecordLine>> record_lines_with_offsets(std::string_view repo_id,
                                                            std::string_view realm_id) const;
  Result<std::vector<std::string>> record_lines(std::string_view repo_id,
                                                std::string_view realm_id) const;
  // The distinct record ids of the realm in ascending byte order; a line that does not parse
  // fails the call.
  Result<std::vector<std::string>> sorted_ids(std::string_view repo_id,
                                              std::string_view realm_id) const;
  // The length of the realm's segment.txqs; 0 when it does not exist.
  Result<std::uint64_t> realm_stored_bytes(std::string_view repo_id,
                                           std::string_view realm_id) const;
  // The push log in file order; empty when log.jsonl does not exist.
  Result<std::vector<tessal_sync::LogEntry>> log_entries(std::string_view repo_id,
                                                         std::string_view realm_id) const;
  // The push log's last entry, read from the end of log.jsonl (a push reads no more of it); none
  // when the log is missing or blank. A last line that does not parse fails, as in log_entries.
  Result<std::optional<tessal_sync::LogEntry>> last_log_entry(std::string_view repo_id,
                                                              std::string_view realm_id) const;
  // One summary per realm in realm_ids order, from summary-cache.json when its stamp matches the
  // segment, else computed and cached. One unreadable realm fails the whole call.
  Result<std::vector<tessal_sync::RealmSummary>> summaries(std::string_view repo_id) const;

  // ---- The realm index ----

  // The realm's index as its segment now stands: read from segment-index.bin and extended by the
  // lines appended since, or built from the whole segment (and written) when the file is missing,
  // unreadable or describes another segment. A realm without a segment has an empty index. Its
  // errors are those of reading the segment's lines it had to read. A caller that finds the index
  // damaged() after a read takes rebuild_realm_index instead.
  Result<std::shared_ptr<const RealmIndex>> realm_index(std::string_view repo_id,
                                                        std::string_view realm_id) const;
  // The index built from the whole segment, written in place of the file.
  Result<std::shared_ptr<const RealmIndex>> rebuild_realm_index(std::string_view repo_id,
                                                                std::string_view realm_id) const;
  // Runs read on the realm's index, and once more on one rebuilt from the segment when the index
  // turned out damaged during the read.
  template <typename F>
  auto with_realm_index(std::string_view repo_id, std::string_view realm_id, F&& read) const
      -> Result<std::decay_t<decltype(read(std::declval<const RealmIndex&>()))>>;
  // The segment's lines at these places, in the order given.
  Result<std::vector<std::string>> segment_lines_at(std::string_view repo_id,
                                                    std::string_view realm_id,
                                                    std::span<const LineSpan> lines) const;

  // ---- Authorisation, quota and claims ----

  // Whether the key may push to the realm: the creator's latest valid attestation in the realm's
  // segment decides when there is one, else authz.json.
  Result<bool> push_allowed(std::string_view repo_id, std::string_view realm_id,
                            std::string_view verify_key) const;
  // read_allowed for a realm stored on the root (false when it is not).
  Result<bool> readable_realm(std::string_view repo_id, std::string_view realm_id,
                              std::optional<std::string_view> verify_key) const;
  // Whether a reader (none: unauthenticated) may read a realm of this kind.
  Result<bool> read_allowed(tessal_core::model::RealmKind kind, std::string_view realm_id,
                            std::optional<std::string_view> verify_key) const;
  // The refusal text when adding `adding` bytes to the realm would pass a limit.
  Result<std::optional<std::string>> quota_refusal(std::string_view repo_id,
                                                   std::string_view realm_id,
                                                   std::uint64_t adding) const;

  // claims.json as it stands (empty when missing).
  Result<Claims> claims() const;
  // Waits for the root-wide claims lock.
  Result<ClaimsLock> lock_claims() const;
  // Replaces claims.json atomically (temporary file, flush, rename, directory flush).
  Status write_claims(const ClaimsLock& held, const Claims& claims) const;
  // The refusal text when the realm is claimed and the repository is not among its owners.
  Result<std::optional<std::string>> claim_conflict(std::string_view realm_id,
                                                    std::string_view repo_id) const;
  // Under the claims lock: the refusal when another repository owns the realm, else claims it for
  // the repository (as a text) unless it already owns it.
  Result<std::optional<std::string>> claim_realm(std::string_view realm_id,
                                                 std::string_view repo_id) const;

  // ---- Repository lock and commit ----

  // Takes the repository's lock, creating repos/REPO first; 50 tries 100 ms apart, then
  // kRepoBusy (code busy). A lock file that no live process holds is free.
  Result<RepoLock> lock_repo(std::string_view repo_id) const;
  // The same for a repository this root already holds; none, with nothing created, for one it
  // does not: only a commit brings a repository into being.
  Result<std::optional<RepoLock>> lock_existing_repo(std::string_view repo_id) const;
  // Makes the intent durable as the repository's pending-commit file (temporary file, flush,
  // rename, directory flush), replacing any intent the file held.
  Status write_commit_intent(const RepoLock& lock, const CommitIntent& intent) const;
  // Makes the realm's files agree with the intent: claim, realm.json (atomically), the record
  // lines the realm lacks, the log entry unless it is already the last; every new file and
  // directory entry flushed. Idempotent.
  Status apply_commit(const RepoLock& lock, const CommitIntent& intent,
                      KnownRealmState known = {}) const;
  // Applies and removes a pending-commit file if there is one. Before applying, a torn last line
  // of the realm's segment or log (a crash in the middle of an append) is cut off.
  Status recover_pending_commit(const RepoLock& lock, std::string_view repo_id) const;
  // Removes the pending-commit file if there is one, and flushes the directory.
  Status clear_commit_intent(const RepoLock& lock, std::string_view repo_id) const;

 private:
  // Replaces a file through a flushed temporary sibling and flushes its directory.
  Status replace_durably(const fs::path& path, std::string_view bytes) const;
  // The lines of the intent that the realm's segment lacks, and where they will go. Reads the
  // segment's last byte and the index, writes nothing.
  Result<CommitPlan> plan_commit(const CommitIntent& intent, const KnownRealmState& known) const;
  // Appends the planned lines to the segment and makes the index file describe the result.
  Status append_planned(const CommitPlan& plan, const fs::path& index_path) const;
  // Cuts the file back to just after its last "\n" (to empty when it has none).
  Status cut_torn_tail(const fs::path& path) const;

  fs::path file(std::string_view name) const { return root_ / fs::path(name); }
  // The file's text, none when it does not exist.
  Result<std::optional<std::string>> read_optional(const fs::path& path) const;
  Result<tessal_core::crypto::SigningKey> create_identity() const;
  // Calls f(offset, line) for each record line of the realm's segment, read piece by piece.
  Status each_record_line(std::string_view repo_id, std::string_view realm_id,
                          const std::function<Status(std::uint64_t, std::string_view)>& f) const;
  // Lowercase hex BLAKE3 of the segment's min(4096, n) bytes before byte n.
  Result<std::string> segment_tail_blake3(const fs::path& segment, std::uint64_t n) const;
  // The index of the realm's segment extended by, or built from, its lines from byte `from` on.
  Result<std::shared_ptr<const RealmIndex>> index_from_segment(std::string_view repo_id,
                                                               std::string_view realm_id,
                                                               const RealmIndex* prior) const;
  // Writes the index whole through a temporary file and a rename, without flushes (it is derived:
  // a crash costs a rebuild); a failure leaves the file as it was. Returns the index read back
  // from the new file, or null when it was not written.
  std::shared_ptr<const RealmIndex> store_realm_index(const fs::path& path,
                                                      const RealmIndex& index) const;
  // The same for a fresh index of these lines, its file made a piece at a time from them.
  std::shared_ptr<const RealmIndex> store_fresh_realm_index(const fs::path& path,
                                                            const IndexedLines& lines,
                                                            std::uint64_t covered_len,
                                                            std::string_view tail_blake3) const;
  // Makes segment-index.bin describe `index`: one block appended when the file is the one the
  // index was read from and is not due for a rewrite, else written whole.
  void persist_realm_index(const fs::path& path, const RealmIndex& index) const;
  // The file's text when it exists (none when it cannot be examined); text that is not UTF-8
  // fails.
  Result<std::optional<std::string>> read_text_if_present(const fs::path& path) const;

  fs::path root_;
  const RootFiles* files_;
};

// The refusal text of a realm claimed by another repository.
std::string claim_refusal(std::string_view realm_id);

template <typename F>
auto ServerRoot::with_realm_index(std::string_view repo_id, std::string_view realm_id,
                                  F&& read) const
    -> Result<std::decay_t<decltype(read(std::declval<const RealmIndex&>()))>> {
  std::shared_ptr<const RealmIndex> index = TRY(realm_index(repo_id, realm_id));
  auto out = read(*index);
  if (!index->damaged()) return out;
  index = TRY(rebuild_realm_index(repo_id, realm_id));
  return read(*index);
}

}  // namespace tessal_server

// claims.json values: a text or an array of texts, nothing else.
namespace tessal_core::json {
template <>
struct Traits<tessal_server::ClaimOwners> {
  static std::string expecting() { return "untagged enum ClaimOwners"; }
  static bool read_text(Cursor& c, tessal_server::ClaimOwners& out);
  static bool read_buf(Fail& f, Value&& v, tessal_server::ClaimOwners& out);
  template <typename W>
  static bool write(W& w, const tessal_server::ClaimOwners& v) {
    if (const auto* one = std::get_if<std::string>(&v)) return Traits<std::string>::write(w, *one);
    return Traits<std::vector<std::string>>::write(w, std::get<1>(v));
  }
  static bool is_empty(const tessal_server::ClaimOwners&) { return false; }
};
}  // namespace tessal_core::json
