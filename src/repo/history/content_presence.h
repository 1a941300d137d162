// Whether a realm's history holds given bytes: what recording asks before it lets a file's bytes
// into a realm with more readers than the realm they came from.
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>

#include "core_aliases.h"
#include "repo/store/repository.h"

namespace txq::repo {

// The plaintext hashes among `wanted` whose bytes the realm has ever put, whether or not a path
// holds them now: what was once recorded there stays readable to its readers in its history.
// Needs the realm's key.
Result<std::set<std::string>> realm_contents_among(const Repository& repo,
                                                   std::string_view realm_id,
                                                   std::span<const std::string> wanted);

}  // namespace txq::repo
