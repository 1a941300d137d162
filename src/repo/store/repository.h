// The open store of one repository for one command, or one run of the daemon or the tool server:
// the working-tree root, the store directory, the linked worktree the handle stands for and its
// bound view, and the five memos its family shares. Every repository operation is a method of
// Repository or a free function beside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/record_ids.h"
#include "core/errors.h"
#include "core/model/documents.h"
#include "core/model/keychain.h"
#include "core/model/keychain_reports.h"
#include "core/model/records.h"
#include "core/model/review.h"
#include "core/model/review_reports.h"
#include "repo/history/content.h"
#include "repo/history/history_log.h"
#include "repo/store/ignore.h"
#include "repo/realms/keychain.h"
#include "repo/store/memos.h"
#include "repo/history/merge_analysis.h"
#include "repo/history/realm_ops.h"
#include "repo/workspace/record.h"
#include "repo/history/record_change.h"
#include "repo/workspace/scan.h"
#include "repo/store/segment_index.h"
#include "repo/review/signed_policies.h"
#include "repo/workspace/snapshots.h"
#include "repo/store/state_files.h"
#include "repo/workspace/status.h"
#include "repo/summary.h"
#include "repo/workspace/views.h"
#include "repo/workspace/worktrees.h"

namespace txq::repo {

namespace fs = std::filesystem;

inline constexpr std::string_view kStoreDirName = ".txq";
inline constexpr std::string_view kLockFileName = "lock";
inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kIdentityFileName = "identity.json";
inline constexpr std::string_view kKeychainFileName = "keychain.json";
inline constexpr std::string_view kWorktreesFileName = "worktrees.json";
inline constexpr std::string_view kCacheDirName = "cache";
inline constexpr std::string_view kRealmsDirName = "realms";
inline constexpr std::string_view kViewsDirName = "views";
inline constexpr std::string_view kSegmentsDirName = "segments";
inline constexpr std::string_view kPoliciesDirName = "policies";
inline constexpr std::string_view kSegmentFileName = "000000.txqs";
inline constexpr std::string_view kSegmentIndexCacheName = "segment-index.json";
inline constexpr std::string_view kRealmManifestExtension = "json";

// The ignore file a new working tree starts with.
inline constexpr std::string_view kDefaultIgnoreText =
    "# Tessal ignore rules. Use `txq record --force` to record an ignored file.\n"
    ".txq/\n"
    ".txq-view.json\n"
    ".git/\n"
    "target/\n"
    "node_modules/\n"
    ".idea/\n"
    ".DS_Store\n"
    ".env\n"
    ".env.*\n"
    "*.tmp\n"
    "*.swp\n";

// The author e-mail when none is given or found: a reserved domain that can never deliver.
inline constexpr std::string_view kPlaceholderEmail = "unknown@example.invalid";

// "busy": another process writes to the store.
inline constexpr std::string_view kStoreBusyMessage =
    "another txq process holds the repository lock; retry once it finishes";

// One level of the store lock. Dropping it (or release()) gives the level back; the file is
// unlocked when the last level of the handle family goes. Not tied to a thread, and it may
// outlive the handle that took it.
class StoreLock {
 public:
  StoreLock(StoreLock&& other) noexcept = default;
  StoreLock& operator=(StoreLock&& other) noexcept;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock() { release(); }

  void release();

 private:
  friend class Repository;
  explicit StoreLock(std::shared_ptr<LockStateCell> state) : state_(std::move(state)) {}

  std::shared_ptr<LockStateCell> state_;
};

// What `init` is told; each absent value has a default (see Repository::init).
struct InitOptions {
  std::optional<std::string> name;
  std::optional<std::string> author_name;
  std::optional<std::string> author_email;
  // A store without a primary working tree: no ignore file, an empty worktree registry.
  bool hub = false;
};

// A copy of a handle belongs to the same family: it shares the five memos (the daemon's event
// thread works on such a copy).
class Repository {
 public:
  // ---- Handles ---------------------------------------------------------------------------------

  // A handle with fresh memos. Touches no file.
  static Repository with_paths(fs::path root, fs::path store,
                               std::optional<std::string> worktree_id,
                               std::optional<std::string> bound_view);

