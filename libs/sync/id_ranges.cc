#include "sync/id_ranges.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/crypto/blake3.h"
#include "sync/ids.h"
#include "sync/manifest_buckets.h"

namespace tessal_sync {

namespace {

namespace crypto = tessal_core::crypto;

// A query may narrow at most this many times: a server that splits every range in two halves a
// realm of 2^64 ids in 64 rounds, and an honest one splits in sixteen.
constexpr std::size_t kMaxRounds = 64;

// Hands the id text of the range to `each` (whole ids, each followed by one NUL, in order) a
// piece at a time until it returns false; false when the source turned out damaged. A piece
// whose last id lies in the range is handed whole; the one that crosses its end is cut there.
bool walk_pieces(const IdTextSource& source, const IdRange& range,
                 const std::function<bool(std::string_view)>& each) {
  return source(range.after, [&](std::string_view text) {
    // A source hands whole ids, each with its NUL: one whose last lacks it is given one.
    std::string mended;
    if (!text.empty() && text.back() != '\0') {
      mended.assign(text);
      mended.push_back('\0');
      text = mended;
    }
    if (!range.upto) return each(text);
    const std::size_t last_at = text.size() < 2 ? 0 : text.rfind('\0', text.size() - 2) + 1;
    if (text.substr(last_at, text.size() - 1 - last_at) <= *range.upto) return each(text);
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t nul = text.find('\0', at);
      if (text.substr(at, nul - at) > *range.upto) break;
      at = nul + 1;
    }
    if (at > 0) (void)each(text.substr(0, at));
    return false;
  });
}

// Just past the `left`-th id of `text` (whole ids, each followed by one NUL; `left` at least
// one), or npos with `left` lowered by the ids the text holds. Long runs are counted a few
// kilobytes at a time rather than cut id by id.
std::size_t past_ids(std::string_view text, std::uint64_t& left) {
  constexpr std::size_t kStride = 4096;
  std::size_t at = 0;
  while (text.size() - at > kStride) {
    const auto in = static_cast<std::uint64_t>(
        std::count(text.begin() + static_cast<std::ptrdiff_t>(at),
                   text.begin() + static_cast<std::ptrdiff_t>(at + kStride), '\0'));
    if (in >= left) break;
    left -= in;
    at += kStride;
  }
  while (at < text.size()) {
    at = text.find('\0', at) + 1;
    if (--left == 0) return at;
  }
  return std::string_view::npos;
}

Error inconsistent(const std::string& detail) {
  return Error(ErrorCode::Verification,
               "remote sent an inconsistent id range answer (" + detail +
                   "); the realm was not synced further: ask the remote's operator to check its "
                   "server");
}

// The asker's ids in the range: above `after` and at or below `upto`.
std::span<const std::string_view> mine_in(std::span<const std::string_view> mine,
                                          std::string_view after,
                                          const std::optional<std::string>& upto) {
  const auto lo = std::upper_bound(mine.begin(), mine.end(), after);
  const auto hi = upto ? std::upper_bound(lo, mine.end(), std::string_view(*upto)) : mine.end();
  return mine.subspan(static_cast<std::size_t>(lo - mine.begin()),
                      static_cast<std::size_t>(hi - lo));
}

// A range still to ask about, with the count the previous answer gave it (none for the first).
struct Asking {
  IdRange range;
  std::optional<std::uint64_t> count;
};

class Differ {
 public:
  Differ(std::span<const std::string_view> mine, RangeWant want) : mine_(mine), want_(want) {}

