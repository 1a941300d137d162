/*
 * Writes a table's block checks in parallel parts, all into one buffer owned by the caller.
 */
#include "repo/store/table_checks.h"

#include <utility>
#include <vector>

#include "core/table/builder.h"
#include "platform/helper_thread.h"

namespace txq::repo {

void write_checks_shared(std::string_view body, char* checks) {
  constexpr std::size_t kMinBlocks = 64;
  const std::vector<std::pair<std::size_t, std::size_t>> parts = platform::shared_parts(
      static_cast<std::size_t>(tessal_core::table::block_count(body.size())), kMinBlocks);
  platform::for_each_part(parts.size(), [&](std::size_t k) {
    tessal_core::table::write_checks(body, checks, parts[k].first, parts[k].second);
  });
  // Comes after the parts: it is handed the checks and the body's length, not the body.
  tessal_core::table::write_chunk_sums(checks, body.size());
}

}  // namespace txq::repo