  // Finds and opens the repository: `repo` names its root (no walk upwards); without it the walk
  // goes up from the current directory to the first directory holding `.txq`. A `.txq` file is a
  // linked worktree's pointer to its store. Reads no store file but the worktree registry (for a
  // linked worktree), so the format gate trips only at the first read of the configuration.
  static Result<Repository> open(const std::optional<fs::path>& repo);

  // Creates a complete new store at root (created if missing) and opens it. Fails with code
  // `conflict` when root already holds `.txq`. Not rolled back on failure.
  static Result<Repository> init(const fs::path& root, const InitOptions& options = {});

  // A handle for another working tree of this store, sharing this handle's five memos (so the
  // store lock nests instead of failing with `busy`).
  Repository worktree_handle(fs::path root, std::optional<std::string> worktree_id,
                             std::optional<std::string> bound_view) const;

  const fs::path& root() const { return root_; }
  const fs::path& store() const { return store_; }
  const std::optional<std::string>& worktree_id() const { return worktree_id_; }
  const std::optional<std::string>& bound_view() const { return bound_view_; }
  const Memos& memos() const { return memos_; }

  // ---- Store lock, configuration, identity ------------------------------------------------------

  // Takes one level of the store lock. The first level of the family opens `lock` in the store
  // (created 0666 before the umask, never truncated) and locks it exclusively without waiting;
  // further levels only count. Code `busy` when another process holds it; "failed to open {}" and
  // "failed to lock {}" otherwise. A failure leaves the lock state as it was.
  Result<StoreLock> lock_store() const;

  // `config.json` of the store, behind the format gate (code `unsupported` for any format but 4).
  // Read afresh on every call.
  static Result<tessal_core::model::RepoConfig> ensure_config(const fs::path& store);
  Result<tessal_core::model::RepoConfig> ensure_config() const { return ensure_config(store_); }

  // The repository id, created (under the store lock) and written to `config.json` when the
  // configuration has none yet.
  Result<std::string> ensure_repo_id() const;

  // The signing identity of `identity.json`, read on every call, without the lock.
  Result<tessal_core::model::IdentityFile> identity() const;

  // ---- Worktree registry -----------------------------------------------------------------------

  // `worktrees.json`; when it is not a regular file, the registry of a store that never wrote one
  // (its primary working tree alone). Code `unsupported` for a format above 1. No lock.
  Result<WorktreeRegistry> read_worktree_registry() const;
  // Replaces `worktrees.json` in store atomically. Callers hold the store lock.
  static Status write_worktree_registry(const fs::path& store, const WorktreeRegistry& registry);

  // ---- Workspace paths -------------------------------------------------------------------------

  // The stored path of a path typed on the command line (absolute or relative to the current
  // directory), which need not exist, within this handle's working tree. Code `usage` for a
  // missing path holding a line break (several paths joined into one argument); refuses paths
  // outside the root and inside the store.
  Result<std::string> relative_workspace_path_allow_missing(const fs::path& path) const;

  // ---- Record log ------------------------------------------------------------------------------
  // Appends are made under the store lock by their callers; nothing here takes it.

  static fs::path segment_path(const fs::path& store);
  // The log's length; 0 when it has no metadata (missing).
  static std::uint64_t segment_len(const fs::path& store);
  // "failed to stat {}" when missing.
  static Result<FileStamp> segment_stamp(const fs::path& store);
  // Lower-case hex BLAKE3 of the min(n, 4096) bytes before byte n; the hash of nothing for n = 0,
  // without opening the log.
  static Result<std::string> segment_tail_blake3(const fs::path& store, std::uint64_t n);

  // Appends one record's compact line; durable on return. A failed write or flush leaves the log
  // as it was before the call. A last line left unterminated by an earlier failed append (never
  // acknowledged) is cut off first.
  static Status append_record(const fs::path& store, const tessal_core::model::StoreRecord& record);
  // Appends complete record lines (without line feeds), in one write and one flush. No lines: the
  // log is not touched (a missing log is not created). A line holding a line feed is refused.
  static Status append_segment_lines(const fs::path& store, std::span<const std::string> lines);
  // Replaces the file at target by the records' lines (unknown records byte for byte), atomically.
  static Status write_segment_lines(const fs::path& target,
                                    std::span<const tessal_core::model::SegmentRecord> records);

