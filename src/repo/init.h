// Store initialisation: the complete store of a new repository.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/model/documents.h"
#include "core/model/keychain.h"
#include "core/model/records.h"
#include "core/model/review.h"
#include "core/model/review_reports.h"
#include "repo/store/repository.h"
#include "repo/store/unfinished.h"

namespace txq::repo {

// What `init` is told; each absent value has a default (see init).
struct InitOptions {
  std::optional<std::string> name;
  std::optional<std::string> author_name;
  std::optional<std::string> author_email;
  // A store without a primary working tree: no ignore file, an empty worktree registry.
  bool hub = false;
  // Marks the new store unfinished, naming what fills it ("clone" or "init"): every command
  // refuses it until mark_finished. The mark is in place before the store has its name.
  std::optional<std::string> unfinished;
};

// Creates a complete new store at root (created if missing) and opens it. Fails with code
// `conflict` when root already holds `.txq`. The store is made in a temporary sibling and renamed
// into place last: a failure leaves no `.txq` (nor an ignore file this call made), and the
// staging directories of runs that were killed are removed by the next init. A store left
// unfinished by an interrupted `init` is replaced.
Result<Repository> init(const fs::path& root, const InitOptions& options = {});

}  // namespace txq::repo
