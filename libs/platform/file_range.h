// A byte range of an open file, to be sent or read later by whoever holds it.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/fd.h"

namespace txq::platform {

// The descriptor is shared by every copy, so that an answer sent from a file can travel between
// threads and be held by slow readers without its bytes being read into memory.
struct FileRange {
  std::shared_ptr<const UniqueFd> fd;
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
};

}  // namespace txq::platform
