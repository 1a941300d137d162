// Human renderers that read the repository themselves.
#pragma once

#include <string>
#include <vector>

#include "cli/render.h"
#include "core/errors.h"
#include "repo/store/repository.h"

namespace txq::cli {

// Each realm's name mapped to its kind; of several realms with one name, the one listed last.
tessal_core::Result<RealmKindMap> realm_kinds_by_name(const repo::Repository& repo);

// The human form of `change list --reveal`: every change this clone can open, in log order, one
// line each with its superseded note. Nothing is printed when a read fails.
tessal_core::Status print_log(const repo::Repository& repo);

// "warning: skipping realm {name}: no local key" on standard error, one line per realm.
void warn_skipped_realms(const std::vector<std::string>& realm_names);

// The warnings the repository's operations kept for the command (repo.take_warnings), on standard
// error.
void write_repo_warnings(const repo::Repository& repo);

}  // namespace txq::cli
