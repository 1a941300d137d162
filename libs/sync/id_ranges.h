// Learning which ids one side of a session lacks without either side sending every id it holds.
// The side that needs the difference asks the other for ranges of its ascending ids; a range
// with few ids is answered by its ids, a larger one by a count and a digest for each of a few
// sub-ranges of about equal size. Sub-ranges whose count and digest match the asker's own are
// settled; the others are asked for again, narrower, until they are small enough to list. One
// change in a realm of a million ids then costs a few round trips of a few kilobytes each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/messages.h"

namespace tessal_sync {

// The capability both ends announce when they speak id_ranges, fetch_ids and push_realm's
// `ranges`.
inline constexpr std::string_view kIdRangesCap = "idranges-v1";
// The capability of a server that answers ids_since: which ids a realm gained after a mark of
// its segment that an earlier answer gave.
inline constexpr std::string_view kIdsSinceCap = "idssince-v1";
// The most ids an answer may list (an asker refuses a longer list).
inline constexpr std::size_t kRangeListMax = 256;
// A range of at most this many ids is answered by its ids. Beyond it, sixteen parts (a count, a
// digest and a bound each) and then the list of the one part that differs cost fewer bytes than
// the whole list.
inline constexpr std::size_t kRangeListAt = 40;
// A larger range is split into this many parts.
inline constexpr std::size_t kRangeFanout = 16;
// The most ranges one id_ranges request may ask for.
inline constexpr std::size_t kMaxRangesPerRequest = 4096;

// A realm's ids as a server holds them: the id text above `after` (each id followed by one NUL,
// ascending), handed to f a piece of whole ids at a time until f returns false. Returns false
// when the ids turned out damaged.
using IdTextSource =
    std::function<bool(std::string_view after, const std::function<bool(std::string_view)>& f)>;

// The answer for one range; none when the source turned out damaged.
std::optional<RangeAnswer> answer_range(const IdTextSource& source, const IdRange& range);
// The same, for a source that knows how many ids the range holds: a large range is then walked
// once, to hash its parts, not also to count them. None as well when the ids are not as many.
std::optional<RangeAnswer> answer_range(const IdTextSource& source, const IdRange& range,
                                        std::optional<std::uint64_t> count);

// Whether a server takes an id_ranges request: how many ranges, and bounds no longer than an id
// may be. The failure says which.
Status check_id_ranges_request(const request::IdRanges& request);

// The difference between the asker's ids and the other side's.
struct RangeDiff {
  std::vector<std::string> theirs_only;  // ascending
  std::vector<std::string> mine_only;    // ascending
};

// Which side of the difference the asker needs: a push sends what only it holds (and never asks
// about ranges where it holds nothing), a fetch asks for what only the other side holds.
enum class RangeWant { kMineOnly, kTheirsOnly };

// Sends one id_ranges request for these ranges and gives its reply.
using AskRanges = std::function<Result<IdRangesResponse>(const std::vector<IdRange>& ranges)>;

// The difference between `mine` (ascending, each once) and the ids the other side holds, asked
// for a round of ranges at a time. Of the two lists, the one `want` names is exact; the other
// may leave out ids of ranges that were not asked about. An answer that does not fit what was
// asked (another number of answers, ids out of order or outside their range, parts that do not
// split their range, counts that disagree) fails with code `verification`, naming what was
// wrong.
Result<RangeDiff> diff_by_ranges(std::span<const std::string_view> mine, RangeWant want,
                                 const AskRanges& ask);

}  // namespace tessal_sync
