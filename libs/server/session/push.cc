// The two halves of a realm push: push_realm with its pack, held in memory until the
// certificate arrives, and push_cert, which commits it through the commit intent.
#include "server/session/push.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json/schema.h"
#include "core/json/text.h"
#include "core/sealing/revocation_statement.h"
#include "core/sealing/rotation.h"
#include "platform/helper_thread.h"
#include "server/root/access.h"
#include "server/root/claims.h"
#include "server/root/commit.h"
#include "server/root/id_order.h"
#include "server/root/index_store.h"
#include "server/root/layout.h"
#include "server/root/manifest_leaves.h"
#include "server/root/realm_store.h"
#include "server/session/reconcile.h"
#include "server/session/reply.h"
#include "server/session/session.h"
#include "server/session/session_state.h"
#include "sync/id_ranges.h"
#include "sync/log_chain.h"
#include "sync/pack.h"
#include "sync/payloads.h"
#include "sync/sealed_generation.h"

namespace tessal_server {

namespace json = tessal_core::json;
namespace sync = tessal_sync;

Status validate_cert(const sync::PushCert& cert, std::string_view repo_id,
                     const PendingPush& pending, const std::optional<std::string>& session_key) {
  TRY(sync::verify_push_cert(cert));
  if (sync::cert_manifest_form(cert) != pending.form) {
    return Error("certificate format " + cert.cert +
                 " does not sign the form of manifest digests this push was given");
  }
  if (cert.repo_id != repo_id) return Error("certificate names a different repository");
  if (cert.realm_id != pending.realm_id) return Error("certificate names a different realm");
  if (cert.before_manifest_blake3 != pending.before_manifest_blake3 ||
      cert.after_manifest_blake3 != pending.after_manifest_blake3) {
    return Error("certificate manifests do not match what this push did");
  }
  if (cert.records_added != pending.records_added) {
    return Error("certificate record count does not match what this push added");
  }
  if (!session_key || cert.pusher_verify_key != *session_key) {
    return Error("certificate is signed by a key other than the authenticated pusher");
  }
  return {};
}

std::variant<std::vector<tessal_core::model::RealmRotation>, Refusal> extend_rotations(
    const std::vector<tessal_core::model::RealmRotation>& held,
    std::span<const tessal_core::model::RealmRotation> offered, std::string_view realm_id,
    std::string_view creator) {
  using Out = std::variant<std::vector<tessal_core::model::RealmRotation>, Refusal>;
  std::vector<const tessal_core::model::RealmRotation*> sorted;
  for (const auto& s : offered) sorted.push_back(&s);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->generation < b->generation; });
  std::vector<tessal_core::model::RealmRotation> chain = held;
  const std::string realm(realm_id);
  for (const tessal_core::model::RealmRotation* s : sorted) {
    const std::string g = std::to_string(s->generation);
    if (s->generation >= 1 && s->generation <= chain.size()) {
      if (*s == chain[s->generation - 1]) continue;
      return Out(Refusal{
          ErrorCode::Conflict,
          "the rotation statement of key generation " + g + " of realm " + realm +
              " differs from the one this remote holds for that generation, and one generation "
              "cannot be two keys; nothing was stored. Fetch (the remote's statement is then "
              "this clone's) and get that generation's key from the clone that rotated, by a "
              "bundle of the realm, before recording again"});
    }
    if (s->generation != chain.size() + 1) {
      return Out(Refusal{ErrorCode::Policy,
                         "the rotation statement of key generation " + g + " of realm " + realm +
                             " does not follow generation " + std::to_string(chain.size()) +
                             ", the newest this remote holds a statement for; nothing was "
                             "stored. Fetch, then push again"});
    }
    if (Status valid = tessal_core::sealing::verify_realm_rotation(*s, realm_id, creator);
        !valid.ok()) {
      return Out(Refusal{ErrorCode::Verification,
                         valid.error().message() + " (realm " + realm +
                             "); only the realm's creator rotates it, so nothing was stored. Ask "
                             "the realm's creator to rotate it and push"});
    }
    chain.push_back(*s);
  }
  return Out(std::move(chain));
}

