// The mark of a store that a clone or an import is still filling: a file in the store whose text
// names what was running ("clone" or "init"). A store that holds it is refused by every command
// until the operation that made it removes the mark as its last step; a failure or a signal
// removes the whole store instead, and a kill leaves the mark, which the next clone or init into
// the same place clears with the store.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"

namespace txq::repo {

class Repository;

inline constexpr std::string_view kUnfinishedFileName = "unfinished";

// What left the store unfinished ("clone" or "init"; "clone or import" for a mark that cannot be
// read); none for a store without the mark.
std::optional<std::string> unfinished_by(const std::filesystem::path& store);

// The error for a store that is marked, naming the way out; success for one that is not.
tessal_core::Status refuse_unfinished(const std::filesystem::path& root,
                                      const std::filesystem::path& store);

// Writes the mark into a store that is being made.
tessal_core::Status mark_unfinished(const std::filesystem::path& store, std::string_view by);

// Removes the mark: the store is complete and usable from now on.
tessal_core::Status mark_finished(const Repository& repo);

}  // namespace txq::repo
