// The lines push and fetch print for records sealed again, replaced by their authors' copies, or
// held back in this clone.
#pragma once

#include <string>
#include <vector>

#include "repo/sync/reseal.h"

namespace txq::cli {

std::string render_resealed(const std::vector<repo::ResealOutcome>& realms);

}  // namespace txq::cli
