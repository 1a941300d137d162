// The `mcp` command: the tool server on standard input and output.
#include <optional>
#include <utility>

#include "cli/arms.h"
#include "core_aliases.h"
#include "repo/store/repository.h"
#include "services/mcp.h"

namespace txq::cli {

Result<std::optional<repo::Repository>> open_for_service(const Context& ctx) {
  Result<repo::Repository> opened = repo::Repository::open(ctx.repo);
  if (opened.ok()) return std::optional<repo::Repository>(std::move(opened).value());
  // Outside a repository the service still answers what needs none; a named one must open.
  if (ctx.repo) return std::move(opened).error();
  return std::optional<repo::Repository>();
}

Status run_mcp(const Context& ctx) { return mcp::serve(TRY(open_for_service(ctx))); }

}  // namespace txq::cli