std::variant<std::vector<tessal_core::model::RealmRevocationStatement>, Refusal> take_revocations(
    const std::vector<tessal_core::model::RealmRevocationStatement>& held,
    std::span<const tessal_core::model::RealmRevocationStatement> offered,
    std::string_view realm_id, std::string_view creator) {
  using Out = std::variant<std::vector<tessal_core::model::RealmRevocationStatement>, Refusal>;
  for (const tessal_core::model::RealmRevocationStatement& s : offered) {
    if (Status valid = tessal_core::sealing::verify_revocation_statement(s, realm_id, creator);
        !valid.ok()) {
      return Out(Refusal{ErrorCode::Verification,
                         valid.error().message() + " (realm " + std::string(realm_id) +
                             "); only the realm's creator revokes from it for every member, so "
                             "nothing was stored. Ask the realm's creator to revoke and push"});
    }
  }
  return Out(tessal_core::sealing::merge_revocation_statements(held, offered, realm_id, creator));
}

Result<std::string> realm_digest(const ServerRoot& root, std::string_view repo_id,
                                 std::string_view realm_id, const RealmIndex& index,
                                 sync::ManifestForm form) {
  std::string digest =
      manifest_digest_of(root.files(), root.realm_dir(repo_id, realm_id), index, form);
  if (digest.empty()) {
    return Error("the realm index of " + std::string(realm_id) + " is damaged; push again");
  }
  return digest;
}

Result<std::variant<RealmSnapshot, Refusal>> snapshot_for_push(
    const ServerRoot& root, std::string_view repo_id, std::string_view realm_id,
    const std::optional<sync::RealmIntro>& intro) {
  using Out = std::variant<RealmSnapshot, Refusal>;
  RealmSnapshot snapshot;
  // A repository not yet held is created by the commit, not here: a push refused or abandoned
  // before its certificate leaves nothing behind.
  std::optional<RepoLock> lock = TRY(lock_existing_repo(root, repo_id));
  if (lock) TRY(recover_pending_commit(root, *lock, repo_id));
  if (auto refusal = TRY(claim_conflict(root, realm_id, repo_id))) {
    return Out(Refusal{ErrorCode::Policy, *refusal});
  }
  auto info = TRY(root.files().stat(root.realm_dir(repo_id, realm_id)));
  snapshot.existed = info && info->is_dir();
  if (snapshot.existed) {
    sync::RealmIntro stored = TRY(read_realm_intro(root, repo_id, realm_id));
    if (stored.kind == tessal_core::model::RealmKind::Local) {
      return Out(Refusal{ErrorCode::Policy, "local realms are refused"});
    }
    snapshot.newest_generation = stored.newest_generation;
    snapshot.rotations = std::move(stored.rotations);
    snapshot.revocations = std::move(stored.revocations);
    snapshot.created_by = std::move(stored.created_by);
    if (intro) {
      if (Status valid = intro->validate(); !valid.ok()) {
        return Out(Refusal{ErrorCode::Policy, valid.error().message()});
      }
    }
  } else {
    if (!intro) {
      return Out(
          Refusal{ErrorCode::NotFound, "realm is new to this remote; the push must introduce it"});
    }
    if (intro->realm_id != realm_id) {
      return Out(Refusal{ErrorCode::Usage, "realm intro id mismatch"});
    }
    if (Status valid = intro->validate(); !valid.ok()) {
      return Out(Refusal{ErrorCode::Policy, valid.error().message()});
    }
    snapshot.created_by = intro->created_by;
  }
  // Of the index only the blocks a read lands on are read, and checked then: the id text as the
  // list is sent, the records a search visits.
  snapshot.index = TRY(realm_index(root, repo_id, realm_id));
  return Out(std::move(snapshot));
}

