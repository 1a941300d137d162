// Auditing a remote: the hash chain of a realm's push log, and whether a presented remote key may
// stand in for the pinned one through rotation statements.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sync/messages.h"

namespace tessal_sync {

// Checks each entry in list order, stopping at the first failure: its index follows the previous
// one from 0 ("log entry index {} breaks the chain"), its `prev_blake3` is the previous entry's
// hash or the genesis tag ("log entry {} does not link to its predecessor"), its hash is its own
// ("log entry {} hash mismatch"), and its certificate verifies (verify_push_cert's error). An
// empty log passes. Certificates are not compared with the realm whose log it is, and no signed
// head is looked at.
Status verify_log_chain(std::span<const LogEntry> entries);
// The same for entries that follow `last` (a log whose entries up to `last` passed already), or
// start the log when there is none: a reader that keeps a checked log checks only what was added.
Status verify_log_chain_after(const std::optional<LogEntry>& last,
                              std::span<const LogEntry> entries);

// Succeeds when `presented` equals `pinned`, or when a chain of statements, each signed by the key
// it replaces, leads from `pinned` to `presented`. Statements are looked up by their old key at
// each step, so their order does not matter; a cycle ends after as many steps as there are
// statements, plus one. A statement on the path that fails its check refuses with that check's
// error.
Status pin_accepts_key(std::string_view pinned, std::string_view presented,
                       std::span<const RotationStatement> statements);

// The entry that follows `last` (or starts the log when there is none) for the certificate, which
// it holds unchanged. Fails only when the certificate holds text that is not UTF-8.
Result<LogEntry> chain_log_entry(const std::optional<LogEntry>& last, PushCert cert);

// The fewest distinct records a realm holds after the pushes of these entries: each certificate
// counts the ids its push added, and a realm's segment only grows. (A push whose certificate never
// reached the log added records no entry counts: a realm may hold more, never fewer.)
std::uint64_t certified_records(std::span<const LogEntry> entries);

// The refusal of a realm whose segment holds fewer records than its push log certifies: it was
// cut back or lost records since, and what it holds is not a history anyone pushed. None when it
// holds enough.
std::optional<std::string> short_realm_problem(std::string_view realm_id, std::uint64_t held,
                                               std::uint64_t certified);

// The refusal when no rotation connects the two keys.
inline constexpr std::string_view kPinMismatch =
    "remote key does not match the pinned key and no cross-signed rotation connects them; if the "
    "operator rotated keys out of band, re-pin deliberately with remote add --remote-key";

}  // namespace tessal_sync