  // Every record of the log in file order. Blank lines are skipped (but counted in line numbers);
  // a last line without its line feed is not yet written and is left out. Code `corrupt` with
  // "failed to parse segment record at {}:{}: {}" for a line that does not parse.
  static Result<std::vector<tessal_core::model::SegmentRecord>> segment_records(
      const fs::path& store);
  // The texts of the indexed lines, in the order given.
  static Result<std::vector<std::string>> read_segment_lines_at(
      const fs::path& store, std::span<const SegmentIndexEntry* const> entries);
  static Result<std::vector<std::string>> read_segment_lines_at(
      const fs::path& store, std::span<const SegmentIndexEntry> entries);
  // The known record of an indexed line. Code `corrupt` for an unknown kind, or for a line that
  // holds another record than the index says.
  static Result<tessal_core::model::StoreRecord> parse_known_record(const SegmentIndexEntry& entry,
                                                                    std::string_view line);

  // Every change record, in log order.
  Result<std::vector<tessal_core::model::ChangeEnvelope>> list_change_envelopes() const;
  // The first content record (plain, deflated or delta) with this id, or none.
  Result<std::optional<tessal_core::model::StoreRecord>> content_record_by_id(
      std::string_view id) const;
  // Every content record by id (a later occurrence of an id replaces an earlier one).
  static Result<std::map<std::string, tessal_core::model::StoreRecord>> content_index(
      const fs::path& store);
  // The ids of all records.
  Result<std::set<std::string>> record_ids() const;
  // The one record id that a full id or an id prefix names: code `not_found` for none, `conflict`
  // when it names several distinct ids (one id stored twice is one id).
  Result<std::string> resolve_store_record_ref(std::string_view reference) const;

  // ---- Segment index ---------------------------------------------------------------------------

  // The index of the log as it is now: from the memo while the log's stamp is unchanged, else from
  // the cache file extended by the lines appended since, else built from the whole log. A cache
  // that cannot be read, does not match, or cannot be rewritten is never an error.
  Result<std::shared_ptr<const SegmentIndex>> segment_index() const;
  // The entries of the log's complete lines from byte start to its current end.
  static Result<std::vector<SegmentIndexEntry>> parse_segment_index_from(const fs::path& store,
                                                                         std::uint64_t start);
  // Writes the cache for the log's first covered_len bytes (compact, through a temporary sibling,
  // without flushes). The tail hash is read from the log unless given.
  Status write_segment_index_cache(std::uint64_t covered_len,
                                   std::span<const SegmentIndexEntry> entries,
                                   std::optional<std::string_view> tail_blake3 = {}) const;
  fs::path segment_index_cache_path() const;

  // ---- Keychain --------------------------------------------------------------------------------
  // `keychain.json` is plaintext or an envelope; writers keep the form they find. Writers hold the
  // store lock; readers take none.

  // The envelope when `keychain.json` parses as one, else none (it is then read as a plaintext
  // keychain). "failed to read {}"; "unsupported keychain cipher {}" for another cipher.
  static Result<std::optional<tessal_core::model::EncryptedKeychain>> encrypted_keychain(
      const fs::path& store);
  // The unlocked keychain: a plaintext file as it is (re-read on every call); an envelope from
  // the keychain memo once it holds one. This build cannot open an envelope itself yet: without a
  // memo that path fails with code `locked`.
  Result<tessal_core::model::Keychain> keychain() const;
  // The keychain inside an envelope. The envelope's format is checked first (code `unsupported`).
  static Result<tessal_core::model::Keychain> decrypt_keychain(
      const fs::path& store, const tessal_core::model::EncryptedKeychain& envelope);
  // Stores a changed keychain in the form `keychain.json` has: plaintext with its membership, or a
  // new envelope to the old envelope's recipients with the old envelope's membership. Then the
  // keychain memo holds it. A failure leaves file and memo as they were.
  Status write_keychain(const tessal_core::model::Keychain& keychain) const;
  // A new envelope (not written): the keychain's realms encrypted to every recipient, the
  // membership in the clear, the lowest format that describes them.
  static Result<tessal_core::model::EncryptedKeychain>
  encrypt_keychain_for_recipients_with_membership(
      const tessal_core::model::Keychain& keychain,
      const std::map<std::string, tessal_core::model::KeychainRecipient>& recipients,
      const tessal_core::model::KeychainMembership& membership);
  // The SSH identity files tried when unlocking: the entries of TXQ_KEYCHAIN_IDENTITY when it is
  // set (even empty), else ~/.ssh/id_ed25519 and ~/.ssh/id_rsa where they exist.
  static std::vector<fs::path> keychain_identity_paths();
  Result<KeychainState> keychain_state() const;
  // The envelope's recipients and grants, without unlocking; both empty for a plaintext keychain.
  Result<tessal_core::model::KeychainRecipientsReport> keychain_recipients() const;

