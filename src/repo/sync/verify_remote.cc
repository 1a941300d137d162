/*
 * Audits a remote's logs realm by realm over one session and gives a verdict for each.
 * verify_remote gathers realm ids from the remote's list, the heads this clone stored and an
 * optional heads file, fetches the log of each listed realm, checks it by itself and has
 * audit_head compare it with the remembered heads. A failed check becomes data in the summary,
 * while a broken session or an unreadable file returns an error. New heads collect in one update,
 * written only when the whole summary is good.
 */
#include "repo/sync/verify_remote.h"

#include <map>
#include <set>

#include "platform/files.h"
#include "repo/realms/realms.h"
#include "repo/sync/remote_session.h"
#include "sync/log_chain.h"
#include "sync/payloads.h"

namespace txq::repo {

namespace sync = tessal_sync;

using HeadMap = std::map<std::string, sync::SignedLogHead>;

namespace {

Result<HeadMap> read_heads_file(const std::filesystem::path& path) {
  Result<std::string> text = platform::read_file(path);
  if (!text.ok()) {
    return std::move(text).error().context("failed to read heads file " + path.native());
  }
  Result<HeadMap> heads = tessal_core::json::from_str<HeadMap>(*text);
  if (!heads.ok()) {
    return std::move(heads).error().context(
        "heads file must be the log_heads object from remote list --json");
  }
  return heads;
}

}  // namespace

// Narrows from the whole log to one entry: an empty log, a log that ends too early, then the entry
// itself. A head for entry 7 against a log ending at 5 counts as rewound. Only a matching hash
// gives "ok".
std::pair<std::string, std::optional<std::string>> audit_head(
    const sync::SignedLogHead& head, std::span<const sync::LogEntry> entries) {
  const std::string i = std::to_string(head.index);
  if (entries.empty()) {
    return {"equivocation", "a signed head exists for entry " + i +
                                " but the remote's log is empty — the log was rewound"};
  }
  if (entries.back().index < head.index) {
    return {"equivocation", "a signed head exists for entry " + i +
                                " but the remote's log ends at " +
                                std::to_string(entries.back().index) + " — the log was rewound"};
  }
  // Searches by index instead of using it as a position, because the entries come from the remote
  // and may have gaps. A gap at the head's index falls through to the last return.
  for (const sync::LogEntry& entry : entries) {
    if (entry.index != head.index) continue;
    if (entry.entry_blake3 == head.entry_blake3) return {"ok", std::nullopt};
    return {"equivocation", "entry " + i +
                                " in the remote's log does not match the head it once signed — "
                                "the log was rewritten"};
  }
  return {"equivocation",
          "the remote's log has no entry " + i + " despite having signed a head for it"};
}

Result<RemoteVerifySummary> verify_remote(const repo::Repository& repo, std::string_view remote,
                                          const std::optional<std::filesystem::path>& heads_file) {
  RemoteTarget target = TRY(remote_target(repo, remote));
  HeadMap external;
  // Read before the session opens, so a bad file ends the call early.
  if (heads_file) external = TRY(read_heads_file(*heads_file));
  RemoteSession rs = TRY(open_remote_session(std::move(target)));
  if (!rs.session.has_cap("log-v1")) {
    return Error(ErrorCode::Unsupported,
                 "remote does not advertise the log-v1 capability; upgrade txq-serve on the host");
  }
  // The signing key is loaded only for a remote that advertises this capability; others are
  // audited without one.
  if (rs.session.has_cap("read-authz-v1")) {
    tessal_core::crypto::SigningKey key = TRY(identity_signing_key(repo));
    TRY(authenticate(rs, key));
  }
  TRY(rs.session.send_request(sync::Request(sync::Request::Summaries{})));
  sync::SummariesResponse response = TRY(rs.session.recv<sync::SummariesResponse>());
  std::set<std::string> listed;
  for (const sync::RealmSummary& s : response.summaries) listed.insert(s.realm_id);
  std::map<std::string, std::string> names;
  for (auto& manifest : TRY(repo::list_realms(repo))) names[manifest.id] = manifest.name;

  // A realm the remote has dropped turns up only through a remembered head, hence the union. Being
  // a set, it visits a realm found in several sources once.
  std::set<std::string> realm_ids = listed;
  for (const auto& [id, head] : rs.entry.log_heads) realm_ids.insert(id);
  for (const auto& [id, head] : external) realm_ids.insert(id);

  RemoteVerifySummary summary;
  summary.remote = std::string(remote);
  RemoteUpdate update;
  for (const std::string& realm_id : realm_ids) {
    RemoteRealmAudit audit;
    audit.realm_id = realm_id;
    if (auto it = names.find(realm_id); it != names.end()) audit.name = it->second;
    auto stored = rs.entry.log_heads.find(realm_id);
    auto other = external.find(realm_id);
    // No log is requested here, so chain_ok and head_signature_ok keep their default of false and
    // the realm fails the summary.
    if (!listed.contains(realm_id)) {
      audit.stored_head = "vanished";
      if (other != external.end()) audit.external_head = "vanished";
      audit.detail = "this clone holds a signed head for a realm the remote no longer lists";
      summary.realms.push_back(std::move(audit));
      continue;
    }
    TRY(rs.session.send_request(sync::Request(sync::Request::LogRealm{realm_id})));
    sync::LogResponse log = TRY(rs.session.recv<sync::LogResponse>());
    std::optional<std::string> detail;
    Status chain = sync::verify_log_chain(log.entries);
    audit.chain_ok = chain.ok();
    if (!chain.ok()) detail = "log chain failed verification: " + chain.error().message();
    if (!log.entries.empty() && log.head) {
      const sync::LogEntry& last = log.entries.back();
      // A good signature is not enough: the head must also name this log's last entry, this realm
      // and this repository, or a genuine head for an older entry or another realm would pass.
      bool matches = log.head->index == last.index && log.head->entry_blake3 == last.entry_blake3 &&
                     log.head->realm_id == realm_id && log.head->repo_id == rs.repo_id;
      bool verifies = sync::verify_log_head(*log.head, rs.accepted_key).ok();
      audit.head_signature_ok = matches && verifies;
      if (!audit.head_signature_ok && !detail) {
        detail = "the remote's signed current head does not match its own log";
      }
    } else if (!log.entries.empty() || log.head) {
      audit.head_signature_ok = false;
      if (!detail) detail = "the remote sent a head without a log, or a log without a head";
    } else {
      // No entries and no head agree with each other, so this check passes. A remembered head
      // still turns the empty log into an equivocation below.
      audit.head_signature_ok = true;
    }
    std::optional<std::string> stored_detail;
    if (stored != rs.entry.log_heads.end()) {
      std::tie(audit.stored_head, stored_detail) = audit_head(stored->second, log.entries);
    } else {
      audit.stored_head = "none";
    }
    std::optional<std::string> external_detail;
    if (other != external.end()) {
      auto [status, d] = audit_head(other->second, log.entries);
      audit.external_head = std::move(status);
      external_detail = std::move(d);
    }
    // One reason is reported: the log's own faults first, then the stored head, then the external
    // one. The status fields still show the others.
    audit.detail = detail ? detail : stored_detail ? stored_detail : external_detail;
    // A stored_head of "none" passes, so a realm met for the first time has its head remembered
    // for later audits. An empty log has no head to add.
    if (audit.chain_ok && audit.head_signature_ok && audit.stored_head != "equivocation" &&
        audit.external_head.value_or("") != "equivocation" && log.head) {
      update.heads.insert_or_assign(realm_id, *log.head);
    }
    audit.entries = log.entries.size();
    summary.realms.push_back(std::move(audit));
  }
  update.remote_key = rs.accepted_key;
  // Closing comes before recording, so a failed goodbye returns an error and leaves the remembered
  // heads as they were.
  TRY(std::move(rs.session).bye());
  for (const RemoteRealmAudit& audit : summary.realms) {
    if (!audit.chain_ok || !audit.head_signature_ok || audit.stored_head == "vanished" ||
        audit.stored_head == "equivocation" || audit.external_head.value_or("") == "equivocation") {
      summary.ok = false;
    }
  }
  // One bad realm holds back the update for all, including the heads of realms that passed. With
  // no realms, ok keeps its default of true and the update carries just the key.
  if (summary.ok) TRY(record_remote_update(repo, remote, update));
  return summary;
}

}  // namespace txq::repo
