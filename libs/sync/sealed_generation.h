// The realm key generation a record line is sealed under, for the push's check on both sides.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "core/model/records.h"

namespace tessal_sync {

// The generation of a sealed kind (content, change, review); none for an attestation, which is
// signed in the clear, and for a kind this build does not know.
inline std::optional<std::uint32_t> sealed_generation(
    const tessal_core::model::SegmentRecord& record) {
  return std::visit(
      [](const auto& r) -> std::optional<std::uint32_t> {
        if constexpr (requires { r.key_generation; }) {
          return r.key_generation;
        } else {
          return std::nullopt;
        }
      },
      static_cast<const tessal_core::model::SegmentRecord::variant&>(record));
}

}  // namespace tessal_sync