  // ---- Realms ----------------------------------------------------------------------------------

  // Every manifest of `realms` (files ending in ".json"), sorted stably by name in byte order.
  Result<std::vector<tessal_core::model::RealmManifest>> list_realms() const;
  // The manifests by id; of two files with one id, the later in name order wins.
  Result<std::map<std::string, tessal_core::model::RealmManifest>> realms_by_id() const;
  // The one realm whose id or exact name is reference: code `not_found` for none, `conflict` for
  // several.
  Result<tessal_core::model::RealmManifest> resolve_realm(std::string_view reference) const;
  // The reach: the realm ids whose keys the unlocked keychain holds.
  Result<std::set<std::string>> reach_realms() const;
  // A realm's keys by generation from the keychain. Code `locked` when the keychain has no entry.
  Result<tessal_core::model::RealmKeys> realm_keys(std::string_view realm_id) const;
  // A new realm with a fresh key, under the store lock. Code `conflict` for a name in use.
  Result<tessal_core::model::RealmManifest> create_realm_with_kind(
      std::string_view name, tessal_core::model::RealmKind kind) const;
  // The writers through which sync installs a realm announced by a remote; each reports whether it
  // wrote anything, and never replaces what is there (but a placeholder name).
  Result<bool> add_realm_key_if_absent(std::string_view realm_id, std::string_view realm_name,
                                       std::string_view key) const;
  Result<bool> write_realm_manifest_if_absent(
      const tessal_core::model::RealmManifest& manifest) const;
  Result<bool> refresh_placeholder_realm_name(std::string_view realm_id,
                                              std::string_view name) const;
  fs::path realm_manifest_path(std::string_view realm_id) const;

  // ---- Realm operations ------------------------------------------------------------------------

  // The realm's changes in log order with their operations; empty for a realm without changes.
  // Served from the memo while the log is unchanged, else from the cache file extended by the
  // realm's change records appended since (which need the realm's key).
  Result<RealmOpsList> realm_ops(std::string_view realm_id, RealmOpsStats* stats = nullptr) const;
  fs::path realm_ops_cache_path() const;

  // ---- Content ---------------------------------------------------------------------------------

  // The plaintext of a content record of any kind, through the content memo; delta chains are
  // followed to a full record and every version rebuilt on the way is kept. Code `corrupt` for a
  // delta cycle, a chain longer than kDeltaChainLimit or one that leaves the realm. The bytes are
  // not checked against any hash.
  Result<std::vector<std::uint8_t>> decrypt_content(
      const tessal_core::crypto::ContentRecord& record,
      const tessal_core::model::RealmKeys& keys) const;
  // The realm's current paths and keys, gathered once for many delta_base_for calls. Never fails:
  // what cannot be had is left empty.
  DeltaBaseSource delta_base_source(std::string_view realm_id) const;
  // The delta base for a new version of path: its current content in the realm unless that is a
  // delta of depth kMaxDeltaBaseDepth or more. None when anything on the way fails.
  std::optional<DeltaBase> delta_base_for(const DeltaBaseSource& source,
                                          std::string_view path) const;
  std::optional<DeltaBase> delta_base_for(std::string_view realm_id, std::string_view path) const;

  // ---- History ---------------------------------------------------------------------------------

  Result<MergeAnalysis> merge_analysis(std::string_view realm_id) const;

  // Records ops as one change of realm on top of its heads. Code `conflict` when the realm has
  // divergent heads with conflicting paths; heads that do not conflict are joined. Callers hold
  // the store lock.
  Result<tessal_core::model::ChangeEnvelope> record_pending_ops(
      std::span<const PendingOp> ops, const tessal_core::model::RealmManifest& realm,
      std::string_view message) const;
  // Records ops as one change with the given parents (written even when empty), reusing any
  // content the realm already holds.
  Result<tessal_core::model::ChangeEnvelope> record_pending_ops_with_parents(
      std::span<const PendingOp> ops, const tessal_core::model::RealmManifest& realm,
      std::string_view message, std::vector<std::string> parents) const;
  // Seals and appends the content records the ops need and the change, in one durable append.
  // content_map is read for reuse and gains every content record made; after an error it may name
  // records never written and must be discarded.
  Result<tessal_core::model::ChangeEnvelope> record_change_raw(std::span<const PendingOp> ops,
                                                               const ChangeRequest& request,
                                                               ContentMap& content_map) const;

