#include "repo/store/segment_parse.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/bytescan.h"
#include "core/json/json.h"
#include "core/model/records.h"
#include "platform/fd.h"
#include "platform/huge_pages.h"
#include "repo/store/helper_thread.h"
#include "repo/store/paths.h"
#include "repo/store/segment_io.h"

namespace txq::repo::segment_parse {

namespace {

constexpr std::string_view kKnownKinds[] = {"content", "content_deflate", "content_delta",
                                            "change",  "review",          "attestation"};

// The JSON string at line[i] when it holds no escape and no control character (the form every id
// this system makes has); i moves past its closing quote.
std::optional<std::string_view> plain_string(std::string_view line, std::size_t& i) {
  if (i >= line.size() || line[i] != '"') return std::nullopt;
  const std::size_t begin = ++i;
  // Sixteen bytes at a time to the closing quote, an escape or a control byte; a byte past ASCII
  // stops the scan too, and is plain text.
  constexpr tessal_core::bytescan::Stops kStops{0x20, 0x7f, '"', '\\'};
  for (i = tessal_core::bytescan::find_stop(line, i, kStops); i < line.size();
       i = tessal_core::bytescan::find_stop(line, i + 1, kStops)) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == '"') return line.substr(begin, i++ - begin);
    if (c == '\\' || c < 0x20) return std::nullopt;
  }
  return std::nullopt;
}

bool take(std::string_view line, std::size_t& i, std::string_view text) {
  if (line.substr(i, text.size()) != text) return false;
  i += text.size();
  return true;
}

struct Leading {
  std::string_view kind;  // one of kKnownKinds
  std::string_view id;
  std::string_view realm_id;
};

// A known record's line as every writer lays it out begins with its type, id and realm, in that
// order: those are read without parsing the rest (a content line may be a gigabyte of base64).
// Anything else (an unknown type, other spacing or order, escapes) gets the full parse.
std::optional<Leading> leading_fields(const segment_io::LineInPart& line) {
  const std::string_view head = line.head;
  std::size_t i = 0;
  if (!take(head, i, "{\"record_type\":")) return std::nullopt;
  std::optional<std::string_view> kind = plain_string(head, i);
  if (!kind) return std::nullopt;
  const auto known = std::find(std::begin(kKnownKinds), std::end(kKnownKinds), *kind);
  if (known == std::end(kKnownKinds) || !take(head, i, ",\"id\":")) return std::nullopt;
  std::optional<std::string_view> id = plain_string(head, i);
  if (!id || !take(head, i, ",\"realm_id\":")) return std::nullopt;
  std::optional<std::string_view> realm = plain_string(head, i);
  if (!realm || i >= head.size() || (head[i] != ',' && head[i] != '}')) return std::nullopt;
  // The line must close the object it opened: its last byte other than white space is a brace.
  const std::string_view rest = line.whole() ? head.substr(i) : line.end;
  std::size_t last = rest.size();
  while (last > 0 && (rest[last - 1] == ' ' || rest[last - 1] == '\t' || rest[last - 1] == '\r' ||
                      rest[last - 1] == '\n')) {
    --last;
  }
  if (last == 0 || rest[last - 1] != '}') return std::nullopt;
  return Leading{*known, *id, *realm};
}

// The texts of a part's entries, in blocks that never move once made: an entry views its texts
// as soon as they are stored, so no list of positions waits for the text to stop growing. A realm
// or kind text is stored once and viewed by every entry that names it (a part's thousands of
// entries name a realm or two).
class PartTexts {
 public:
  explicit PartTexts(std::vector<std::shared_ptr<std::string>>& blocks) : blocks_(blocks) {}

  std::string_view add(std::string_view text) {
    if (blocks_.empty() || blocks_.back()->capacity() - blocks_.back()->size() < text.size()) {
      auto& block = *blocks_.emplace_back(std::make_shared<std::string>());
      block.reserve(std::max(kBlockBytes, text.size()));
    }
    std::string& block = *blocks_.back();
    const std::size_t at = block.size();
    block.append(text);
    return std::string_view(block).substr(at, text.size());
  }

  std::string_view add_shared(std::string_view text) {
    if (!last_shared_.empty() && last_shared_ == text) return last_shared_;
    auto found = shared_.find(text);
    if (found == shared_.end()) found = shared_.insert(add(text)).first;
    last_shared_ = *found;
    return last_shared_;
  }

 private:
  static constexpr std::size_t kBlockBytes = 1 << 20;

  std::vector<std::shared_ptr<std::string>>& blocks_;
  std::unordered_set<std::string_view> shared_;
  std::string_view last_shared_;
};

