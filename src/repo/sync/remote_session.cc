#include "repo/sync/remote_session.h"

#include <vector>

#include "core/crypto/keys.h"
#include "platform/fd.h"
#include "repo/store/helper_thread.h"
#include "sync/payloads.h"

namespace txq::repo {

Result<RemoteTarget> remote_target(const repo::Repository& repo, std::string_view name) {
  RemotesFile file = TRY(read_remotes(repo));
  RemoteTarget target;
  target.entry = TRY(remote_entry(file, name));
  target.url = TRY(parse_url(target.entry.url));
  if (target.url.repo_id) {
    target.repo_id = *target.url.repo_id;
  } else {
    target.repo_id = TRY(repo.ensure_repo_id());
  }
  return target;
}

Result<RemoteSession> open_remote_session(RemoteTarget target, std::optional<Session> started) {
  // The crypto library sets itself up on its first use, a few milliseconds: that is done beside
  // the server's start, so that the server's proof is checked as soon as it arrives. (Where no
  // thread can be had, the check below sets it up itself.)
  repo::HelperThread set_up;
  (void)set_up.start([] {
    const tessal_core::crypto::SecretArray<32> seed;
    (void)tessal_core::crypto::SigningKey::from_seed(seed);
  });
  // First contact's lookup of the key the host publishes (loading the HTTPS library, a request
  // that may take its whole time limit) goes on beside the transport's start, an ssh handshake
  // among it, rather than after it.
  const std::optional<std::string> lookup = TRY(published_key_url(target.entry, target.url.host));
  std::optional<std::string> published;
  repo::HelperThread looking;
  const bool looked_beside =
      lookup && looking.start([&] { published = fetch_published_key(*lookup); });
  Session session = started ? std::move(*started) : TRY(Session::start(target.url, target.repo_id));
  started.reset();
  TRY(session.await_hello());
  set_up.join();
  looking.join();
  if (lookup && !looked_beside) published = fetch_published_key(*lookup);
  std::string key = TRY(checked_remote_key(target.entry, session.hello(), published));
  Status proved = tessal_sync::verify_server_auth(key, session.nonce(), target.repo_id,
                                                  session.hello().server_auth);
  if (!proved.ok()) {
    return std::move(proved).error().context(ErrorCode::Verification,
                                             "the remote failed to prove its key");
  }
  return RemoteSession{std::move(target.entry), std::move(target.url), std::move(target.repo_id),
                       std::move(session), std::move(key)};
}

Status require_remote_repo(const RemoteSession& remote) {
  if (remote.session.hello().repo_exists) return {};
  return Error(ErrorCode::NotFound, "no repository " + remote.repo_id +
                                        " on this remote; check the repository id in the "
                                        "remote's URL, or push to create it");
}

Result<tessal_core::crypto::SigningKey> identity_signing_key(const repo::Repository& repo) {
  return tessal_core::crypto::SigningKey::from_seed(TRY(identity_seed(repo)));
}

Result<tessal_core::crypto::SecretArray<32>> identity_seed(const repo::Repository& repo) {
  tessal_core::model::IdentityFile identity = TRY(repo.identity());
  return tessal_core::crypto::signing_seed_from_b64(identity.signing_key);
}

namespace {

tessal_sync::Request auth_request(const RemoteSession& remote,
                                  const tessal_core::crypto::SigningKey& key) {
  return tessal_sync::Request(tessal_sync::Request::Auth{tessal_sync::sign_client_auth(
      key, remote.session.hello().challenge, remote.repo_id, remote.accepted_key)});
}

}  // namespace

Status authenticate(RemoteSession& remote, const tessal_core::crypto::SigningKey& key) {
  TRY(remote.session.send_request(auth_request(remote, key)));
  TRY(remote.session.recv_value());
  return {};
}

Result<tessal_sync::SummariesResponse> remote_summaries(
    RemoteSession& remote, const tessal_core::crypto::SigningKey* prove_with) {
  std::vector<tessal_sync::Request> requests;
  if (prove_with != nullptr) requests.push_back(auth_request(remote, *prove_with));
  requests.emplace_back(tessal_sync::Request::Summaries{});
  TRY(remote.session.send_requests(requests));
  if (prove_with != nullptr) TRY(remote.session.recv_value());
  return remote.session.recv<tessal_sync::SummariesResponse>();
}

}  // namespace txq::repo
