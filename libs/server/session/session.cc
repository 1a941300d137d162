#include "server/session/session.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

#include "core/crypto/base64.h"
#include "core/crypto/keys.h"
#include "core/json/text.h"
#include "core/model/records.h"
#include "platform/fd.h"
#include "server/root/access.h"
#include "server/root/commit.h"
#include "server/root/identity.h"
#include "server/root/index_store.h"
#include "server/root/realm_store.h"
#include "server/session/session_state.h"
#include "sync/id_ranges.h"
#include "sync/pack.h"
#include "sync/pack_stream.h"
#include "sync/payloads.h"

namespace tessal_server {

namespace crypto = tessal_core::crypto;
namespace json = tessal_core::json;
namespace model = tessal_core::model;
namespace sync = tessal_sync;
using session::Next;
using session::SessionState;

Result<bool> LineReader::read_line_limited(std::string& line, std::size_t limit) {
  line.clear();
  constexpr std::size_t kChunk = 1 << 16;
  bool any = false;
  for (;;) {
    if (pos_ < buf_.size()) {
      any = true;
      std::size_t room = limit + 1 - line.size();
      std::size_t avail = std::min(buf_.size() - pos_, room);
      std::string_view chunk(buf_.data() + pos_, avail);
      std::size_t nl = chunk.find('\n');
      if (nl != std::string_view::npos) {
        line.append(chunk.substr(0, nl));
        pos_ += nl + 1;
        break;
      }
      // A long line (a fetch's list of a large realm's ids) grows in steps of four.
      if (line.size() >= sync::kLongLine && line.size() + chunk.size() > line.capacity()) {
        sync::reserve_long_line(line, std::min(line.capacity() * 4, limit + 1));
      }
      line.append(chunk);
      pos_ += avail;
      if (line.size() == limit + 1) {
        return Error("input line exceeds the " + std::to_string(limit) + "-byte limit");
      }
      continue;
    }
    if (eof_) break;
    buf_.resize(kChunk);
    pos_ = 0;
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data(), kChunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      int err = errno;
      buf_.clear();
      return Error::from_errno(err, "failed to read the session's input");
    }
    buf_.resize(static_cast<std::size_t>(n));
    if (n == 0) eof_ = true;
  }
  if (!any) return false;
  if (!json::is_valid_utf8(line)) return Error("input line is not valid UTF-8");
  return true;
}

Status LineWriter::write_line(std::string_view line) {
  Status written = txq::platform::write_all(fd_, line);
  if (!written.ok()) return std::move(written).error().context("failed to write to the client");
  return {};
}

Status send_error(LineWriter& out, ErrorCode code, std::string_view message) {
  return write_json_line(
      out, sync::ErrorFrame::make(tessal_core::errors::error_code_text(code), message));
}

