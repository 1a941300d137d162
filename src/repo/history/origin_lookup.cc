// Reaching an imported change by the git commit it came from: the commit's hash is kept only in
// the sealed plaintext, so the changes are opened as the log opens them, and the one whose origin
// names a commit beginning with the given hex digits is the answer.
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/model/change.h"
#include "core_aliases.h"
#include "repo/history/change_stream.h"
#include "repo/history/history_log.h"

namespace txq::repo {

bool looks_like_git_hash(std::string_view reference) {
  if (reference.size() < 4 || reference.size() > 64) return false;
  for (const char c : reference) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

Result<std::optional<model::RevealedChange>> change_by_origin_commit(const Repository& repo,
                                                                     std::string_view prefix) {
  std::string wanted(prefix);
  for (char& c : wanted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::optional<model::RevealedChange> found;
  std::optional<std::string> other;
  ChangeSink sink;
  sink.begin = [](const std::vector<std::string>&, const PathThenMap&) { return Status(); };
  sink.changes = [&](std::vector<model::RevealedChange>& batch) -> Status {
    for (model::RevealedChange& change : batch) {
      const std::optional<model::ChangeOrigin>& origin = change.plaintext.origin;
      if (!origin || !origin->commit.starts_with(wanted)) continue;
      // One commit imported twice (into two realms, or amended) is still one commit: the first
      // change in log order answers for it.
      if (!found) {
        found = std::move(change);
      } else if (origin->commit != found->plaintext.origin->commit) {
        other = origin->commit;
      }
    }
    return Status();
  };
  TRY(stream_changes_filtered(repo, model::ChangeLogQuery{}, sink));
  if (other) {
    return Error(ErrorCode::Conflict, "git commit prefix " + std::string(prefix) +
                                          " is ambiguous: it begins " +
                                          found->plaintext.origin->commit + " and " + *other +
                                          "; give more of the hash");
  }
  return found;
}

}  // namespace txq::repo
