// Warnings about what an operation found, in the words both fronts use: the command line prints
// them on standard error, the local services return them with their results. Each warning is one
// whole line, "warning: ..." and a line feed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "repo/store/repository.h"

namespace txq::cli {

// "warning: skipping realm {name}: no local key", one line per realm.
std::string skipped_realm_warnings(const std::vector<std::string>& realm_names);

// One line per group of paths that differ only by case.
std::string case_collision_warnings(const std::vector<std::vector<std::string>>& groups);

// The same for the paths of a view. A failed lookup gives no warning: it never fails the
// operation that asks.
std::string view_case_collision_warnings(const repo::Repository& repo, std::string_view view);

}  // namespace txq::cli
