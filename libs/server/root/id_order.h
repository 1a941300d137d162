// The order of a push's records by id, worked out once on every core: a first push of a long
// history brings millions of ids, and sorting them by id one string comparison at a time on one
// core was most of what its commit waited on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace tessal_server {

// The positions below n ordered by the id at each, equal ids in ascending position: the order a
// stable sort by id gives, so that the first of an id sent twice comes first. n must fit in 32
// bits (a pack holds at most a few million records).
std::vector<std::uint32_t> order_by_id(std::size_t n,
                                       const std::function<std::string_view(std::size_t)>& id_at);

}  // namespace tessal_server
