// The `cat` command: a file's bytes in a view, or as of a change.
#include "cli/arms.h"
#include "cli/history_output.h"
#include "cli/output.h"
#include "repo/store/repository.h"
#include "repo/workspace/status.h"

namespace txq::cli {

tessal_core::Status run_cat(const Context& ctx, const repo::Repository& repo, const Cat& cat) {
  // A file of a view goes out as it is read, so that a large one is never held whole.
  if (!ctx.json && !cat.change) {
    const std::string view = repo.view_or_default(cat.view);
    const repo::WorkspaceFileWritten file = TRY(repo::write_view_file_for_workspace_path(
        repo, view, std::filesystem::path(cat.path),
        [](tessal_core::crypto::ByteView piece) { return write_stdout(piece.text()); }));
    if (!file.present) return cat_absent_error(repo, view, file.store_path);
    return {};
  }
  auto read_view_file = [&repo](
                            std::string_view view,
                            const std::filesystem::path& path) -> tessal_core::Result<ViewFile> {
    repo::WorkspaceFileBytes file = TRY(view_file_bytes_for_workspace_path(repo, view, path));
    return ViewFile{std::move(file.store_path), std::move(file.bytes)};
  };
  const std::vector<std::uint8_t> out = TRY(cat_output_bytes(ctx.json, repo, cat, read_view_file));
  return write_stdout(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

}  // namespace txq::cli
