// Remote verification: a remote's push logs audited against the signed heads this clone (and
// optionally another clone) remembers. A remote that signed a head and later shows a log without
// that entry, or with another one in its place, has shown different histories to different
// observers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/declare.h"
#include "core_aliases.h"
#include "repo/store/repository.h"
#include "sync/messages.h"

namespace txq::repo {

struct RemoteRealmAudit {
  std::string realm_id;
  std::optional<std::string> name;
  std::uint64_t entries = 0;
  bool chain_ok = false;
  bool head_signature_ok = false;
  std::string stored_head;  // "ok", "equivocation", "none" or "vanished"
  std::optional<std::string> external_head;
  std::optional<std::string> detail;
};
TXQ_JSON_STRUCT(RemoteRealmAudit, "RemoteRealmAudit", TXQ_REQ(realm_id), TXQ_OMIT(name),
                TXQ_REQ(entries), TXQ_REQ(chain_ok), TXQ_REQ(head_signature_ok),
                TXQ_REQ(stored_head), TXQ_OMIT(external_head), TXQ_OMIT(detail));

struct RemoteVerifySummary {
  std::string remote;
  bool ok = true;
  std::vector<RemoteRealmAudit> realms;
};
TXQ_JSON_STRUCT(RemoteVerifySummary, "RemoteVerifySummary", TXQ_REQ(remote), TXQ_REQ(ok),
                TXQ_REQ(realms));

// A bad verdict is not an error: it is `ok` false. Only a good verdict updates remotes.json.
Result<RemoteVerifySummary> verify_remote(const repo::Repository& repo, std::string_view remote,
                                          const std::optional<std::filesystem::path>& heads_file);

// "ok", or "equivocation" with its detail, for a remembered head against the remote's log.
std::pair<std::string, std::optional<std::string>> audit_head(
    const tessal_sync::SignedLogHead& head, std::span<const tessal_sync::LogEntry> entries);

}  // namespace txq::repo
