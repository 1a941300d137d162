// A file version's bytes rebuilt through its chain of deltas, for a reader that finds content
// records by id on its own (the web host reads them from a realm's record file on demand).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/crypto/bytes.h"
#include "core/errors.h"
#include "core/model/keychain.h"
#include "core/sealing/record_ids.h"

namespace tessal_core::read {

// The most deltas one chain may hold; a longer chain is refused rather than walked.
inline constexpr std::size_t kDeltaResolutionLimit = 4096;

// Finds a content record by id: none when the realm holds no record of that id.
using ContentLookup =
    std::function<Result<std::optional<sealing::ContentRecord>>(const std::string& id)>;

// The bytes of `record`: its deltas are followed through `lookup` down to a plain or deflated
// record, which is opened under `cap`, and the deltas are then applied from the innermost out,
// each inflated and applied under `cap`. Refused: a delta met twice ("content record {} is part
// of a delta cycle"), more than kDeltaResolutionLimit deltas, a delta of another realm than
// `record`'s, and a base the lookup does not find ("delta base {} is missing from the realm").
Result<crypto::Bytes> open_content_with_limit(const sealing::ContentRecord& record,
                                              const model::RealmKeys& keys,
                                              const ContentLookup& lookup, std::uint64_t cap);

}  // namespace tessal_core::read