  // ---- Change log, show and cat; repository summary and clone preparation ---------------------
  // Readers: nothing here writes but init_for_clone, and nothing takes the store lock.

  // Every change of every realm that has a manifest, opened, in log order. Changes of realms
  // without a manifest are left out; a realm with a manifest but no local key fails the call
  // with code `locked`.
  Result<std::vector<tessal_core::model::RevealedChange>> reveal_changes() const;
  // The changes that pass every part of the query, in log order, with the older names of a
  // queried path that moved. A realm whose key this clone lacks is skipped (and named in the
  // result) unless the query names it, which fails with code `locked`. Only the kept changes are
  // opened: the realm and author filters need the envelopes alone, the path and time filters the
  // realm operations table.
  Result<FilteredChanges> reveal_changes_filtered(
      const tessal_core::model::ChangeLogQuery& query) const;
  // The one change whose id begins with reference (not trimmed; a full id matches itself). Code
  // `not_found` for none, `conflict` for several distinct ids.
  Result<tessal_core::model::RevealedChange> change_details(std::string_view reference) const;
  Result<tessal_core::model::ChangePlaintext> decrypt_change(
      const tessal_core::model::ChangeEnvelope& envelope) const;
  // Superseded change id to replacement id, from the amendment records of the reach in log order
  // (a later record for the same change wins). Records of realms outside the reach are left out.
  Result<SupersessionMap> change_supersessions() const;
  // The file at path (as typed on the command line) as of a change: the change and its
  // ancestors in its realm, not the changes of other heads.
  Result<FileAtChange> file_bytes_at_change(std::string_view reference, const fs::path& path) const;
  // Code `conflict` when an amendment record of the change's realm already superseded it.
  Status ensure_change_not_superseded(const tessal_core::model::ChangeEnvelope& change) const;
  // The change a reference names, or without one the local identity's latest change.
  Result<tessal_core::model::ChangeEnvelope> resolve_change_for_amendment(
      const std::optional<std::string>& reference) const;

  // The summary behind `info`. Only a failure to read the reach is dropped (the count is then
  // absent).
  Result<RepoInfo> info() const;
  // A new store at root, as init makes it, that will receive a remote's records: it carries the
  // remote's repository id and holds neither the public realm nor the public view that init made
  // (the remote supplies its own). Not rolled back on failure.
  static Result<Repository> init_for_clone(const fs::path& root, std::string_view repo_id,
                                           const InitOptions& options = {});

  // ---- Reviews, review authority and policies --------------------------------------------------
  // Record references are full ids or unique id prefixes; realm references ids or exact names.
  // The writers that build a record from user input take the store lock for their whole run and
  // check the configuration first; record_review_kind and record_promotion_review rely on their
  // caller for the lock. Readers take no lock.

  // Seals `kind` under the realm's current key, signs it with the local identity and appends it
  // as one review record; `recorded_at` and `created_at` are one clock reading.
  Result<tessal_core::model::ReviewEnvelope> record_review_kind(
      const tessal_core::model::RealmManifest& realm,
      tessal_core::model::ReviewRecordKind kind) const;
  // The review commands. Titles, comment bodies and rejection reasons are stored trimmed and
  // refused when empty; optional texts are stored as given. Subjects may be any record of the log.
  // A proposal without changes fails with code `usage`.
  Result<tessal_core::model::ReviewEnvelope> propose_review(
      std::string_view realm, std::string_view title, std::optional<std::string> description,
      std::span<const std::string> changes) const;
  Result<tessal_core::model::ReviewEnvelope> comment_review(std::string_view realm,
                                                            std::string_view subject,
                                                            std::string_view body) const;
  Result<tessal_core::model::ReviewEnvelope> approve_review(
      std::string_view realm, std::string_view subject, std::optional<std::string> message) const;
  Result<tessal_core::model::ReviewEnvelope> reject_review(std::string_view realm,
                                                           std::string_view subject,
                                                           std::string_view reason) const;
  Result<tessal_core::model::ReviewEnvelope> abandon_review(
      std::string_view realm, std::string_view subject, std::optional<std::string> reason) const;
  Result<tessal_core::model::ReviewEnvelope> supersede_review(
      std::string_view realm, std::string_view subject, std::string_view replacement,
      std::optional<std::string> reason) const;
  // The promotion record of a promotion change, in the target realm (no source view).
  Result<tessal_core::model::ReviewEnvelope> record_promotion_review(
      const tessal_core::model::RealmManifest& target, std::string_view promoted_change_id,
      std::optional<std::string> review_id,
      std::vector<tessal_core::model::PromotionPath> paths) const;
  // Every review record in log order, nothing decrypted.
  Result<std::vector<tessal_core::model::ReviewEnvelope>> list_review_envelopes() const;
  // The review records of realms with a manifest, opened, in log order. Strict: the first record
  // that cannot be opened fails the call. Lenient: such records are left out (policy derivations).
  Result<std::vector<tessal_core::model::RevealedReview>> reveal_reviews() const;
  Result<std::vector<tessal_core::model::RevealedReview>> reveal_reviews_lenient() const;

