// Stand-ins for operations of areas built beside the change log (review threads): they serve the
// log until those areas land, and then give way to them.
#pragma once

#include <string_view>

#include "core/model/records.h"

namespace txq::repo {

// The author filter shared by the change log and review threads. The filter is trimmed; an empty
// one matches everyone. It matches an author whose verify key begins with it (exact bytes), or
// whose name or e-mail contains it, compared without ASCII case.
bool review_author_matches(const tessal_core::model::Author& author, std::string_view filter);

}  // namespace txq::repo