// Records pushed onto a realm that lost some would hide the loss behind a certificate whose
// digest before does not follow the log's last one: such a realm is refused as damaged.
Result<std::optional<Refusal>> refuse_short_realm(const ServerRoot& root, std::string_view repo_id,
                                                  const std::string& realm_id,
                                                  std::uint64_t count) {
  const std::uint64_t certified = TRY(certified_record_count(root, repo_id, realm_id));
  Status whole = check_realm_not_short(realm_id, count, certified);
  if (whole.ok()) return std::optional<Refusal>();
  return std::optional<Refusal>(Refusal{ErrorCode::Corrupt, whole.error().message()});
}

// The realm's file as the push leaves it, none when unchanged, or the refusal of what the push
// offers.
Result<std::variant<std::optional<std::string>, Refusal>> realm_json_after(
    const ServerRoot& root, std::string_view repo_id, const PendingPush& push,
    const sync::PushCert& cert, bool exists_now) {
  using Out = std::variant<std::optional<std::string>, Refusal>;
  const std::string& realm_id = push.realm_id;
  // The realm's rotation statements, and the newest generation only they move, ride in the
  // stored introduction, written with the records by the same intent. They are taken in again
  // here, under the lock, from what the realm holds now.
  const std::span<const tessal_core::model::RealmRotation> offered =
      push.intro ? std::span<const tessal_core::model::RealmRotation>(push.intro->rotations)
                 : std::span<const tessal_core::model::RealmRotation>();
  const std::span<const tessal_core::model::RealmRevocationStatement> offered_revocations =
      push.intro
          ? std::span<const tessal_core::model::RealmRevocationStatement>(push.intro->revocations)
          : std::span<const tessal_core::model::RealmRevocationStatement>();
  if (!exists_now) {
    if (!push.intro) return Error("new realm push lost its introduction");
    sync::RealmIntro fresh = *push.intro;
    auto chain = extend_rotations({}, offered, realm_id, fresh.created_by);
    if (auto* refused = std::get_if<Refusal>(&chain)) return Out(std::move(*refused));
    fresh.rotations = std::move(std::get<0>(chain));
    fresh.newest_generation = fresh.rotations.empty()
                                  ? std::nullopt
                                  : std::optional<std::uint32_t>(fresh.rotations.size());
    auto revocations = take_revocations({}, offered_revocations, realm_id, fresh.created_by);
    if (auto* refused = std::get_if<Refusal>(&revocations)) return Out(std::move(*refused));
    fresh.revocations = std::move(std::get<0>(revocations));
    return Out(std::optional<std::string>(TRY(json::to_pretty(fresh))));
  }
  sync::RealmIntro stored = TRY(read_realm_intro(root, repo_id, realm_id));
  const auto& pushed = push.intro;
  bool changed = false;
  auto chain = extend_rotations(stored.rotations, offered, realm_id, stored.created_by);
  if (auto* refused = std::get_if<Refusal>(&chain)) return Out(std::move(*refused));
  if (std::get<0>(chain).size() > push.rotations.size()) {
    return Out(Refusal{ErrorCode::Conflict,
                       "the realm's key was rotated since your push; fetch and retry"});
  }
  if (pushed && pushed->realm_id == realm_id && pushed->kind == stored.kind &&
      cert.pusher_verify_key == stored.created_by && pushed->sealed_manifest &&
      stored.sealed_manifest != pushed->sealed_manifest) {
    stored.sealed_manifest = pushed->sealed_manifest;
    changed = true;
  }
  if (std::get<0>(chain) != stored.rotations) {
    stored.rotations = std::move(std::get<0>(chain));
    stored.newest_generation = static_cast<std::uint32_t>(stored.rotations.size());
    changed = true;
  }
  auto revocations =
      take_revocations(stored.revocations, offered_revocations, realm_id, stored.created_by);
  if (auto* refused = std::get_if<Refusal>(&revocations)) return Out(std::move(*refused));
  if (std::get<0>(revocations) != stored.revocations) {
    stored.revocations = std::move(std::get<0>(revocations));
    changed = true;
  }
  if (!changed) return Out(std::nullopt);
  return Out(std::optional<std::string>(TRY(json::to_pretty(stored))));
}