namespace {

Result<Next> reply_error(SessionState& s, ErrorCode code, std::string_view message) {
  TRY(send_error(s.out, code, message));
  return Next::kGoOn;
}

Result<Next> handle_auth(SessionState& s, const sync::ClientAuth& auth) {
  Status checked = sync::verify_client_auth(auth, s.challenge, s.repo_id, s.server_key);
  if (!checked.ok()) return reply_error(s, ErrorCode::Verification, checked.error().message());
  s.session_key = auth.verify_key;
  TRY(write_json_line(s.out, sync::AuthOk{true}));
  return Next::kGoOn;
}

std::optional<std::string_view> key_view(const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  return std::string_view(*key);
}

Result<Next> handle_summaries(SessionState& s) {
  std::vector<sync::RealmSummary> all = TRY(realm_summaries(s.root, s.repo_id, s.form));
  sync::SummariesResponse response;
  for (sync::RealmSummary& summary : all) {
    auto allowed = read_allowed(s.root, summary.kind, summary.realm_id, key_view(s.session_key));
    if (allowed.ok() && *allowed) response.summaries.push_back(std::move(summary));
  }
  TRY(write_json_line(s.out, response));
  return Next::kGoOn;
}

// The common checks of fetch_realm and log_realm; true when the reply was already sent.
Result<bool> refuse_unreadable(SessionState& s, const std::string& realm_id) {
  if (!valid_id(realm_id, "realm-")) {
    TRY(send_error(s.out, ErrorCode::Usage, "invalid realm id"));
    return true;
  }
  if (!repo_exists(s.root, s.repo_id)) {
    TRY(send_error(s.out, ErrorCode::NotFound, "no repository " + s.repo_id + " on this remote"));
    return true;
  }
  if (!TRY(readable_realm(s.root, s.repo_id, realm_id, key_view(s.session_key)))) {
    // A realm the key may not read answers as one that is not there, so that nobody learns
    // which private realms a repository holds; where read gating is on, the answer says what
    // else it may mean and what grants it.
    std::string message = "realm " + realm_id + " is not on this remote";
    if (TRY(read_gating_active(s.root))) {
      message += s.session_key ? ", or key " + *s.session_key + " may not read it"
                               : ", or reading it needs an authenticated key";
      message +=
          ": authz.json in the server root lists the readers of non-public realms under "
          "\"read\", by realm id or \"*\"";
    }
    TRY(send_error(s.out, ErrorCode::NotFound, message));
    return true;
  }
  return false;
}

// Sends a pack of these records of the realm (each id with its first line), read from the
// segment in file order.
Status send_records(SessionState& s, const std::string& realm_id,
                    std::vector<std::pair<std::string, LineSpan>> missing) {
  std::sort(missing.begin(), missing.end(),
            [](const auto& a, const auto& b) { return a.second.offset < b.second.offset; });
  std::vector<FileRange> ranges;
  ranges.reserve(missing.size());
  for (const auto& [id, line] : missing) ranges.push_back(FileRange{line.offset, line.len});

  const bool streamed = s.stream_packs;
  TRY(write_json_line(
      s.out, sync::PackHeader{std::string(streamed ? sync::kStreamPackFormat : sync::kPackFormat),
                              missing.size()}));
  // Frames go out in pieces of about a megabyte rather than a write each; a streamed pack's
  // chunks go as the writer cuts them, each after its line.
  constexpr std::size_t kPiece = 1 << 20;
  std::string piece;
  sync::PackStreamWriter writer;
  const sync::PackChunkSink to_client = [&](std::string_view chunk) -> Status {
    piece += TRY(tessal_core::json::to_compact(sync::PackChunk{chunk.size()}));
    piece.push_back('\n');
    piece += chunk;
    TRY(s.out.write_line(piece));
    piece.clear();
    return {};
  };
  const fs::path segment = s.root.realm_segment_path(s.repo_id, realm_id);
  TRY(s.root.files().read_ranges(
      segment, ranges, [&](std::size_t i, std::string_view line) -> Status {
        if (!json::is_valid_utf8(line)) return Error(segment.native() + " is not valid UTF-8 text");
        std::optional<sync::PackFrame> frame;
        std::string id;
        if (streamed) {
          id = std::string(TRY(tessal_core::model::parse_segment_line(line)).id());
        } else {
          frame = TRY(sync::make_pack_frame(line));
          id = frame->id;
        }
        if (id != missing[i].first) {
          // The segment was changed where the index did not look: the index goes, and the next
          // reader builds it afresh.
          (void)s.root.files().remove(realm_index_path(s.root, s.repo_id, realm_id));
          return Error("the realm's index does not match its segment at byte " +
                       std::to_string(missing[i].second.offset) + "; fetch again");
        }
        if (streamed) return writer.add(line, to_client);
        piece += TRY(tessal_core::json::to_compact(*frame));
        piece.push_back('\n');
        if (piece.size() >= kPiece) {
          TRY(s.out.write_line(piece));
          piece.clear();
        }
        return {};
      }));
  if (streamed) TRY(writer.finish(to_client));
  piece += TRY(tessal_core::json::to_compact(sync::PackEnd{true, missing.size()}));
  piece.push_back('\n');
  TRY(s.out.write_line(piece));
  return {};
}

// The realm's index for a read: the one this session used last while the segment is unchanged
// (a fetch asks about one realm several times in a row), else read afresh. The caller keeps the
// index it ends with in read_indexes.
Result<std::shared_ptr<const RealmIndex>> read_index(const SessionState& s,
                                                     const std::string& realm_id) {
  const auto known = s.read_indexes.find(realm_id);
  return realm_index(s.root, s.repo_id, realm_id,
                     known == s.read_indexes.end() ? nullptr : known->second);
}

Result<Next> handle_fetch(SessionState& s, const sync::HeldFetchRealm& request) {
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

// A pack of exactly the records asked for that the realm holds.
Result<Next> handle_fetch_ids(SessionState& s, const sync::request::FetchIds& request) {
  if (TRY(refuse_unreadable(s, request.realm_id))) return Next::kGoOn;
  if (request.ids.size() > kMaxPackRecords) {
    return reply_error(s, ErrorCode::Usage,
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

Result<Next> handle_id_ranges(SessionState& s, const sync::request::IdRanges& request) {
  if (TRY(refuse_unreadable(s, request.realm_id))) return Next::kGoOn;
  if (Status fits = sync::check_id_ranges_request(request); !fits.ok()) {
    return reply_error(s, ErrorCode::Usage, fits.error().message());
  }
  std::shared_ptr<const RealmIndex> index = TRY(read_index(s, request.realm_id));
  index = TRY(session::write_id_ranges(s, std::move(index), request));
  s.read_indexes.insert_or_assign(request.realm_id, std::move(index));
  return Next::kGoOn;
}

// What an ids_since answer lists at most, in bytes of segment after the mark: beyond it the
// asker learns the difference by id ranges, which costs little beside the records it then gets.
constexpr std::uint64_t kIdsSinceMaxBytes = std::uint64_t{64} << 20;

// The ids the realm's segment gained after the asker's mark, and the mark where they end; or,
// without one or for one this segment does not recognise, only the segment's mark now.
Result<Next> handle_ids_since(SessionState& s, const sync::request::IdsSince& request) {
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

Result<Next> handle_log(SessionState& s, const sync::request::LogRealm& request) {
  if (TRY(refuse_unreadable(s, request.realm_id))) return Next::kGoOn;
  sync::LogResponse response;
  response.realm_id = request.realm_id;
  response.entries = TRY(log_entries(s.root, s.repo_id, request.realm_id));
  if (!response.entries.empty()) {
    response.head =
        sync::sign_log_head(s.signing_key, s.repo_id, request.realm_id, response.entries.back());
  }
  TRY(write_json_line(s.out, response));
  return Next::kGoOn;
}

Result<Next> handle(SessionState& s, sync::Request request) {
  if (auto* r = std::get_if<sync::request::Auth>(&request)) return handle_auth(s, r->auth);
  if (std::holds_alternative<sync::request::Summaries>(request)) return handle_summaries(s);
  if (auto* r = std::get_if<sync::request::FetchRealm>(&request)) {
    return handle_fetch(s, sync::HeldFetchRealm::of(std::move(*r)));
  }
  if (auto* r = std::get_if<sync::request::PushRealm>(&request)) {
    return session::push_realm(s, std::move(*r));
  }
  if (auto* r = std::get_if<sync::request::PushCert>(&request)) {
    return session::push_cert(s, std::move(r->cert));
  }
  if (auto* r = std::get_if<sync::request::LogRealm>(&request)) return handle_log(s, *r);
  if (auto* r = std::get_if<sync::request::IdRanges>(&request)) return handle_id_ranges(s, *r);
  if (auto* r = std::get_if<sync::request::FetchIds>(&request)) return handle_fetch_ids(s, *r);
  if (auto* r = std::get_if<sync::request::IdsSince>(&request)) return handle_ids_since(s, *r);
  return Next::kEnd;  // bye
}

}  // namespace

namespace session {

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

}  // namespace session

Status serve(const ServerRoot& root, std::string_view repo_id, LineReader& in, LineWriter& out) {
  if (!valid_id(repo_id, "repo-")) return Error("invalid repository id");
  TRY(require_serving_posture(root));
  crypto::SigningKey signing_key = TRY(server_identity(root));
  std::string server_key = crypto::encode(signing_key.verifying_key().bytes());
  // A repository this root does not hold has nothing to recover, and is not created: a session
  // for a made-up id (a clone, a fetch, any key at all) leaves the root as it found it.
  if (std::optional<RepoLock> lock = TRY(lock_existing_repo(root, repo_id))) {
    Status recovered = recover_pending_commit(root, *lock, repo_id);
    lock->release();
    if (!recovered.ok()) {
      return std::move(recovered).error().context("failed to complete an interrupted commit");
    }
  }

  std::string line;
  if (!TRY(in.read_line_limited(line))) return {};
  auto hello = sync::read_message<sync::ClientHello>(line);
  if (!hello.ok()) {
    return send_error(out, ErrorCode::Usage, "invalid hello: " + hello.error().message());
  }
  if (hello->proto != sync::kProtocol) {
    return send_error(out, ErrorCode::Unsupported,
                      "protocol " + hello->proto + " is not supported; this remote speaks " +
                          std::string(sync::kProtocol));
  }
  if (hello->repo != repo_id) {
    return send_error(out, ErrorCode::Usage, "hello names a different repository");
  }

  SessionState s{root,
                 std::string(repo_id),
                 std::move(signing_key),
                 std::move(server_key),
                 crypto::encode(crypto::random_key()),
                 std::nullopt,
                 std::nullopt,
                 in,
                 out,
                 {}};
  if (std::find(hello->caps.begin(), hello->caps.end(), sync::kManifestBucketsCap) !=
      hello->caps.end()) {
    s.form = sync::ManifestForm::kBuckets;
  }
  s.stream_packs =
      std::find(hello->caps.begin(), hello->caps.end(), sync::kPackStreamCap) != hello->caps.end();
  sync::ServerHello reply;
  reply.proto = std::string(sync::kProtocol);
  reply.caps = sync::v1_caps();
  if (wellknown_enabled(root)) reply.caps.push_back("wellknown-key-v1");
  if (TRY(read_gating_active(root))) reply.caps.push_back("read-authz-v1");
  reply.caps.emplace_back(sync::kIdRangesCap);
  reply.caps.emplace_back(sync::kIdsSinceCap);
  reply.caps.emplace_back(sync::kManifestBucketsCap);
  reply.caps.emplace_back(sync::kPackStreamCap);
  reply.remote_key = s.server_key;
  reply.challenge = s.challenge;
  reply.repo_exists = repo_exists(root, repo_id);
  reply.server_auth = sync::sign_server_auth(s.signing_key, hello->nonce, repo_id, s.server_key);
  TRY(write_json_line(out, reply));

  for (;;) {
    if (!TRY(in.read_line_limited(line))) return {};
    // A fetch's list of held ids is read where it lies in the line.
    if (std::optional<sync::HeldFetchRealm> fetch = sync::HeldFetchRealm::in_place(line)) {
      TRY(handle_fetch(s, *fetch));
      continue;
    }
    auto request = sync::read_message<sync::Request>(line);
    if (!request.ok()) {
      return send_error(out, ErrorCode::Usage, "invalid request: " + request.error().message());
    }
    if (TRY(handle(s, std::move(*request))) == Next::kEnd) return {};
  }
}

}  // namespace tessal_server