  // Takes one answer: its listed ids settle their range, its parts go to `next` where they
  // differ from the asker's.
  Status take(const Asking& asked, const RangeAnswer& answer, std::vector<Asking>& next) {
    const IdRange& range = asked.range;
    if (asked.count && answer.count != *asked.count) {
      return inconsistent("a range counted " + std::to_string(*asked.count) + " ids is now " +
                          std::to_string(answer.count));
    }
    if (answer.ids.has_value() == answer.parts.has_value()) {
      return inconsistent("an answer must hold either ids or parts");
    }
    const std::span<const std::string_view> mine = mine_in(mine_, range.after, range.upto);
    if (answer.ids) return take_ids(range, answer.count, *answer.ids, mine);
    const std::vector<RangePart>& parts = *answer.parts;
    if (parts.size() < 2 || parts.size() > kRangeFanout) {
      return inconsistent("a range split into " + std::to_string(parts.size()) + " parts");
    }
    std::uint64_t total = 0;
    std::string_view after = range.after;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const RangePart& part = parts[i];
      const bool last = i + 1 == parts.size();
      if (part.count == 0 || part.count > answer.count - total) {
        return inconsistent("part counts do not add up to the range's");
      }
      total += part.count;
      if (last == part.upto.has_value()) {
        return inconsistent("every part but the last must name where it ends");
      }
      if (part.upto && (*part.upto <= after || (range.upto && *part.upto > *range.upto))) {
        return inconsistent("a part ends outside its range");
      }
      IdRange sub{std::string(after), last ? range.upto : part.upto};
      const std::span<const std::string_view> held = mine_in(mine, sub.after, sub.upto);
      if (part.upto) after = *part.upto;
      if (held.size() == part.count && manifest_blake3(held) == part.digest) continue;
      if (want_ == RangeWant::kMineOnly && held.empty()) continue;
      next.push_back(Asking{std::move(sub), part.count});
    }
    if (total != answer.count) return inconsistent("part counts do not add up to the range's");
    return {};
  }

  RangeDiff finish() && {
    std::sort(diff_.theirs_only.begin(), diff_.theirs_only.end());
    std::sort(diff_.mine_only.begin(), diff_.mine_only.end());
    return std::move(diff_);
  }

 private:
  Status take_ids(const IdRange& range, std::uint64_t count, const std::vector<std::string>& ids,
                  std::span<const std::string_view> mine) {
    if (ids.size() != count || ids.size() > kRangeListMax) {
      return inconsistent("a range of " + std::to_string(count) + " ids listed " +
                          std::to_string(ids.size()));
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::string_view before = i == 0 ? std::string_view(range.after) : ids[i - 1];
      if (ids[i] <= before || (range.upto && ids[i] > *range.upto)) {
        return inconsistent("listed ids out of order or outside their range");
      }
    }
    // Both lists ascending: one walk in step.
    std::size_t a = 0, b = 0;
    while (a < ids.size() || b < mine.size()) {
      if (b == mine.size() || (a < ids.size() && std::string_view(ids[a]) < mine[b])) {
        diff_.theirs_only.push_back(ids[a++]);
      } else if (a == ids.size() || mine[b] < std::string_view(ids[a])) {
        diff_.mine_only.emplace_back(mine[b++]);
      } else {
        ++a, ++b;
      }
    }
    return {};
  }

  std::span<const std::string_view> mine_;
  RangeWant want_;
  RangeDiff diff_;
};

}  // namespace