Result<std::variant<sync::SignedLogHead, Refusal>> commit_push(
    const ServerRoot& root, std::string_view repo_id,
    const tessal_core::crypto::SigningKey& signing_key, PendingPush push, sync::PushCert cert) {
  using Out = std::variant<sync::SignedLogHead, Refusal>;
  RepoLock lock = TRY(lock_repo(root, repo_id));
  // A leftover intent of a crashed session is applied before it could be replaced.
  TRY(recover_pending_commit(root, lock, repo_id));
  const std::string& realm_id = push.realm_id;
  // The index names the realm's digest, or the leaves kept beside it give it: nothing of the
  // segment is read to compare it.
  std::shared_ptr<const RealmIndex> index = TRY(realm_index(root, repo_id, realm_id));
  if (std::optional<Refusal> refused =
          TRY(refuse_short_realm(root, repo_id, realm_id, index->state().count))) {
    return Out(std::move(*refused));
  }
  if (TRY(realm_digest(root, repo_id, realm_id, *index, push.form)) !=
      push.before_manifest_blake3) {
    return Out(Refusal{ErrorCode::Conflict, "the realm changed since your push; fetch and retry"});
  }
  // Whether the realm is new is decided again under the lock: another session may have
  // introduced it since the receipt without adding records.
  fs::path realm_json = root.realm_dir(repo_id, realm_id) / fs::path(kRealmFileName);
  bool exists_now = TRY(root.files().stat(realm_json)).has_value();

  CommitIntent intent;
  intent.repo_id = std::string(repo_id);
  intent.realm_id = realm_id;
  auto realm_json_text = TRY(realm_json_after(root, repo_id, push, cert, exists_now));
  if (auto* refused = std::get_if<Refusal>(&realm_json_text)) return Out(std::move(*refused));
  intent.realm_json = std::move(std::get<0>(realm_json_text));

  // The claim is taken before the intent is written, so that a durable intent can always be
  // applied: no other repository can claim the realm in between.
  if (auto refusal = TRY(claim_realm(root, realm_id, repo_id))) {
    return Out(Refusal{ErrorCode::Policy, *refusal});
  }

  std::optional<sync::LogEntry> last = TRY(last_log_entry(root, repo_id, realm_id));
  intent.entry = TRY(sync::chain_log_entry(last, std::move(cert)));

  std::vector<KnownRecord> records;
  records.reserve(push.records.size());
  for (PendingRecord& record : push.records) {
    records.push_back(KnownRecord{std::move(record.id), record.attestation});
  }
  std::vector<PendingRecord>().swap(push.records);
  TRY(push.lines.seal());
  intent.lines = &push.lines;

  TRY(write_commit_intent(root, lock, intent));
  // A push in the bucketed form leaves the flat digest unknown (its reader computes it) and
  // gives the leaves after it instead.
  const bool buckets = push.form == sync::ManifestForm::kBuckets;
  TRY(apply_commit(root, lock, intent,
                   KnownRealmState{std::move(index), &records,
                                   buckets ? std::string() : std::move(push.after_manifest_blake3),
                                   buckets ? &push.after_leaves : nullptr, &push.id_order}));
  TRY(clear_commit_intent(root, lock, repo_id));
  return Out(sync::sign_log_head(signing_key, repo_id, realm_id, intent.entry));
}

