/*
 * Reads a held kind's tag text from the union's JSON traits.
 */
#include "core/model/review.h"

#include "core/json/schema.h"

namespace tessal_core::model {

std::string_view ReviewRecordKind::tag() const {
  return json::Traits<ReviewRecordKind>::tag_of(*this);
}

}  // namespace tessal_core::model
