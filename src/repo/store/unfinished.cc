#include "repo/store/unfinished.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core_aliases.h"
#include "platform/files.h"
#include "repo/store/paths.h"
#include "repo/store/repository.h"

namespace txq::repo {

std::optional<std::string> unfinished_by(const fs::path& store) {
  const fs::path mark = store / kUnfinishedFileName;
  struct stat st;
  if (::lstat(mark.c_str(), &st) != 0) return std::nullopt;
  // A mark that exists but cannot be read still marks the store.
  Result<std::string> text = platform::read_file(mark);
  std::string by = text.ok() ? std::move(text).value() : std::string();
  while (!by.empty() && (by.back() == '\n' || by.back() == ' ')) by.pop_back();
  if (by != "clone" && by != "init") by = "clone or import";
  return by;
}

Status refuse_unfinished(const fs::path& root, const fs::path& store) {
  std::optional<std::string> by = unfinished_by(store);
  if (!by) return {};
  // A half-made store looks like a repository but lacks what its first command needs (a clone's
  // view and files, an import's history): using it would read, record or push a wrong picture.
  const std::string again = *by == "init" ? "run txq init again" : "clone again into it";
  return Error(ErrorCode::Conflict, display_path(root) + " holds an unfinished " + *by +
                                        " (it failed or was interrupted); remove " +
                                        display_path(store) + " and " + again);
}

Status mark_unfinished(const fs::path& store, std::string_view by) {
  return platform::write_atomic(store / kUnfinishedFileName, std::string(by) + "\n");
}

Status mark_finished(const Repository& repo) {
  const fs::path mark = repo.store() / kUnfinishedFileName;
  if (::unlink(mark.c_str()) != 0 && errno != ENOENT) {
    return platform::file_error(platform::FileOp::kWrite, mark, errno);
  }
  return platform::sync_dir(repo.store());
}

}  // namespace txq::repo
