#include "repo/sync/push.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <span>

#include "core/crypto/base64.h"
#include "core/crypto/clock.h"
#include "core/manifest.h"
#include "core/sealing/envelopes.h"
#include "repo/history/history_query.h"
#include "repo/realms/realm_revocation_statements.h"
#include "repo/realms/realm_rotations.h"
#include "repo/realms/realms.h"
#include "repo/realms/revocation_ledger.h"
#include "repo/store/helper_thread.h"
#include "repo/store/record_log.h"
#include "repo/sync/reconcile.h"
#include "repo/sync/remote_session.h"
#include "repo/sync/reseal.h"
#include "repo/sync/store_side.h"
#include "repo/sync/sync_marks.h"
#include "sync/pack.h"
#include "sync/payloads.h"
#include "sync/sealed_generation.h"

namespace txq::repo {

namespace model = tessal_core::model;
namespace sync = tessal_sync;

Result<sync::RealmIntro> realm_intro(const repo::Repository& repo,
                                     const model::RealmManifest& manifest) {
  if (manifest.kind == model::RealmKind::Local) {
    return Error(ErrorCode::Policy, "local realms never leave the clone");
  }
  sync::RealmIntro intro;
  intro.realm_id = manifest.id;
  intro.kind = manifest.kind;
  intro.created_at = manifest.created_at;
  intro.created_by = manifest.created_by;
  Result<model::RealmKeys> keys = repo::realm_keys(repo, manifest.id);
  const bool is_public = manifest.kind == model::RealmKind::Public;
  if (is_public) intro.name = manifest.name;
  if (keys.ok()) {
    const auto sealing = keys->sealing();
    if (is_public) {
      intro.realm_key = tessal_core::crypto::encode(
          tessal_core::crypto::ByteView(sealing.key.data(), sealing.key.size()));
    } else {
      intro.sealed_manifest = TRY(tessal_core::manifest::seal_realm_manifest(
          sealing.key, manifest.id, manifest.name, manifest.created_by));
    }
  }
  model::IdentityFile identity = TRY(repo.identity());
  if (manifest.created_by == identity.verify_key) {
    Result<tessal_core::crypto::SigningKey> key =
        tessal_core::crypto::signing_key_from_b64(identity.signing_key);
    if (!key.ok()) return std::move(key).error();
    intro.creator_sig = tessal_core::sealing::sign_realm_intro(
        *key, manifest.id, is_public ? "public" : "private", manifest.created_at);
  } else {
    intro.creator_sig = manifest.creator_sig;
  }
  return intro;
}

namespace {

// A push only adds: when the remote held changes this clone had not fetched, or this clone's own
// realm has several heads, the realm now has several heads on the remote, and nobody is told
// unless the push says so.
std::optional<std::string> diverged_warning(const repo::Repository& repo,
                                            const model::RealmManifest& manifest,
                                            std::uint64_t remote_count, std::uint64_t local_count) {
  const std::string merge =
      "; run txq fetch, then txq merge " + manifest.name + " and push the merge\n";
  if (remote_count > local_count) {
    return "warning: the remote holds " + std::to_string(remote_count - local_count) +
           " record(s) of realm " + manifest.name +
           " this clone has not fetched; if they include changes, the realm now has several "
           "heads there" +
           merge;
  }
  Result<std::vector<std::string>> heads = repo::HistoryQuery(repo).heads(manifest.id);
  if (heads.ok() && heads->size() > 1) {
    return "warning: realm " + manifest.name + " has " + std::to_string(heads->size()) +
           " heads on the remote now" + merge;
  }
  return std::nullopt;
}

// Lines are read and framed this many records, or about this many bytes of lines, at a time: the
// frames of a large pack are made and sent piece by piece, never held whole.
constexpr std::size_t kPieceRecords = 4096;
constexpr std::uint64_t kPieceBytes = std::uint64_t{32} << 20;

// The end of the pack that begins at entries[begin]: as many records in log order as the limits
// allow. Code `policy` when the first one alone is too large for any pack.
Result<std::size_t> pack_end(std::span<const repo::SegmentIndexEntry> entries, std::size_t begin,
                             const sync::PackLimits& limits) {
  std::uint64_t bytes = 0;
  std::size_t end = begin;
  for (; end < entries.size() && end - begin < limits.records; ++end) {
    const repo::SegmentIndexEntry& e = entries[end];
    const std::uint64_t size = sync::pack_frame_size(e.id, e.realm_id, e.kind, e.len);
    if (size > limits.line || size > limits.bytes) {
      return Error(ErrorCode::Policy, "record " + std::string(e.id) + " is " +
                                          std::to_string(size) +
                                          " bytes as a pack frame, more than a remote accepts (" +
                                          std::to_string(std::min(limits.line, limits.bytes)) +
                                          "); it cannot be pushed");
    }
    if (bytes + size > limits.bytes) break;
    bytes += size;
  }
  return end;
}

// The frames of entries[at, stop) as one piece of pack lines, read and framed on every core and
// checked against the limits as made, so that a record whose frame came out longer than planned
// stops the push here instead of at the remote. `sent_bytes` counts the frame bytes so far.
Status make_piece(const repo::RecordLog& log, std::span<const repo::SegmentIndexEntry> entries,
                  const sync::PackLimits& limits, std::uint64_t& sent_bytes, std::string& piece) {
  std::vector<std::string> frames = TRY(log.read_segment_lines_at(entries));
  std::vector<Status> made(frames.size());
  repo::for_each_shared(frames.size(), [&](std::size_t i) {
    Result<sync::PackFrame> frame = sync::make_pack_frame(frames[i]);
    Result<std::string> text =
        frame.ok() ? sync::write_message(*frame) : Result<std::string>(frame.error());
    if (text.ok()) {
      frames[i] = std::move(text).value();
    } else {
      made[i] = std::move(text).error();
    }
  });
  piece.clear();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    TRY(std::move(made[i]));
    sent_bytes += frames[i].size();
    if (frames[i].size() > limits.line || sent_bytes > limits.bytes) {
      return Error("the pack frame of record " + std::string(entries[i].id) +
                   " came out longer than planned; nothing more was sent");
    }
    if (!piece.empty()) piece.push_back('\n');
    piece += frames[i];
    frames[i] = std::string();
  }
  return {};
}

// Sends the records of `entries` as one pack, header to terminator, a piece per write; each piece
// is made on a helper thread while the one before it is written, so that the remote, which
// checks what it has read while it reads on, is not kept waiting for the next.
Status send_pack(Session& session, const repo::Repository& repo,
                 std::span<const repo::SegmentIndexEntry> entries, const sync::PackLimits& limits) {
  TRY(session.send(sync::PackHeader{std::string(sync::kPackFormat), entries.size()}));
  const repo::RecordLog log = repo.log();
  std::uint64_t sent_bytes = 0;
  // The end of the piece that begins at entries[at].
  const auto piece_end = [&](std::size_t at) {
    std::size_t stop = at;
    for (std::uint64_t bytes = 0;
         stop < entries.size() && stop - at < kPieceRecords && bytes < kPieceBytes; ++stop) {
      bytes += entries[stop].len;
    }
    return stop;
  };
  std::string piece, next;
  Status next_made;
  std::size_t at = 0, stop = piece_end(0);
  if (stop > at) TRY(make_piece(log, entries.subspan(at, stop - at), limits, sent_bytes, piece));
  // Declared last, so that leaving early waits for the piece it makes before what it uses goes.
  repo::HelperThread maker;
  while (at < entries.size()) {
    const std::size_t after = piece_end(stop);
    const auto make_next = [&, from = stop, to = after] {
      next_made = make_piece(log, entries.subspan(from, to - from), limits, sent_bytes, next);
    };
    const bool ahead = after > stop && maker.start(make_next);
    TRY(session.send_line(piece));
    if (after > stop && !ahead) make_next();
    maker.join();
    TRY(std::move(next_made));
    std::swap(piece, next);
    at = stop;
    stop = after;
  }
  return session.send(sync::PackEnd{true, entries.size()});
}

// Records sealed under an older key generation than the newest the remote holds for the realm
// were sealed before this clone learned of a rotation: members revoked since hold that key, and the
// remote refuses them. The count of such records among `lines`, and the oldest generation.
struct Retired {
  std::uint64_t count = 0;
  std::uint32_t oldest = 0;
};
void count_retired(const std::vector<std::string>& lines, std::uint32_t newest, Retired& retired) {
  for (const std::string& line : lines) {
    Result<model::SegmentRecord> record = model::parse_segment_line(line);
    if (!record.ok()) continue;  // the remote judges what this build cannot read
    const std::optional<std::uint32_t> generation = sync::sealed_generation(*record);
    if (!generation || *generation >= newest) continue;
    retired.oldest = retired.count == 0 ? *generation : std::min(retired.oldest, *generation);
    ++retired.count;
  }
}

// The records among `entries` sealed under a generation older than `newest`.
Result<Retired> retired_among(const repo::Repository& repo,
                              std::span<const repo::SegmentIndexEntry> entries,
                              std::uint32_t newest) {
  Retired retired;
  for (std::size_t at = 0; at < entries.size(); at += kPieceRecords) {
    const std::vector<std::string> lines = TRY(repo.log().read_segment_lines_at(
        entries.subspan(at, std::min(kPieceRecords, entries.size() - at))));
    count_retired(lines, newest, retired);
  }
  return retired;
}

// Nothing is sent and the changes stay in this clone until it holds the new key; then the next
// push seals them again by itself.
Error retired_refusal(const model::RealmManifest& manifest, const Retired& retired,
                      std::uint32_t newest) {
  return Error(ErrorCode::Policy,
               "push of realm " + manifest.name +
                   " refused before sending: " + std::to_string(retired.count) +
                   " record(s) are sealed under key generation " + std::to_string(retired.oldest) +
                   ", but the remote already holds generation " + std::to_string(newest) +
                   " and members revoked since may hold the older key. Nothing was sent and the "
                   "changes stay in this clone. Get the new key from a member (a fresh bundle: "
                   "txq bundle import; or a fresh grant), run txq fetch, then push again: the push "
                   "then seals these changes again under the new key generation by itself");
}

// A realm whose unpushed records must be sealed again before they can go.
struct ResealNeeded {
  model::RealmManifest manifest;
  std::vector<std::string> unpushed;
  std::uint32_t newest = 0;
};

// What one push pass shares between its realms.
struct PushPass {
  const repo::Repository& repo;
  RemoteSession& rs;
  const tessal_core::crypto::SigningKey& signing_key;
  const sync::PackLimits& limits;
  SyncMarks& marks;
  repo::SyncSide& side;
  RemoteCaps caps;
  bool authenticated = false;
  std::optional<ResealNeeded>& needed;
  // Records another author must seal again, and those tied to them: they stay in this clone.
  const std::set<std::string, std::less<>>& held_back;
};

// What the remote lacks, without the records held back.
void drop_held_back(const PushPass& p, std::vector<std::string>& missing) {
  if (p.held_back.empty()) return;
  std::erase_if(missing, [&](const std::string& id) { return p.held_back.contains(id); });
}

// One realm as the pass pushes it: its manifest, the remote's summary of it (null when the remote
// does not hold it), and what its records pushed so far brought.
struct RealmPush {
  explicit RealmPush(const model::RealmManifest& manifest) : manifest(manifest) {}
  const model::RealmManifest& manifest;
  const sync::RealmSummary* remote = nullptr;
  std::vector<model::RealmRotation> chain;
  // The creator's revocation statements the remote lacks, offered with the introduction.
  std::vector<model::RealmRevocationStatement> revocations;
  // The creator's rotation statements go with the realm's introduction, ahead of its records; a
  // statement the remote lacks is pushed even when no record is.
  bool statements_ahead = false;
  std::uint64_t pushed = 0;
  std::optional<sync::SignedLogHead> last_head;
};

// Concludes a pack the remote took: a certificate for what it added (or for the statements alone,
// the first time), and the signed head it answers, checked.
Status conclude_pack(PushPass& p, RealmPush& realm, const sync::PushReceipt& receipt) {
  if (receipt.records_added == 0 && !(realm.statements_ahead && !realm.last_head)) return {};
  sync::PushCert cert =
      sync::sign_push_cert(p.signing_key, p.rs.repo_id, realm.manifest.id,
                           receipt.before_manifest_blake3, receipt.after_manifest_blake3,
                           receipt.records_added, tessal_core::crypto::now_unix(), p.caps.form);
  TRY(p.rs.session.send_request(sync::Request(sync::Request::PushCert{std::move(cert)})));
  sync::SignedLogHead head = TRY(p.rs.session.recv<sync::SignedLogHead>());
  Status verified = sync::verify_log_head(head, p.rs.accepted_key);
  // A head signed for another realm or repository is no evidence about this one.
  if (verified.ok() && (head.realm_id != realm.manifest.id || head.repo_id != p.rs.repo_id)) {
    verified = Error("the signed head names realm " + head.realm_id + " of " + head.repo_id +
                     ", not the realm pushed");
  }
  if (!verified.ok()) {
    return std::move(verified).error().context(ErrorCode::Verification,
                                               "log head failed verification");
  }
  realm.pushed += receipt.records_added;
  realm.last_head = std::move(head);
  return {};
}

// The newest key generation a record may go under: the newest the remote holds for the realm, or
// this clone's when that is newer. Records sealed under an older one are sealed again before they
// go: a member revoked since may hold the older key, whether or not the remote has heard of the
// newer one yet.
std::optional<std::uint32_t> newest_generation(const PushPass& p, const RealmPush& realm) {
  std::optional<std::uint32_t> newest;
  if (realm.remote != nullptr) newest = realm.remote->newest_generation;
  if (const std::optional<std::uint32_t> held = held_generation(p.repo, realm.manifest.id);
      held && *held > 0 && (!newest || *newest < *held)) {
    newest = held;
  }
  return newest;
}

// Before the first pack: every record to send is checked, so that none is committed when one of
// them is sealed under a retired key generation. False when the pass must stop here, with the
// realm to seal again in `needed`.
Result<bool> check_retired(PushPass& p, const RealmPush& realm, LocalIds& local, SessionIds& remote,
                           Rung& rung, std::vector<std::string>& missing,
                           repo::RealmRecordEntries& found) {
  const std::optional<std::uint32_t> newest = newest_generation(p, realm);
  if (!newest) return true;
  Retired retired = TRY(retired_among(p.repo, found.entries, *newest));
  if (retired.count > 0 && rung == Rung::kByMark) {
    // A mark only bounds what the remote may lack: records this clone fetched after it came from
    // the remote. Before refusing or sealing anything again, the remote is asked exactly which
    // records it lacks.
    missing = TRY(by_ranges(Direction::kPush, local, remote)).ids;
    drop_held_back(p, missing);
    rung = Rung::kByRanges;
    found = TRY(repo::realm_record_entries(p.repo, realm.manifest.id, missing));
    retired = TRY(retired_among(p.repo, found.entries, *newest));
  }
  if (retired.count == 0) return true;
  const std::optional<std::uint32_t> held = held_generation(p.repo, realm.manifest.id);
  if (!held || *held < *newest) return retired_refusal(realm.manifest, retired, *newest);
  p.needed = ResealNeeded{realm.manifest, std::move(missing), *newest};
  return false;
}

// Sends the realm's records the remote lacks, as many packs as the limits make, each committed by
// the remote before the next is sent: a push cut short resumes from what landed.
Status push_packs(PushPass& p, RealmPush& realm, LocalIds& local, SessionIds& remote,
                  Reconciled reconciled) {
  Rung rung = reconciled.rung;
  std::vector<std::string> missing = std::move(reconciled.ids);
  std::size_t missing_before = SIZE_MAX;
  // The records the last pack left, when the next is made of them.
  std::optional<repo::RealmRecordEntries> left;
  for (;;) {
    if (!left) drop_held_back(p, missing);
    // With everything it lacks held back, there is nothing to send unless statements go ahead.
    if (!left && missing.empty() && !p.held_back.empty() && !realm.statements_ahead &&
        missing_before == SIZE_MAX) {
      return {};
    }
    TRY(remote.open());
    repo::RealmRecordEntries found;
    if (left) {
      found = std::move(*left);
      left.reset();
    } else {
      if (missing.size() >= missing_before) {
        return Error("the remote still lacks the " + std::to_string(missing.size()) +
                     " record(s) of realm " + realm.manifest.name + " it was sent; push again");
      }
      found = TRY(repo::realm_record_entries(p.repo, realm.manifest.id, missing));
      if (missing_before == SIZE_MAX &&
          !TRY(check_retired(p, realm, local, remote, rung, missing, found))) {
        return {};
      }
      missing_before = missing.size();
    }
    const std::span<const repo::SegmentIndexEntry> entries(found.entries);
    const std::size_t end = TRY(pack_end(entries, 0, p.limits));
    TRY(send_pack(p.rs.session, p.repo, entries.first(end), p.limits));
    TRY(conclude_pack(p, realm, TRY(p.rs.session.recv<sync::PushReceipt>())));
    if (end == entries.size()) return {};
    remote.next_pack();
    if (rung != Rung::kWholeList) {
      // The next pack is made of what this one left: the remote held none of it when the ladder
      // asked, and a record another push brought since is passed over there. Asking again by
      // ranges would list, a round at a time, most of what the remote now holds. A remote of the
      // base protocol lists its ids with every push_realm anyway, and they are compared.
      found.entries.erase(found.entries.begin(),
                          found.entries.begin() + static_cast<std::ptrdiff_t>(end));
      left = std::move(found);
    } else {
      missing = TRY(by_whole_list(Direction::kPush, RealmFacts{}, local, remote)).ids;
    }
  }
}

// Pushes one realm: the ladder says what the remote lacks, and the packs bring it.
Status push_one_realm(PushPass& p, RealmPush& realm, const repo::SyncRealmDigest& digest,
                      std::optional<KeptMark> kept) {
  const model::RealmManifest& manifest = realm.manifest;
  RealmFacts facts;
  facts.caps = p.caps;
  facts.kept = std::move(kept);
  facts.local_count = digest.count;
  facts.local_digest = digest.manifest_blake3;
  if (realm.remote != nullptr) {
    facts.remote_count = realm.remote->count;
    facts.remote_digest = realm.remote->manifest_blake3;
  }
  facts.must_send = realm.statements_ahead;
  // One introduction for every pack of the realm: a private realm's manifest is sealed once, so
  // the remote keeps the one it stored with the first. The key is proved before the first
  // push_realm, which needs it.
  std::optional<sync::RealmIntro> intro;
  const auto open_push = [&](std::optional<bool> ranges) -> Status {
    if (!intro) {
      intro = TRY(realm_intro(p.repo, manifest));
      intro->rotations = realm.chain;
      intro->revocations = realm.revocations;
    }
    if (!p.authenticated) {
      TRY(authenticate(p.rs, p.signing_key));
      p.authenticated = true;
    }
    return p.rs.session.send_request(
        sync::Request(sync::Request::PushRealm{manifest.id, *intro, ranges}));
  };
  SideIds local(p.repo, p.side, manifest.id);
  SessionIds remote(p.rs.session, manifest.id, Direction::kPush, p.caps, open_push);
  Reconciled reconciled = TRY(reconcile(Direction::kPush, facts, local, remote));
  if (reconciled.rung == Rung::kSettled) {
    if (reconciled.mark) {
      p.marks.keep(MarkKind::kPush, manifest.id, *reconciled.mark, p.side.log_len(),
                   p.side.log_tail_blake3());
    }
    return {};
  }
  TRY(push_packs(p, realm, local, remote, std::move(reconciled)));
  // A mark would say the remote holds what is held back: the next push must find it again.
  if (p.needed || !p.held_back.empty() || !marks_usable(Direction::kPush, p.caps)) return {};
  // The remote now holds every record of the realm this clone held when the push began: the mark
  // it gives now (after the commits) is where the next push starts from. Learning it is no part
  // of the push's success.
  if (Result<sync::IdsSinceResponse> now = remote.ids_since(std::nullopt, false); now.ok()) {
    p.marks.keep(MarkKind::kPush, manifest.id, now->mark, p.side.log_len(),
                 p.side.log_tail_blake3());
  }
  return {};
}

// The URL teammates clone by, said by the push that brought the repository to the remote.
std::string clone_url_of(const RemoteSession& rs) {
  std::string url = rs.entry.url;
  if (!rs.url.repo_id) {
    while (url.ends_with('/')) url.pop_back();
    url += "/" + rs.repo_id;
  }
  return url;
}

// One push over every realm. When a realm's records to send are sealed under a retired generation
// that this clone can seal again, the pass stops before sending them (the realms before it are
// pushed) and says which in `needed`.
Result<PushSummary> push_pass(const repo::Repository& repo, std::string_view remote,
                              const std::optional<std::string>& realm_filter,
                              const sync::PackLimits& limits, std::optional<ResealNeeded>& needed,
                              const std::set<std::string, std::less<>>& held_back) {
  RemoteTarget target = TRY(remote_target(repo, remote));
  // A clone that cannot sign fails before any server is started; the key is derived once the
  // server is starting.
  const tessal_core::crypto::SecretArray<32> seed = TRY(identity_seed(repo));
  // The clone's side is read while the server starts; realms that a kept mark will most likely
  // answer are counted without reading their ids.
  SyncMarks marks = SyncMarks::read(repo, remote, target.entry.url);
  repo::SyncSideReading reading(repo, marks.realms(MarkKind::kPush));
  RemoteSession rs = TRY(open_remote_session(std::move(target)));
  const tessal_core::crypto::SigningKey signing_key =
      tessal_core::crypto::SigningKey::from_seed(seed);
  // A remote that gates reading lists its private realms only to a proven key, so there it is
  // proved first; elsewhere a push that finds nothing to send costs the summaries' one round trip
  // and no more.
  const bool authenticated = rs.session.has_cap("read-authz-v1");
  sync::SummariesResponse response =
      TRY(remote_summaries(rs, authenticated ? &signing_key : nullptr));
  std::map<std::string, const sync::RealmSummary*> remote_realms;
  for (const sync::RealmSummary& s : response.summaries) remote_realms[s.realm_id] = &s;

  auto [side_read, digests] = TRY(reading.take());
  PushPass p{repo,          rs,     signing_key, limits, marks, *side_read, remote_caps(rs.session),
             authenticated, needed, held_back};
  PushSummary summary;
  summary.remote = std::string(remote);
  summary.repo_id = rs.repo_id;
  RemoteUpdate update;
  for (const repo::SyncRealmDigest& digest : digests) {
    const model::RealmManifest& manifest = digest.manifest;
    if (realm_filter && *realm_filter != manifest.id && *realm_filter != manifest.name) continue;
    RealmPush realm{manifest};
    if (auto it = remote_realms.find(manifest.id); it != remote_realms.end()) {
      realm.remote = it->second;
    }
    realm.chain = repo::realm_rotation_chain(repo, manifest);
    realm.statements_ahead =
        realm.chain.size() > (realm.remote == nullptr ? 0 : realm.remote->rotations.size());
    // A remote that keeps no revocation statements is offered none: it would drop them, and
    // every push would find them ahead again.
    if (rs.session.has_cap(sync::kRealmRevocationsCap)) {
      if (realm.remote != nullptr) {
        TRY(repo::adopt_revocation_statements(repo, manifest, realm.remote->revocations));
      }
      // After what the remote holds, so that a lift made in another clone stays a lift.
      TRY(repo::sign_lost_creator_statements(repo, manifest));
      realm.revocations = repo::revocation_statements_ahead(
          repo::realm_revocation_statements(repo, manifest),
          realm.remote == nullptr
              ? std::span<const model::RealmRevocationStatement>()
              : std::span<const model::RealmRevocationStatement>(realm.remote->revocations));
      if (!realm.revocations.empty()) realm.statements_ahead = true;
    }
    const std::optional<KeptMark> kept = marks_usable(Direction::kPush, p.caps)
                                             ? marks.find(MarkKind::kPush, manifest.id)
                                             : std::nullopt;
    TRY(push_one_realm(p, realm, digest, kept));
    if (needed) break;
    if (!realm.last_head) continue;
    const std::uint64_t remote_count =
        (realm.remote == nullptr ? 0 : realm.remote->count) + realm.pushed;
    summary.realms.push_back(
        PushRealmOutcome{manifest.id, manifest.name, realm.pushed, realm.last_head->index,
                         diverged_warning(repo, manifest, remote_count, digest.count)});
    update.heads.insert_or_assign(manifest.id, std::move(*realm.last_head));
  }
  // The remote held none of this repository: say what to clone it by.
  if (response.summaries.empty() && !summary.realms.empty()) summary.clone_url = clone_url_of(rs);
  update.remote_key = rs.accepted_key;
  // The remote waits for a pack it will not get when one is still needed: the session then ends
  // by closing it, which the server takes as the end of its input.
  Status ended = needed ? Status() : std::move(rs.session).bye();
  { Session dropped = std::move(rs.session); }
  // The entry as read at the start already pins this key: with no head to remember, there is
  // nothing to write.
  if (!update.heads.empty() || rs.entry.remote_key != update.remote_key) {
    TRY(record_remote_update(repo, remote, update));
  }
  if (!ended.ok()) return Error("the remote acknowledged the push, but " + ended.error().message());
  return summary;
}
}  // namespace