namespace session {

namespace {

// The records of the pack that the realm lacks, each id once: sets the push's count and its
// digests before and after it in the push's form (empty when the index turned out damaged), and
// returns the bytes they add.
// `known` gets, for each record of the pack in its order, whether the realm holds it already:
// the pack's ids are sorted once and walked beside the index, not searched in it one by one.
std::uint64_t count_fresh(PendingPush& push, const RealmIndex& held, const ServerRoot& root,
                          std::string_view repo_id, std::vector<bool>& known) {
  // Of an id sent twice, the first record counts. The order is kept for the commit, which walks
  // the same records beside the index again.
  push.id_order = order_by_id(
      push.records.size(), [&](std::size_t i) -> std::string_view { return push.records[i].id; });
  const std::vector<std::uint32_t>& order = push.id_order;
  std::vector<std::string_view> distinct;
  std::vector<std::size_t> first_of;  // the record each distinct id was first sent in
  for (std::size_t i : order) {
    if (!distinct.empty() && distinct.back() == push.records[i].id) continue;
    distinct.push_back(push.records[i].id);
    first_of.push_back(i);
  }
  const std::vector<bool> holds = held.holds(distinct);
  std::vector<std::string_view> adding;
  std::uint64_t adding_bytes = 0;
  push.records_added = 0;
  known.assign(push.records.size(), false);
  for (std::size_t d = 0, at = 0; d < distinct.size(); ++d) {
    for (; at < order.size() && push.records[order[at]].id == distinct[d]; ++at) {
      known[order[at]] = holds[d];
    }
    if (holds[d]) continue;
    adding.push_back(distinct[d]);
    ++push.records_added;
    adding_bytes += push.lines.length(first_of[d]) + 1;
  }
  push.after_leaves.clear();
  if (push.form == sync::ManifestForm::kFlat) {
    push.before_manifest_blake3 = held.manifest();
    push.after_manifest_blake3 =
        adding.empty() ? push.before_manifest_blake3 : held.manifest_with(adding);
    return adding_bytes;
  }
  // Only the buckets the new ids fall in are hashed again; the others' leaves are kept beside the
  // index.
  push.before_manifest_blake3.clear();
  push.after_manifest_blake3.clear();
  std::optional<std::string> before =
      manifest_leaves(root.files(), root.realm_dir(repo_id, push.realm_id), held);
  if (!before) return adding_bytes;
  std::optional<std::string> after = leaves_with(held, *before, adding);
  if (!after) return adding_bytes;
  push.before_manifest_blake3 = sync::manifest_buckets_root(*before);
  push.after_manifest_blake3 = sync::manifest_buckets_root(*after);
  push.after_leaves = std::move(*after);
  return adding_bytes;
}

// A record this realm lacks sealed under an older key generation than the newest it holds was
// sealed by a writer the rotation has not reached: members revoked since hold that key, so it is
// refused. Records already held stay as they are.
std::optional<std::string> retired_generation_refusal(const PendingPush& push,
                                                      const std::vector<bool>& known,
                                                      std::optional<std::uint32_t> newest) {
  if (!newest) return std::nullopt;
  for (std::size_t i = 0; i < push.records.size(); ++i) {
    const PendingRecord& record = push.records[i];
    if (!record.generation || *record.generation >= *newest || known[i]) continue;
    return "record " + record.id + " of realm " + push.realm_id +
           " is sealed under key generation " + std::to_string(*record.generation) +
           ", but this remote already holds generation " + std::to_string(*newest) +
           ", and members revoked since may hold the older key; records sealed under a retired "
           "generation are not accepted here. Fetch, get the new key from a member (a fresh "
           "grant or bundle of this realm) and record the changes again under it";
  }
  return std::nullopt;
}

// A record sealed under a generation no statement of the realm's creator made is a claim
// nobody entitled signed: accepting it would let any pusher move the realm past every key its
// members hold. Only a realm without statements accepts, as its history before them, the
// generations up to the newest it stored then.
std::optional<std::string> unproven_generation_refusal(const PendingPush& push,
                                                       const std::vector<bool>& known,
                                                       std::optional<std::uint32_t> legacy) {
  const auto proven = static_cast<std::uint32_t>(push.rotations.size());
  for (std::size_t i = 0; i < push.records.size(); ++i) {
    const PendingRecord& record = push.records[i];
    if (!record.generation || *record.generation <= proven || known[i]) continue;
    if (proven == 0 && legacy && *record.generation <= *legacy) continue;
    return "record " + record.id + " of realm " + push.realm_id +
           " is sealed under key generation " + std::to_string(*record.generation) +
           ", which no rotation statement of the realm's creator makes (this remote holds "
           "statements up to generation " +
           std::to_string(proven) +
           "); only the creator rotates a realm, so nothing was stored. Get the realm's key "
           "from a member (a fresh grant or bundle of the realm), fetch, and record again";
  }
  return std::nullopt;
}

// Frames checked side by side in one batch.
constexpr std::size_t kCheckBatch = 4096;

// One frame line as read and checked: unreadable as a frame, or the frame's id and its check.
struct CheckedFrame {
  std::optional<Error> unreadable;
  std::string frame_id;
  std::optional<Result<sync::VerifiedRecord>> verified;
};

CheckedFrame check_frame(std::string_view line, std::string_view realm_id) {
  CheckedFrame out;
  Result<sync::PackFrame> frame = sync::read_message<sync::PackFrame>(line);
  if (!frame.ok()) {
    out.unreadable = std::move(frame).error();
    return out;
  }
  out.frame_id = frame->id;
  out.verified.emplace(sync::verify_pack_frame(std::move(*frame), realm_id));
  return out;
}

// The message and its causes joined by ": ".
std::string full_message(const Error& e) {
  std::string out = e.message();
  for (const std::string& cause : e.causes()) out += ": " + cause;
  return out;
}

// What checking one batch of frame lines found: the first frame, in pack order, that is not a
// frame or fails its check, or a failure to keep a record that passed.
struct BatchVerdict {
  std::optional<Error> unreadable;
  std::optional<std::string> refused;  // the verification reply's message
  Status kept;
};

// Checks a batch of frame lines on every core and keeps its records in `push`, in pack order,
// up to the first that fails.
BatchVerdict check_batch(std::vector<std::string>& lines, std::string_view realm_id,
                         PendingPush& push) {
  BatchVerdict verdict;
  std::vector<CheckedFrame> checked(lines.size());
  txq::platform::for_each_shared(
      lines.size(), [&](std::size_t i) { checked[i] = check_frame(lines[i], realm_id); });
  for (CheckedFrame& frame : checked) {
    if (frame.unreadable) {
      verdict.unreadable = std::move(*frame.unreadable);
      return verdict;
    }
    if (!frame.verified->ok()) {
      verdict.refused = "record " + frame.frame_id + ": " + full_message(frame.verified->error());
      return verdict;
    }
    sync::VerifiedRecord& verified = **frame.verified;
    std::string id(verified.record.id());
    const bool attestation =
        verified.record.index() == tessal_core::model::SegmentRecord::Kind::kAttestation;
    push.records.emplace_back(std::move(id), attestation, sync::sealed_generation(verified.record));
    verdict.kept = push.lines.add(std::move(verified.line));
    if (!verdict.kept.ok()) return verdict;
  }
  return verdict;
}

// The pack that follows a push_realm's answers, `line` its header: its frames are read a batch at
// a time, and each batch is checked on every core (a large push is mostly signature checks) on a
// helper thread while the next one is read, so that the client's frames keep flowing; the first
// frame that fails, in pack order, is the one answered, as if each were checked on arrival. The
// records go to `push`; what the session does next when the pack is refused or its input ends.
Result<std::optional<Next>> read_pack(SessionState& s, const std::string& realm_id,
                                      std::string& line, PendingPush& push) {
  using Out = std::optional<Next>;
  auto header = sync::read_message<sync::PackHeader>(line);
  if (!header.ok()) return std::move(header).error().context("expected a pack header");
  if (header->pack != sync::kPackFormat) {
    return Out(TRY(reply_error(s.out, ErrorCode::Unsupported, "unknown pack format")));
  }
  if (header->records > kMaxPackRecords) {
    return Out(TRY(reply_error(s.out, ErrorCode::Usage,
                               "pack declares more records than this remote accepts")));
  }
  std::uint64_t frame_bytes = 0;
  push.records.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(header->records, 1 << 16)));
  std::vector<std::string> reading, checking;
  BatchVerdict verdict;
  bool pending = false;
  // Declared last, so that leaving early waits for the batch it checks before what it uses goes.
  txq::platform::HelperThread checker;
  // The verdict on the batch being checked, once it is in: what the session does, or nothing to
  // go on.
  const auto settle = [&]() -> Result<Out> {
    if (!pending) return Out();
    checker.join();
    pending = false;
    if (verdict.unreadable) return std::move(*verdict.unreadable).context("expected a pack frame");
    if (verdict.refused) {
      return Out(TRY(reply_error(s.out, ErrorCode::Verification, *verdict.refused, Next::kEnd)));
    }
    TRY(std::move(verdict.kept));
    return Out();
  };
  for (std::uint64_t read = 0; read < header->records;) {
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(kCheckBatch, header->records - read));
    reading.clear();
    while (reading.size() < n) {
      if (!TRY(s.in.read_line_limited(line))) return Out(Next::kEnd);
      frame_bytes += line.size();
      if (frame_bytes > kMaxPackBytes) {
        // A frame that failed before this line came first.
        if (Out settled = TRY(settle())) return settled;
        return Out(TRY(reply_error(s.out, ErrorCode::Usage,
                                   "pack exceeds the byte limit this remote accepts", Next::kEnd)));
      }
      reading.push_back(std::move(line));
    }
    read += reading.size();
    if (Out settled = TRY(settle())) return settled;
    std::swap(reading, checking);
    pending = true;
    const auto check = [&] { verdict = check_batch(checking, realm_id, push); };
    if (!checker.start(check)) check();
  }
  if (Out settled = TRY(settle())) return settled;
  TRY(push.lines.seal());
  if (!TRY(s.in.read_line_limited(line))) return Out(Next::kEnd);
  auto end = sync::read_message<sync::PackEnd>(line);
  if (!end.ok()) return std::move(end).error().context("expected pack end");
  if (!end->end || end->sent != header->records) {
    return Out(
        TRY(reply_error(s.out, ErrorCode::Usage,
                        "pack terminator disagrees with header (end flag or record count)")));
  }
  return Out();
}