std::optional<RangeAnswer> answer_range(const IdTextSource& source, const IdRange& range,
                                        std::optional<std::uint64_t> count) {
  RangeAnswer answer;
  if (!count || *count <= kRangeListAt) {
    // One walk counts the ids and keeps them while they are few enough to list: whole pieces
    // are counted by their NULs, not cut into ids.
    std::vector<std::string> ids;
    if (!walk_pieces(source, range, [&](std::string_view text) {
          const std::uint64_t before = answer.count;
          answer.count += static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\0'));
          for (std::uint64_t n = before; n < std::min<std::uint64_t>(answer.count, kRangeListAt);
               ++n) {
            const std::size_t nul = text.find('\0');
            ids.emplace_back(text.substr(0, nul));
            text.remove_prefix(nul + 1);
          }
          return true;
        })) {
      return std::nullopt;
    }
    if (count && answer.count != *count) return std::nullopt;
    if (answer.count <= kRangeListAt) {
      answer.ids = std::move(ids);
      return answer;
    }
  } else {
    answer.count = *count;
  }
  // Parts of about equal size, by rank: part j holds the ids of ranks [j*n/k, (j+1)*n/k). The
  // id text is hashed as it stands (each id followed by one NUL, as the digest is defined), a
  // whole run of a part at a time, so the hash works on many chunks at once.
  const std::uint64_t n = answer.count, k = kRangeFanout;
  std::vector<RangePart> parts;
  parts.reserve(k);
  crypto::Blake3AlignedHasher hasher;
  std::uint64_t rank = 0, begin = 0;
  bool beyond = false;  // an id after the last part: the source holds more than it counted
  if (!walk_pieces(source, range, [&](std::string_view text) {
        while (!text.empty()) {
          if (parts.size() == k) {
            beyond = true;
            return false;
          }
          const std::uint64_t end = (parts.size() + 1) * n / k;
          std::uint64_t left = end - rank;
          const std::size_t cut = past_ids(text, left);
          if (cut == std::string_view::npos) {
            hasher.update(text);
            rank = end - left;
            return true;
          }
          hasher.update(text.substr(0, cut));
          rank = end;
          const std::size_t last = cut < 2 ? 0 : text.rfind('\0', cut - 2) + 1;
          RangePart part{end - begin, hasher.finalize_hex(),
                         std::string(text.substr(last, cut - 1 - last))};
          if (parts.size() + 1 == k) part.upto.reset();
          parts.push_back(std::move(part));
          begin = end;
          text.remove_prefix(cut);
        }
        return true;
      })) {
    return std::nullopt;
  }
  // The ids changed between the walks, or were not as many as counted: not a state this source
  // can be.
  if (beyond || parts.size() != k) return std::nullopt;
  answer.parts = std::move(parts);
  return answer;
}

std::optional<RangeAnswer> answer_range(const IdTextSource& source, const IdRange& range) {
  return answer_range(source, range, std::nullopt);
}

Status check_id_ranges_request(const request::IdRanges& request) {
  if (request.ranges.size() > kMaxRangesPerRequest) {
    return Error(ErrorCode::Usage, "id_ranges asks for " + std::to_string(request.ranges.size()) +
                                       " ranges; at most " + std::to_string(kMaxRangesPerRequest) +
                                       " are answered");
  }
  for (const IdRange& range : request.ranges) {
    if (range.after.size() > kMaxIdLength || (range.upto && range.upto->size() > kMaxIdLength)) {
      return Error(ErrorCode::Usage, "id_ranges bound longer than any record id");
    }
  }
  return {};
}

Result<RangeDiff> diff_by_ranges(std::span<const std::string_view> mine, RangeWant want,
                                 const AskRanges& ask) {
  Differ differ(mine, want);
  std::vector<Asking> asking{Asking{IdRange{}, std::nullopt}};
  for (std::size_t round = 0; !asking.empty(); ++round) {
    if (round == kMaxRounds) {
      return inconsistent("its ranges did not narrow in " + std::to_string(kMaxRounds) + " rounds");
    }
    std::vector<Asking> next;
    for (std::size_t at = 0; at < asking.size(); at += kMaxRangesPerRequest) {
      const std::size_t n = std::min(kMaxRangesPerRequest, asking.size() - at);
      std::vector<IdRange> ranges;
      ranges.reserve(n);
      for (std::size_t i = 0; i < n; ++i) ranges.push_back(asking[at + i].range);
      const IdRangesResponse response = TRY(ask(ranges));
      if (response.answers.size() != n) {
        return inconsistent(std::to_string(response.answers.size()) + " answers to " +
                            std::to_string(n) + " ranges");
      }
      for (std::size_t i = 0; i < n; ++i) {
        TRY(differ.take(asking[at + i], response.answers[i], next));
      }
    }
    asking = std::move(next);
  }
  return std::move(differ).finish();
}

}  // namespace tessal_sync
