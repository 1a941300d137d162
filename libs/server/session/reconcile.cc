#include "server/session/reconcile.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "core/json/plain.h"
#include "core/json/text.h"
#include "server/root/index_store.h"
#include "server/root/realm_store.h"
#include "server/session/reads.h"
#include "sync/id_ranges.h"

namespace tessal_server::session {

namespace json = tessal_core::json;
namespace sync = tessal_sync;

namespace {

// Whether an id goes into a JSON string as it is, every byte plain: record ids are hex with a
// prefix, so the escaping writer is only needed for the odd id of a record kind this build does
// not know.
bool plain_json_text(std::string_view s) { return json::find_not_plain(s) == s.size(); }

// The JSON strings of a run of whole ids (each followed by a NUL), separated by commas and led by
// one unless `first`, written to `out` (room for 2 * run.size() bytes): the text of a large realm
// runs to tens of megabytes. Returns the bytes written, or 0 when an id is empty or holds a byte
// that is not plain: the caller then takes the run one id at a time.
std::size_t quote_id_run(std::string_view run, bool first, char* const out) {
  char* o = out;
  for (std::size_t at = 0; at < run.size();) {
    const std::size_t end = json::find_not_plain(run, at);
    if (end == at || end == run.size() || run[end] != '\0') return 0;
    if (!first || o != out) *o++ = ',';
    *o++ = '"';
    std::memcpy(o, run.data() + at, end - at);
    o += end - at;
    *o++ = '"';
    at = end + 1;
  }
  return static_cast<std::size_t>(o - out);
}

// The compact JSON of an IdListResponse, written a piece at a time straight from the index's id
// text as it is read and checked: the list of a large realm runs to tens of megabytes, never held
// whole and read once. Should a piece of the text not check out, the index is built again from
// the segment and the list goes on from there, after the last id sent: every id sent was sound
// and the list stays ascending. Returns the index the list was finished from.
Result<std::shared_ptr<const RealmIndex>> write_id_list(SessionState& s, std::string_view realm_id,
                                                        std::shared_ptr<const RealmIndex> index) {
  // A quarter of the output pipe: each piece goes in one write. The buffer's pages are faulted in
  // as they are first written, so a small realm's list touches only its own.
  // A run of ids becomes at most twice its size (an id of one byte and its NUL: four bytes).
  constexpr std::size_t kPiece = 1 << 18, kRun = kPiece / 2 - 16;
  const std::unique_ptr<char[]> buf(new char[kPiece + 32]);
  std::size_t used = 0;
  Status written;
  const auto flush = [&] {
    if (used > 0 && written.ok()) written = s.out.write_line(std::string_view(buf.get(), used));
    used = 0;
  };
  const auto put = [&](std::string_view bytes) {
    if (used + bytes.size() > kPiece) flush();
    if (bytes.size() > kPiece) {
      if (written.ok()) written = s.out.write_line(bytes);
      return;
    }
    std::memcpy(buf.get() + used, bytes.data(), bytes.size());
    used += bytes.size();
  };
  std::string head = "{\"realm_id\":";
  json::append_quoted(head, realm_id);
  head += ",\"ids\":[";
  put(head);
  bool first = true, shaped = true;
  std::string last;  // the last id sent
  std::string quoted;
  // One piece of id text, its ids each followed by a NUL.
  const auto send_text = [&](std::string_view text) {
    std::string_view sent;
    const auto stop = [&](bool go_on) {
      if (!sent.empty()) last.assign(sent);
      return go_on && written.ok();
    };
    // A run of whole ids at a time, of a size that fits the buffer however short its ids.
    while (!text.empty() && written.ok()) {
      std::string_view run = text.substr(0, kRun);
      if (run.size() < text.size()) run = run.substr(0, run.rfind('\0') + 1);
      if (run.empty()) break;  // an id longer than a run: sent on its own below
      if (used + 2 * run.size() + 2 > kPiece) flush();
      const std::size_t n = quote_id_run(run, first, buf.get() + used);
      if (n == 0) break;
      used += n;
      first = false;
      const std::string_view ids = run.substr(0, run.size() - 1);
      sent = ids.substr(ids.rfind('\0') + 1);
      text.remove_prefix(run.size());
    }
    while (!text.empty() && written.ok()) {
      const std::size_t nul = text.find('\0');
      const std::string_view id = text.substr(0, nul);
      const bool plain = plain_json_text(id);
      // Ids are read from JSON lines, so one that is not UTF-8 is text of another shape, never
      // to be sent as a string no reader takes.
      if (id.empty() || nul == std::string_view::npos || (!plain && !json::is_valid_utf8(id))) {
        shaped = false;
        return stop(false);
      }
      quoted.assign(first ? std::string_view() : std::string_view(","));
      first = false;
      if (plain) {
        quoted.push_back('"');
        quoted.append(id);
        quoted.push_back('"');
      } else {
        json::append_quoted(quoted, id);
      }
      put(quoted);
      text.remove_prefix(nul + 1);
      sent = id;
    }
    return stop(true);
  };
  for (int attempt = 0;; ++attempt) {
    const bool whole = index->for_each_id_text(last, send_text);
    TRY(std::move(written));
    if (whole && shaped) break;
    if (attempt > 0) {
      return Error("the realm index of " + std::string(realm_id) +
                   " cannot be rebuilt; push again");
    }
    index = TRY(rebuild_realm_index(s.root, s.repo_id, realm_id));
    shaped = true;
  }
  put("]}\n");
  flush();
  TRY(std::move(written));
  return index;
}

// What an ids_since answer lists at most, in bytes of segment after the mark: beyond it the
// asker learns the difference by id ranges, which costs little beside the records it then gets.
constexpr std::uint64_t kIdsSinceMaxBytes = std::uint64_t{64} << 20;

}  // namespace

Result<Next> answer_fetch_realm(SessionState& s, const sync::HeldFetchRealm& request) {
  const std::string realm_id(request.realm_id());
  if (TRY(refuse_unreadable(s, realm_id))) return Next::kGoOn;
  std::shared_ptr<const RealmIndex> index = TRY(realm_index(s.root, s.repo_id, realm_id));
  if (!index->check_all()) index = TRY(rebuild_realm_index(s.root, s.repo_id, realm_id));
  // The ids the client lacks, each once, walked against its list as missing_ids does; then their
  // first lines in file order, read where the index says they are.
  std::vector<std::pair<std::string, LineSpan>> missing;
  const std::span<const std::string_view> have = request.have();
  std::size_t h = 0;
  index->for_each([&](std::string_view id, LineSpan line) {
    int order = 1;
    while (h < have.size() && (order = have[h].compare(id)) < 0) ++h;
    if (h == have.size() || order != 0) missing.emplace_back(std::string(id), line);
    return true;
  });
  TRY(send_records(s, realm_id, std::move(missing)));
  return Next::kGoOn;
}

Result<Next> answer_id_ranges(SessionState& s, const sync::request::IdRanges& request) {
  if (TRY(refuse_unreadable(s, request.realm_id))) return Next::kGoOn;
  if (Status fits = sync::check_id_ranges_request(request); !fits.ok()) {
    return reply_error(s.out, ErrorCode::Usage, fits.error().message());
  }
  std::shared_ptr<const RealmIndex> index = TRY(read_index(s, request.realm_id));
  index = TRY(write_id_ranges(s, std::move(index), request));
  s.read_indexes.insert_or_assign(request.realm_id, std::move(index));
  return Next::kGoOn;
}

// The ids the realm's segment gained after the asker's mark, and the mark where they end; or,
// without one or for one this segment does not recognise, only the segment's mark now.
Result<Next> answer_ids_since(SessionState& s, const sync::request::IdsSince& request) {
  if (TRY(refuse_unreadable(s, request.realm_id))) return Next::kGoOn;
  std::shared_ptr<const RealmIndex> index = TRY(read_index(s, request.realm_id));
  const IndexState state = index->state();
  s.read_indexes.insert_or_assign(request.realm_id, std::move(index));
  sync::IdsSinceResponse response;
  response.realm_id = request.realm_id;
  std::optional<IdsSinceMark> since;
  if (request.since) {
    since = TRY(segment_ids_since(s.root, s.repo_id, request.realm_id, state,
                                  SegmentMark{request.since->len, request.since->tail_blake3},
                                  kIdsSinceMaxBytes));
  }
  if (since && !since->ids.empty() && request.pack.value_or(false) && s.stream_packs) {
    // The records themselves follow, each id with its first line as the index gives it.
    const RealmIndex& index = *s.read_indexes.at(request.realm_id);
    std::vector<std::pair<std::string, LineSpan>> records;
    records.reserve(since->ids.size());
    for (std::string& id : since->ids) {
      std::optional<LineSpan> line = index.find(id);
      if (!line) {
        (void)s.root.files().remove(realm_index_path(s.root, s.repo_id, request.realm_id));
        return Error("the realm's index does not hold a record its segment gained; fetch again");
      }
      records.emplace_back(std::move(id), *line);
    }
    response.mark = sync::LogMark{since->mark.len, std::move(since->mark.tail_blake3)};
    response.records = records.size();
    TRY(write_json_line(s.out, response));
    TRY(send_records(s, request.realm_id, std::move(records)));
    return Next::kGoOn;
  }
  if (since) {
    response.mark = sync::LogMark{since->mark.len, std::move(since->mark.tail_blake3)};
    response.ids = std::move(since->ids);
  } else {
    const SegmentMark now = TRY(segment_mark(
        s.root.files(), s.root.realm_segment_path(s.repo_id, request.realm_id), state.covered_len));
    response.mark = sync::LogMark{now.len, now.tail_blake3};
  }
  TRY(write_json_line(s.out, response));
  return Next::kGoOn;
}

Result<std::shared_ptr<const RealmIndex>> write_id_ranges(SessionState& s,
                                                          std::shared_ptr<const RealmIndex> index,
                                                          const sync::request::IdRanges& request) {
  for (int attempt = 0;; ++attempt) {
    const sync::IdTextSource source = [&](std::string_view after, const auto& f) {
      return index->for_each_id_text(after, f);
    };
    sync::IdRangesResponse response{request.realm_id, {}};
    response.answers.reserve(request.ranges.size());
    bool whole = true;
    for (const sync::IdRange& range : request.ranges) {
      const std::optional<std::uint64_t> count = index->count_between(
          range.after, range.upto ? std::optional<std::string_view>(*range.upto) : std::nullopt);
      std::optional<sync::RangeAnswer> answer =
          count ? sync::answer_range(source, range, count) : std::nullopt;
      if (!answer) {
        whole = false;
        break;
      }
      response.answers.push_back(std::move(*answer));
    }
    if (whole) {
      TRY(write_json_line(s.out, response));
      return index;
    }
    if (attempt > 0) {
      return Error("the realm index of " + request.realm_id + " cannot be rebuilt; sync again");
    }
    index = TRY(rebuild_realm_index(s.root, s.repo_id, request.realm_id));
  }
}

Result<std::variant<std::shared_ptr<const RealmIndex>, Next>> answer_push_realm(
    SessionState& s, const std::string& realm_id, bool ranges,
    std::shared_ptr<const RealmIndex> held, std::string& line) {
  using Out = std::variant<std::shared_ptr<const RealmIndex>, Next>;
  if (!ranges) {
    held = TRY(write_id_list(s, realm_id, std::move(held)));
    if (!TRY(s.in.read_line_limited(line))) return Out(Next::kEnd);
    return Out(std::move(held));
  }
  // The client learns what the realm holds by id_ranges requests, answered from this snapshot
  // (the state its pack is compared with) until its pack begins.
  TRY(write_json_line(s.out, sync::IdListResponse{realm_id, {}}));
  for (;;) {
    if (!TRY(s.in.read_line_limited(line))) return Out(Next::kEnd);
    Result<sync::Request> asked = sync::read_message<sync::Request>(line);
    if (!asked.ok()) return Out(std::move(held));
    auto* request = std::get_if<sync::request::IdRanges>(&*asked);
    if (request == nullptr || request->realm_id != realm_id) {
      return Out(TRY(reply_error(s.out, ErrorCode::Usage,
                                 "expected id_ranges for the realm being pushed, or its pack",
                                 Next::kEnd)));
    }
    if (Status fits = sync::check_id_ranges_request(*request); !fits.ok()) {
      return Out(TRY(reply_error(s.out, ErrorCode::Usage, fits.error().message(), Next::kEnd)));
    }
    held = TRY(write_id_ranges(s, std::move(held), *request));
  }
}

// A pack of exactly the records asked for that the realm holds.
Result<Next> answer_fetch_ids(SessionState& s, const sync::request::FetchIds& request) {
  if (TRY(refuse_unreadable(s, request.realm_id))) return Next::kGoOn;
  if (request.ids.size() > sync::kMaxPackRecords) {
    return reply_error(s.out, ErrorCode::Usage,
                       "fetch_ids asks for more records than one pack holds; ask in parts");
  }
  std::shared_ptr<const RealmIndex> index = TRY(read_index(s, request.realm_id));
  std::vector<std::pair<std::string, LineSpan>> found;
  for (int attempt = 0;; ++attempt) {
    found.clear();
    for (const std::string& id : request.ids) {
      if (std::optional<LineSpan> line = index->find(id)) found.emplace_back(id, *line);
    }
    if (!index->damaged()) break;
    if (attempt > 0) {
      return Error("the realm index of " + request.realm_id + " cannot be rebuilt; fetch again");
    }
    index = TRY(rebuild_realm_index(s.root, s.repo_id, request.realm_id));
  }
  s.read_indexes.insert_or_assign(request.realm_id, std::move(index));
  // An id asked for twice goes once.
  const auto by_id = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::sort(found.begin(), found.end(), by_id);
  found.erase(std::unique(found.begin(), found.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              found.end());
  TRY(send_records(s, request.realm_id, std::move(found)));
  return Next::kGoOn;
}

// The capability a negotiation request needs its session's client to have announced, if it is not
// there: a client of the base protocol never sends these, and a server of it refuses them as
// unknown.
std::optional<std::string_view> negotiation_cap_missing(const SessionState& s,
                                                        const sync::Request& request) {
  if (std::holds_alternative<sync::request::IdRanges>(request) ||
      std::holds_alternative<sync::request::FetchIds>(request)) {
    if (!s.id_ranges) return sync::kIdRangesCap;
  }
  if (std::holds_alternative<sync::request::IdsSince>(request) && !s.ids_since) {
    return sync::kIdsSinceCap;
  }
  return std::nullopt;
}

std::optional<Result<Next>> answer_negotiation(SessionState& s, const sync::Request& request) {
  if (auto* r = std::get_if<sync::request::IdRanges>(&request)) return answer_id_ranges(s, *r);
  if (auto* r = std::get_if<sync::request::FetchIds>(&request)) return answer_fetch_ids(s, *r);
  if (auto* r = std::get_if<sync::request::IdsSince>(&request)) return answer_ids_since(s, *r);
  return std::nullopt;
}

}  // namespace tessal_server::session
