/*
 * Runs one sync session over a line reader and writer, from the startup checks to the last
 * request. Before the client is answered, an interrupted commit is completed; then the hellos are
 * exchanged, and what the client announced is stored in SessionState, where it shapes later
 * answers. Each following line is one request, dispatched by type to a handler that writes its own
 * reply. A handler returns Next to go on or end, while an error leaves through TRY and ends the
 * session. A successful auth stores the key that later read checks use.
 */
#include "server/session/session.h"

#include <algorithm>

#include "core/crypto/base64.h"
#include "core/crypto/keys.h"
#include "server/root/access.h"
#include "server/root/commit.h"
#include "server/root/identity.h"
#include "server/root/index_store.h"
#include "server/root/realm_store.h"
#include "server/session/push.h"
#include "server/session/reads.h"
#include "server/session/reconcile.h"
#include "server/session/reply.h"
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
using session::key_view;
using session::Next;
using session::read_index;
using session::refuse_unreadable;
using session::reply_error;
using session::send_records;
using session::SessionState;

namespace {

// The proof is checked against this session's challenge, repository and server key. A failure is
// answered and the session goes on, with `session_key` as it was, so a client may try again and an
// earlier successful auth still holds.
Result<Next> handle_auth(SessionState& s, const sync::ClientAuth& auth) {
  Status checked = sync::verify_client_auth(auth, s.challenge, s.repo_id, s.server_key);
  if (!checked.ok()) return reply_error(s.out, ErrorCode::Verification, checked.error().message());
  s.session_key = auth.verify_key;
  TRY(write_json_line(s.out, sync::AuthOk{true}));
  return Next::kGoOn;
}

Result<Next> handle_summaries(SessionState& s) {
  auto summaries = realm_summaries(s.root, s.repo_id, s.form);
  // A damaged realm is named to the client, which cannot mend it, rather than ending the session.
  if (!summaries.ok() && tessal_core::errors::error_code(summaries.error()) == ErrorCode::Corrupt) {
    return session::reply_error(s.out, ErrorCode::Corrupt, summaries.error().message());
  }
  // Corruption was answered above; any other failure ends the session here.
  std::vector<sync::RealmSummary> all = TRY(std::move(summaries));
  sync::SummariesResponse response;
  for (sync::RealmSummary& summary : all) {
    auto allowed = read_allowed(s.root, summary.kind, summary.realm_id, key_view(s.session_key));
    // A failed access check counts as a denial. Either way the realm is left out without a word,
    // so the client cannot tell it from a realm that does not exist.
    if (!allowed.ok() || !*allowed) continue;
    // Fields of extensions the client did not announce are emptied before sending, whatever the
    // store holds.
    if (!s.generations) {
      summary.newest_generation.reset();
      summary.rotations.clear();
    }
    if (!s.revocations) summary.revocations.clear();
    response.summaries.push_back(std::move(summary));
  }
  TRY(write_json_line(s.out, response));
  return Next::kGoOn;
}

Result<Next> handle_log(SessionState& s, const sync::request::LogRealm& request) {
  // On true nothing more may be written here, or the client would get two replies to one request.
  if (TRY(refuse_unreadable(s, request.realm_id))) return Next::kGoOn;
  sync::LogResponse response;
  response.realm_id = request.realm_id;
  response.entries = TRY(log_entries(s.root, s.repo_id, request.realm_id));
  // back() needs a non-empty vector, so an empty log is sent without a signed head. Otherwise the
  // head is signed over the last entry.
  if (!response.entries.empty()) {
    response.head =
        sync::sign_log_head(s.signing_key, s.repo_id, request.realm_id, response.entries.back());
  }
  TRY(write_json_line(s.out, response));
  return Next::kGoOn;
}

Result<Next> handle(SessionState& s, sync::Request request) {
  // Checked before any dispatch, so no handler sees a request whose capability is missing. Unlike
  // most refusals this one passes kEnd and closes the session.
  if (std::optional<std::string_view> cap = session::negotiation_cap_missing(s, request)) {
    return reply_error(s.out, ErrorCode::Usage,
                       "invalid request: " + std::string(request.cmd()) + " needs the capability " +
                           std::string(*cap) + ", which this session's hello did not announce",
                       Next::kEnd);
  }
  if (auto* r = std::get_if<sync::request::Auth>(&request)) return handle_auth(s, r->auth);
  if (std::holds_alternative<sync::request::Summaries>(request)) return handle_summaries(s);
  if (auto* r = std::get_if<sync::request::FetchRealm>(&request)) {
    return session::answer_fetch_realm(s, sync::HeldFetchRealm::of(std::move(*r)));
  }
  if (auto* r = std::get_if<sync::request::PushRealm>(&request)) {
    return session::push_realm(s, std::move(*r));
  }
  if (auto* r = std::get_if<sync::request::PushCert>(&request)) {
    return session::push_cert(s, std::move(r->cert));
  }
  if (auto* r = std::get_if<sync::request::LogRealm>(&request)) return handle_log(s, *r);
  // An empty result means the request was none of the negotiation ones and falls through to the
  // end. A new request type that no branch handles would therefore close the session without a
  // reply.
  if (std::optional<Result<Next>> answered = session::answer_negotiation(s, request)) {
    return std::move(*answered);
  }
  return Next::kEnd;  // bye
}

}  // namespace

