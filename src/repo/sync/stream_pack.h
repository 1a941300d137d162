// The client's side of a streamed pack ("txq-pack/2"): its chunks read, its record lines spelt
// back and checked as a frame pack's are.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core_aliases.h"
#include "repo/sync/session.h"
#include "repo/sync/store_side.h"

namespace txq::repo {

// Receives the chunks and the end line of a streamed pack of `records` records of the realm
// (its header already read) and hands its checked record lines to `sink` in arrival order, a
// batch at a time; the ids of its change records go to `changes`. The first record that fails
// its check, or a stream that is damaged, cut short or over the limits, is the error, and nothing
// of the batch it is in reaches the sink.
Status receive_stream_pack(Session& session, const std::string& realm_id, std::uint64_t records,
                           std::vector<std::string>& changes,
                           const std::function<Status(std::vector<repo::CheckedLine>)>& sink);

}  // namespace txq::repo