  // The thread report (strict reveal), then filtered; status, events and audits are computed
  // over every record first.
  Result<tessal_core::model::ReviewThreadReport> review_threads_filtered(
      const tessal_core::model::ReviewThreadQuery& query) const;

  // `policies/review-authority.json`; a missing file reads as the empty policy.
  static Result<tessal_core::model::ReviewAuthorityPolicy> read_review_authority_policy(
      const fs::path& store);
  Status write_review_authority_policy(
      const tessal_core::model::ReviewAuthorityPolicy& policy) const;
  // Local grants and revocations, trusted by this clone only. Revocations are forward-only.
  Result<tessal_core::model::ReviewAuthorityUpdateSummary> grant_review_authority(
      std::string_view realm, std::string_view verify_key, std::optional<std::string> name,
      std::optional<std::string> email) const;
  Result<tessal_core::model::ReviewAuthorityRevokeSummary> revoke_review_authority(
      std::string_view realm, std::string_view verify_key, std::optional<std::string> reason) const;
  // Creator-signed grants and revocations, recorded in the realm.
  Result<tessal_core::model::ReviewEnvelope> grant_review_authority_signed(
      std::string_view realm, std::string_view verify_key, std::optional<std::string> name,
      std::optional<std::string> email, std::optional<std::string> reason) const;
  Result<tessal_core::model::ReviewEnvelope> revoke_review_authority_signed(
      std::string_view realm, std::string_view verify_key, std::optional<std::string> reason) const;
  // Code `policy` unless the local identity created the realm: signed policy needs its creator.
  Status ensure_realm_creator(const tessal_core::model::RealmManifest& realm) const;
  // Every realm (or the one named) with its creator, reviewers and revocations, local and signed.
  Result<tessal_core::model::ReviewAuthorityReport> review_authority(
      std::optional<std::string_view> realm) const;

  // `policies/paths.json`; a missing file reads as the empty policy.
  static Result<tessal_core::model::PathPolicy> read_path_policy(const fs::path& store);
  Status write_path_policy(const tessal_core::model::PathPolicy& policy) const;
  // The rules recording and promotion check against: the creator-signed rules in (realm id,
  // pattern) order, then the local rules in file order. Compute them once per operation.
  Result<std::vector<tessal_core::model::PathPolicyRuleView>> effective_path_rules() const;
  // Local rules with their realms' names; a rule of a realm without a manifest fails.
  Result<std::vector<tessal_core::model::PathPolicyRuleView>> path_policy_rule_views(
      std::span<const tessal_core::model::PathPolicyRule> rules) const;
  // The check recording makes for every path it records into `realm_id` (unless forced): passes
  // when no rule matches the stored path or the winning rule names that realm, else fails with
  // code `policy` naming the rule and the override.
  static Status ensure_path_policy_allows(
      std::span<const tessal_core::model::PathPolicyRuleView> rules, std::string_view path,
      std::string_view realm_id);
  // The winning effective rule for a path typed by the user (it need not exist).
  Result<tessal_core::model::PathPolicyCheck> check_path_policy(const fs::path& path) const;
  Result<tessal_core::model::PathPolicyReport> path_policy() const;
  Result<tessal_core::model::PathPolicyUpdateSummary> add_path_policy_rule(
      std::string_view pattern, std::string_view realm) const;
  Result<tessal_core::model::PathPolicyRemoveSummary> remove_path_policy_rule(
      std::string_view pattern) const;
  Result<tessal_core::model::ReviewEnvelope> add_path_rule_signed(
      std::string_view pattern, std::string_view realm, std::optional<std::string> reason) const;
  Result<tessal_core::model::ReviewEnvelope> remove_path_rule_signed(
      std::string_view pattern, std::string_view realm, std::optional<std::string> reason) const;

