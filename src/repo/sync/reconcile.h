// Which of one realm's records the other side of a sync lacks: the one place a push and a fetch
// learn it. Each realm climbs a ladder of four rungs, the cheapest first, and stops at the first
// that answers:
//
//   1. settled     the two sides hold as many records and their manifest digests are equal;
//   2. by mark     a mark kept at the last sync names what the remote held then, and the remote
//                  says which ids it gained since (ids_since);
//   3. by ranges   the remote answers ranges of its ascending ids by counts and digests, narrowed
//                  until they list the ids that differ (id_ranges);
//   4. whole list  one side sends every id it holds: the remote for a push, the clone for a fetch.
//
// The rungs are free functions over two small views of the realm: the clone's ids (LocalIds) and
// the remote's answers (RemoteIds). A sync gives the views over its store side and its session;
// the ladder itself touches neither, so a change of the negotiation lands here, on the server's
// answering side and in the shared messages.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core_aliases.h"
#include "repo/sync/session.h"
#include "repo/sync/store_side.h"
#include "repo/sync/sync_marks.h"
#include "sync/id_ranges.h"
#include "sync/manifest_buckets.h"
#include "sync/messages.h"

namespace txq::repo {

enum class Direction { kPush, kFetch };
enum class Rung { kSettled, kByMark, kByRanges, kWholeList };
std::string_view rung_name(Rung rung);

// What the remote announced that the ladder uses.
struct RemoteCaps {
  bool ids_since = false;    // "idssince-v1"
  bool id_ranges = false;    // "idranges-v1"
  bool pack_stream = false;  // answers ids_since with the records themselves
  tessal_sync::ManifestForm form = tessal_sync::ManifestForm::kFlat;
};
RemoteCaps remote_caps(const Session& session);

// Whether a mark of this direction can be used at all with a remote of these caps: a fetch needs
// ids_since; a push also needs id ranges, since its pushes are compared by them.
bool marks_usable(Direction direction, const RemoteCaps& caps);

// The one rule for when two realms are settled without a look at any id: the same count and the
// same manifest digest, both known (an empty digest is one nobody computed, never a match).
bool digests_settled(std::uint64_t local_count, std::string_view local_digest,
                     std::uint64_t remote_count, std::string_view remote_digest);

// The clone's side of one realm, as the ladder reads it.
class LocalIds {
 public:
  virtual ~LocalIds() = default;
  // The manifest digest of the realm's ids in this form, computed.
  virtual std::string digest(tessal_sync::ManifestForm form) = 0;
  // Every id of the realm, ascending, each once (valid while the view lives).
  virtual std::span<const std::string_view> ids() = 0;
  // The same ids as the text of the realm's ids cache and the ids it lacks.
  virtual repo::SyncSide::HeldIds held() = 0;
  // The realm's ids whose records start at or after this byte of the log, ascending.
  virtual std::vector<std::string> ids_from(std::uint64_t offset) = 0;
  // Of these ids, those the clone holds no record of, ascending, each once.
  virtual Result<std::vector<std::string>> not_held(std::vector<std::string> ids) = 0;
};

// The remote's side of one realm, as the ladder asks it. A push's view opens the realm's push
// (push_realm) before its first question about ranges or the whole list, since the remote answers
// those from the state it compares the pack with.
class RemoteIds {
 public:
  virtual ~RemoteIds() = default;
  // ids_since: with `pack`, the remote may answer with the records themselves (`records`).
  virtual Result<tessal_sync::IdsSinceResponse> ids_since(std::optional<tessal_sync::LogMark> since,
                                                          bool pack) = 0;
  // The records that follow an ids_since answer that announced them, checked.
  virtual Status receive_since_records(std::vector<repo::CheckedLine>& lines,
                                       std::vector<std::string>& changes) = 0;
  // The difference between `mine` and the remote's ids, by id_ranges.
  virtual Result<tessal_sync::RangeDiff> diff(std::span<const std::string_view> mine,
                                              tessal_sync::RangeWant want) = 0;
  // A push's whole list: the remote lists its ids, and the clone's ids it leaves out are the ones
  // it lacks.
  virtual Result<std::vector<std::string>> lacking_from_list(repo::SyncSide::HeldIds mine) = 0;
  // A fetch's whole list: the clone sends every id it holds, and the remote answers with a pack
  // of the others.
  virtual Status offer_list(std::span<const std::string_view> mine) = 0;
};

// What the ladder knows of the realm before it asks anything.
struct RealmFacts {
  RemoteCaps caps;
  // The mark of this direction kept at the last sync, when it still describes this clone's log
  // (none when marks_usable is false).
  std::optional<KeptMark> kept;
  // The clone holds the realm: its count and its kept digest (bucketed; empty when not kept).
  bool held = true;
  std::uint64_t local_count = 0;
  std::string local_digest;
  // The remote's summary of the realm; none when the remote does not hold it.
  std::optional<std::uint64_t> remote_count;
  std::string remote_digest;
  // A push that must go even when no record does (the remote lacks rotation statements): the
  // realm is never settled.
  bool must_send = false;
};

// Where the ladder stopped, and what it learned.
struct Reconciled {
  Rung rung = Rung::kSettled;
  // A push's: the ids the remote lacks. A fetch's: the ids the clone lacks, to be asked for by
  // fetch_ids; none on the whole list, whose pack the remote chose.
  std::vector<std::string> ids;
  // A fetch by mark whose records came with the answer: the records the clone lacked among them
  // are in `lines` (every one received; the clone's own are left out when applied).
  std::optional<std::vector<repo::CheckedLine>> lines;
  std::vector<std::string> changes;  // the change ids among `lines`
  // Where the remote's segment stood when it answered: kept once the records are in.
  std::optional<tessal_sync::LogMark> mark;
};

// The whole ladder for one realm.
Result<Reconciled> reconcile(Direction direction, RealmFacts facts, LocalIds& local,
                             RemoteIds& remote);

// The rungs, each on its own; a push asks the last two again for each later pack of the realm.
// Whether the realm is settled by its digests; the clone's digest is computed only when it is not
// kept and no kept mark can answer instead.
bool settled(const RealmFacts& facts, LocalIds& local);
// None when the remote does not recognise the mark (or no mark is kept): the next rung answers.
// Without a kept mark a fetch still asks, to learn where the remote stands (`mark`).
Result<std::optional<Reconciled>> by_mark(Direction direction, const RealmFacts& facts,
                                          LocalIds& local, RemoteIds& remote,
                                          std::optional<tessal_sync::LogMark>& remote_mark);
Result<Reconciled> by_ranges(Direction direction, LocalIds& local, RemoteIds& remote);
Result<Reconciled> by_whole_list(Direction direction, const RealmFacts& facts, LocalIds& local,
                                 RemoteIds& remote);

// The clone's view over a sync's store side.
class SideIds final : public LocalIds {
 public:
  SideIds(const repo::Repository& repo, repo::SyncSide& side, std::string realm_id)
      : repo_(&repo), side_(&side), realm_id_(std::move(realm_id)) {}
  std::string digest(tessal_sync::ManifestForm form) override;
  std::span<const std::string_view> ids() override;
  repo::SyncSide::HeldIds held() override;
  std::vector<std::string> ids_from(std::uint64_t offset) override;
  Result<std::vector<std::string>> not_held(std::vector<std::string> ids) override;

