// The `daemon` command: the JSON-RPC daemon with change events on standard input and output.
#include "cli/arms.h"
#include "core_aliases.h"
#include "services/daemon.h"

namespace txq::cli {

Status run_daemon(const Context& ctx, const Daemon& daemon) {
  return daemon::serve(TRY(open_for_service(ctx)), daemon.poll_ms);
}

}  // namespace txq::cli
