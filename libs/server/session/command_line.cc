// The command line of txq-serve: serve one session, or fork a repository.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "core/json/text.h"
#include "platform/sweep.h"
#include "server/root/commit.h"
#include "server/root/fork.h"
#include "server/root/realm_store.h"
#include "server/session/session.h"

namespace tessal_server {

namespace {

// The sweep at open: temporaries that killed writers left in the root (claims.json) and in the
// served repository (segment indexes, summaries of each realm), and the repository's claims of
// realms that never arrived. A sweep that fails leaves them for the next one.
void sweep_at_open(const ServerRoot& root, std::optional<std::string_view> repo_id) {
  txq::platform::sweep_stale_temporaries(root.root());
  if (!repo_id || !valid_id(*repo_id, "repo-")) return;
  txq::platform::sweep_stale_temporaries(root.repo_dir(*repo_id));
  (void)drop_unarrived_claims(root, *repo_id);
  Result<std::vector<std::string>> realms = realm_ids(root, *repo_id);
  if (!realms.ok()) return;
  for (const std::string& realm_id : *realms) {
    txq::platform::sweep_stale_temporaries(root.realm_dir(*repo_id, realm_id));
  }
}

}  // namespace

Status run_main(const std::vector<std::string>& args, const std::optional<std::string>& env_root) {
  std::size_t i = 0;
  bool fork_mode = !args.empty() && args[0] == "fork";
  if (fork_mode) i = 1;
  std::optional<std::string> root_arg;
  std::vector<std::string> positional;
  for (; i < args.size(); ++i) {
    if (args[i] == "--root") {
      if (i + 1 == args.size()) return CodedError{ErrorCode::Usage, "--root requires a directory"};
      root_arg = args[++i];
      continue;
    }
    if (!fork_mode && !positional.empty()) {
      return CodedError{ErrorCode::Usage,
                        "unexpected argument " + tessal_core::json::debug_quote(args[i])};
    }
    positional.push_back(args[i]);
  }
  std::optional<std::string> root_dir = root_arg ? root_arg : env_root;
  if (!root_dir) {
    return CodedError{ErrorCode::Usage, "no server root: pass --root or set TXQ_SERVE_ROOT"};
  }
  ServerRoot root{fs::path(*root_dir)};
  if (!fork_mode) {
    if (positional.empty()) {
      return CodedError{ErrorCode::Usage, "usage: txq-serve --root <dir> <repo-id>"};
    }
    sweep_at_open(root, positional[0]);
    LineReader in(STDIN_FILENO);
    LineWriter out(STDOUT_FILENO);
    // A push's id list and a fetch's pack run to megabytes: a pipe of a megabyte takes each
    // piece the session writes in one go instead of a wake-up of the client per 64 KiB. Where
    // the output is no pipe, or the system refuses the size, nothing changes.
    (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
    // The same for a fetch's list of held ids coming the other way.
    (void)::fcntl(STDIN_FILENO, F_SETPIPE_SZ, 1 << 20);
    return serve(root, positional[0], in, out);
  }
  if (positional.empty() || positional.size() > 2) {
    return CodedError{ErrorCode::Usage,
                      "usage: txq-serve fork --root <dir> <from-repo-id> [new-repo-id]"};
  }
  sweep_at_open(root, std::nullopt);
  std::optional<std::string> new_id;
  if (positional.size() == 2) new_id = positional[1];
  ForkSummary summary = TRY(fork_repo(root, positional[0], new_id));
  std::string line = "forked\t" + summary.new_repo_id + "\t" + std::to_string(summary.realms) +
                     " realm(s), " + std::to_string(summary.records) + " record(s) shared from " +
                     summary.from_repo_id + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace tessal_server