 private:
  const repo::Repository* repo_;
  repo::SyncSide* side_;
  std::string realm_id_;
  std::optional<std::span<const std::string_view>> ids_;
  std::optional<repo::SyncSide::HeldIds> held_;
};

// The remote's view over a sync's session. A push's view sends push_realm (through `open_push`,
// given whether the ranges are to be asked) once per pack, before the first question that needs
// it or when the push is about to send its pack (open).
class SessionIds final : public RemoteIds {
 public:
  using OpenPush = std::function<Status(std::optional<bool> ranges)>;
  using ReceiveRecords = std::function<Status(std::vector<repo::CheckedLine>& lines,
                                              std::vector<std::string>& changes)>;
  SessionIds(Session& session, std::string realm_id, Direction direction, RemoteCaps caps,
             OpenPush open_push = {}, ReceiveRecords receive = {})
      : session_(&session),
        realm_id_(std::move(realm_id)),
        direction_(direction),
        caps_(caps),
        open_push_(std::move(open_push)),
        receive_(std::move(receive)) {}

  // A push's: opens the realm's push for the next pack unless a question opened it already.
  Status open();
  // A push's: the pack was sent; the next question or pack opens the push again.
  void next_pack() { opened_ = false; }

  Result<tessal_sync::IdsSinceResponse> ids_since(std::optional<tessal_sync::LogMark> since,
                                                  bool pack) override;
  Status receive_since_records(std::vector<repo::CheckedLine>& lines,
                               std::vector<std::string>& changes) override;
  Result<tessal_sync::RangeDiff> diff(std::span<const std::string_view> mine,
                                      tessal_sync::RangeWant want) override;
  Result<std::vector<std::string>> lacking_from_list(repo::SyncSide::HeldIds mine) override;
  Status offer_list(std::span<const std::string_view> mine) override;

 private:
  Session* session_;
  std::string realm_id_;
  Direction direction_;
  RemoteCaps caps_;
  OpenPush open_push_;
  ReceiveRecords receive_;
  bool opened_ = false;
};

}  // namespace txq::repo
