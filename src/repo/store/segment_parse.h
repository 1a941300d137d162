#pragma once

// Indexing the record log's lines: each complete line between two offsets becomes an entry
// (id, realm, kind and where the line lies), read from its leading fields where the writer's form
// allows, else from a full parse.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core_aliases.h"
#include "repo/store/segment_index.h"

namespace txq::repo::segment_parse {

namespace fs = std::filesystem;

// Entries for lines appended past what an index covers. Their texts live in the arenas; the known
// kinds view static names.
struct ParsedRange {
  std::vector<std::shared_ptr<std::string>> arenas;
  std::vector<SegmentIndexEntry> entries;
  std::uint64_t end = 0;  // the end of the last complete line
};

// Indexes the complete lines of the open log between start and limit. A long range is cut at
// line starts into parts indexed side by side (a whole log is hundreds of megabytes); the result
// is the one a single pass gives. The entries come after those `before` (of the lines before
// start, viewing storage the caller keeps), so that an index extended whole is one list made once.
Result<ParsedRange> parse_range(int fd, const fs::path& log, std::uint64_t start,
                                std::uint64_t limit,
                                std::span<const SegmentIndexEntry> before = {});

}  // namespace txq::repo::segment_parse
