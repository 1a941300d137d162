/*
 * Walks a push log, recomputing each entry's hash from its index, the previous hash and its
 * certificate, and builds new entries by the same rule. The records counted by the certificates
 * are summed, to be compared with what a realm holds. Separately, rotation statements are followed
 * from a pinned key to a presented one. No state is kept here: a caller that continues a log
 * passes in its last entry.
 */
#include "sync/log_chain.h"

#include <string>

#include "sync/payloads.h"

namespace tessal_sync {

Status verify_log_chain(std::span<const LogEntry> entries) {
  return verify_log_chain_after(std::nullopt, entries);
}

Status verify_log_chain_after(const std::optional<LogEntry>& last,
                              std::span<const LogEntry> entries) {
  // Points into the caller's entries. Null means that the next entry must start the log, with
  // index 0 and the genesis tag.
  const LogEntry* previous = last ? &*last : nullptr;
  for (const LogEntry& e : entries) {
    std::string index = std::to_string(e.index);
    // Every earlier entry passed, so adding one to the previous index cannot wrap.
    bool index_ok = e.index == (previous == nullptr ? 0 : previous->index + 1);
    if (!index_ok) return Error("log entry index " + index + " breaks the chain");
    std::string_view expected_prev = previous == nullptr ? kLogGenesis : previous->entry_blake3;
    if (e.prev_blake3 != expected_prev) {
      return Error("log entry " + index + " does not link to its predecessor");
    }
    std::string hash = TRY(log_entry_blake3(e.index, e.prev_blake3, e.cert));
    if (hash != e.entry_blake3) return Error("log entry " + index + " hash mismatch");
    TRY(verify_push_cert(e.cert));
    previous = &e;
  }
  return {};
}

std::uint64_t certified_records(std::span<const LogEntry> entries) {
  std::uint64_t total = 0;
  for (const LogEntry& e : entries) total += e.cert.records_added;
  return total;
}

std::optional<std::string> short_realm_problem(std::string_view realm_id, std::uint64_t held,
                                               std::uint64_t certified) {
  if (held >= certified) return std::nullopt;
  return "realm " + std::string(realm_id) + " is damaged on the server: its segment.txqs holds " +
         std::to_string(held) + " record(s), fewer than the " + std::to_string(certified) +
         " its signed push log counts, so records were cut off; nothing is fetched from it or "
         "pushed to it until the server's operator puts back the realm's segment.txqs from a "
         "backup";
}

Result<LogEntry> chain_log_entry(const std::optional<LogEntry>& last, PushCert cert) {
  LogEntry entry;
  entry.index = last ? last->index + 1 : 0;
  entry.prev_blake3 = last ? last->entry_blake3 : std::string(kLogGenesis);
  // The certificate is hashed before it is moved into the entry; the other way round, a moved-from
  // certificate would be hashed.
  entry.entry_blake3 = TRY(log_entry_blake3(entry.index, entry.prev_blake3, cert));
  entry.cert = std::move(cert);
  return entry;
}

Status pin_accepts_key(std::string_view pinned, std::string_view presented,
                       std::span<const RotationStatement> statements) {
  if (presented == pinned) return {};
  std::string_view current = pinned;
  for (std::size_t step = 0; step < statements.size() + 1; ++step) {
    if (current == presented) return {};
    const RotationStatement* next = nullptr;
    for (const RotationStatement& s : statements) {
      if (s.old_key == current) {
        next = &s;
        break;
      }
    }
    if (next == nullptr) return Error(std::string(kPinMismatch));
    // Checked before its new key is followed. A failure ends the search, even if a later statement
    // for the same old key would verify.
    TRY(verify_rotation(*next));
    current = next->new_key;
  }
  if (current == presented) return {};
  return Error(std::string(kPinMismatch));
}

}  // namespace tessal_sync