  // Records the realm creator's custody rule for a private realm; no classes clears it.
  Result<tessal_core::model::ReviewEnvelope> set_custody_rule(
      std::string_view realm, std::vector<tessal_core::model::CustodyClass> denied,
      std::optional<std::string> reason) const;
  // The custody rules in force, by realm id.
  Result<std::map<std::string, SignedCustodyRule>> custody_policies() const;
  // One row per realm with a rule, ordered by realm name.
  Result<std::vector<tessal_core::model::CustodyPolicyView>> custody_policy() const;
  // Code `policy` when the realm's rule denies the class: "{operation} refused: ...".
  Status ensure_custody_allowed(const std::map<std::string, SignedCustodyRule>& rules,
                                std::string_view realm_id,
                                tessal_core::model::CustodyClass custody_class,
                                std::string_view operation) const;
  // ensure_custody_allowed for each realm in ascending id order, the rules read once.
  Status ensure_custody_allowed_everywhere(const std::set<std::string>& realm_ids,
                                           tessal_core::model::CustodyClass custody_class,
                                           std::string_view operation) const;

  // Records the realm creator's attestation of the keys a server may accept pushes from (besides
  // the creator); its sequence follows the highest valid one the creator signed before.
  Result<tessal_core::model::AttestationEnvelope> attest_push_keys(
      std::string_view realm, std::span<const std::string> push_keys) const;
  // The current creator-signed attestation of every realm (or the one named), and a message for
  // each valid attestation someone else signed.
  Result<tessal_core::model::AttestationReport> attestation_report(
      std::optional<std::string_view> realm) const;

  // ---- Views, view snapshots, workspace scan and status ----------------------------------------
  // None of these takes the store lock but create_view; the snapshot and the scan rewrite their
  // own cache files.

  // Writes views/{name}.json over the given realms (ids or names; each once, in the order given),
  // replacing a view of that name, under the store lock. "reach" is refused (code `usage`); every
  // realm's key must be at hand ("missing key for realm {}").
  Result<tessal_core::model::ViewManifest> create_view(
      std::string_view name, std::span<const std::string> realm_references) const;
  // Every stored view, by name in byte order. A file ending in ".json" that is not a view fails
  // the listing.
  Result<std::vector<tessal_core::model::ViewManifest>> list_views() const;
  // views/{name}.json; code `not_found`, "unknown view {}", when it is absent. The name is checked
  // as create_view checks it, so that no name reads a file outside `views`.
  Result<tessal_core::model::ViewManifest> load_view(std::string_view name) const;
  // The realm ids a view covers, ascending: the reach for "reach", else the view's realms.
  Result<std::set<std::string>> observer_realms(std::string_view view) const;
  fs::path view_path(std::string_view name) const;

  // The view's files, from its cache when valid, else folded (and the cache rewritten).
  Result<Snapshot> view_snapshot(std::string_view view) const;
  // The same with the claims (left empty unless asked for: reading them is as costly as reading
  // the files) and the realm list. The cache is on disk before this returns.
  Result<ViewSnapshot> view_snapshot_with_realms(std::string_view view,
                                                 bool with_claims = true) const;
  // The files and realms alone, for one pass in path order, read without copying from a current
  // cache in its writer's form (else as view_snapshot_with_realms gives them).
  Result<FlatSnapshot> flat_view_snapshot(std::string_view view) const;
  // The fold itself, without the cache.
  Result<ViewSnapshot> build_view_snapshot(std::string_view view) const;
  // The cached snapshot when the cache is valid; none on a miss (absent, unreadable, unparsable,
  // another version, stale). Only a stamp that cannot be taken is an error.
  Result<std::optional<ViewSnapshot>> read_view_snapshot_cache(std::string_view view,
                                                               bool with_claims = true) const;
  fs::path view_snapshot_cache_path(std::string_view view) const;
  // The stamps the snapshot cache is checked against: "failed to stat {}" when absent.
  Result<FileStamp> view_stamp(std::string_view view) const;
  Result<FileStamp> keychain_stamp() const;
  // The change records of the realms in log order, with their operations.
  Result<InterleavedOps> interleaved_ops(const std::set<std::string>& realm_ids) const;

