// Promotion: the current state of chosen files, as a source view shows them, recorded into a
// target realm as one new change, optionally only under an approved review, followed by a
// promotion record naming the change, the review and the path rule that governed each path.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/model/records.h"
#include "core_aliases.h"
#include "repo/store/repository.h"

namespace txq::repo {

// Promotes paths (as typed: absolute or relative to the current directory; they need not exist in
// the working tree) from source_view into the realm target_realm, under the store lock. With a
// review reference (the proposal, any record of its thread, or a unique prefix), the thread must
// be in the target realm, approved, and hold an approval whose authority is proven here. Every
// check runs before anything is written. Returns the envelope of the new change.
Result<tessal_core::model::ChangeEnvelope> promote_paths_from_view_with_review(
    const Repository& repo, std::span<const std::filesystem::path> paths,
    std::string_view source_view, std::string_view target_realm, std::string_view message,
    const std::optional<std::string>& review);

}  // namespace txq::repo
