// The state one session keeps between requests, shared by the request loop and the push steps.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/crypto/ed25519.h"
#include "server/root/server_root.h"
#include "server/session/line_io.h"
#include "server/session/reply.h"
#include "server/session/session.h"

namespace tessal_server::session {

struct SessionState {
  const ServerRoot& root;
  std::string repo_id;
  tessal_core::crypto::SigningKey signing_key;
  std::string server_key;
  std::string challenge;
  std::optional<std::string> session_key;  // the verify key of the last successful auth
  std::optional<PendingPush> pending;
  LineReader& in;
  LineWriter& out;
  // The realm indexes this session's reads used last, by realm id: the next read of a realm
  // whose segment has not changed takes the same index and its checked blocks.
  std::map<std::string, std::shared_ptr<const RealmIndex>, std::less<>> read_indexes;
  // The form of the manifest digests this session's summaries and receipts carry: bucketed when
  // the client announced it.
  tessal_sync::ManifestForm form = tessal_sync::ManifestForm::kFlat;
  // Whether this session's fetch answers take the streamed pack form: the client announced it.
  bool stream_packs = false;
  // The other extensions the client announced; a request or a field of one it did not announce
  // is not served, as a server of the base protocol would not serve it.
  bool id_ranges = false;    // id_ranges, fetch_ids and push_realm's `ranges`
  bool ids_since = false;    // ids_since
  bool generations = false;  // summaries' `newest_generation` and `rotations`
  bool revocations = false;  // summaries' `revocations`
};

}  // namespace tessal_server::session