  // Walks the working tree: every file but internal paths, symbolic links, other worktrees and
  // (unless include_ignored) untracked paths the ignore rules leave out, with its hash, taken from
  // the stat cache when its stamp is unchanged and not racy. Rewrites the stat cache.
  Result<WorkspaceScan> workspace_scan(const TrackedPaths& tracked, bool include_ignored,
                                       ScanStats* stats = nullptr) const;
  // The same walk handing each file to visit as it is found, without collecting them; returns
  // the number of entries the ignore rules left out. The stat cache is taken from read_ahead when
  // given one of this tree's cache.
  Result<std::uint64_t> scan_workspace_files(const TrackedPaths& tracked, bool include_ignored,
                                             const ScanVisitor& visit, ScanStats* stats = nullptr,
                                             StatCacheReadAhead* read_ahead = nullptr) const;
  // Refuses (code `usage`) a handle at a hub store, which has no primary working tree.
  Status require_working_tree() const;
  fs::path worktree_cache_path() const;
  Status write_worktree_cache(const WorktreeCache& cache) const;
  // Replaces the stat cache by the stamps of the view's files as they are on disk, with the
  // view's hashes (for files just written from the view). Missing files are left out.
  Status seed_worktree_cache_from_view(std::string_view view) const;

  // The working tree against a view (the given one, else the bound view, else the reach).
  Result<tessal_core::model::StatusReport> status(const std::optional<std::string>& view,
                                                  bool include_ignored) const;
  // The realm each differing path would be routed to by the local path rules.
  PathRouter local_path_router() const;
  // The decrypted bytes the snapshot holds for a stored path; none when it has no such path.
  Result<std::optional<std::vector<std::uint8_t>>> baseline_file_bytes(
      const Snapshot& snapshot, std::string_view store_path) const;
  Result<WorkspaceFileBytes> view_file_bytes_for_workspace_path(std::string_view view,
                                                                const fs::path& path) const;
  // TXQ_EXTERNAL_DIFF when set (blank: none), else the configuration's `external_diff`.
  Result<std::optional<std::string>> external_diff_command() const;

  // ---- Recording from the working tree ---------------------------------------------------------
  // Both take the store lock for the whole call; nothing is written before every path passed its
  // checks, then one change per target realm is appended, in the order the realms were first
  // chosen (a failure leaves the changes recorded before it). Warnings go to standard error.

  // Records the paths (absolute, or relative to the current directory) against the view (the
  // given one, else the bound view, else the reach). Each goes to the realm named, else the realm
  // it is tracked in (the narrowest when several), else `public`.
  Result<std::vector<tessal_core::model::ChangeEnvelope>> record_paths_in_view_with_options(
      std::span<const fs::path> paths, std::optional<std::string_view> realm,
      std::string_view message, RecordOptions options,
      const std::optional<std::string>& view) const;
  // Records every path the view's status reports, allowing ignored paths and forcing nothing.
  Result<std::vector<tessal_core::model::ChangeEnvelope>> record_all(
      std::optional<std::string_view> realm, std::string_view message,
      const std::optional<std::string>& view) const;

 private:
  Repository(fs::path root, fs::path store, std::optional<std::string> worktree_id,
             std::optional<std::string> bound_view, Memos memos)
      : root_(std::move(root)),
        store_(std::move(store)),
        worktree_id_(std::move(worktree_id)),
        bound_view_(std::move(bound_view)),
        memos_(std::move(memos)) {}

  fs::path root_;
  fs::path store_;
  std::optional<std::string> worktree_id_;
  std::optional<std::string> bound_view_;
  Memos memos_;
};

// "repo-" and a fresh version-4 UUID.
std::string new_repo_id();

// A new realm's manifest ("realm-" and a fresh version-4 UUID, no creator signature). Writes
// nothing.
tessal_core::model::RealmManifest initial_realm(std::string name,
                                                tessal_core::model::RealmKind kind,
                                                std::int64_t created_at, std::string created_by);

// The store's format gate, shared with the keychain, backup and bundle readers.
using tessal_core::model::check_format_range;

}  // namespace txq::repo
