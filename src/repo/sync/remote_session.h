// Opening a session with a named remote: the remotes file's entry, the URL, the repository id,
// the started server, the accepted remote key and the server's proof of it. Shared by fetch, push
// and remote verification.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/ed25519.h"
#include "core_aliases.h"
#include "repo/store/repository.h"
#include "repo/sync/remotes.h"
#include "repo/sync/session.h"
#include "repo/sync/url.h"
#include "sync/payloads.h"

namespace txq::repo {

struct RemoteSession {
  RemoteEntry entry;
  ParsedUrl url;
  std::string repo_id;
  Session session;
  std::string accepted_key;
};

// The remote's entry, URL and repository id (the URL's, else the local repository's own).
struct RemoteTarget {
  RemoteEntry entry;
  ParsedUrl url;
  std::string repo_id;
};
Result<RemoteTarget> remote_target(const repo::Repository& repo, std::string_view name);

// Starts the session, accepts the remote key and checks the server's proof of it. `started`, when
// given, is the session Session::start began for the target's URL and repository id, its hello
// not yet read.
Result<RemoteSession> open_remote_session(RemoteTarget target,
                                          std::optional<Session> started = std::nullopt);

// Fails with code `not_found` when the server said in its hello that it holds no repository of
// the session's id: there is nothing to read, and reading must not pass for an empty repository.
Status require_remote_repo(const RemoteSession& remote);

// The identity's signing key.
Result<tessal_core::crypto::SigningKey> identity_signing_key(const repo::Repository& repo);
// The identity's seed, checked as identity_signing_key checks it: a sync that must sign reads it
// before any server is started, and derives the key (the crypto library's first use, which sets
// the library up) once the server is starting.
Result<tessal_core::crypto::SecretArray<32>> identity_seed(const repo::Repository& repo);

// Proves this clone's key over the server's challenge; the reply's content is not examined.
Status authenticate(RemoteSession& remote, const tessal_core::crypto::SigningKey& key);

// The remote's realm summaries. With a key, the key is proved first, in the same write as the
// request: the server answers the two in order, and the proof's reply is read and not examined.
Result<tessal_sync::SummariesResponse> remote_summaries(
    RemoteSession& remote, const tessal_core::crypto::SigningKey* prove_with);

}  // namespace txq::repo