namespace {

// The creator's statements for the generations her keychain holds without one (a rotation killed
// between its two writes, or made before statements were kept) are signed before anything is
// compared with the remote, so that they go with this push.
Status sign_pending_rotations(const repo::Repository& repo) {
  const std::vector<model::RealmManifest> realms = TRY(repo::list_realms(repo));
  const model::IdentityFile identity = TRY(repo.identity());
  std::vector<const model::RealmManifest*> pending;
  for (const model::RealmManifest& realm : realms) {
    if (realm.kind != model::RealmKind::Private || realm.created_by != identity.verify_key) {
      continue;
    }
    const std::optional<std::uint32_t> held = held_generation(repo, realm.id);
    if (held && *held > repo::realm_rotation_chain(repo, realm).size()) pending.push_back(&realm);
  }
  if (pending.empty()) return {};
  const repo::StoreLock lock = TRY(repo.lock_store());
  for (const model::RealmManifest* realm : pending) {
    TRY(repo::sign_missing_rotations(repo, lock, *realm));
  }
  return {};
}

}  // namespace

Result<PushSummary> push(const repo::Repository& repo, std::string_view remote,
                         const std::optional<std::string>& realm_filter,
                         const sync::PackLimits& limits) {
  TRY(sign_pending_rotations(repo));
  PushSummary summary;
  // After a log rewrite the pass runs on a handle with fresh memos: nothing read from the old log
  // is taken for the new one.
  std::optional<repo::Repository> fresh;
  const repo::Repository* handle = &repo;
  std::set<std::string> resealed_realms;
  std::set<std::string, std::less<>> held_back;
  for (;;) {
    std::optional<ResealNeeded> needed;
    Result<PushSummary> pass = push_pass(*handle, remote, realm_filter, limits, needed, held_back);
    if (fresh) {
      for (std::string& warning : fresh->take_warnings()) repo.add_warning(std::move(warning));
    }
    if (!pass.ok()) {
      if (summary.resealed.empty()) return std::move(pass).error();
      return std::move(pass).error().context(
          "the unpushed records were sealed again under the new key generation (the originals "
          "are kept in .txq/" +
          summary.resealed.back().withheld + ") but the push that followed failed; push again");
    }
    summary.remote = std::move(pass->remote);
    summary.repo_id = std::move(pass->repo_id);
    for (PushRealmOutcome& realm : pass->realms) summary.realms.push_back(std::move(realm));
    if (pass->clone_url) summary.clone_url = std::move(pass->clone_url);
    if (!needed) return summary;
    // A realm sealed again once and found stale again would loop: the rewrite did not take.
    if (!resealed_realms.insert(needed->manifest.id).second) {
      return Error("the records of realm " + needed->manifest.name +
                   " were sealed again but the remote still finds records under a retired key "
                   "generation; run txq verify, then push again");
    }
    ResealOutcome outcome =
        TRY(reseal_unpushed(*handle, needed->manifest, needed->unpushed, needed->newest));
    for (const HeldBackRecord& record : outcome.held_back) held_back.insert(record.id);
    summary.resealed.push_back(std::move(outcome));
    fresh = repo::Repository::with_paths(repo.root(), repo.store(), repo.worktree_id(),
                                         repo.bound_view());
    handle = &*fresh;
  }
}

}  // namespace txq::repo
