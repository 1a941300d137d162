// The `push` command: the records a remote lacks, each realm concluded with a signed certificate.
#include <algorithm>
#include <string>

#include "cli/arms.h"
#include "cli/emit.h"
#include "cli/output.h"
#include "cli/reseal_output.h"
#include "core_aliases.h"
#include "repo/store/repository.h"
#include "repo/sync/push.h"

namespace txq::cli {

Status run_push(const Context& ctx, const repo::Repository& repo, const Push& push) {
  repo::PushSummary summary = TRY(repo::push(repo, push.remote, push.realm));
  std::string warnings;
  for (const auto& realm : summary.realms) {
    if (realm.warning) warnings += *realm.warning;
  }
  write_warnings(warnings);
  return emit(ctx, summary, [](const repo::PushSummary& summary) -> std::string {
    // What was sealed again comes first: it changed this clone's log, whatever the push did.
    std::string out = render_resealed(summary.resealed);
    if (summary.realms.empty()) {
      const bool held = std::any_of(summary.resealed.begin(), summary.resealed.end(),
                                    [](const auto& realm) { return !realm.held_back.empty(); });
      return held ? out + "nothing else to push\n" : out + "up to date\n";
    }
    for (const auto& realm : summary.realms) {
      out += realm.name + "\t" + std::to_string(realm.records_pushed) + " record(s), log entry " +
             std::to_string(realm.log_index) + "\n";
    }
    if (summary.clone_url) out += "others clone it with: txq clone " + *summary.clone_url + "\n";
    return out;
  });
}

}  // namespace txq::cli
