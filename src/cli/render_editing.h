// Human lines of the history-editing commands that no other command shares: the conflict records
// that `conflicts` lists.
#pragma once

#include <string>

#include "core/model/history_reports.h"

namespace txq::cli {

// Per record its status, realm, path and id, one line per side and the resolution that names it;
// "no conflict records in your reach" when there are none.
std::string render_conflict_records(const tessal_core::model::ConflictsReport& report);

}  // namespace txq::cli