// Indexes the complete lines of the open log between start and limit, on the calling thread.
Result<ParsedRange> parse_one_range(int fd, const fs::path& log, std::uint64_t start,
                                    std::uint64_t limit) {
  ParsedRange out;
  PartTexts texts(out.arenas);
  // Room for lines as short as a record line gets, so that the list is not copied as it grows: a
  // record line runs to hundreds of bytes. Room never written costs no memory, but it is asked
  // for: a range that is mostly one large content line would ask for far more than it uses, so
  // the room is bounded (past it the list grows as usual).
  constexpr std::size_t kMostRoom = 16 << 20;
  const auto range_bytes = static_cast<std::size_t>(limit - start);
  out.entries.reserve(std::min(range_bytes / 256, kMostRoom / sizeof(SegmentIndexEntry)));
  // A line is held whole only up to this length: a large content record is streamed past, its
  // leading fields read from its head.
  constexpr std::size_t kLineHead = 64 * 1024;
  Result<std::uint64_t> end = segment_io::for_each_line_in_part(
      fd, start, limit, kLineHead,
      [&](std::uint64_t offset, const segment_io::LineInPart& part) -> Status {
        if (part.whole() && segment_io::is_blank_line(part.head)) return {};
        const std::uint64_t len = part.len;
        if (std::optional<Leading> lead = leading_fields(part)) {
          out.entries.push_back(SegmentIndexEntry{
              texts.add(lead->id), texts.add_shared(lead->realm_id), lead->kind, offset, len});
          return {};
        }
        // Not in the writer's form: parsed whole, read again when it was streamed past.
        std::string reread;
        std::string_view line = part.head;
        if (!part.whole()) {
          reread = TRY(platform::read_exact_at(fd, offset, static_cast<std::size_t>(len)));
          line = reread;
          if (segment_io::is_blank_line(line)) return {};
        }
        Result<tessal_core::model::SegmentRecord> record =
            tessal_core::model::parse_segment_line(line);
        if (!record.ok()) {
          return Error(ErrorCode::Corrupt, "failed to parse segment record at byte " +
                                               std::to_string(offset) + " of " + display_path(log) +
                                               ": " + record.error().message());
        }
        const std::string_view kind = record->record_type();
        const auto known = std::find(std::begin(kKnownKinds), std::end(kKnownKinds), kind);
        out.entries.push_back(SegmentIndexEntry{
            texts.add(record->id()), texts.add_shared(record->realm_id()),
            known != std::end(kKnownKinds) ? *known : texts.add_shared(kind), offset, len});
        return {};
      });
  if (!end.ok()) return segment_io::in_log(std::move(end).error(), display_path(log));
  out.end = *end;
  return out;
}

// The start of the first line that begins at or after `at` (a line begins after a line feed),
// looked for in at most `most` bytes; none when it is not found there or lies at or past limit.
std::optional<std::uint64_t> line_start_from(int fd, std::uint64_t at, std::uint64_t limit,
                                             std::size_t most) {
  if (at == 0) return 0;
  std::string buf(static_cast<std::size_t>(std::min<std::uint64_t>(most, limit - (at - 1))), '\0');
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n =
        ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(at - 1 + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const std::size_t feed = std::string_view(buf.data(), got).find('\n');
  if (feed == std::string_view::npos) return std::nullopt;
  const std::uint64_t start = at + feed;
  if (start >= limit) return std::nullopt;
  return start;
}

}  // namespace

Result<ParsedRange> parse_range(int fd, const fs::path& log, std::uint64_t start,
                                std::uint64_t limit, std::span<const SegmentIndexEntry> before) {
  constexpr std::size_t kMinPartBytes = 8 << 20;
  // A cut is looked for this far at most: a part that would start inside a longer line is joined
  // to the one before.
  constexpr std::size_t kMostScan = 1 << 20;
  const std::vector<std::pair<std::size_t, std::size_t>> parts =
      shared_parts(static_cast<std::size_t>(limit - start), kMinPartBytes);
  std::vector<std::uint64_t> cuts{start};
  for (std::size_t k = 1; k < parts.size(); ++k) {
    const std::optional<std::uint64_t> cut =
        line_start_from(fd, start + parts[k].first, limit, kMostScan);
    if (cut && *cut > cuts.back()) cuts.push_back(*cut);
  }
  cuts.push_back(limit);
  if (cuts.size() == 2 && before.empty()) return parse_one_range(fd, log, start, limit);
  std::vector<std::optional<Result<ParsedRange>>> parsed(cuts.size() - 1);
  for_each_part(parsed.size(), [&](std::size_t k) {
    parsed[k].emplace(parse_one_range(fd, log, cuts[k], cuts[k + 1]));
  });
  ParsedRange out;
  out.end = start;
  // The parts a single pass would read.
  std::size_t taken = 0, count = before.size();
  for (std::size_t k = 0; k < parsed.size(); ++k) {
    // The first failure in log order is the one a single pass meets.
    if (!parsed[k]->ok()) return std::move(*parsed[k]).error();
    const ParsedRange& part = **parsed[k];
    count += part.entries.size();
    out.end = part.end;
    ++taken;
    // A part that stops short of its end met the file's end (it was cut back meanwhile): a single
    // pass would stop there too.
    if (part.end != cuts[k + 1]) break;
  }
  // Hundreds of thousands of entries: each part's list goes as soon as it is copied, so that the
  // parts' lists are not held beside the whole one.
  platform::reserve_huge(out.entries, count);
  out.entries.insert(out.entries.end(), before.begin(), before.end());
  for (std::size_t k = 0; k < taken; ++k) {
    std::vector<SegmentIndexEntry>& entries = (*parsed[k])->entries;
    out.entries.insert(out.entries.end(), entries.begin(), entries.end());
    entries = std::vector<SegmentIndexEntry>();
    std::vector<std::shared_ptr<std::string>>& arenas = (*parsed[k])->arenas;
    std::move(arenas.begin(), arenas.end(), std::back_inserter(out.arenas));
  }
  return out;
}

}  // namespace txq::repo::segment_parse