// The push's count and digests from the realm it is compared with; a block a search landed on
// that did not check out means the same walk on an index built from the segment. Were the realm
// to have grown meanwhile, the certificate meets a conflict. Returns the bytes the push adds.
Result<std::uint64_t> count_against(SessionState& s, const std::string& realm_id,
                                    std::shared_ptr<const RealmIndex> held, PendingPush& push,
                                    std::vector<bool>& known) {
  std::uint64_t adding_bytes = count_fresh(push, *held, s.root, s.repo_id, known);
  if (held->damaged() || push.after_manifest_blake3.empty()) {
    held = TRY(rebuild_realm_index(s.root, s.repo_id, realm_id));
    adding_bytes = count_fresh(push, *held, s.root, s.repo_id, known);
    if (held->damaged() || push.after_manifest_blake3.empty()) {
      return Error("the realm index of " + realm_id + " cannot be rebuilt; push again");
    }
  }
  return adding_bytes;
}

}  // namespace

Result<Next> push_realm(SessionState& s, sync::request::PushRealm request) {
  const std::string& realm_id = request.realm_id;
  if (!valid_id(realm_id, "realm-"))
    return reply_error(s.out, ErrorCode::Usage, "invalid realm id");
  if (!s.session_key) return reply_error(s.out, ErrorCode::Policy, "push requires authentication");
  if (std::optional<std::string> refused =
          TRY(push_refusal(s.root, s.repo_id, realm_id, *s.session_key))) {
    return reply_error(s.out, ErrorCode::Policy, *refused);
  }

  auto snapshot = TRY(snapshot_for_push(s.root, s.repo_id, realm_id, request.intro));
  if (auto* refused = std::get_if<Refusal>(&snapshot)) {
    return reply_error(s.out, refused->code, refused->message);
  }
  RealmSnapshot& taken = std::get<RealmSnapshot>(snapshot);
  const std::optional<std::uint32_t> legacy_newest = taken.newest_generation;

  PendingPush push;
  push.realm_id = realm_id;
  // A first push of a long history is held on the server's disk, not in its memory, until its
  // certificate; the root's own file system, as the commit writes there.
  push.lines = PushLines(s.root.files(), s.root.root());
  push.form = s.form;
  push.intro = std::move(request.intro);
  push.realm_existed = taken.existed;
  {
    const std::span<const tessal_core::model::RealmRotation> offered =
        push.intro ? std::span<const tessal_core::model::RealmRotation>(push.intro->rotations)
                   : std::span<const tessal_core::model::RealmRotation>();
    auto chain = extend_rotations(taken.rotations, offered, realm_id, taken.created_by);
    if (auto* refused = std::get_if<Refusal>(&chain)) {
      return reply_error(s.out, refused->code, refused->message);
    }
    push.rotations = std::move(std::get<0>(chain));
    const std::span<const tessal_core::model::RealmRevocationStatement> offered_revocations =
        push.intro
            ? std::span<const tessal_core::model::RealmRevocationStatement>(push.intro->revocations)
            : std::span<const tessal_core::model::RealmRevocationStatement>();
    auto revocations =
        take_revocations(taken.revocations, offered_revocations, realm_id, taken.created_by);
    if (auto* refused = std::get_if<Refusal>(&revocations)) {
      return reply_error(s.out, refused->code, refused->message);
    }
    push.revocations = std::move(std::get<0>(revocations));
  }
  // The newest generation: the chain's, once the realm has one; before, the one stored then.
  const std::optional<std::uint32_t> newest =
      push.rotations.empty() ? legacy_newest : std::optional<std::uint32_t>(push.rotations.size());
  std::string line;
  auto answered = TRY(answer_push_realm(s, realm_id, s.id_ranges && request.ranges.value_or(false),
                                        std::move(taken.index), line));
  if (const Next* next = std::get_if<Next>(&answered)) return *next;
  if (std::optional<Next> next = TRY(read_pack(s, realm_id, line, push))) return *next;

  std::vector<bool> known;  // per record of the pack: whether the realm holds it already
  const std::uint64_t adding_bytes = TRY(count_against(
      s, realm_id, std::move(std::get<std::shared_ptr<const RealmIndex>>(answered)), push, known));
  if (std::optional<std::string> refusal =
          unproven_generation_refusal(push, known, legacy_newest)) {
    return reply_error(s.out, ErrorCode::Policy, *refusal);
  }
  if (std::optional<std::string> refusal = retired_generation_refusal(push, known, newest)) {
    return reply_error(s.out, ErrorCode::Policy, *refusal);
  }
  if (auto refusal = TRY(quota_refusal(s.root, s.repo_id, realm_id, adding_bytes))) {
    return reply_error(s.out, ErrorCode::Policy, *refusal);
  }
  sync::PushReceipt receipt{realm_id, push.records_added, push.before_manifest_blake3,
                            push.after_manifest_blake3};
  s.pending = std::move(push);
  TRY(write_json_line(s.out, receipt));
  return Next::kGoOn;
}
Result<Next> push_cert(SessionState& s, sync::PushCert cert) {
  std::optional<PendingPush> taken = std::move(s.pending);
  s.pending.reset();
  if (!taken) return reply_error(s.out, ErrorCode::Usage, "no push awaits a certificate");
  PendingPush& push = *taken;
  if (Status valid = validate_cert(cert, s.repo_id, push, s.session_key); !valid.ok()) {
    return reply_error(s.out, ErrorCode::Verification, valid.error().message());
  }

  // The lock is released inside commit_push, before the head is written: a client that stops
  // reading must not hold up every other session of the repository.
  auto committed =
      TRY(commit_push(s.root, s.repo_id, s.signing_key, std::move(push), std::move(cert)));
  if (auto* refused = std::get_if<Refusal>(&committed)) {
    return reply_error(s.out, refused->code, refused->message);
  }
  const auto& head = std::get<sync::SignedLogHead>(committed);
  TRY(write_json_line(s.out, head));
  return Next::kGoOn;
}

}  // namespace session
}  // namespace tessal_server
