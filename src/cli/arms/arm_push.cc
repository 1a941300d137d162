// The `push` command: the records a remote lacks, each realm concluded with a signed certificate.
#include <string>

#include "cli/arms.h"
#include "cli/emit.h"
#include "cli/output.h"
#include "core_aliases.h"
#include "repo/store/repository.h"
#include "repo/sync/push.h"

namespace txq::cli {

Status run_push(const Context& ctx, const repo::Repository& repo, const Push& push) {
  sync_client::PushSummary summary = TRY(sync_client::push(repo, push.remote, push.realm));
  std::string warnings;
  for (const auto& realm : summary.realms) {
    if (realm.warning) warnings += *realm.warning;
  }
  write_warnings(warnings);
  return emit(ctx, summary, [](const sync_client::PushSummary& summary) -> std::string {
    std::string out;
    // What was sealed again comes first: it changed this clone's log, whatever the push did.
    for (const auto& realm : summary.resealed) {
      out += "resealed\t" + realm.name + "\t" + std::to_string(realm.records.size()) +
             " record(s) under key generation " + std::to_string(realm.generation) +
             "\toriginals kept in .txq/" + realm.withheld + "\n";
      for (const auto& record : realm.records) {
        out += "\t" + record.record_type + "\t" + record.old_id + " -> " + record.new_id + "\n";
      }
    }
    if (summary.realms.empty()) return out + "up to date\n";
    for (const auto& realm : summary.realms) {
      out += realm.name + "\t" + std::to_string(realm.records_pushed) + " record(s), log entry " +
             std::to_string(realm.log_index) + "\n";
    }
    if (summary.clone_url) out += "others clone it with: txq clone " + *summary.clone_url + "\n";
    return out;
  });
}

}  // namespace txq::cli