Status serve(const ServerRoot& root, std::string_view repo_id, LineReader& in, LineWriter& out) {
  if (!valid_id(repo_id, "repo-")) return Error("invalid repository id");
  TRY(require_serving_posture(root));
  crypto::SigningKey signing_key = TRY(server_identity(root));
  std::string server_key = crypto::encode(signing_key.verifying_key().bytes());
  // A repository this root does not hold has nothing to recover, and is not created: a session
  // for a made-up id (a clone, a fetch, any key at all) leaves the root as it found it.
  if (std::optional<RepoLock> lock = TRY(lock_existing_repo(root, repo_id))) {
    // The result is kept until the lock is released, so the lock is given up on failure too and is
    // not held while waiting for the client's hello.
    Status recovered = recover_pending_commit(root, *lock, repo_id);
    lock->release();
    if (!recovered.ok()) {
      return std::move(recovered).error().context("failed to complete an interrupted commit");
    }
  }

  std::string line;
  // Input that ends before a hello is an orderly end, not an error.
  if (!TRY(in.read_line_limited(line))) return {};
  auto hello = sync::read_message<sync::ClientHello>(line);
  if (!hello.ok()) {
    // send_error succeeds once the reply is written, so a refused hello also ends the session with
    // success; only a failed write reaches the caller as an error.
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

  // The initializers are positional and must follow the member order of SessionState; the members
  // after `read_indexes` keep their defaults until the capabilities are applied below.
  // `signing_key` is moved from here on, so later code uses `s.signing_key`. The challenge is
  // drawn anew for each session.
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
  const auto announced = [&](std::string_view cap) {
    return std::find(hello->caps.begin(), hello->caps.end(), cap) != hello->caps.end();
  };
  if (announced(sync::kManifestBucketsCap)) s.form = sync::ManifestForm::kBuckets;
  s.stream_packs = announced(sync::kPackStreamCap);
  s.id_ranges = announced(sync::kIdRangesCap);
  s.ids_since = announced(sync::kIdsSinceCap);
  s.generations = announced(sync::kRealmGenerationsCap);
  s.revocations = announced(sync::kRealmRevocationsCap);
  sync::ServerHello reply;
  reply.proto = std::string(sync::kProtocol);
  // The server lists what it offers whether or not the client announced it; only the two
  // capabilities under an `if` depend on the root.
  reply.caps = sync::v1_caps();
  if (wellknown_enabled(root)) reply.caps.push_back("wellknown-key-v1");
  if (TRY(read_gating_active(root))) reply.caps.push_back("read-authz-v1");
  reply.caps.emplace_back(sync::kIdRangesCap);
  reply.caps.emplace_back(sync::kIdsSinceCap);
  reply.caps.emplace_back(sync::kManifestBucketsCap);
  reply.caps.emplace_back(sync::kPackStreamCap);
  reply.caps.emplace_back(sync::kRealmGenerationsCap);
  reply.caps.emplace_back(sync::kRealmRevocationsCap);
  reply.remote_key = s.server_key;
  reply.challenge = s.challenge;
  reply.repo_exists = repo_exists(root, repo_id);
  // Takes the nonce of the client's hello, so the proof answers this hello in particular.
  reply.server_auth = sync::sign_server_auth(s.signing_key, hello->nonce, repo_id, s.server_key);
  TRY(write_json_line(out, reply));

  for (;;) {
    if (!TRY(in.read_line_limited(line))) return {};
    // A fetch's list of held ids is read where it lies in the line.
    if (std::optional<sync::HeldFetchRealm> fetch = sync::HeldFetchRealm::in_place(line)) {
      // The fetch refers to text inside `line`, so it must be answered before the next read
      // overwrites it. A fetch that in_place does not recognise is parsed below and reaches the
      // same function through handle.
      TRY(session::answer_fetch_realm(s, *fetch));
      continue;
    }
    auto request = sync::read_message<sync::Request>(line);
    if (!request.ok()) {
      // A line that cannot be parsed ends the session after the reply, whereas a refusal through
      // reply_error goes on by default.
      return send_error(out, ErrorCode::Usage, "invalid request: " + request.error().message());
    }
    if (TRY(handle(s, std::move(*request))) == Next::kEnd) return {};
  }
}

}  // namespace tessal_server
