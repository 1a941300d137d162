// Paths that cannot all show up as expected in one working tree: paths live in more than one
// realm of the reach (only one of them is visible), and paths of one view that differ only by
// letter case (a case-insensitive file system lands them on one file).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/model/history_reports.h"
#include "core_aliases.h"
#include "repo/store/repository.h"

namespace txq::repo {

// Every path that more than one realm of the reach has put and not deleted since, in byte order,
// with those realms' names (ids for realms without a manifest) and the realm whose file the reach
// snapshot shows there (empty when none). A change of a reach realm that cannot be opened fails
// the whole report. Takes no lock.
Result<tessal_core::model::CrossRealmReport> cross_realm_overlaps(const Repository& repo);

// The groups of two or more paths of the view's snapshot that share one full Unicode lower-case
// form; within a group in byte order, the groups in byte order of that form. Takes no lock.
Result<std::vector<std::vector<std::string>>> case_collisions_in_view(const Repository& repo,
                                                                      std::string_view view);

}  // namespace txq::repo
