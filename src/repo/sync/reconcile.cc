#include "repo/sync/reconcile.h"

#include <algorithm>
#include <set>

#include "core/json/text.h"
#include "sync/id_ranges.h"
#include "sync/ids.h"
#include "sync/messages.h"

namespace txq::repo {

namespace json = tessal_core::json;
namespace sync = tessal_sync;

std::string_view rung_name(Rung rung) {
  switch (rung) {
    case Rung::kSettled:
      return "settled";
    case Rung::kByMark:
      return "by mark";
    case Rung::kByRanges:
      return "by ranges";
    case Rung::kWholeList:
      return "whole list";
  }
  return "unknown";
}

RemoteCaps remote_caps(const Session& session) {
  return RemoteCaps{session.has_cap(sync::kIdsSinceCap), session.has_cap(sync::kIdRangesCap),
                    session.has_cap(sync::kPackStreamCap), session.manifest_form()};
}

bool marks_usable(Direction direction, const RemoteCaps& caps) {
  return caps.ids_since && (direction == Direction::kFetch || caps.id_ranges);
}

bool digests_settled(std::uint64_t local_count, std::string_view local_digest,
                     std::uint64_t remote_count, std::string_view remote_digest) {
  return local_count == remote_count && !local_digest.empty() && local_digest == remote_digest;
}

bool settled(const RealmFacts& facts, LocalIds& local) {
  // Realms of different counts differ: the digest is looked at only for equal ones.
  if (facts.must_send || !facts.held || !facts.remote_count ||
      *facts.remote_count != facts.local_count) {
    return false;
  }
  // The kept digests are of the bucketed form: for a remote that gives the flat one it is
  // computed, unless a mark answers instead.
  std::string digest =
      facts.caps.form == sync::ManifestForm::kBuckets ? facts.local_digest : std::string();
  if (digest.empty() && !facts.kept) digest = local.digest(facts.caps.form);
  return digests_settled(facts.local_count, digest, *facts.remote_count, facts.remote_digest);
}

namespace {

Reconciled settled_at(sync::LogMark mark) {
  Reconciled out;
  out.rung = Rung::kSettled;
  out.mark = std::move(mark);
  return out;
}

// The remote held, at the push's mark, this realm's records of the log before the mark's length:
// it may lack only those after it that it has not gained since.
Result<std::optional<Reconciled>> push_by_mark(const RealmFacts& facts, LocalIds& local,
                                               RemoteIds& remote) {
  if (!facts.kept) return std::optional<Reconciled>();
  sync::IdsSinceResponse gained = TRY(remote.ids_since(facts.kept->mark, false));
  if (!gained.ids) return std::optional<Reconciled>();
  const std::set<std::string> got(gained.ids->begin(), gained.ids->end());
  std::vector<std::string> candidates = local.ids_from(facts.kept->log_len);
  std::erase_if(candidates, [&](const std::string& id) { return got.contains(id); });
  if (candidates.empty() && !facts.must_send) {
    // The remote holds every record of the realm this clone holds.
    return std::optional<Reconciled>(settled_at(std::move(gained.mark)));
  }
  Reconciled out;
  out.rung = Rung::kByMark;
  out.ids = std::move(candidates);
  return std::optional<Reconciled>(std::move(out));
}

// Every id the remote held at the fetch's mark is here: only those it gained since can be
// missing, and of those only the ones this clone has not recorded or fetched itself. Without a
// mark (or for one the remote no longer recognises) the answer is only where the remote stands.
Result<std::optional<Reconciled>> fetch_by_mark(const RealmFacts& facts, LocalIds& local,
                                                RemoteIds& remote,
                                                std::optional<sync::LogMark>& remote_mark) {
  if (!facts.caps.ids_since) return std::optional<Reconciled>();
  std::optional<sync::LogMark> since;
  if (facts.held && facts.kept) since = facts.kept->mark;
  // A remote that streams packs is asked for the records since the mark themselves: their ids
  // would come twice, in the answer and in the records.
  sync::IdsSinceResponse gained = TRY(remote.ids_since(since, facts.caps.pack_stream));
  if (since && gained.records) {
    // Records this clone holds already (its own, pushed since) come too: they are left out when
    // applied, and a realm that gained nothing else is up to date.
    Reconciled out;
    out.lines.emplace();
    TRY(remote.receive_since_records(*out.lines, out.changes));
    std::vector<std::string> ids;
    ids.reserve(out.lines->size());
    for (const repo::CheckedLine& line : *out.lines) ids.push_back(line.id);
    if (TRY(local.not_held(std::move(ids))).empty()) {
      return std::optional<Reconciled>(settled_at(std::move(gained.mark)));
    }
    out.rung = Rung::kByMark;
    out.mark = std::move(gained.mark);
    return std::optional<Reconciled>(std::move(out));
  }
  if (since && gained.ids) {
    std::vector<std::string> lacking = TRY(local.not_held(std::move(*gained.ids)));
    if (lacking.empty()) return std::optional<Reconciled>(settled_at(std::move(gained.mark)));
    Reconciled out;
    out.rung = Rung::kByMark;
    out.ids = std::move(lacking);
    out.mark = std::move(gained.mark);
    return std::optional<Reconciled>(std::move(out));
  }
  remote_mark = std::move(gained.mark);
  return std::optional<Reconciled>();
}

}  // namespace

Result<std::optional<Reconciled>> by_mark(Direction direction, const RealmFacts& facts,
                                          LocalIds& local, RemoteIds& remote,
                                          std::optional<sync::LogMark>& remote_mark) {
  if (direction == Direction::kPush) return push_by_mark(facts, local, remote);
  return fetch_by_mark(facts, local, remote, remote_mark);
}

Result<Reconciled> by_ranges(Direction direction, LocalIds& local, RemoteIds& remote) {
  Reconciled out;
  out.rung = Rung::kByRanges;
  if (direction == Direction::kPush) {
    out.ids = TRY(remote.diff(local.ids(), sync::RangeWant::kMineOnly)).mine_only;
  } else {
    out.ids = TRY(remote.diff(local.ids(), sync::RangeWant::kTheirsOnly)).theirs_only;
  }
  return out;
}

Result<Reconciled> by_whole_list(Direction direction, const RealmFacts& facts, LocalIds& local,
                                 RemoteIds& remote) {
  Reconciled out;
  out.rung = Rung::kWholeList;
  if (direction == Direction::kPush) {
    out.ids = TRY(remote.lacking_from_list(local.held()));
  } else {
    TRY(remote.offer_list(facts.held ? local.ids() : std::span<const std::string_view>()));
  }
  return out;
}

Result<Reconciled> reconcile(Direction direction, RealmFacts facts, LocalIds& local,
                             RemoteIds& remote) {
  if (!marks_usable(direction, facts.caps)) facts.kept.reset();
  if (settled(facts, local)) return Reconciled{};
  std::optional<sync::LogMark> remote_mark;
  if (std::optional<Reconciled> marked =
          TRY(by_mark(direction, facts, local, remote, remote_mark))) {
    return std::move(*marked);
  }
  // A fetch into a clone that holds none of the realm has nothing to narrow ranges with.
  const bool ranges = facts.caps.id_ranges &&
                      (direction == Direction::kPush || (facts.held && !local.ids().empty()));
  Reconciled out = ranges ? TRY(by_ranges(direction, local, remote))
                          : TRY(by_whole_list(direction, facts, local, remote));
  out.mark = std::move(remote_mark);
  return out;
}

std::string SideIds::digest(sync::ManifestForm form) { return side_->digest(realm_id_, form); }

std::span<const std::string_view> SideIds::ids() {
  if (!ids_) ids_ = side_->ids(realm_id_);
  return *ids_;
}

repo::SyncSide::HeldIds SideIds::held() {
  if (!held_) held_ = side_->held_ids(realm_id_);
  return *held_;
}

std::vector<std::string> SideIds::ids_from(std::uint64_t offset) {
  return side_->ids_from(realm_id_, offset);
}

Result<std::vector<std::string>> SideIds::not_held(std::vector<std::string> ids) {
  return repo::ids_not_held(*repo_, std::move(ids));
}

Status SessionIds::open() {
  if (direction_ != Direction::kPush || opened_) return {};
  opened_ = true;
  TRY(open_push_(caps_.id_ranges ? std::optional<bool>(true) : std::nullopt));
  // With ranges the reply lists nothing: the remote answers the ranges from the state it
  // compares the pack with.
  if (caps_.id_ranges) TRY(session_->recv<sync::IdListResponse>());
  return {};
}

// The answer is checked for its shape before anything uses it: its ids go into later requests of
// this clone's.
Result<sync::IdsSinceResponse> SessionIds::ids_since(std::optional<sync::LogMark> since,
                                                     bool pack) {
  std::optional<bool> asked_pack;
  if (pack && since) asked_pack = true;
  TRY(session_->send_request(
      sync::Request(sync::Request::IdsSince{realm_id_, std::move(since), asked_pack})));
  sync::IdsSinceResponse gained = TRY(session_->recv<sync::IdsSinceResponse>());
  if (gained.realm_id != realm_id_) {
    return Error(ErrorCode::Verification, "remote answered ids_since of realm " +
                                              json::debug_quote(gained.realm_id) + " for realm " +
                                              realm_id_);
  }
  if (gained.records && (!asked_pack || gained.ids)) {
    return Error(ErrorCode::Verification,
                 "remote announced a pack in its ids_since answer for realm " + realm_id_ +
                     " that was not asked for");
  }
  if (gained.ids) {
    if (gained.ids->size() > sync::kMaxPackRecords) {
      return Error(ErrorCode::Verification,
                   "remote listed more new ids than one pack holds for realm " + realm_id_);
    }
    for (const std::string& id : *gained.ids) {
      if (id.empty() || id.size() > sync::kMaxIdLength) {
        return Error(ErrorCode::Verification,
                     "remote listed an id no record can have for realm " + realm_id_);
      }
    }
  }
  return gained;
}

Status SessionIds::receive_since_records(std::vector<repo::CheckedLine>& lines,
                                         std::vector<std::string>& changes) {
  if (!receive_) return Error("remote sent records that were not asked for");
  return receive_(lines, changes);
}

Result<sync::RangeDiff> SessionIds::diff(std::span<const std::string_view> mine,
                                         sync::RangeWant want) {
  TRY(open());
  return sync::diff_by_ranges(
      mine, want, [&](const std::vector<sync::IdRange>& ranges) -> Result<sync::IdRangesResponse> {
        TRY(session_->send_request(sync::Request(sync::Request::IdRanges{realm_id_, ranges})));
        sync::IdRangesResponse response = TRY(session_->recv<sync::IdRangesResponse>());
        if (response.realm_id != realm_id_) {
          return Error(ErrorCode::Verification, "remote answered id ranges of realm " +
                                                    json::debug_quote(response.realm_id) +
                                                    " for realm " + realm_id_);
        }
        return response;
      });
}

Result<std::vector<std::string>> SessionIds::lacking_from_list(repo::SyncSide::HeldIds mine) {
  TRY(open());
  // The clone's ids were made ready while the server gathered its list, and are compared with it
  // as it arrives.
  MissingIds compare(mine.lines, mine.more);
  TRY(session_->recv_ids([&](std::string_view id) { compare.see(id); }));
  return std::move(compare).finish();
}

Status SessionIds::offer_list(std::span<const std::string_view> mine) {
  // A large realm's list of held ids runs to megabytes: it goes out a piece at a time.
  return session_->send_line_pieces(
      [&](const auto& sink) { return sync::write_fetch_realm_to(realm_id_, mine, sink); });
}

}  // namespace txq::repo
