// The state one session keeps between requests, shared by the request loop and the push steps.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/crypto/ed25519.h"
#include "server/root/server_root.h"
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
};

// What the request loop does after a request.
enum class Next { kGoOn, kEnd };

Result<Next> push_realm(SessionState& s, tessal_sync::request::PushRealm request);
Result<Next> push_cert(SessionState& s, tessal_sync::PushCert cert);

// Writes the answer to an id_ranges request from the realm's index (a checked request for the
// realm it indexes). A damaged index is built again from the segment first; returns the index
// the answer came from.
Result<std::shared_ptr<const RealmIndex>> write_id_ranges(
    SessionState& s, std::shared_ptr<const RealmIndex> index,
    const tessal_sync::request::IdRanges& request);

}  // namespace tessal_server::session
