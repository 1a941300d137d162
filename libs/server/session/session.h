// One sync session over a pair of file descriptors: the hello with mutual authentication, then
// requests until the client says bye or closes its end. One process serves one session.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/crypto/ed25519.h"
#include "core/errors.h"
#include "core/json/schema.h"
#include "server/root/push_lines.h"
#include "server/root/server_root.h"
#include "server/session/line_io.h"
#include "server/session/reply.h"
#include "sync/manifest_buckets.h"
#include "sync/messages.h"
#include "sync/pack.h"

namespace tessal_server {

// One record of a pending push as the session keeps it: its id, whether it is an attestation and
// its key generation; its line is in the push's `lines`, at the same place. The parsed record is
// not needed again.
struct PendingRecord {
  explicit PendingRecord(std::string id, bool attestation = false,
                         std::optional<std::uint32_t> generation = std::nullopt)
      : id(std::move(id)), attestation(attestation), generation(generation) {}
  std::string id;
  bool attestation = false;
  std::optional<std::uint32_t> generation;  // the key generation a sealed record is under
};

// The session's one push between an accepted pack and its certificate.
struct PendingPush {
  std::string realm_id;
  // The form of the two digests, and in the bucketed form the leaves after the push.
  tessal_sync::ManifestForm form = tessal_sync::ManifestForm::kFlat;
  std::string before_manifest_blake3;
  std::string after_manifest_blake3;
  std::string after_leaves;
  std::vector<PendingRecord> records;  // in pack order
  PushLines lines;                     // their lines, in the same order
  // The records' positions in ascending id order, equal ids in pack order.
  std::vector<std::uint32_t> id_order;
  std::optional<tessal_sync::RealmIntro> intro;
  std::uint64_t records_added = 0;
  bool realm_existed = false;
  // The realm's rotation statements with those this push adds (checked again under the lock).
  std::vector<tessal_core::model::RealmRotation> rotations;
  // The realm's revocation statements with those this push offers (taken in again under the
  // lock).
  std::vector<tessal_core::model::RealmRevocationStatement> revocations;
};

// The six checks of a certificate against the push it concludes, first failure wins.
Status validate_cert(const tessal_sync::PushCert& cert, std::string_view repo_id,
                     const PendingPush& pending, const std::optional<std::string>& session_key);

// A refusal the client is answered with (an error reply), as opposed to an error that ends the
// session.
struct Refusal {
  ErrorCode code;
  std::string message;
};

class RealmIndex;

// The realm's manifest digest in this form as its index stands: the flat one named by the index
// (or computed when a bucketed push left it unknown), or the bucketed one from the leaves kept
// beside it (computed and written when they describe another state).
Result<std::string> realm_digest(const ServerRoot& root, std::string_view repo_id,
                                 std::string_view realm_id, const RealmIndex& index,
                                 tessal_sync::ManifestForm form);

// The locked step of push_realm: the claim, the realm's kind and introduction, and the ids it
// holds (its index, every block of it checked), all read under one hold of the repository lock.
struct RealmSnapshot {
  std::shared_ptr<const RealmIndex> index;
  bool existed = false;
  std::optional<std::uint32_t> newest_generation;  // of the stored introduction
  // The creator's rotation statements the realm holds, and its creator (for a new realm, the one
  // the introduction names).
  std::vector<tessal_core::model::RealmRotation> rotations;
  std::vector<tessal_core::model::RealmRevocationStatement> revocations;
  std::string created_by;
};

// The realm's revocation statements once `offered` (a pushed introduction's) is taken in: the
// latest of each recipient among `held` and the offered ones; the refusal when an offered
// statement is not the creator's, names another realm, is out of form or does not verify.
std::variant<std::vector<tessal_core::model::RealmRevocationStatement>, Refusal> take_revocations(
    const std::vector<tessal_core::model::RealmRevocationStatement>& held,
    std::span<const tessal_core::model::RealmRevocationStatement> offered,
    std::string_view realm_id, std::string_view creator);

// The realm's chain of rotation statements once `offered` (a pushed introduction's) is taken in:
// `held` extended by the offered statements for the next generations, each signed by `creator`;
// the refusal when an offered statement differs from the one held for its generation, skips a
// generation or does not verify.
std::variant<std::vector<tessal_core::model::RealmRotation>, Refusal> extend_rotations(
    const std::vector<tessal_core::model::RealmRotation>& held,
    std::span<const tessal_core::model::RealmRotation> offered, std::string_view realm_id,
    std::string_view creator);
Result<std::variant<RealmSnapshot, Refusal>> snapshot_for_push(
    const ServerRoot& root, std::string_view repo_id, std::string_view realm_id,
    const std::optional<tessal_sync::RealmIntro>& intro);

// The locked step of push_cert: the realm re-checked, the entry chained and the commit made
// durable and applied. Returns the signed head, or a refusal (a conflict, a claim).
Result<std::variant<tessal_sync::SignedLogHead, Refusal>> commit_push(
    const ServerRoot& root, std::string_view repo_id,
    const tessal_core::crypto::SigningKey& signing_key, PendingPush push,
    tessal_sync::PushCert cert);

// Pack limits.
inline constexpr std::uint64_t kMaxPackRecords = tessal_sync::kMaxPackRecords;
inline constexpr std::uint64_t kMaxPackBytes = tessal_sync::kMaxPackBytes;

// Serves one session for the repository on the reader and writer. Success is an orderly end
// (also after an error reply that ends the session); an error is for the caller to print.
Status serve(const ServerRoot& root, std::string_view repo_id, LineReader& in, LineWriter& out);

// The program txq-serve with its arguments (after the program name) and the value of
// TXQ_SERVE_ROOT (none when unset).
Status run_main(const std::vector<std::string>& args, const std::optional<std::string>& env_root);

}  // namespace tessal_server
