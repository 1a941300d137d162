// The `cat` command: a file's bytes in a view, or as of a change.
#include "cli/arms.h"
#include "cli/history_output.h"
#include "cli/output.h"

namespace txq::cli {

namespace {

// Files of a view come from its snapshot, which this build does not have yet.
tessal_core::Result<ViewFile> view_file_not_available(std::string_view,
                                                      const std::filesystem::path&) {
  return tessal_core::Error(tessal_core::ErrorCode::Unsupported,
                            "reading a file in a view is not available in this build yet; read "
                            "it as of a change with `txq cat --change CHANGE PATH`");
}

}  // namespace

tessal_core::Status run_cat(const Context& ctx, const repo::Repository& repo, const Cat& cat) {
  const std::string out = TRY(cat_output(ctx.json, repo, cat, view_file_not_available));
  return write_stdout(out);
}

}  // namespace txq::cli
